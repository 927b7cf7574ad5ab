#pragma once
// A Message-PRO engine object of mproeng, loaded as a caller loads it, over the Message-PRO
// library's stand-in in a fresh home folder; the engine's password requests answer `password`.
#include <gtest/gtest.h>

#include <string>

#include "engine_host.h"
#include "mespro3_fixture.h"

namespace zrs::test {

class MProEngineTest : public mptest::MesproTest {
 protected:
  void SetUp() override {
    MesproTest::SetUp();
    lib_ = &LoadEngine(u"mproeng");
    ASSERT_NE(lib_->module, nullptr);
    f_ = &lib_->f;
    engine_ = f_->GetCryptObj(u"Message-PRO");
    password = u"pw";
    ASSERT_EQ(f_->Import(engine_, 15, 0, reinterpret_cast<void*>(&Answer), 0), 0);  // the extended callback
  }
  void TearDown() override {
    f_->DoneEngine(engine_);
    MesproTest::TearDown();
  }
  void Set(int32_t n, const std::string& v) {
    ASSERT_EQ(f_->SetCryptoParamValue(engine_, n, plat::Utf8ToUtf16(v).c_str()), 0);
  }

  static inline std::u16string password;
  static plat::BOOL32 ZRS_STDCALL Answer(const char16_t*, char16_t* buf, int32_t size) {
    if (size < static_cast<int32_t>(password.size())) return 0;
    std::copy(password.begin(), password.end(), buf);
    return 1;
  }

  TLoadedEngine* lib_ = nullptr;
  TEngineFunctions* f_ = nullptr;
  void* engine_ = nullptr;
};

}  // namespace zrs::test
