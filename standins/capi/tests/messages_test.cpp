// Messages of the CryptoAPI stand-in against OpenSSL's cms tool, for RSA and GOST 2012.
#include <algorithm>

#include "capi_fixture.h"

using namespace capitest;

namespace {

// Messages are exchanged in both directions with OpenSSL's command line: what is signed or
// encrypted through the API is opened by the tool, and what the tool makes is opened through the
// API. The parameterised tests run once per row of kKinds and call MakeIdentity before they touch
// a message, because it fills prov_ and cert_ and writes the PEM files that the shell commands
// name. Both sides therefore work with one key pair, held in a key container and in key.pem.
// TearDown releases the two shared handles. The closing digest test needs no identity and uses the
// base fixture alone.
const std::string kText = "Платёжное поручение №1";

// One row holds what differs between the algorithm families, so the test bodies stay common.
// provType does double duty: it opens the provider and also selects the key file format, the
// OpenSSL cipher option and whether the GOST-only test runs.
struct Kind {
  const char* name;
  DWORD provType;
  const char* sigOid;
  const char* hashOid;
  const char* cipherOid;
  // Pasted straight in front of the next option, so a non-empty value must end with a space; the
  // RSA row leaves it empty.
  const char* engine;   // OpenSSL's option for the GOST engine
  // Placed right after -algorithm, so it may carry further options, as the GOST row does with its
  // -pkeyopt.
  const char* keyAlg;   // genpkey algorithm for OpenSSL's own key
};
// The name column becomes the suffix of the generated test names, so it must be unique and made of
// characters that GoogleTest accepts there.
const Kind kKinds[] = {
    {"RSA", PROV_RSA_AES, szOID_RSA_SHA256RSA, szOID_NIST_sha256, szOID_NIST_AES256_CBC, "", "RSA"},
    {"GOST", PROV_GOST_2012_256, szOID_CP_GOST_R3411_12_256_R3410, szOID_CP_GOST_R3411_12_256, szOID_CP_GOST_28147,
     "-engine gost ", "gost2012_256 -pkeyopt paramset:A"},
};

class MessagesTest : public CapiTest, public ::testing::WithParamInterface<Kind> {
 protected:
  // A container with an exchange key, its self-signed certificate bound to it, and the same
  // pair as PEM files for OpenSSL.
  void MakeIdentity(const Kind& k) {
    // The container name must stay equal to the one in the CRYPT_KEY_PROV_INFO below, since the
    // certificate finds its private key by that name.
    prov_ = Acquire(u"msg", k.provType, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    // CRYPT_EXPORTABLE is needed because the private half is exported on the next line to give
    // OpenSSL the same key.
    ASSERT_TRUE(a_.CryptGenKey(prov_, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &key)) << std::hex << plat::GetLastError();
    Bytes blob = Export(key, PRIVATEKEYBLOB);
    a_.CryptDestroyKey(key);
    // The two families export different layouts. OpenSSL reads the RSA blob whole as MSBLOB,
    // header included, while for GOST the BLOBHEADER is cut off and what follows it is read as a
    // DER private key.
    if (k.provType == PROV_RSA_AES) {
      WriteFile(tmp_ / "key.blob", blob);
      ASSERT_EQ(Shell("openssl rsa -inform MSBLOB -in " + (tmp_ / "key.blob") + " -out " + (tmp_ / "key.pem")), 0);
    } else {
      WriteFile(tmp_ / "key.der", Bytes(blob.begin() + sizeof(BLOBHEADER), blob.end()));
      ASSERT_EQ(Shell("openssl pkey -engine gost -inform DER -in " + (tmp_ / "key.der") + " -out " + (tmp_ / "key.pem")), 0);
    }
    // Being self-signed, this certificate can later serve as its own trust root in -CAfile. Other
    // tests rely on its details: the two-signer test expects this subject, and the attribute test
    // expects serial number 5.
    Bytes der = SelfSigned(prov_, AT_KEYEXCHANGE, k.sigOid, u"CN=Клиент, C=RU");
    WriteFile(tmp_ / "cert.der", der);
    ASSERT_EQ(Shell(std::string("openssl x509 ") + k.engine + "-inform DER -in " + (tmp_ / "cert.der") + " -out " +
                    (tmp_ / "cert.pem")),
              0);
    cert_ = c_.CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert_, nullptr);
    // Links the certificate to the container by name, provider type and key spec. Signing and
    // decrypting later receive only the certificate, or a store holding it, and reach the private
    // key through this property.
    CRYPT_KEY_PROV_INFO pi{const_cast<LPWSTR>(u"msg"), nullptr, k.provType, 0, 0, nullptr, AT_KEYEXCHANGE};
    ASSERT_TRUE(c_.CertSetCertificateContextProperty(cert_, CERT_KEY_PROV_INFO_PROP_ID, 0, &pi));
  }
  // Both handles are checked because a test skipped before MakeIdentity leaves them at their
  // initial null and zero.
  void TearDown() override {
    if (cert_) c_.CertFreeCertificateContext(cert_);
    if (prov_) a_.CryptReleaseContext(prov_, 0);
    CapiTest::TearDown();
  }
  // Signs kText with the identity's key and returns the DER message; with detached set, the
  // content itself stays out of it. It needs cert_, so MakeIdentity must have run. Failures are
  // reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
  Bytes SignWith(const Kind& k, bool detached) {
    CRYPT_SIGN_MESSAGE_PARA sp{};
    sp.cbSize = sizeof sp;
    sp.dwMsgEncodingType = kEnc;
    sp.pSigningCert = cert_;
    sp.HashAlgorithm.pszObjId = const_cast<LPSTR>(k.hashOid);
    // Puts the signer's certificate into the message. The OpenSSL checks pass no separate signer
    // certificate, and the attribute test reads this one back by its length.
    sp.cMsgCert = 1;
    sp.rgpMsgCert = &cert_;
    const BYTE* parts[] = {reinterpret_cast<const BYTE*>(kText.data())};
    DWORD sizes[] = {static_cast<DWORD>(kText.size())};
    DWORD n = 0;
    // The first call has no buffer and only yields a size. The second fills the buffer and sets n
    // to the length actually written, which may be smaller, hence the resize afterwards. The same
    // two-step pattern recurs throughout the tests.
    EXPECT_TRUE(c_.CryptSignMessage(&sp, detached, 1, parts, sizes, nullptr, &n)) << std::hex << plat::GetLastError();
    Bytes out(n);
    EXPECT_TRUE(c_.CryptSignMessage(&sp, detached, 1, parts, sizes, out.data(), &n));
    out.resize(n);
    return out;
  }

