// Signatures, envelopes and test seams of mespro3, checked against OpenSSL's cms tool.
#include <algorithm>
#include <latch>
#include <thread>

#include "mespro3_fixture.h"

namespace mptest {
namespace {

// Runs the library and OpenSSL's cms tool against each other: one side signs or encrypts, the
// other checks or opens, and the library's result codes are compared with the expected ones.
// LoadUser gives the library its own key, CA and certificate, and has to run before Sign is called
// without signers or user.pem is used. Peer makes correspondents whose certificates reach the
// library as arguments or inside a message. Sign and Verify each open and free one signing
// context, so named signers last for one call, while settings such as the verification flags stay
// in force for the calls that follow.
class CmsTest : public MesproTest {
 protected:
  // The user: a store with one key of the algorithm, certified by the CA, loaded like the engine does.
  void LoadUser(const std::string& alg, const std::string& cn = "User") {
    // The CA is written twice because it has two readers: AddCAs takes the folder ca, and the
    // OpenSSL commands take the single file ca.pem through -CAfile.
    WriteAll(Path("ca/ca.cer"), Pem(ca_.cert));
    WriteAll(Path("ca.pem"), Pem(ca_.cert));
    userDer_ = NewStoreKey(Path("keys"), "user-pw", alg, ca_, cn, Path("user.pem"));
    // This is the password the store was made with one line above. It is set before
    // AddPSEPrivateKeys, which has to open that store.
    Passwords::answers[""] = "user-pw";
    ASSERT_EQ(MP(AddPSEPrivateKeys)(Path("keys").c_str(), 0), 0);
    ASSERT_EQ(MP(AddCAs)(Path("ca").c_str()), 0);
    ASSERT_EQ(MP(AddCertificate)(Path("user.pem").c_str()), 0);
  }

  // A correspondent outside the library: key and certificate as files for OpenSSL's tool.
  std::string Peer(const std::string& name, const std::string& alg, CertSpec spec = {}) {
    // Key and certificate belong to this method. Both files and the DER copy are made before the
    // two are freed, so the caller gets plain bytes and owns no OpenSSL object.
    EVP_PKEY* k = GenKey(alg);
    X509* c = ca_.Issue(name, k, spec);
    WriteAll(Path(name + ".key"), KeyPem(k));
    WriteAll(Path(name + ".pem"), Pem(c));
    std::string der = Der(c);
    X509_free(c);
    EVP_PKEY_free(k);
    return der;
  }

  // Signs data and returns the code of SignBufferEx. With no signers given the user signs through
  // user.pem; otherwise each string is the DER of a signer's certificate. A failed AddSigner is
  // recorded with EXPECT because a gtest ASSERT cannot be used in a function that returns a value,
  // and the context is still freed afterwards.
  int32_t Sign(const std::string& data, bool detach, std::string& out, std::initializer_list<std::string> signers = {}) {
    MP_SIGN_CTX* ctx = MP(GetSignCTX)();
    if (signers.size() == 0) {
      EXPECT_EQ(MP(AddSigner)(ctx, MP_ID_FILE, Path("user.pem").c_str(), 0), 0);
    }
    for (const auto& s : signers) {
      EXPECT_EQ(MP(AddSigner)(ctx, MP_ID_BUFFER, s.data(), static_cast<int32_t>(s.size())), 0);
    }
    LibBuffer sig;
    int32_t r = MP(SignBufferEx)(ctx, data.data(), static_cast<int32_t>(data.size()), &sig.p, &sig.n, detach ? 1 : 0);
    MP(FreeSignCTX)(ctx);
    out = sig.str();
    return r;
  }

  // The outcome of one check: result is the code for the whole message, status holds one code per
  // signature in ascending order, and content stays empty when the data was passed separately.
  struct Checked {
    int32_t result;
    std::vector<int32_t> status;
    std::string content;
  };
  // A non-null data means a detached signature checked against those bytes; null means the content
  // is attached and is to be handed back. The signers are the certificates the caller expects.
  Checked Verify(const std::string& sig, const std::string* data, std::initializer_list<std::string> signers = {}) {
    MP_SIGN_CTX* ctx = MP(GetSignCTX)();
    for (const auto& s : signers) MP(AddSigner)(ctx, MP_ID_BUFFER, s.data(), static_cast<int32_t>(s.size()));
    LibBuffer content;
    Checked c;
    c.result = data ? MP(CheckBufferSignEx)(ctx, sig.data(), static_cast<int32_t>(sig.size()), nullptr, nullptr, 0, data->data(),
                                           static_cast<int32_t>(data->size()))
                    : MP(CheckBufferSignEx)(ctx, sig.data(), static_cast<int32_t>(sig.size()), &content.p, &content.n, 1,
                                           nullptr, 0);
    // The statuses live in the context, so they are copied out before it is freed. After the sort
    // a position no longer tells which signature a status belongs to, so tests compare the whole
    // list.
    for (int32_t i = 0; i < MP(GetSignatureCount)(ctx); ++i) c.status.push_back(MP(GetSignatureStatus)(ctx, i));
    std::sort(c.status.begin(), c.status.end());  // signer infos are a DER set: their order is the encoding's
    c.content = content.str();
    MP(FreeSignCTX)(ctx);
    return c;
  }

