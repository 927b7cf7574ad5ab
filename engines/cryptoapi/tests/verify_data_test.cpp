// VerifyData of the engine on detached CMS signatures made by `openssl cms -sign` (RSA and GOST
// R 34.10-2012), with the partner's chain checked against the CA folder and the CRL folder.
#include <gtest/gtest.h>

#include "ce_capi2.h"
#include "pki_fixture.h"
#include "chain_engines.h"
#include "local_stores.h"
#include "sign_alg_compat.h"

namespace zrs {
namespace {

using pkitest::PkiTest;
using pkitest::ReadAll;

// Runs one engine object against signature files from the fixture's key material. SetUp gives it a
// CA folder, a partners' folder and the places to read names from; a test may change a parameter
// between two checks, and the next check works with the new value. Verification also writes to the
// engine: it updates the parameter that tells whether its own signatures carry a certificate, so
// the order of calls within a test matters.
class VerifyData : public PkiTest {
 protected:
  void SetUp() override {
    PkiTest::SetUp();
    Set(cpProvider, u"");
    Set(cpUserUID, u"");
    Set(cpUserCertFile, u"");
    Set(cpCADir, Folder("ca", {"root.cer"}));
    // The partners' folder holds the certificates of the signers. Messages that carry no
    // certificate can be verified only through it, and for the others it decides whether the
    // signer is known.
    Set(cpAbonentDir, Folder("ab", {"valid.cer", "revkey.cer", "gost.cer"}));
    Set(cpUIDLocation, u"CN");
    Set(cpContainerNameLocation, u"CN");
    data_ = ReadAll(Pki("data.bin"));
  }
  // SetCryptoParamValue counts parameters from one above the enum value, whereas EngineParam takes
  // the enum value itself. A failed ASSERT here leaves only this helper, not the test that called
  // it.
  void Set(TCapiParam p, const std::u16string& v) { ASSERT_EQ(engine_.SetCryptoParamValue(p + 1, v.c_str()), 0); }
  // Empty data stands for the fixture's data.bin, so this helper cannot check a signature over
  // empty content. With checkCert false the call goes to VerifySignWOCheckValidity instead.
  int32_t Verify(const char* sigFile, std::u16string& uid, bool checkCert = true, std::string data = {}) {
    if (data.empty()) data = data_;
    std::string sig = ReadAll(Pki(sigFile));
    char16_t buf[256] = {};
    int32_t r = checkCert ? engine_.VerifyData(data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), buf)
                          : engine_.VerifySignWOCheckValidity(data.data(), int32_t(data.size()), sig.data(),
                                                              int32_t(sig.size()), buf);
    uid = buf;
    return r;
  }
  // Reads what the last verification left behind: YES after a message with the signer's
  // certificate, NO after one without it.
  std::u16string IncludeSignerCert() { return engine_.EngineParam(cpIncludeSignerCert); }
  TCryptoAPI20Engine engine_;
  std::string data_;
};

TEST_F(VerifyData, RsaAndGostSignaturesOfOpensslVerify) {
  std::u16string uid;
  EXPECT_EQ(Verify("rsa.p7s", uid), 0);
  EXPECT_EQ(uid, u"Valid User");
  EXPECT_EQ(IncludeSignerCert(), u"YES");
  EXPECT_EQ(Verify("gost.p7s", uid), 0);
  EXPECT_EQ(uid, u"Gost User");
  // Another partner's certificate first in the message: the signer is the one its info names.
  EXPECT_EQ(Verify("rsa_others_first.p7s", uid), 0);
  EXPECT_EQ(uid, u"Valid User");
  // The same signatures over other data fail, whatever the signer.
  EXPECT_NE(Verify("rsa.p7s", uid, true, data_ + "0"), 0);
  EXPECT_NE(Verify("gost.p7s", uid, true, data_ + "0"), 0);
}

TEST_F(VerifyData, ASignatureWithoutCertificateNeedsTheLocalStoreAndTheCheck) {
  std::u16string uid;
  // The message only names its signer, so the certificate has to come from valid.cer in the
  // partners' folder.
  EXPECT_EQ(Verify("rsa_nocert.p7s", uid), 0);
  EXPECT_EQ(uid, u"Valid User");
  // The partner signs without certificate: so will the engine.
  EXPECT_EQ(IncludeSignerCert(), u"NO");
  // Without the certificate check the partners' folder does not help, and the same message fails.
  // The parameter goes back to YES although this call failed, so the NO of the call before does
  // not stick.
  EXPECT_EQ(Verify("rsa_nocert.p7s", uid, false), 48);
  EXPECT_EQ(IncludeSignerCert(), u"YES");
}

TEST_F(VerifyData, TheSignersChainDecides) {
  std::u16string uid;
  Set(cpCRLDir, Folder("crl", {"root.crl"}));
  // The CRL hits just the one signer: the next line shows another certificate of the same root
  // still passing.
  EXPECT_EQ(Verify("revoked.p7s", uid), kCapiChainRevoked);
  EXPECT_EQ(Verify("rsa.p7s", uid), 0);
  // Without the root the partner is not trusted; without its certificate in the partners'
  // folder the signer is not known.
  Set(cpCRLDir, u"");
  Set(cpCADir, Folder("ca2", {}));
  // The CRL folder was switched off first, so the missing root alone decides this result.
  EXPECT_EQ(Verify("rsa.p7s", uid), kCapiChainPartial);
  Set(cpCADir, Folder("ca3", {"root.cer"}));
  Set(cpAbonentDir, Folder("ab2", {"gost.cer"}));
  // The root is back, so this failure comes from the partners' folder alone. The signer's
  // certificate inside the message does not make up for its absence there.
  EXPECT_EQ(Verify("rsa.p7s", uid), int32_t(CRYPT_E_NOT_FOUND));  // the lookup's own code
}

TEST_F(VerifyData, BadArgumentsAndTheUidBufferBound) {
  std::string sig = ReadAll(Pki("rsa.p7s"));
  char16_t buf[256] = {};
  // A null pointer, a zero length and a missing UID buffer share one code, so a caller cannot tell
  // them apart.
  EXPECT_EQ(engine_.VerifyData(nullptr, 4, sig.data(), int32_t(sig.size()), buf), kCapiNullPointer);
  EXPECT_EQ(engine_.VerifyData(data_.data(), 0, sig.data(), int32_t(sig.size()), buf), kCapiNullPointer);
  EXPECT_EQ(engine_.VerifyData(data_.data(), int32_t(data_.size()), sig.data(), int32_t(sig.size()), nullptr),
            kCapiNullPointer);
  // Without a UID location there is no telling which subject field names the signer, so a sound
  // signature is refused too.
  Set(cpUIDLocation, u"");
  EXPECT_EQ(engine_.VerifyData(data_.data(), int32_t(data_.size()), sig.data(), int32_t(sig.size()), buf),
            kCapiNoUIDLocation);
  // A subject value longer than a UID is cut to the room callers give: 255 characters and zero.
  Set(cpUIDLocation, u"O");
  std::u16string uid;
  char16_t big[300];
  std::fill(std::begin(big), std::end(big), u'#');
  ASSERT_EQ(engine_.VerifyData(data_.data(), int32_t(data_.size()), sig.data(), int32_t(sig.size()), big), 0);
  EXPECT_EQ(std::u16string(big), u"Bank");
  // "Bank" and its zero fill big[0] to big[4]. The next element keeps its '#', so nothing is
  // written past the terminator and a shorter buffer that fits the name is not overrun.
  EXPECT_EQ(big[5], u'#');
}

// Signs the data as the engine's signing operation does: CryptSignMessage with the partner's
// certificate bound to a container that holds its key.
std::string SignThroughCryptoApi(TCryptoAPI20_DLL& dll, const std::string& certFile, const std::string& blobFile,
                                 DWORD provType, LPCSTR hashOid, bool withCert, const std::string& data) {
  std::string der = ReadAll(certFile), blob = ReadAll(blobFile);
  HCRYPTPROV prov = 0;
  // The provider type is part of the name, so that the RSA key and the GOST key live in separate
  // containers.
  std::u16string container = u"signer" + plat::DecimalText(provType);
  // The container is made on first use and opened again after.
  if (!dll.Advapi()->CryptAcquireContext(&prov, container.c_str(), nullptr, provType, CRYPT_NEWKEYSET)) {
    // CRYPT_NEWKEYSET fails when the container exists, which is the case from the second signature
    // of the same type on. Opening with no flags then finds it.
    EXPECT_TRUE(dll.Advapi()->CryptAcquireContext(&prov, container.c_str(), nullptr, provType, 0));
  }
  HCRYPTKEY key = 0;
  EXPECT_TRUE(dll.Advapi()->CryptImportKey(prov, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0,
                                           0, &key));
  // This gives back the handle only; the imported key stays in the container, where signing looks
  // for it.
  dll.Advapi()->CryptDestroyKey(key);
  PCCERT_CONTEXT cert = dll.Crypt()->CertCreateCertificateContext(
      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()));
  // The link from the certificate to its private key. CryptSignMessage gets no key of its own and
  // finds it through this property, so container, provider type and key kind must agree with the
  // import above.
  CRYPT_KEY_PROV_INFO pi{container.data(), nullptr, provType, 0, 0, nullptr, AT_KEYEXCHANGE};
  EXPECT_TRUE(dll.Crypt()->CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &pi));
  CRYPT_SIGN_MESSAGE_PARA sp{};
  sp.cbSize = sizeof sp;
  sp.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  sp.pSigningCert = cert;
  sp.HashAlgorithm.pszObjId = const_cast<LPSTR>(hashOid);
  sp.cMsgCert = withCert ? 1 : 0;
  sp.rgpMsgCert = withCert ? &cert : nullptr;
  const BYTE* parts[] = {reinterpret_cast<const BYTE*>(data.data())};
  DWORD sizes[] = {DWORD(data.size())};
  DWORD n = 0;
  // The first call, with no output buffer, only asks for the size. That size may be larger than
  // what the second call writes, so the string is cut to n afterwards.
  EXPECT_TRUE(dll.Crypt()->CryptSignMessage(&sp, 1, 1, parts, sizes, nullptr, &n));
  std::string out(n, '\0');
  EXPECT_TRUE(dll.Crypt()->CryptSignMessage(&sp, 1, 1, parts, sizes, reinterpret_cast<BYTE*>(out.data()), &n));
  out.resize(n);
  dll.Crypt()->CertFreeCertificateContext(cert);
  dll.Advapi()->CryptReleaseContext(prov, 0);
  return out;
}