  HCRYPTPROV prov_ = 0;
  PCCERT_CONTEXT cert_ = nullptr;
};

}  // namespace

TEST_P(MessagesTest, SignedMessagesInteroperateWithOpenSslCms) {
  const Kind& k = GetParam();
  MakeIdentity(k);
  WriteText(tmp_ / "data", kText);
  Bytes attached = SignWith(k, false);
  WriteFile(tmp_ / "a.p7s", attached);
  // -binary keeps OpenSSL from translating line endings, so the bytes compared are exactly those
  // that were signed.
  EXPECT_EQ(Shell(std::string("openssl cms -verify ") + k.engine + "-binary -inform DER -in " + (tmp_ / "a.p7s") +
                  " -CAfile " + (tmp_ / "cert.pem") + " -out " + (tmp_ / "a.out")),
            0);
  EXPECT_EQ(ReadText(tmp_ / "a.out"), kText);
  Bytes detached = SignWith(k, true);
  WriteFile(tmp_ / "d.p7s", detached);
  // A detached message carries no content, so the file with the same bytes as kText is supplied
  // through -content.
  EXPECT_EQ(Shell(std::string("openssl cms -verify ") + k.engine + "-binary -inform DER -in " + (tmp_ / "d.p7s") +
                  " -content " + (tmp_ / "data") + " -CAfile " + (tmp_ / "cert.pem") + " -out /dev/null"),
            0);

  // OpenSSL's signatures, attached and detached, verify here.
  ASSERT_EQ(Shell(std::string("openssl cms -sign ") + k.engine + "-binary -nodetach -outform DER -in " + (tmp_ / "data") +
                  " -signer " + (tmp_ / "cert.pem") + " -inkey " + (tmp_ / "key.pem") + " -out " + (tmp_ / "o.p7s")),
            0);
  Bytes o = ReadFile(tmp_ / "o.p7s");
  // No callback is given for finding the signer's certificate, so it is looked up in the message
  // itself, where OpenSSL has embedded it.
  CRYPT_VERIFY_MESSAGE_PARA vp{sizeof(CRYPT_VERIFY_MESSAGE_PARA), kEnc, 0, nullptr, nullptr};
  DWORD n = 0;
  PCCERT_CONTEXT signer = nullptr;
  ASSERT_TRUE(c_.CryptVerifyMessageSignature(&vp, 0, o.data(), static_cast<DWORD>(o.size()), nullptr, &n, nullptr))
      << std::hex << plat::GetLastError();
  std::string content(n, '\0');
  ASSERT_TRUE(c_.CryptVerifyMessageSignature(&vp, 0, o.data(), static_cast<DWORD>(o.size()),
                                             reinterpret_cast<BYTE*>(content.data()), &n, &signer));
  // n now holds the real content length; trimming to it keeps trailing zero bytes out of the
  // comparison.
  content.resize(n);
  EXPECT_EQ(content, kText);
  ASSERT_NE(signer, nullptr);
  EXPECT_TRUE(c_.CertCompareCertificate(kEnc, signer->pCertInfo, cert_->pCertInfo));
  // The signer context was handed out by the verifying call and belongs to the caller, so it is
  // released separately from cert_.
  c_.CertFreeCertificateContext(signer);

  // Without -nodetach, OpenSSL leaves the content out, which gives the detached form.
  ASSERT_EQ(Shell(std::string("openssl cms -sign ") + k.engine + "-binary -outform DER -in " + (tmp_ / "data") +
                  " -signer " + (tmp_ / "cert.pem") + " -inkey " + (tmp_ / "key.pem") + " -out " + (tmp_ / "od.p7s")),
            0);
  Bytes od = ReadFile(tmp_ / "od.p7s");
  const BYTE* parts[] = {reinterpret_cast<const BYTE*>(kText.data())};
  DWORD sizes[] = {static_cast<DWORD>(kText.size())};
  EXPECT_TRUE(c_.CryptVerifyDetachedMessageSignature(&vp, 0, od.data(), static_cast<DWORD>(od.size()), 1, parts, sizes,
                                                     nullptr))
      << std::hex << plat::GetLastError();
  // One extra byte in the content must break the match with the signed digest. The expected error
  // code shows that the refusal concerns the signature and not, say, parsing of the message.
  std::string other = kText + "!";
  const BYTE* otherParts[] = {reinterpret_cast<const BYTE*>(other.data())};
  DWORD otherSizes[] = {static_cast<DWORD>(other.size())};
  EXPECT_FALSE(c_.CryptVerifyDetachedMessageSignature(&vp, 0, od.data(), static_cast<DWORD>(od.size()), 1, otherParts,
                                                      otherSizes, nullptr));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_SIGNATURE);
}