  TestCa ca_;
  // DER of the user's certificate, filled by LoadUser and passed to Verify when a message does not
  // carry the certificate itself.
  std::string userDer_;
};

TEST_F(CmsTest, SignaturesPassOpensslVerifyForGostAndRsa) {
  struct Case {
    const char* alg;
    const char* digest;
    const char* md;  // what the signature must name
  } cases[] = {{"GOST3410-2012-256-A-ParamSet", "R3410-R3411", "GOST R 34.11-2012 with 256 bit hash"},
               {"CryptoPro-GostR3410-2001-B-ParamSet", "R3410-R3411", "GOST R 34.11-94"},
               {"RSA", "SHA1", "sha1"},
               {"RSA", "SHA256", "sha256"}};
  // gtest has already called SetUp once and will call TearDown at the end, so running TearDown and
  // then SetUp in each round keeps the calls paired and gives each algorithm a fresh fixture.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alg) + " " + c.digest);
    TearDown();
    SetUp();
    LoadUser(c.alg);
    ASSERT_EQ(MP(SetDigestAlgorithm)(c.digest), 0);
    const std::string data = "payment order #1\n";
    WriteAll(Path("data.txt"), data);
    std::string sig;
    ASSERT_EQ(Sign(data, true, sig), 0);
    WriteAll(Path("sig.der"), sig);
    // The signature is detached and carries no certificate, so the tool needs the content from
    // data.txt and the signer from -certfile. The attached case further down passes neither, which
    // shows that both travel inside the message.
    ASSERT_EQ(Openssl("cms -engine gost -verify -binary -inform DER -in sig.der -content data.txt -certfile user.pem "
                      "-CAfile ca.pem -out /dev/null"),
              0)
        << last_output_;
    ASSERT_EQ(Openssl("cms -engine gost -cmsout -print -inform DER -in sig.der"), 0);
    EXPECT_NE(last_output_.find(c.md), std::string::npos) << last_output_;
    EXPECT_EQ(Verify(sig, &data, {userDer_}).result, 0);

    // Attached, with the signer's certificate inside: the content comes back.
    ASSERT_EQ(MP(InsertCertificateToSign)(1), 0);
    ASSERT_EQ(Sign(data, false, sig), 0);
    // The setting outlasts the call that needed it, so it is switched back once the attached
    // message is made.
    MP(InsertCertificateToSign)(0);
    WriteAll(Path("att.der"), sig);
    ASSERT_EQ(Openssl("cms -engine gost -verify -binary -inform DER -in att.der -CAfile ca.pem -out out.txt"), 0) << last_output_;
    EXPECT_EQ(ReadAll(Path("out.txt")), data);
    Checked att = Verify(sig, nullptr);
    EXPECT_EQ(att.result, 0);
    EXPECT_EQ(att.content, data);
  }
}

TEST_F(CmsTest, ASignedPemFileIsReadAsTheDerMessageItIs) {
  LoadUser("GOST3410-2012-256-A-ParamSet");
  // The content is a PEM certificate: its marker lies inside the DER message.
  const std::string data = std::string("name\0\0", 6) + Pem(ca_.cert);
  std::string sig;
  // Signed with the content attached, so the PEM marker travels inside the DER bytes. A reader
  // that looked for the marker first would decode the inner CA certificate instead of the message.
  ASSERT_EQ(Sign(data, false, sig), 0);
  Checked att = Verify(sig, nullptr, {userDer_});
  EXPECT_EQ(att.result, 0);
  EXPECT_EQ(att.content, data);
}

TEST_F(CmsTest, OpensslSignaturesGetTheirStatusPerSignature) {
  LoadUser("GOST3410-2012-256-A-ParamSet");
  const std::string good = Peer("good", "gost2012_256");
  CertSpec old;
  // The validity runs from 30 days ago to yesterday, so the signature itself is good and just the
  // certificate's time is wrong.
  old.notBeforeDays = -30;
  old.notAfterDays = -1;
  const std::string expired = Peer("expired", "gost2012_256", old);
  // This CA is not given to AddCAs at any point, so a certificate it issues can be known to the
  // library without its chain being complete.
  TestCa stranger("gost2012_256", "Stranger CA");
  EVP_PKEY* sk = GenKey("gost2012_256");
  X509* sc = stranger.Issue("stranger", sk);
  WriteAll(Path("stranger.key"), KeyPem(sk));
  WriteAll(Path("stranger.pem"), Pem(sc));
  const std::string strangerDer = Der(sc);
  X509_free(sc);
  EVP_PKEY_free(sk);
  const std::string rsa = Peer("rsapeer", "rsa");

  const std::string data(5000, 'x');
  WriteAll(Path("data.bin"), data);
  // One message with four signatures. -nocerts leaves the certificates out, so what Verify can
  // find depends on the list passed to it: without strangerDer the fourth signer is not found,
  // with it the search for its issuer fails.
  ASSERT_EQ(Openssl("cms -engine gost -sign -binary -nocerts -outform DER -in data.bin -out two.der -signer good.pem -inkey good.key "
                    "-signer expired.pem -inkey expired.key -signer rsapeer.pem -inkey rsapeer.key -signer stranger.pem "
                    "-inkey stranger.key"),
            0)
      << last_output_;
  const std::string sig = ReadAll(Path("two.der"));
  Checked c = Verify(sig, &data, {good, expired, rsa});
  EXPECT_EQ(c.result, MP_E_UNCONFIRMED_SIGNATURES);
  // The two zeros are good and rsapeer. The order follows the numeric values of the codes, not the
  // order of the -signer options.
  EXPECT_EQ(c.status, (std::vector<int32_t>{0, 0, MP_E_CERT_HAS_EXPIRED, MP_E_SIGNER_CERT_NOT_FOUND}));
  // The stranger's certificate is known but not its CA.
  c = Verify(sig, &data, {good, expired, rsa, strangerDer});
  EXPECT_EQ(c.status, (std::vector<int32_t>{0, 0, MP_E_CERT_HAS_EXPIRED, MP_E_UNABLE_TO_GET_ISSUER_CERT_LOCALLY}));
  // Wider flags accept what the default refuses.
  ASSERT_EQ(MP(SetCertificateVerifyFlags)(MP_VERIFY_CRL_OPTIONAL | MP_VERIFY_NO_CERT_TIME | MP_VERIFY_NO_CHAIN), 0);
  c = Verify(sig, &data, {good, expired, rsa, strangerDer});
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.status, (std::vector<int32_t>{0, 0, 0, 0}));

