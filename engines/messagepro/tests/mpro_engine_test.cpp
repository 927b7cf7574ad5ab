// The Message-PRO engine's parameters, limits, error texts and shared wrappers, through the
// exports of mproeng.
#include <gtest/gtest.h>

#include <string>

#include "engine_host.h"
#include "platform/text.h"

namespace zrs::test {
namespace {

// Each test gets a fresh engine object with no certificate, key store or password set, so the
// results come from defaults and fixed tables. Param and ErrorText turn exports that fill a
// caller's buffer into strings. The wrapper behind an engine object cannot be seen through the
// exports, so the sharing test reads the debug log instead. That log's callback is set without
// naming an engine, which is why TearDown removes it as well as closing the engine.
class MProEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = &LoadEngine(u"mproeng");
    ASSERT_NE(lib_->module, nullptr) << plat::Utf16ToUtf8(plat::GetLastErrorText());
    f_ = &lib_->f;
    engine_ = f_->GetCryptObj(u"Message-PRO");
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    f_->DoneEngine(engine_);
    f_->SetCryptDebugCallBackProc(nullptr);
  }
  std::u16string Param(int32_t i) {
    char16_t v[1024] = {};
    f_->GetCryptoParamValue(engine_, i, v);
    return v;
  }
  std::u16string ErrorText(int32_t code) {
    char16_t text[261];
    // The filler makes an empty result meaningful: ErrorText(0) is empty only if the export itself
    // wrote a terminating zero at the start.
    std::fill(std::begin(text), std::end(text), u'#');
    f_->GetCryptoErrorString(engine_, code, text);
    return text;
  }
  TLoadedEngine* lib_ = nullptr;
  TEngineFunctions* f_ = nullptr;
  void* engine_ = nullptr;
};

TEST_F(MProEngine, ParametersAndTheirDescriptions) {
  struct Case {
    int32_t n;
    const char16_t* name;
    const char16_t* value;
  } cases[] = {{1, u"Current certificate", u""},     {4, u"Cipher algorithm", u"RUS-GAMMAR"},
               {5, u"Digest algorithm", u"R3410-R3411"}, {11, u"Country", u"RU"},
               {27, u"Message format", u"1"},         {46, u"Set keys password", u"No"},
               {49, u"INNLE", u""}};
  for (const auto& c : cases) {
    char16_t name[256] = {};
    f_->GetCryptoParamName(engine_, c.n, name);
    EXPECT_EQ(std::u16string(name), c.name) << c.n;
    EXPECT_EQ(Param(c.n), c.value) << c.n;
  }

  int32_t type = 0, len = 77;
  char16_t info[64];
  // Parameter numbers run from 1 to 49. One outside that range gives -126 and leaves the length
  // untouched, hence the odd 77.
  EXPECT_EQ(f_->GetParamInfo(engine_, 0, &type, info, &len), -126);
  EXPECT_EQ(f_->GetParamInfo(engine_, 50, &type, info, &len), -126);
  EXPECT_EQ(len, 77);
  ASSERT_EQ(f_->GetParamInfo(engine_, 36, &type, nullptr, &len), 0);
  EXPECT_EQ(type, 2);
  // The length includes the terminating zero: "64" needs 3, so the 2 offered next is refused
  // although both digits would fit.
  EXPECT_EQ(len, 3);
  len = 2;
  EXPECT_EQ(f_->GetParamInfo(engine_, 36, &type, info, &len), -101);
  EXPECT_EQ(len, 3);
  ASSERT_EQ(f_->GetParamInfo(engine_, 36, &type, info, &len), 0);
  EXPECT_EQ(std::u16string(info), u"64");
  len = 64;
  ASSERT_EQ(f_->GetParamInfo(engine_, 4, &type, info, &len), 0);
  EXPECT_EQ(type, 7);
  // The choices come as one text separated by line breaks, with the parameter's default first.
  EXPECT_EQ(std::u16string(info), u"RUS-GAMMAR\r\nDES-EDE3-CBC");

  EXPECT_EQ(f_->GetMaxSignAddition(engine_), 17740);
  EXPECT_EQ(f_->GetMaxUIDLength(engine_), 778);
  EXPECT_EQ(f_->GetMaxReportSize(engine_), 8448);
  EXPECT_EQ(f_->TransPrivateKeyFromFileToTM(engine_), 0);
}