// A message with two signers, both valid (`openssl cms -verify` accepts it): each index is
// checked on its own, with its own certificate, and answers for itself.
TEST_P(MessagesTest, EachSignerOfAMessageIsVerifiedOnItsOwn) {
  const Kind& k = GetParam();
  MakeIdentity(k);
  WriteText(tmp_ / "data", kText);
  // The second signer exists only as OpenSSL files and has no container here, so verifying its
  // signature can rest on nothing but the certificate in the message.
  ASSERT_EQ(Shell(std::string("openssl genpkey ") + k.engine + "-algorithm " + k.keyAlg + " -out " + (tmp_ / "peer.key") +
                  " && openssl req " + k.engine + "-new -x509 -key " + (tmp_ / "peer.key") +
                  " -subj /CN=Peer -days 2 -out " + (tmp_ / "peer.pem")),
            0);
  ASSERT_EQ(Shell(std::string("openssl cms -sign ") + k.engine + "-binary -outform DER -in " + (tmp_ / "data") +
                  " -signer " + (tmp_ / "cert.pem") + " -inkey " + (tmp_ / "key.pem") + " -signer " + (tmp_ / "peer.pem") +
                  " -inkey " + (tmp_ / "peer.key") + " -out " + (tmp_ / "two.p7s")),
            0);
  // Both certificates are self-signed and neither vouches for the other, so they are joined into
  // one trust file before OpenSSL checks the two signers.
  EXPECT_EQ(Shell(std::string("cat ") + (tmp_ / "cert.pem") + " " + (tmp_ / "peer.pem") + " > " + (tmp_ / "both.pem") +
                  " && openssl cms -verify " + k.engine + "-binary -inform DER -in " + (tmp_ / "two.p7s") + " -content " +
                  (tmp_ / "data") + " -CAfile " + (tmp_ / "both.pem") + " -out /dev/null"),
            0);
  Bytes two = ReadFile(tmp_ / "two.p7s");
  CRYPT_VERIFY_MESSAGE_PARA vp{sizeof(CRYPT_VERIFY_MESSAGE_PARA), kEnc, 0, nullptr, nullptr};
  std::string other = kText + "!";
  // Collects the subject found at each index, to prove that the two indexes return different
  // certificates and not the same one twice.
  std::vector<std::string> names;
  for (DWORD index = 0; index < 2; ++index) {
    SCOPED_TRACE("signer " + std::to_string(index));
    const BYTE* parts[] = {reinterpret_cast<const BYTE*>(kText.data())};
    DWORD sizes[] = {static_cast<DWORD>(kText.size())};
    PCCERT_CONTEXT signer = nullptr;
    ASSERT_TRUE(c_.CryptVerifyDetachedMessageSignature(&vp, index, two.data(), static_cast<DWORD>(two.size()), 1, parts,
                                                       sizes, &signer))
        << std::hex << plat::GetLastError();
    ASSERT_NE(signer, nullptr);
    char16_t name[128] = {};
    c_.CertNameToStrW(kEnc, &signer->pCertInfo->Subject, CERT_X500_NAME_STR, name, 128);
    names.push_back(plat::Utf16ToUtf8(name));
    c_.CertFreeCertificateContext(signer);
    const BYTE* otherParts[] = {reinterpret_cast<const BYTE*>(other.data())};
    DWORD otherSizes[] = {static_cast<DWORD>(other.size())};
    // The altered content is tried at both indexes, so a refusal cannot come from one signer alone
    // while the other is left unchecked.
    EXPECT_FALSE(c_.CryptVerifyDetachedMessageSignature(&vp, index, two.data(), static_cast<DWORD>(two.size()), 1,
                                                        otherParts, otherSizes, nullptr));
    EXPECT_EQ(plat::GetLastError(), NTE_BAD_SIGNATURE);
  }
  // Sorting frees the test from the order in which the signers are stored in the message. In UTF-8
  // the Latin P (0x50) sorts before the first byte of the Cyrillic name (0xD0), so CN=Peer comes
  // first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CN=Peer", "CN=Клиент, C=RU"}));
  const BYTE* parts[] = {reinterpret_cast<const BYTE*>(kText.data())};
  DWORD sizes[] = {static_cast<DWORD>(kText.size())};
  // Two signers have indexes 0 and 1, so index 2 is the first one past the end and must fail even
  // though the content is right.
  EXPECT_FALSE(c_.CryptVerifyDetachedMessageSignature(&vp, 2, two.data(), static_cast<DWORD>(two.size()), 1, parts, sizes,
                                                      nullptr));

  // Attached (what RemoveSignature opens): each signer gives the content back.
  ASSERT_EQ(Shell(std::string("openssl cms -sign ") + k.engine + "-binary -nodetach -outform DER -in " + (tmp_ / "data") +
                  " -signer " + (tmp_ / "cert.pem") + " -inkey " + (tmp_ / "key.pem") + " -signer " + (tmp_ / "peer.pem") +
                  " -inkey " + (tmp_ / "peer.key") + " -out " + (tmp_ / "two-attached.p7s")),
            0);
  Bytes attached = ReadFile(tmp_ / "two-attached.p7s");
  for (DWORD index = 0; index < 2; ++index) {
    SCOPED_TRACE("attached, signer " + std::to_string(index));
    DWORD n = 0;
    ASSERT_TRUE(c_.CryptVerifyMessageSignature(&vp, index, attached.data(), static_cast<DWORD>(attached.size()), nullptr,
                                               &n, nullptr))
        << std::hex << plat::GetLastError();
    std::string content(n, '\0');
    ASSERT_TRUE(c_.CryptVerifyMessageSignature(&vp, index, attached.data(), static_cast<DWORD>(attached.size()),
                                               reinterpret_cast<BYTE*>(content.data()), &n, nullptr));
    content.resize(n);
    EXPECT_EQ(content, kText);
  }
}

