// Token PINs from the on-screen keyboard: without a caller's extended callback the keyboard is
// asked before the plain callback, and without any callback it is the only source. The password
// callbacks and the library's token password bridge are process-wide and stay once set, so every
// test runs in a child process and the other tests of the process see it as it was: a key set made
// there asks no password callback for its container.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine_host.h"
#include "platform/text.h"
#include "testsupport/child_process.h"
#include "token_tree.h"

namespace zrs::test {
namespace {

class CComKeyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = &LoadEngine(u"ccomeng");
    ASSERT_NE(lib_->module, nullptr) << plat::Utf16ToUtf8(plat::GetLastErrorText());
    f_ = &lib_->f;
    char tmpl[] = "/tmp/ccomeng-kb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZRS_CCOM_HOME", (dir_ + "/home").c_str(), 1);
    setenv("ZRS_ZRVK_SCRIPT", (dir_ + "/keyboard").c_str(), 1);
    ccom::CreateToken("ETOKEN", 2, "00C0FFEE", "Keyboard token", "1234");
  }
  void TearDown() override {
    if (e_) f_->DoneEngine(e_);
    unsetenv("ZRS_ZRVK_SCRIPT");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Keyboard(const std::string& answer) {
    std::ofstream(dir_ + "/keyboard") << "answer = " << answer << "\nlog = " << dir_ << "/keyboard.log\n";
  }
  std::string KeyboardLog() {
    std::ifstream in(dir_ + "/keyboard.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // An engine whose key set lives on the token in slot 2.
  void* TokenEngine() {
    e_ = f_->GetCryptObj(u"CryptoCom 32x");
    for (auto [i, v] : {std::pair{1, "ETOKEN"}, {2, "0001\\"}, {3, "ETOKEN2"}, {4, "ETOKEN"}, {9, "kbuser"},
                        {18, "ETOKEN"}, {19, "0001\\"}, {20, "ETOKEN2"}})
      EXPECT_EQ(f_->SetCryptoParamValue(e_, i, plat::Utf8ToUtf16(v).c_str()), 0) << i;
    return e_;
  }

  static inline int plainAsked = 0;
  static plat::BOOL32 ZRS_STDCALL PlainPin(char16_t* buf, int32_t size) {
    ++plainAsked;
    if (size < 5) return 0;
    std::u16string pin = u"1234";
    std::copy(pin.begin(), pin.end(), buf);
    buf[pin.size()] = 0;
    return 1;
  }

  TLoadedEngine* lib_ = nullptr;
  TEngineFunctions* f_ = nullptr;
  std::string dir_;
  void* e_ = nullptr;
};

TEST_F(CComKeyboard, WithoutCallbacksTheKeyboardGivesTheTokenPin) {
  testsupport::InChildProcess([&] {
    Keyboard("0 1234");
    void* e = TokenEngine();
    ASSERT_EQ(f_->GenerateNewSSK(e), 0);
    EXPECT_NE(KeyboardLog().find("Show"), std::string::npos) << KeyboardLog();

    std::string data = "signed with a keyboard PIN";
    std::vector<uint8_t> sig(size_t(f_->GetMaxSignatureLength(e)));
    int32_t size = int32_t(sig.size());
    ASSERT_EQ(f_->SignData(e, data.data(), int32_t(data.size()), sig.data(), &size, u""), 0);
    std::u16string uid(300, u'\0');
    EXPECT_EQ(f_->VerifyData(e, data.data(), int32_t(data.size()), sig.data(), size, uid.data()), 0);
    EXPECT_EQ(plat::FromPtr16(uid.data()), u"kbuser");
  });
}

TEST_F(CComKeyboard, ACancelledKeyboardFailsTheTokenOperation) {
  testsupport::InChildProcess([&] {
    Keyboard("2");
    void* e = TokenEngine();
    int32_t r = f_->GenerateNewSSK(e);
    EXPECT_NE(r, 0);
    EXPECT_NE(r, -30) << "the keyboard is a password source";
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/home/ETOKEN/2/0001/DDDD/0002"));
  });
}

TEST_F(CComKeyboard, TheKeyboardIsAskedBeforeThePlainCallback) {
  testsupport::InChildProcess([&] {
    Keyboard("0 1234");
    void* e = TokenEngine();
    f_->SetPasswordRequestFunc(e, &PlainPin);
    ASSERT_EQ(f_->GenerateNewSSK(e), 0);
    EXPECT_EQ(plainAsked, 0);
    EXPECT_NE(KeyboardLog().find("Show"), std::string::npos);
  });
}

}  // namespace
}  // namespace zrs::test