TEST_F(MProEngine, ErrorTextsOfTheEngineTheWrapperAndTheLibrary) {
  EXPECT_EQ(ErrorText(-140), u"Приложение \"СФТ Банк-Клиент\" не найдено.");
  // The library's text has a backslash before each quote, and it is passed on unchanged.
  EXPECT_EQ(ErrorText(13), u"ошибка в формате поля сертификата \\\"NotBefore\\\"");
  EXPECT_EQ(ErrorText(999), u"Неизвестная ошибка 999");
  EXPECT_EQ(ErrorText(-6), u"Unable to load private key for operation");
  EXPECT_EQ(ErrorText(-2), u"An exception - ");  // the wrapper's last error stays empty
  EXPECT_EQ(ErrorText(1008), u"секретный ключ не найден");
  EXPECT_EQ(ErrorText(0), u"");
  EXPECT_EQ(ErrorText(-131), u"Некорректный серийный номер USB-токена");
  char16_t msg[261] = u"x";
  f_->GetLastErrorMessage(engine_, msg);
  // The "x" put in beforehand must be gone: with no error stored, the buffer is still overwritten
  // with an empty text.
  EXPECT_EQ(std::u16string(msg), u"");

  // -102 and -100 carry the stored exception text after their own.
  EXPECT_EQ(ErrorText(-102).rfind(u"An exception in the function - ", 0), 0u);
  EXPECT_EQ(ErrorText(-100).rfind(u"Library not initialized ", 0), 0u);
}

TEST_F(MProEngine, UidCopyIsBounded) {
  char16_t out[800];
  ASSERT_EQ(f_->GetEncodeUIDBySignUID(engine_, u"Ivanov", out), 0);
  EXPECT_EQ(std::u16string(out), u"Ivanov");
  std::u16string longUid(779, u'u');
  // The limit is the 778 that GetMaxUIDLength reports, without the terminating zero. One character
  // more gives -103 instead of a shortened copy.
  EXPECT_EQ(f_->GetEncodeUIDBySignUID(engine_, longUid.c_str(), out), -103);
  std::u16string maxUid(778, u'u');
  EXPECT_EQ(f_->GetEncodeUIDBySignUID(engine_, maxUid.c_str(), out), 0);
}

TEST_F(MProEngine, EngineObjectsShareOneWrapperPerParameterSet) {
  f_->SetCryptDebugCallBackProc(&TDebugLog::Sink);
  TDebugLog::Get().Clear();
  void* other = f_->GetCryptObj(u"M-Pro v2.x");
  // The object's address in the path sets this directory apart from those of other tests; a
  // wrapper already made for the same directory would spoil the "Create new" check.
  const std::u16string dir = u"c:\\keys\\shared-" + plat::DecimalText(reinterpret_cast<uintptr_t>(other));
  for (void* e : {engine_, other}) ASSERT_EQ(f_->SetCryptoParamValue(e, 3, dir.c_str()), 0);
  ASSERT_EQ(f_->SetCryptoParamValue(other, 48, u"1.2.3"), 0);  // a user-level field only
  // Setting parameters is not enough; this call makes the engine look up its wrapper. The first
  // one creates it, and the second finds it because both objects have the same directory.
  f_->ClearCash(engine_);
  f_->ClearCash(other);
  EXPECT_TRUE(TDebugLog::Get().Contains(u"GetCryptoAPI: Create new by Criteria: "));
  EXPECT_TRUE(TDebugLog::Get().Contains(u"GetCryptoAPI: Already exist by Criteria: "));
  EXPECT_TRUE(TDebugLog::Get().Contains(u"LoadMProDLL - Finish") || TDebugLog::Get().Contains(u"GetCryptoAPI: FMProSection.Leave"));

  // Another key directory, or another cipher, makes another wrapper.
  TDebugLog::Get().Clear();
  // Only the cipher differs now, and the log has just been cleared, so the "Create new" line must
  // come from the next call.
  ASSERT_EQ(f_->SetCryptoParamValue(other, 4, u"DES-EDE3-CBC"), 0);
  f_->ClearCash(other);
  EXPECT_TRUE(TDebugLog::Get().Contains(u"GetCryptoAPI: Create new by Criteria: "));
  // The fixture closes only its own engine, so the second one is closed here.
  f_->DoneEngine(other);
}

}  // namespace
}  // namespace zrs::test