TEST_F(VerifyData, SignaturesMadeThroughCryptoApiAsTheEngineSigns) {
  // The partners' keys as CryptoAPI key blobs: RSA in Microsoft's layout, GOST as the blob
  // header and PKCS#8.
  ASSERT_EQ(pkitest::Shell("openssl rsa -in " + Pki("partner.key") + " -outform MSBLOB -out " + home_ + "/rsa.blob"), 0);
  ASSERT_EQ(pkitest::Shell("openssl pkey -engine gost -in " + Pki("gost.key") + " -outform DER -out " + home_ + "/g.der"), 0);
  BLOBHEADER h{PRIVATEKEYBLOB, 0x20, 0, CALG_DH_GR3410_12_256_SF};
  std::string gost(reinterpret_cast<const char*>(&h), sizeof h);
  // The stream is a temporary and closes at the end of the statement, so the blob is complete on
  // disk before it is read back.
  std::ofstream(home_ + "/gost.blob", std::ios::binary) << gost << ReadAll(home_ + "/g.der");
  TCryptoAPI20_DLL dll(u"");
  const struct {
    const char* cert;
    const char* blob;
    DWORD type;
    LPCSTR hash;
    const char16_t* uid;
  } kCases[] = {{"valid.cer", "rsa.blob", PROV_RSA_AES, szOID_NIST_sha256, u"Valid User"},
                {"gost.cer", "gost.blob", PROV_GOST_2012_256, szOID_CP_GOST_R3411_12_256, u"Gost User"}};
  for (const auto& c : kCases) {
    // Without the certificate the signer must come from the partners' folder, and the parameter
    // checked below has to follow each message: YES, then NO.
    for (bool withCert : {true, false}) {
      std::string sig = SignThroughCryptoApi(dll, Pki(c.cert), home_ + "/" + c.blob, c.type, c.hash, withCert, data_);
      std::string sigFile = home_ + "/made.p7s";
      std::ofstream(sigFile, std::ios::binary) << sig;
      char16_t buf[256] = {};
      EXPECT_EQ(engine_.VerifyData(data_.data(), int32_t(data_.size()), sig.data(), int32_t(sig.size()), buf), 0)
          << c.cert << withCert;
      EXPECT_EQ(std::u16string(buf), c.uid);
      EXPECT_EQ(IncludeSignerCert(), withCert ? u"YES" : u"NO");
      // OpenSSL accepts the same signature.
      std::string engineOpt = c.type == PROV_GOST_2012_256 ? " -engine gost" : "";
      // When the message carries no certificate, openssl needs it from a file: the last three
      // letters are replaced, so valid.cer becomes valid.pem. The engine option is added for the
      // GOST signature only.
      EXPECT_EQ(pkitest::Shell("openssl cms -verify" + engineOpt + " -binary -inform DER -in " + sigFile +
                               " -content " + Pki("data.bin") + " -CAfile " + Pki("root.pem") +
                               (withCert ? std::string() : " -certfile " + Pki(std::string(c.cert).replace(std::string(c.cert).size() - 3, 3, "pem"))) +
                               " -out /dev/null"),
                0)
          << c.cert << withCert;
    }
  }
}