TEST_P(MessagesTest, EnvelopedMessagesInteroperateWithOpenSslCms) {
  const Kind& k = GetParam();
  MakeIdentity(k);
  WriteText(tmp_ / "data", kText);
  // Must name the same family as the recipient's key: AES-256 for the RSA row, GOST 28147-89 for
  // the other.
  std::string cipher = k.provType == PROV_RSA_AES ? "-aes256" : "-gost89";
  ASSERT_EQ(Shell(std::string("openssl cms -encrypt ") + k.engine + "-binary " + cipher + " -outform DER -in " +
                  (tmp_ / "data") + " -out " + (tmp_ / "o.p7m") + " " + (tmp_ / "cert.pem")),
            0);
  Bytes o = ReadFile(tmp_ / "o.p7m");
  // Decryption searches the given stores for a certificate that matches a recipient and has a
  // private key. The store receives cert_ together with its link to the container, which is what
  // makes the key reachable.
  HCERTSTORE store = c_.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_TRUE(c_.CertAddCertificateContextToStore(store, cert_, CERT_STORE_ADD_ALWAYS, nullptr));
  CRYPT_DECRYPT_MESSAGE_PARA dp{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kEnc, 1, &store};
  DWORD n = 0;
  ASSERT_TRUE(c_.CryptDecryptMessage(&dp, o.data(), static_cast<DWORD>(o.size()), nullptr, &n, nullptr))
      << std::hex << plat::GetLastError();
  std::string plain(n, '\0');
  PCCERT_CONTEXT xchg = nullptr;
  ASSERT_TRUE(c_.CryptDecryptMessage(&dp, o.data(), static_cast<DWORD>(o.size()), reinterpret_cast<BYTE*>(plain.data()),
                                     &n, &xchg));
  plain.resize(n);
  EXPECT_EQ(plain, kText);
  // Decryption also reports which certificate opened the envelope; that context is the caller's to
  // free.
  EXPECT_NE(xchg, nullptr);
  c_.CertFreeCertificateContext(xchg);
  // No certificate with a key for it: the documented error.
  HCERTSTORE empty = c_.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  CRYPT_DECRYPT_MESSAGE_PARA none{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kEnc, 1, &empty};
  // The refusal is expected at the size query already, with no output buffer, so a caller learns
  // of the lacking key before allocating anything.
  EXPECT_FALSE(c_.CryptDecryptMessage(&none, o.data(), static_cast<DWORD>(o.size()), nullptr, &n, nullptr));
  EXPECT_EQ(plat::GetLastError(), CRYPT_E_NO_DECRYPT_CERT);
  c_.CertCloseStore(empty, 0);
  c_.CertCloseStore(store, 0);

  CRYPT_ENCRYPT_MESSAGE_PARA ep{};
  ep.cbSize = sizeof ep;
  ep.dwMsgEncodingType = kEnc;
  // The cipher is chosen by OID alone; the recipient's public key comes from the certificate
  // passed to the call.
  ep.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(k.cipherOid);
  n = 0;
  ASSERT_TRUE(c_.CryptEncryptMessage(&ep, 1, &cert_, reinterpret_cast<const BYTE*>(kText.data()),
                                     static_cast<DWORD>(kText.size()), nullptr, &n))
      << std::hex << plat::GetLastError();
  Bytes env(n);
  ASSERT_TRUE(c_.CryptEncryptMessage(&ep, 1, &cert_, reinterpret_cast<const BYTE*>(kText.data()),
                                     static_cast<DWORD>(kText.size()), env.data(), &n));
  env.resize(n);
  WriteFile(tmp_ / "e.p7m", env);
  // key.pem holds the private half of the pair in the container, so OpenSSL can open what was
  // encrypted to cert_.
  EXPECT_EQ(Shell(std::string("openssl cms -decrypt ") + k.engine + "-binary -inform DER -in " + (tmp_ / "e.p7m") +
                  " -recip " + (tmp_ / "cert.pem") + " -inkey " + (tmp_ / "key.pem") + " -out " + (tmp_ / "e.out")),
            0);
  EXPECT_EQ(ReadText(tmp_ / "e.out"), kText);
}