  // Other data: every signature is refused; one signature gives its own status.
  const std::string other = data + "!";
  c = Verify(sig, &other, {good, expired, rsa, strangerDer});
  EXPECT_EQ(c.status, (std::vector<int32_t>(4, MP_E_SIGNATURE_NOT_CONFIRMED)));
  ASSERT_EQ(Openssl("cms -engine gost -sign -binary -outform DER -in data.bin -out one.der -signer good.pem -inkey good.key"), 0);
  EXPECT_EQ(Verify(ReadAll(Path("one.der")), &other).result, MP_E_SIGNATURE_NOT_CONFIRMED);
  EXPECT_EQ(Verify(ReadAll(Path("one.der")), &data).result, 0);  // its certificate rides inside

  // Not a signature at all.
  EXPECT_EQ(Verify("garbage", &data).result, MP_E_ASN1_DECODE);
  // Garbage fails while being decoded, whereas this envelope is a well-formed CMS message of
  // another type, so the two get different codes.
  ASSERT_EQ(Openssl("cms -engine gost -encrypt -binary -outform DER -in data.bin -out env.der -gost89 good.pem"), 0);
  EXPECT_EQ(Verify(ReadAll(Path("env.der")), &data).result, MP_E_NOT_SIGNED);
}

// The caller names the signer it expects: a message from another trusted CA's certificate with
// the same serial number is checked with the named certificate only, whatever the message
// carries, and its signer is not found.
TEST_F(CmsTest, ANamedSignerIsTheOnlyCertificateASignatureIsCheckedWith) {
  LoadUser("GOST3410-2012-256-A-ParamSet");
  const std::string ivan = Peer("ivan", "gost2012_256");
  X509* ivanCert = nullptr;
  {
    const unsigned char* d = reinterpret_cast<const unsigned char*>(ivan.data());
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a separate
    // pointer and not the string's own.
    ivanCert = d2i_X509(nullptr, &d, static_cast<long>(ivan.size()));
  }
  ASSERT_NE(ivanCert, nullptr);
  CertSpec same;
  // The serial is borrowed from the certificate and is turned into a number before the certificate
  // is freed. Equal serials under different CAs are the point of the test: matching by serial
  // alone would pick ivan's certificate.
  same.serial = ASN1_INTEGER_get(X509_get0_serialNumber(ivanCert));
  X509_free(ivanCert);
  TestCa second("gost2012_256", "Second Trusted CA");
  WriteAll(Path("ca2/second.cer"), Pem(second.cert));
  ASSERT_EQ(MP(AddCAs)(Path("ca2").c_str()), 0);
  EVP_PKEY* mk = GenKey("gost2012_256");
  X509* mc = second.Issue("Mallory", mk, same);
  WriteAll(Path("mallory.key"), KeyPem(mk));
  WriteAll(Path("mallory.pem"), Pem(mc));
  X509_free(mc);
  EVP_PKEY_free(mk);
  const std::string data = "payment order 57";
  WriteAll(Path("data57.txt"), data);
  ASSERT_EQ(Openssl("cms -engine gost -sign -binary -outform DER -in data57.txt -out mallory.der -signer mallory.pem "
                    "-inkey mallory.key"),
            0)
      << last_output_;
  const std::string sig = ReadAll(Path("mallory.der"));
  EXPECT_EQ(Verify(sig, &data).result, 0) << "with no signer named, the carried certificate of a trusted CA serves";
  const Checked named = Verify(sig, &data, {ivan});
  // The signature names its signer by issuer and serial. Ivan's certificate has the serial but
  // another issuer, so the expected code is "not found" and not "not confirmed", although the
  // message carries a certificate that passed one call earlier.
  EXPECT_EQ(named.result, MP_E_SIGNER_CERT_NOT_FOUND);
  EXPECT_EQ(named.status, (std::vector<int32_t>{MP_E_SIGNER_CERT_NOT_FOUND}));
}

