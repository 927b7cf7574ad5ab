#pragma once
// A Message-PRO engine opened through mproeng's exports over the library's stand-in, with the
// user's PSE store, key and certificate made through the library as key generation does, and a
// password callback that answers every request with one password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_host.h"
#include "mespro3_fixture.h"
#include "platform/files.h"

namespace zrs::test {

struct TAnswerAll {
  static inline int count = 0;
  static inline std::u16string answer = u"user-pw";
  static inline bool refuse = false;  // the user cancels
  static plat::BOOL32 ZRS_STDCALL Ex(const char16_t*, char16_t* buf, int32_t size) {
    ++count;
    if (refuse || size < static_cast<int32_t>(answer.size())) return 0;
    std::copy(answer.begin(), answer.end(), buf);
    return 1;
  }
};

class MProEngineTest : public mptest::MesproTest {
 protected:
  void SetUp() override {
    MesproTest::SetUp();
    lib_ = &LoadEngine(u"mproeng");
    ASSERT_NE(lib_->module, nullptr);
    f_ = &lib_->f;
    userDer_ = NewStoreKey(Path("keys"), "user-pw", "GOST3410-2012-256-A-ParamSet", ca_, "User", Path("certs/User.cer"));
    mptest::WriteAll(Path("ca/ca.cer"), mptest::Pem(ca_.cert));
    mptest::WriteAll(Path("ca.pem"), mptest::Pem(ca_.cert));
    engine_ = Open(Path("certs/User.cer"), Path("keys"));
    TAnswerAll::count = 0;
    TAnswerAll::answer = u"user-pw";
    TAnswerAll::refuse = false;
  }
  void TearDown() override {
    for (void* e : engines_) f_->DoneEngine(e);
    MesproTest::TearDown();
  }
  // An engine object with its own certificate and store, the shared folders and the callback.
  void* Open(const std::string& cert, const std::string& keys) {
    void* e = f_->GetCryptObj(u"Message-PRO");
    engines_.push_back(e);
    Set(e, 1, cert);
    Set(e, 2, Path("certs"));
    Set(e, 3, keys);
    Set(e, 25, Path("ca"));
    Set(e, 22, "600");
    EXPECT_EQ(f_->Import(e, 15, 0, reinterpret_cast<void*>(&TAnswerAll::Ex), 0), 0);
    return e;
  }
  void Set(void* e, int32_t n, const std::string& v) {
    ASSERT_EQ(f_->SetCryptoParamValue(e, n, plat::Utf8ToUtf16(v).c_str()), 0);
  }
  void Set(int32_t n, const std::string& v) { Set(engine_, n, v); }
  // The own certificate issued again for the store's key, with these extended key usages.
  void OwnCertificateWithEku(const std::vector<std::string>& eku) {
    const std::string req = mptest::ReadAll(Path("req-User.der"));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(req.data());
    X509_REQ* r = d2i_X509_REQ(nullptr, &p, static_cast<long>(req.size()));
    ASSERT_NE(r, nullptr);
    mptest::CertSpec spec;
    spec.eku = eku;
    X509* c = ca_.Issue("User", X509_REQ_get0_pubkey(r), spec);
    mptest::WriteAll(Path("certs/User.cer"), mptest::Pem(c));
    X509_free(c);
    X509_REQ_free(r);
  }

  mptest::TestCa ca_;
  std::string userDer_;
  TLoadedEngine* lib_ = nullptr;
  TEngineFunctions* f_ = nullptr;
  void* engine_ = nullptr;
  std::vector<void*> engines_;
};

}  // namespace zrs::test