// The relation is neither symmetric nor true for equal algorithms as such: under OpenSSL an RSA
// key suits a GOST partner but not the reverse, and CryptoPro CSP/1.1 refuses two equal GOST keys.
// The rule depends on the engine's name, so a new engine needs rows of its own.
TEST(SignAlgCompatibility, DecisionTable) {
  const char* rsa = "1.2.840.113549.1.1.1";
  const char* mpro = "1.3.6.1.4.1.5849.1.1.5";
  const char* g01 = "1.2.643.2.2.19";
  const char* g12 = "1.2.643.7.1.1.1.1";
  const struct {
    const char16_t* engine;
    const char* self;
    const char* dest;
    bool ok;
  } kCases[] = {
      {u"Message-PRO", g12, rsa, true},     {u"Message-PRO", mpro, g01, false},
      {u"Message-PRO", mpro, mpro, true},   {u"Ms Crypto API 2.0", g01, g12, true},
      {u"Ms Crypto API 2.0", rsa, "1.2.840.113549.1.1.4", true},
      {u"Ms Crypto API 2.0", rsa, g01, false},
      {u"OpenSSL", rsa, g12, true},         {u"OpenSSL", g12, rsa, false},
      {u"ARD Token GOST", rsa, rsa, true},  {u"CryptoPro CSP/1.1", g12, g12, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(SignAlgCompatible(c.engine, c.self, c.dest), c.ok) << c.self << " " << c.dest;
}

}  // namespace
}  // namespace zrs