TEST_F(CmsTest, RevocationAndMissingCrls) {
  LoadUser("GOST3410-2012-256-A-ParamSet");
  const std::string peer = Peer("peer", "gost2012_256");
  const std::string data = "doc";
  WriteAll(Path("data.txt"), data);
  ASSERT_EQ(Openssl("cms -engine gost -sign -binary -outform DER -in data.txt -out s.der -signer peer.pem -inkey peer.key"), 0);
  const std::string sig = ReadAll(Path("s.der"));

  // Without the optional-CRL flag an issuer needs a CRL.
  ASSERT_EQ(MP(SetCertificateVerifyFlags)(0), 0);
  EXPECT_EQ(Verify(sig, &data).result, MP_E_UNABLE_TO_GET_CRL);
  X509* p = nullptr;
  {
    const unsigned char* d = reinterpret_cast<const unsigned char*>(peer.data());
    p = d2i_X509(nullptr, &d, static_cast<long>(peer.size()));
  }
  const long serial = ASN1_INTEGER_get(X509_get0_serialNumber(p));
  X509_free(p);
  // This CRL comes from the right CA but lists a serial 1000 above the peer's. It meets the need
  // for a CRL without revoking the peer, so the check passes.
  WriteAll(Path("crl/a.crl"), ca_.Crl({serial + 1000}));
  ASSERT_EQ(MP(AddCRLs)(Path("crl").c_str()), 0);
  EXPECT_EQ(Verify(sig, &data).result, 0);
  WriteAll(Path("crl2/b.crl"), ca_.Crl({serial}));
  // Clearing takes the CA away too, so it is added again before the second CRL; without it the
  // check would stop at the missing issuer and not reach the revocation.
  MP(ClearCAs)();
  ASSERT_EQ(MP(AddCAs)(Path("ca").c_str()), 0);
  ASSERT_EQ(MP(AddCRLs)(Path("crl2").c_str()), 0);
  EXPECT_EQ(Verify(sig, &data).result, MP_E_CERT_REVOKED);
  // The folder exists and holds a file, but that file is a CRL, so no CA is found in it.
  EXPECT_EQ(MP(AddCAs)(Path("crl2").c_str()), MP_E_NO_CA_FILE);
  // Signing checks the own certificate with the same flags: it is not revoked.
  std::string own;
  EXPECT_EQ(Sign(data, true, own), 0);
}