// The GOST engine takes the content cipher's parameters for well-formed: damaged ones are
// refused before it reads them, by both ways of opening an envelope.
TEST_P(MessagesTest, DamagedGostCipherParametersAreRefusedNotRead) {
  // The skip comes before MakeIdentity, so the RSA row creates no container or files.
  const Kind& k = GetParam();
  if (k.provType != PROV_GOST_2012_256) GTEST_SKIP() << "the parameters checked are GOST 28147-89's";
  MakeIdentity(k);
  WriteText(tmp_ / "data", kText);
  ASSERT_EQ(Shell("openssl cms -encrypt -engine gost -binary -gost89 -outform DER -in " + (tmp_ / "data") + " -out " +
                  (tmp_ / "o.p7m") + " " + (tmp_ / "cert.pem")),
            0);
  const Bytes intact = ReadFile(tmp_ / "o.p7m");
  // The cipher's OID, then its parameters: SEQUENCE { iv OCTET STRING (8), paramSet OID }.
  const Bytes oid = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x15, 0x30};
  const auto at = std::search(intact.begin(), intact.end(), oid.begin(), oid.end());
  ASSERT_NE(at, intact.end());
  // The search pattern ends with the SEQUENCE tag, so params is the index of that tag. If the
  // match starts at 100, the 9-byte pattern gives 100 + 9 - 1 = 108. The IV's tag is then at 110,
  // and after its tag, length and 8 bytes the parameter set's tag is at 120, which are the offsets
  // 2 and 12 asserted next.
  const size_t params = static_cast<size_t>(at - intact.begin()) + oid.size() - 1;
  ASSERT_EQ(intact[params + 2], 0x04);
  ASSERT_EQ(intact[params + 12], 0x06);
  // A single byte to overwrite, and where. The changes touch tags and not lengths, so the envelope
  // keeps its size and its outer structure.
  struct Damage {
    const char* what;
    size_t offset;  // from the parameters' SEQUENCE
    uint8_t value;
  } damages[] = {{"intact", 0, 0x30}, {"the parameter set is no OID", 12, 0xF9}, {"the IV is no OCTET STRING", 2, 0x05}};
  HCERTSTORE store = c_.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_TRUE(c_.CertAddCertificateContextToStore(store, cert_, CERT_STORE_ADD_ALWAYS, nullptr));
  CRYPT_DECRYPT_MESSAGE_PARA dp{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kEnc, 1, &store};
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    Bytes env = intact;
    env[params + d.offset] = d.value;
    const bool whole = env == intact;
    // The content is smaller than the envelope around it, so a buffer of the envelope's size is
    // enough and the size query can be left out.
    std::string plain(env.size(), '\0');
    DWORD n = static_cast<DWORD>(plain.size());
    EXPECT_EQ(c_.CryptDecryptMessage(&dp, env.data(), static_cast<DWORD>(env.size()),
                                     reinterpret_cast<BYTE*>(plain.data()), &n, nullptr),
              whole);
    if (whole) EXPECT_EQ(plain.substr(0, n), kText);
    else EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
    // The second way in uses the low-level message functions, which take the provider handle and
    // key spec directly and do not search a store.
    HCRYPTMSG m = c_.CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    // Loading must succeed for the damaged rows too: the cipher parameters are judged only when
    // decryption is requested below.
    ASSERT_TRUE(c_.CryptMsgUpdate(m, env.data(), static_cast<DWORD>(env.size()), 1)) << std::hex << plat::GetLastError();
    // Relies on prov_ still being open from MakeIdentity, with the exchange key in it; the last
    // field picks recipient 0.
    CMSG_CTRL_DECRYPT_PARA cp{sizeof cp, prov_, AT_KEYEXCHANGE, 0};
    EXPECT_EQ(c_.CryptMsgControl(m, 0, CMSG_CTRL_DECRYPT, &cp), whole);
    if (!whole) EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
    c_.CryptMsgClose(m);
  }
  c_.CertCloseStore(store, 0);
}

