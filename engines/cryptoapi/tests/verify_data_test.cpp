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

class VerifyData : public PkiTest {
 protected:
  void SetUp() override {
    PkiTest::SetUp();
    Set(cpProvider, u"");
    Set(cpUserUID, u"");
    Set(cpUserCertFile, u"");
    Set(cpCADir, Folder("ca", {"root.cer"}));
    Set(cpAbonentDir, Folder("ab", {"valid.cer", "revkey.cer", "gost.cer"}));
    Set(cpUIDLocation, u"CN");
    Set(cpContainerNameLocation, u"CN");
    data_ = ReadAll(Pki("data.bin"));
  }
  void Set(TCapiParam p, const std::u16string& v) { ASSERT_EQ(engine_.SetCryptoParamValue(p + 1, v.c_str()), 0); }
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
  // The same signatures over other data fail, whatever the signer.
  EXPECT_NE(Verify("rsa.p7s", uid, true, data_ + "0"), 0);
  EXPECT_NE(Verify("gost.p7s", uid, true, data_ + "0"), 0);
}

TEST_F(VerifyData, ASignatureWithoutCertificateNeedsTheLocalStoreAndTheCheck) {
  std::u16string uid;
  EXPECT_EQ(Verify("rsa_nocert.p7s", uid), 0);
  EXPECT_EQ(uid, u"Valid User");
  // The partner signs without certificate: so will the engine.
  EXPECT_EQ(IncludeSignerCert(), u"NO");
  EXPECT_EQ(Verify("rsa_nocert.p7s", uid, false), 48);
  EXPECT_EQ(IncludeSignerCert(), u"YES");
}

TEST_F(VerifyData, TheSignersChainDecides) {
  std::u16string uid;
  Set(cpCRLDir, Folder("crl", {"root.crl"}));
  EXPECT_EQ(Verify("revoked.p7s", uid), kCapiChainRevoked);
  EXPECT_EQ(Verify("rsa.p7s", uid), 0);
  // Without the root the partner is not trusted; without its certificate in the partners'
  // folder the signer is not known.
  Set(cpCRLDir, u"");
  Set(cpCADir, Folder("ca2", {}));
  EXPECT_EQ(Verify("rsa.p7s", uid), kCapiChainPartial);
  Set(cpCADir, Folder("ca3", {"root.cer"}));
  Set(cpAbonentDir, Folder("ab2", {"gost.cer"}));
  EXPECT_EQ(Verify("rsa.p7s", uid), int32_t(CRYPT_E_NOT_FOUND));  // the lookup's own code
}

TEST_F(VerifyData, BadArgumentsAndTheUidBufferBound) {
  std::string sig = ReadAll(Pki("rsa.p7s"));
  char16_t buf[256] = {};
  EXPECT_EQ(engine_.VerifyData(nullptr, 4, sig.data(), int32_t(sig.size()), buf), kCapiNullPointer);
  EXPECT_EQ(engine_.VerifyData(data_.data(), 0, sig.data(), int32_t(sig.size()), buf), kCapiNullPointer);
  EXPECT_EQ(engine_.VerifyData(data_.data(), int32_t(data_.size()), sig.data(), int32_t(sig.size()), nullptr),
            kCapiNullPointer);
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
  EXPECT_EQ(big[5], u'#');
}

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