TEST_F(CmsTest, EnvelopesOpenBothWaysWithOpenssl) {
  struct Case {
    const char* userAlg;
    const char* peerAlg;
    const char* cipher;
    const char* opensslCipher;
  } cases[] = {{"GOST3410-2012-256-A-ParamSet", "gost2012_256", "RUS-GAMMAR", "-gost89"},
               {"ECR3410", "gost2001", "RUS-GAMMAR", "-gost89"},
               {"RSA", "rsa", "DES-EDE3-CBC", "-des3"},
               {"RSA", "rsa", "AES-256-CBC", "-aes256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.userAlg) + " " + c.cipher);
    TearDown();
    SetUp();
    LoadUser(c.userAlg);
    ASSERT_EQ(MP(SetCipherAlgorithm)(c.cipher), 0);
    const std::string peer = Peer("peer", c.peerAlg);
    const std::string data(3000, 'z');

    // The library encrypts for the peer and the user; OpenSSL opens it with the peer's key.
    MP_CIPHER_CTX* ctx = MP(GetCipherCTX)();
    ASSERT_EQ(MP(AddRecipient)(ctx, MP_ID_BUFFER, peer.data(), static_cast<int32_t>(peer.size())), 0);
    ASSERT_EQ(MP(AddRecipient)(ctx, MP_ID_FILE, Path("user.pem").c_str(), 0), 0);
    std::string buf = data;
    // The envelope is larger than its content and is written over it in the same buffer, so there
    // is room for 2048 bytes beyond the 3000 of data.
    buf.resize(data.size() + 2 * 1024);
    void* p = buf.data();
    // Carries the capacity in, here 5048, and the size of the envelope out; the later substr cuts
    // the buffer to that size.
    int32_t cap = static_cast<int32_t>(buf.size());
    int32_t enc = MP(EncryptBuffer)(ctx, buf.data(), static_cast<int32_t>(data.size()), &p, &cap);  // in place
    if (enc != 0) {
      // The library's own error details are added to the report before the ASSERT below ends the
      // test.
      MP(PrintDetailErrors)(Path("detail.txt").c_str());
      ADD_FAILURE() << ReadAll(Path("detail.txt"));
    }
    ASSERT_EQ(enc, 0);
    MP(FreeCipherCTX)(ctx);
    const std::string env = buf.substr(0, static_cast<size_t>(cap));
    WriteAll(Path("env.der"), env);
    ASSERT_EQ(Openssl("cms -engine gost -decrypt -binary -inform DER -in env.der -recip peer.pem -inkey peer.key -out plain.bin"), 0)
        << last_output_;
    EXPECT_EQ(ReadAll(Path("plain.bin")), data);
    // ...and the library opens it with the user's key.
    LibBuffer plain;
    // No recipient is named here: the library has to find the entry that fits one of its loaded
    // keys among the two in the envelope.
    ASSERT_EQ(MP(DecryptBuffer)(env.data(), static_cast<int32_t>(env.size()), &plain.p, &plain.n), 0);
    EXPECT_EQ(plain.str(), data);

    // OpenSSL encrypts for the user; the library opens it.
    WriteAll(Path("data.bin"), data);
    ASSERT_EQ(Openssl(std::string("cms -engine gost -encrypt -binary -outform DER -in data.bin -out e2.der ") + c.opensslCipher +
                      " user.pem"),
              0)
        << last_output_;
    const std::string env2 = ReadAll(Path("e2.der"));
    LibBuffer plain2;
    ASSERT_EQ(MP(DecryptBuffer)(env2.data(), static_cast<int32_t>(env2.size()), &plain2.p, &plain2.n), 0);
    EXPECT_EQ(plain2.str(), data);
  }
  // Addressed only to someone else: no key of ours fits; plain data is not an envelope.
  ASSERT_EQ(Openssl("cms -engine gost -encrypt -binary -outform DER -in data.bin -out e3.der -aes256 peer.pem"), 0);
  const std::string env3 = ReadAll(Path("e3.der"));
  LibBuffer none;
  EXPECT_EQ(MP(DecryptBuffer)(env3.data(), static_cast<int32_t>(env3.size()), &none.p, &none.n), MP_E_KEY_NOT_LOADED);
  std::string sig;
  ASSERT_EQ(Sign("x", true, sig), 0);
  EXPECT_EQ(MP(DecryptBuffer)(sig.data(), static_cast<int32_t>(sig.size()), &none.p, &none.n), MP_E_NOT_ENCRYPTED);
  EXPECT_EQ(MP(SetCipherAlgorithm)("ROT13"), MP_E_CIPHER_ALGORITHM);
}

// The GOST engine takes the content cipher's parameters for well-formed: damaged ones are
// refused before it reads them.
TEST_F(CmsTest, DamagedGostCipherParametersAreRefusedNotRead) {
  LoadUser("GOST3410-2012-256-A-ParamSet");
  WriteAll(Path("data.bin"), "payment order");
  ASSERT_EQ(Openssl("cms -engine gost -encrypt -binary -gost89 -outform DER -in data.bin -out e.der user.pem"), 0)
      << last_output_;
  const std::string intact = ReadAll(Path("e.der"));
  // The cipher's OID, then its parameters: SEQUENCE { iv OCTET STRING (8), paramSet OID }.
  const size_t at = intact.find(std::string("\x06\x06\x2A\x85\x03\x02\x02\x15\x30", 9));
  ASSERT_NE(at, std::string::npos);
  // The search string is nine bytes: tag, length and six bytes of OID make eight, and the ninth is
  // the SEQUENCE tag. So params points at that tag, the IV's tag is at +2, its length at +3, its
  // eight bytes at +4 to +11, and the parameter set's tag at +12.
  const size_t params = at + 8;
  // These two checks prove the layout before any byte is changed, so a different encoding fails
  // here and not as a puzzling decryption result.
  ASSERT_EQ(intact[params + 2], '\x04');
  ASSERT_EQ(intact[params + 12], '\x06');
  struct Damage {
    const char* what;
    size_t offset;  // from the parameters' SEQUENCE
    char value;
    int32_t result;
  } damages[] = {{"intact", 0, '\x30', 0},
                 {"the parameter set is no OID", 12, '\xF9', MP_E_DECRYPT},
                 {"the IV is no OCTET STRING", 2, '\x05', MP_E_DECRYPT}};
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    std::string env = intact;
    // A single tag byte is replaced and the lengths stay as they were, so the message around it
    // still parses and the damage is met in the cipher parameters. The intact case writes the byte
    // that is already there, proving that the unchanged envelope opens.
    env[params + d.offset] = d.value;
    LibBuffer plain;
    EXPECT_EQ(MP(DecryptBuffer)(env.data(), static_cast<int32_t>(env.size()), &plain.p, &plain.n), d.result);
    if (d.result == 0) EXPECT_EQ(plain.str(), "payment order");
  }
}