TEST_P(MessagesTest, UnauthenticatedAttributeLeavesTheSignatureValid) {
  const Kind& k = GetParam();
  MakeIdentity(k);
  Bytes sig = SignWith(k, true);
  // Only the signature message is fed in at first. Reading signer data and adding an attribute
  // work without the detached content, which is needed only for verification at the end.
  HCRYPTMSG m = c_.CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(c_.CryptMsgUpdate(m, sig.data(), static_cast<DWORD>(sig.size()), 1));
  DWORD count = 0, n = 4;
  ASSERT_TRUE(c_.CryptMsgGetParam(m, CMSG_SIGNER_COUNT_PARAM, 0, &count, &n));
  EXPECT_EQ(count, 1u);
  n = 0;
  ASSERT_TRUE(c_.CryptMsgGetParam(m, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &n));
  // The result is a structure with pointers into the same buffer, so 64-bit elements provide its
  // alignment. n / 8 + 1 rounds up: 100 bytes give 13 elements, or 104 bytes. The vector must
  // outlive the pointer cast from it.
  std::vector<uint64_t> idb(n / 8 + 1);
  ASSERT_TRUE(c_.CryptMsgGetParam(m, CMSG_SIGNER_CERT_INFO_PARAM, 0, idb.data(), &n));
  auto* id = reinterpret_cast<CERT_INFO*>(idb.data());
  ASSERT_EQ(id->SerialNumber.cbData, 1u);
  // The signer is identified by issuer and serial number, and 5 is the serial of the certificate
  // made by SelfSigned.
  EXPECT_EQ(id->SerialNumber.pbData[0], 5);
  n = 0;
  ASSERT_TRUE(c_.CryptMsgGetParam(m, CMSG_CERT_PARAM, 0, nullptr, &n));
  EXPECT_EQ(n, cert_->cbCertEncoded);

  // An attribute: OID and one OCTET STRING value.
  const std::string value = "stamp";
  // Tag, a one-byte length, then the text: 5 characters make 7 bytes. The short length form holds
  // up to 127, but the 64-byte buffer limits the value to 62.
  BYTE octets[64] = {0x04, static_cast<BYTE>(value.size())};
  std::memcpy(octets + 2, value.data(), value.size());
  CRYPT_ATTR_BLOB v{static_cast<DWORD>(value.size() + 2), octets};
  CRYPT_ATTRIBUTE attr{const_cast<LPSTR>("1.2.643.6.3.1.1"), 1, &v};
  n = 0;
  ASSERT_TRUE(c_.CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &attr, nullptr, &n));
  Bytes enc(n);
  ASSERT_TRUE(c_.CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &attr, enc.data(), &n));
  // The control call takes the attribute already encoded, which is why it goes through
  // CryptEncodeObject first. The zero selects the first signer.
  CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA add{sizeof add, 0, {n, enc.data()}};
  ASSERT_TRUE(c_.CryptMsgControl(m, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &add)) << std::hex << plat::GetLastError();
  n = 0;
  // Asks for the whole message again after the change; sig still holds the bytes from before the
  // attribute was added.
  ASSERT_TRUE(c_.CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, nullptr, &n));
  Bytes stamped(n);
  ASSERT_TRUE(c_.CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, stamped.data(), &n));
  n = 0;
  ASSERT_TRUE(c_.CryptMsgGetParam(m, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &n));
  std::vector<uint64_t> ab(n / 8 + 1);
  ASSERT_TRUE(c_.CryptMsgGetParam(m, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, ab.data(), &n));
  auto* attrs = reinterpret_cast<CRYPT_ATTRIBUTES*>(ab.data());
  ASSERT_EQ(attrs->cAttr, 1u);
  EXPECT_STREQ(attrs->rgAttr[0].pszObjId, "1.2.643.6.3.1.1");
  // The value comes back with its tag and length, so it is compared with all 7 encoded bytes and
  // not with the bare text.
  EXPECT_EQ(Bytes(attrs->rgAttr[0].rgValue[0].pbData, attrs->rgAttr[0].rgValue[0].pbData + attrs->rgAttr[0].rgValue[0].cbData),
            Bytes(octets, octets + value.size() + 2));
  c_.CryptMsgClose(m);

  WriteText(tmp_ / "data", kText);
  WriteFile(tmp_ / "s.p7s", stamped);
  // Unauthenticated attributes lie outside the data that is signed, so OpenSSL must still accept
  // the signature after the addition.
  EXPECT_EQ(Shell(std::string("openssl cms -verify ") + k.engine + "-binary -inform DER -in " + (tmp_ / "s.p7s") +
                  " -content " + (tmp_ / "data") + " -CAfile " + (tmp_ / "cert.pem") + " -out /dev/null"),
            0);
  // The low-level verification against the signer's certificate, with the detached content.
  m = c_.CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(c_.CryptMsgUpdate(m, stamped.data(), static_cast<DWORD>(stamped.size()), 1));
  // The order matters for a detached message: the signature message is completed first with its
  // own final flag, and the content follows as a second final update. Only then can the signature
  // be checked.
  ASSERT_TRUE(c_.CryptMsgUpdate(m, reinterpret_cast<const BYTE*>(kText.data()), static_cast<DWORD>(kText.size()), 1));
  EXPECT_TRUE(c_.CryptMsgControl(m, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert_->pCertInfo)) << std::hex << plat::GetLastError();
  c_.CryptMsgClose(m);
}

