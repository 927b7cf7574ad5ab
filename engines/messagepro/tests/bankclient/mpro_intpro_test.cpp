// Signers of the bank-client application found and used through mproeng's exports: an InterPro
// configuration laid out by the test names a PSE store and certificate made through the
// Message-PRO library's stand-in; requests are signed with the signer found (or the engine's own
// key) and checked with OpenSSL's cms tool.
#include <gtest/gtest.h>

#include <filesystem>

#include "mpro_engine_fixture.h"
#include "platform/files.h"

namespace zrs::test {
namespace {

constexpr int32_t kExportPKCS10ToCMS = 59, kExportIntProExist = 60;

class MProBankClient : public MProEngineTest {
 protected:
  int32_t Exist(int32_t flags, const std::u16string& dir) {
    int32_t size = 0;
    return f_->ExportObject(engine_, kExportIntProExist, dir.empty() ? nullptr : dir.data(),
                            static_cast<int32_t>(dir.size() * 2), flags, nullptr, &size);
  }
  std::string Request(const std::string& cn, const std::string& o) {
    EVP_PKEY* k = mptest::GenKey("gost2012_256");
    X509_REQ* r = X509_REQ_new();
    X509_NAME* n = X509_REQ_get_subject_name(r);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
    X509_REQ_set_pubkey(r, k);
    X509_REQ_sign(r, k, mptest::MdFor(k));
    unsigned char* p = nullptr;
    const int len = i2d_X509_REQ(r, &p);
    std::string der(reinterpret_cast<char*>(p), static_cast<size_t>(len));
    OPENSSL_free(p);
    X509_REQ_free(r);
    EVP_PKEY_free(k);
    return der;
  }
  // The request signed as CMS: the result, and the message in cms.der.
  int32_t ToCms(int32_t flags, const std::string& req) {
    int32_t size = 0;
    EXPECT_EQ(f_->ExportObject(engine_, kExportPKCS10ToCMS, req.data(), static_cast<int32_t>(req.size()), flags,
                               nullptr, &size),
              0);
    EXPECT_EQ(size, static_cast<int32_t>(req.size()) + 17740);
    std::string out(static_cast<size_t>(size), '\0');
    const int32_t r = f_->ExportObject(engine_, kExportPKCS10ToCMS, req.data(), static_cast<int32_t>(req.size()), flags,
                                       out.data(), &size);
    if (r == 0) mptest::WriteAll(Path("cms.der"), out.substr(0, static_cast<size_t>(size)));
    return r;
  }

};

TEST_F(MProBankClient, TheSignerOfTheBankClientIsFoundAndSignsRequests) {
  // Nothing installed and no search folder.
  // The bank-client signer's set takes the CA folder (set by the fixture) from the engine.
  Set(16, "bank user");
  Set(14, "test bank");
  EXPECT_EQ(Exist(0, u""), -140);

  // The InterPro client: the first context does not use a PSE store, the second is the signer.
  NewStoreKey(Path("bank/keys"), "user-pw", "GOST3410-2012-256-A-ParamSet", ca_, "Bank User", Path("bank/user.pem"));
  mptest::WriteAll(Path("client/intpro.exe"), "MZ");
  mptest::WriteAll(Path("client/interpro.ini"), "[General]\nSelectConfig=0\nSelectedConfig=main\n");
  mptest::WriteAll(Path("client/main.cnf"), "[SSL]\nContextsNumber=2\n"
                                            "[SSLContext1]\nName=Other\nUsePSE=0\nPSeDir=" + Path("nowhere") +
                                                "\nCertificate=" + Path("nowhere/x.cer") +
                                                "\n[SSLContext2]\nName=Signer\nUsePSE=1\nPSeDir=..\\bank\\keys\n"
                                                "Certificate=..\\bank\\user.pem\n");
  const std::u16string dir = plat::Utf8ToUtf16(Path(""));
  EXPECT_EQ(Exist(0, dir), 0);  // names compare without case
  EXPECT_EQ(Exist(1, dir), 0);  // and the signer's key loads and signs
  Set(16, "Somebody else");
  EXPECT_EQ(Exist(0, dir), -142);

  // A request of the signer's subject is signed with the signer's key; the client's folder is
  // remembered from the search above.
  const std::string req = Request("BANK USER", "Test Bank");
  ASSERT_EQ(ToCms(1, req), 0);
  ASSERT_EQ(Openssl("cms -engine gost -verify -inform DER -in cms.der -certfile bank/user.pem -CAfile ca.pem "
                    "-out content.der"),
            0)
      << last_output_;
  EXPECT_EQ(mptest::ReadAll(Path("content.der")), req);
  EXPECT_EQ(ToCms(1, Request("Stranger", "Test Bank")), -142);

  // Without flag 1 the engine's own key (the fixture's user) signs.
  ASSERT_EQ(ToCms(0, req), 0);
  ASSERT_EQ(Openssl("cms -engine gost -verify -inform DER -in cms.der -certfile certs/User.cer -CAfile ca.pem "
                    "-out content.der"),
            0)
      << last_output_;
  int32_t size = 10;
  char small[10];
  EXPECT_EQ(f_->ExportObject(engine_, kExportPKCS10ToCMS, req.data(), static_cast<int32_t>(req.size()), 0, small, &size),
            -101);
  EXPECT_EQ(f_->ExportObject(engine_, kExportPKCS10ToCMS, nullptr, 0, 0, nullptr, &size), -101);

  // A signer whose certificate carries a restricted extended key usage is refused.
  Set(16, "Bank User");
  Set(48, "1.3.6.1.5.5.7.3.2");
  {
    const std::string reqFile = mptest::ReadAll(Path("req-Bank User.der"));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(reqFile.data());
    X509_REQ* r = d2i_X509_REQ(nullptr, &p, static_cast<long>(reqFile.size()));
    ASSERT_NE(r, nullptr);
    mptest::CertSpec spec;
    spec.eku = {"clientAuth"};
    X509* c = ca_.Issue("Bank User", X509_REQ_get0_pubkey(r), spec);
    X509_REQ_free(r);
    mptest::WriteAll(Path("bank/user.pem"), mptest::Pem(c));
    X509_free(c);
  }
  f_->ClearCash(engine_);
  EXPECT_EQ(Exist(0, dir), -132);
}

}  // namespace
}  // namespace zrs::test