// The cipher belongs to the thread that named it: two threads name different ciphers, both
// before either encrypts, and each thread's envelopes carry its own cipher.
TEST_F(CmsTest, EachThreadEncryptsUnderTheCipherItNamed) {
  LoadUser("RSA");
  const std::string peer = Peer("peer", "rsa");
  // The content-encryption algorithms as their DER identifiers inside an envelope.
  const std::string aes256("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x01\x2A", 11);
  const std::string des3("\x06\x08\x2A\x86\x48\x86\xF7\x0D\x03\x07", 10);
  // Each thread writes to its own Worker, and the main thread reads them after joining, so no lock
  // is needed.
  struct Worker {
    const char* cipher;
    const std::string* oid;
    int32_t named = -1;
    int failures = 0;
    std::string first = {};
  } workers[] = {{"AES-256-CBC", &aes256, -1, 0, {}}, {"DES-EDE3-CBC", &des3, -1, 0, {}}};
  // Holds both threads until each has named its cipher. Without it one thread could finish before
  // the other names its own, and a setting shared between threads would go unnoticed. The count
  // has to equal the number of workers, or the wait would not end properly.
  std::latch bothNamed(2);
  std::vector<std::thread> threads;
  for (Worker& w : workers)
    threads.emplace_back([&] {
      // The result is stored and checked after the join. Leaving the thread early at this point
      // would keep the other one waiting at the latch.
      w.named = MP(SetCipherAlgorithm)(w.cipher);
      bothNamed.arrive_and_wait();
      for (int i = 0; i < 4; ++i) {
        MP_CIPHER_CTX* ctx = MP(GetCipherCTX)();
        std::string buf(4096, 'e');
        void* out = buf.data();
        int32_t cap = static_cast<int32_t>(buf.size());
        int32_t rc = MP(AddRecipient)(ctx, MP_ID_BUFFER, peer.data(), static_cast<int32_t>(peer.size()));
        // Encrypts the first 100 bytes in place in a 4096-byte buffer. The buffer and cap are made
        // anew in each round because the call overwrites both.
        if (rc == 0) rc = MP(EncryptBuffer)(ctx, buf.data(), 100, &out, &cap);
        MP(FreeCipherCTX)(ctx);
        const std::string env = rc == 0 ? buf.substr(0, static_cast<size_t>(cap)) : std::string();
        if (rc != 0 || env.find(*w.oid) == std::string::npos) {
          // Keeps the details of the first failure and just counts the later ones.
          if (w.failures++ == 0) w.first = "result " + std::to_string(rc) + ", envelope of " + std::to_string(cap) + " bytes";
        }
      }
    });
  for (auto& t : threads) t.join();
  for (const Worker& w : workers) {
    EXPECT_EQ(w.named, 0) << w.cipher;
    EXPECT_EQ(w.failures, 0) << w.cipher << ": " << w.first;
  }
}