// Runs the parameterised tests for both rows and names the instances after the row, so a failure
// shows RSA or GOST and not an index.
INSTANTIATE_TEST_SUITE_P(Kinds, MessagesTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CapiTest, HashMessageGivesTheDigest) {
  const std::string data = "hash me";
  CRYPT_HASH_MESSAGE_PARA hp{};
  hp.cbSize = sizeof hp;
  hp.dwMsgEncodingType = kEnc;
  hp.HashAlgorithm.pszObjId = const_cast<LPSTR>(szOID_OIWSEC_sha1);
  const BYTE* parts[] = {reinterpret_cast<const BYTE*>(data.data())};
  DWORD sizes[] = {static_cast<DWORD>(data.size())};
  DWORD n = 0;
  // Only the bare digest is requested: the two null arguments before it decline the encoded hash
  // message. The size query must already give 20, the length of a SHA-1 digest.
  ASSERT_TRUE(c_.CryptHashMessage(&hp, 1, 1, parts, sizes, nullptr, nullptr, nullptr, &n));
  EXPECT_EQ(n, 20u);
  Bytes h(n);
  ASSERT_TRUE(c_.CryptHashMessage(&hp, 1, 1, parts, sizes, nullptr, nullptr, h.data(), &n));
  WriteText(tmp_ / "d", data);
  // The expected digest is computed by OpenSSL over the same bytes, and -binary makes it raw so
  // that it can be compared directly.
  ASSERT_EQ(Shell("openssl dgst -sha1 -binary -out " + (tmp_ / "h") + " " + (tmp_ / "d")), 0);
  EXPECT_EQ(h, ReadFile(tmp_ / "h"));
}