TEST_F(CmsTest, CallerBuffersAndMessageInspection) {
  LoadUser("GOST3410-2012-256-A-ParamSet");
  const std::string data = "short";
  MP_SIGN_CTX* ctx = MP(GetSignCTX)();
  ASSERT_EQ(MP(AddSigner)(ctx, MP_ID_FILE, Path("user.pem").c_str(), 0), 0);
  char small[16];
  void* out = small;
  int32_t cap = sizeof small;
  // A buffer that is too small is refused, and cap changes from the 16 bytes offered to the size
  // needed. The next call uses that size as its capacity, and cap then holds the length written,
  // to which big is cut.
  EXPECT_EQ(MP(SignBufferEx)(ctx, data.data(), 5, &out, &cap, 1), MP_E_BUFFER_TOO_SMALL);
  EXPECT_GT(cap, 16);
  std::string big(static_cast<size_t>(cap), '\0');
  out = big.data();
  ASSERT_EQ(MP(SignBufferEx)(ctx, data.data(), 5, &out, &cap, 1), 0);
  big.resize(static_cast<size_t>(cap));
  EXPECT_EQ(MP(SignBufferEx)(ctx, nullptr, 5, &out, &cap, 1), MP_E_NULL_POINTER);
  MP(FreeSignCTX)(ctx);

  // A serial names a loaded certificate; an unknown one names none.
  char* serial = MP(GetCertificateSerial)(Path("user.pem").c_str());
  MP_SIGN_CTX* bySerial = MP(GetSignCTX)();
  EXPECT_EQ(MP(AddSigner)(bySerial, MP_ID_SERIAL, serial, 0), 0);
  EXPECT_EQ(MP(AddSigner)(bySerial, MP_ID_SERIAL, "ABCDEF", 0), MP_E_SIGNER_CERT_NOT_FOUND);
  MP(FreeSignCTX)(bySerial);
  LibBuffer byId;
  ASSERT_EQ(MP(GetCertificateBySerial)(serial, &byId.p, &byId.n), 0);
  EXPECT_EQ(byId.str(), userDer_);

  int32_t type = -1;
  MP_PKCS7_CTX* p7 = nullptr;
  ASSERT_EQ(MP(GetPKCS7TypeBufferEx)(big.data(), cap, &type, &p7), 0);
  EXPECT_EQ(type, MP_PKCS7_SIGNED);
  EXPECT_EQ(MP(GetPKCS7SignatureNumber)(p7), 1);
  char* sigSerial = MP(GetPKCS7SignatureSerial)(p7, 0);
  EXPECT_STREQ(sigSerial, serial);
  MP(FreeBuffer)(sigSerial);
  // The message has one signature, so index 0 is the last valid one and index 1 gives null.
  EXPECT_EQ(MP(GetPKCS7SignatureSerial)(p7, 1), nullptr);
  LibBuffer value;
  ASSERT_EQ(MP(GetPKCS7Param)(p7, MP_PKCS7_PARAM_SIGNATURE, 0, nullptr, &value.p, &value.n), 0);
  // A GOST signature is two numbers, each as long as the key: 2 * 32 bytes.
  EXPECT_EQ(value.n, 64);  // GOST R 34.10-2012 with a 256-bit key
  MP(FreePKCS7CTX)(p7);
  MP(FreeBuffer)(serial);

  // Verification keeps each signature's certificate.
  MP_SIGN_CTX* check = MP(GetSignCTX)();
  MP(AddSigner)(check, MP_ID_BUFFER, userDer_.data(), static_cast<int32_t>(userDer_.size()));
  ASSERT_EQ(MP(CheckBufferSignEx)(check, big.data(), cap, nullptr, nullptr, 0, data.data(), 5), 0);
  LibBuffer signer;
  ASSERT_EQ(MP(GetSignatureCertInBuffer)(check, 0, &signer.p, &signer.n), 0);
  EXPECT_EQ(signer.str(), userDer_);
  EXPECT_EQ(MP(GetSignatureStatus)(check, 3), MP_E_INDEX_OUT_OF_RANGE);
  MP(FreeSignCTX)(check);

  // Attached in place in the caller's buffer.
  std::string inplace = data;
  inplace.resize(4096);
  void* io = inplace.data();
  int32_t ioCap = 4096;
  MP_SIGN_CTX* sctx = MP(GetSignCTX)();
  MP(AddSigner)(sctx, MP_ID_FILE, Path("user.pem").c_str(), 0);
  // Reads five bytes from the start of the buffer and writes the whole message over them. ioCap
  // goes in as 4096 and comes out as the message's length.
  ASSERT_EQ(MP(SignBufferEx)(sctx, inplace.data(), 5, &io, &ioCap, 0), 0);
  MP(FreeSignCTX)(sctx);
  MP_SIGN_CTX* vctx = MP(GetSignCTX)();
  MP(AddSigner)(vctx, MP_ID_BUFFER, userDer_.data(), static_cast<int32_t>(userDer_.size()));
  int32_t len = ioCap;
  // The content is written over the message it is taken from. Offering the message's length as
  // capacity is enough, since the content is shorter than the message around it, and len comes
  // back as 5.
  ASSERT_EQ(MP(CheckBufferSignEx)(vctx, inplace.data(), ioCap, &io, &len, 1, nullptr, ioCap), 0);
  MP(FreeSignCTX)(vctx);
  EXPECT_EQ(inplace.substr(0, static_cast<size_t>(len)), data);
}

TEST_F(CmsTest, SigningNeedsTheLoadedKeyAndAnInitialisedLibrary) {
  TestCa ca;
  // The store is created but not passed to AddPSEPrivateKeys. AddSigner still succeeds because it
  // needs just the certificate; the missing key shows when SignBufferEx is called.
  NewStoreKey(Path("keys"), "pw", "GOST3410-2012-256-A-ParamSet", ca, "NotLoaded", Path("nl.pem"));
  WriteAll(Path("ca/ca.cer"), Pem(ca.cert));
  MP(AddCAs)(Path("ca").c_str());
  std::string sig;
  MP_SIGN_CTX* ctx = MP(GetSignCTX)();
  ASSERT_EQ(MP(AddSigner)(ctx, MP_ID_FILE, Path("nl.pem").c_str(), 0), 0);
  LibBuffer out;
  EXPECT_EQ(MP(SignBufferEx)(ctx, "a", 1, &out.p, &out.n, 1), MP_E_KEY_NOT_LOADED);
  EXPECT_EQ(MP(AddSigner)(ctx, MP_ID_FILE, Path("missing.pem").c_str(), 0), MP_E_READ_CERT);
  MP(FreeSignCTX)(ctx);
  ASSERT_EQ(MP(PKCS7Final)(), 0);
  EXPECT_EQ(MP(AddPSEPrivateKeys)(Path("keys").c_str(), 0), MP_E_NOT_INITIALIZED);
  EXPECT_EQ(MP(PKCS7Final)(), MP_E_NOT_INITIALIZED);
  // Leaves the library initialised, as the test found it.
  ASSERT_EQ(MP(PKCS7Init)(nullptr, 0), 0);
}

TEST_F(CmsTest, TestSeamsFailChosenCallsAndOmitEntryPoints) {
  LoadUser("GOST3410-2012-256-A-ParamSet");
  // Each pair names an entry point and the code it should return; 134 and 163 are the codes
  // expected by name below. The variable is set after LoadUser and removed before the last Sign,
  // so the library has to consult it while running, not just at load.
  setenv("ZRS_MESPRO3_FAIL", "AddRecipient=134,SignBufferEx=163", 1);
  std::string sig;
  EXPECT_EQ(Sign("x", true, sig), MP_E_SIGNATURE_NOT_CONFIRMED);
  EXPECT_EQ(MP(GetMessageProLastError)(), MP_E_SIGNATURE_NOT_CONFIRMED);
  MP_CIPHER_CTX* ctx = MP(GetCipherCTX)();
  EXPECT_EQ(MP(AddRecipient)(ctx, MP_ID_FILE, Path("user.pem").c_str(), 0), MP_E_RECIPIENT_CERT_NOT_FOUND);
  MP(FreeCipherCTX)(ctx);
  EXPECT_EQ(MP(PrintDetailErrors)(Path("detail.txt").c_str()), 0);
  EXPECT_NE(ReadAll(Path("detail.txt")).find("AddRecipient: injected failure"), std::string::npos);
  unsetenv("ZRS_MESPRO3_FAIL");
  EXPECT_EQ(Sign("x", true, sig), 0);

  // Two further builds of the library, each lacking some entry points. The lookups check both
  // sides: the left-out functions give null, while checking still exists without signing, and
  // signing still exists without the optional calls.
  Lib noSign(BinDir() + "mespro3-nosign/mespro3.so");
  Lib noOpt(BinDir() + "mespro3-noopt/mespro3.so");
  ASSERT_TRUE(noSign.Ok() && noOpt.Ok()) << dlerror();
  EXPECT_EQ(noSign.Sym("SignBufferEx"), nullptr);
  EXPECT_NE(noSign.Sym("CheckBufferSignEx"), nullptr);
  for (const char* optional : {"PrintDetailErrors", "SetSubjectSignTool", "ResetExtensions", "SetKeyUsage", "AddExtendedKeyUsage",
                               "AddCertificatePolicy", "LogoutToken", "GetLastTokenError", "VerifyCertificate",
                               "VerifyCertificateBuffer"})
    EXPECT_EQ(noOpt.Sym(optional), nullptr) << optional;
  EXPECT_NE(noOpt.Sym("SignBufferEx"), nullptr);
  EXPECT_NE(noOpt.Sym("eTokenInserted"), nullptr);
}

}  // namespace
}  // namespace mptest
