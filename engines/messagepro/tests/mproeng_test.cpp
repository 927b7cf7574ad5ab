// mproeng as a caller sees it: the exact export list, the base behaviour of its engine and the
// library's exception code -102.
#include <gtest/gtest.h>

#include <string>

#include "engine_host.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"

namespace zrs::test {
namespace {

constexpr int32_t kCode = -102;

class MProEng : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = &LoadEngine(u"mproeng");
    ASSERT_NE(lib_->module, nullptr) << plat::Utf16ToUtf8(plat::GetLastErrorText());
    ASSERT_EQ(lib_->bound, kEngineEntryCount);
    f_ = &lib_->f;
    f_->SetCryptDebugCallBackProc(&TDebugLog::Sink);
    TDebugLog::Get().Clear();
    engine_ = f_->GetCryptObj(u"Message-PRO");
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    f_->DoneEngine(engine_);
    f_->SetCryptDebugCallBackProc(nullptr);
  }
  TLoadedEngine* lib_ = nullptr;
  TEngineFunctions* f_ = nullptr;
  void* engine_ = nullptr;
};

TEST_F(MProEng, ExportsExactlyTheEntryPointsAndTheDebugSetter) {
  std::u16string path = plat::GetModuleFileName(lib_->module);
  EXPECT_EQ(DynamicSymbols(plat::Utf16ToUtf8(path)), ExpectedEngineExports());
  EXPECT_EQ(UniqueSymbolCount(plat::Utf16ToUtf8(path)), 0);
  f_->SetCryptDebugCallBackProc(&TDebugLog::Sink);
  EXPECT_TRUE(TDebugLog::Get().Contains(u"SetCryptDebugCallBackProc to : " + path));
}

TEST_F(MProEng, AnyTypeTextGivesTheEngine) {
  for (const char16_t* type : {u"M-Pro v2.x", u"OpenSSL", u"", static_cast<const char16_t*>(nullptr)}) {
    void* e = f_->GetCryptObj(type);
    EXPECT_NE(e, nullptr);
    f_->DoneEngine(e);
  }
}

TEST_F(MProEng, BaseBehaviour) {
  EXPECT_EQ(f_->GetCryptoParamNumber(engine_), 49);
  EXPECT_EQ(f_->SetCryptoParamValue(engine_, 50, u"x"), -1);
  EXPECT_EQ(f_->GetMaxSignatureLength(engine_), 9216);
  EXPECT_EQ(f_->GetMaxCryptoParamValueLength(engine_), 260);
  EXPECT_EQ(f_->GetMaxPublicKeyTransferSize(engine_), 25096);
  EXPECT_EQ(f_->GetRemoteGenType(engine_), 1);
  EXPECT_EQ(f_->IsDifferentKeys(engine_), 0);
  EXPECT_EQ(f_->GetMaxAdditionEx(engine_, u"a;b;c"), 3 * 1024);
  EXPECT_EQ(f_->SignFile(engine_, u"x"), -1);
  EXPECT_EQ(f_->UpdateCertificateCash(engine_, u"x"), -111);  // no such certificate file
  char16_t text[261];
  f_->GetCryptoErrorString(engine_, kCode, text);
  EXPECT_EQ(std::u16string(text).rfind(u"An exception in the function - ", 0), 0u);
  const unsigned char sig[] = {0x0A, 0xFF};
  int32_t len = 0;
  EXPECT_EQ(f_->GetPureSign(engine_, sig, 2, 0, nullptr, &len), 123);  // not a signed message

  struct Case {
    const char16_t* type;
    int32_t expected;
  } compat[] = {{u"Ms Crypto API 2.0", 1}, {u"Message-PRO", 1}, {u"LirSSL", 1}, {u"ARD Token GOST", 1},
                {u"M-Pro v2.x", 0},        {u"OpenSSL", 0},     {u"message-pro", 0}};
  for (const auto& c : compat) EXPECT_EQ(f_->CheckCompatibles(c.type), c.expected) << plat::Utf16ToUtf8(c.type);
}

TEST_F(MProEng, NullOrEmptyArgumentsGiveMinus101AndNullHandlesMinus102) {
  char data[] = "data";
  unsigned char sig[255];
  char16_t uid[800] = u"user";
  int32_t size = 4, sigSize = 255, zero = 0;
  EXPECT_EQ(f_->SignData(engine_, data, 0, sig, &sigSize, u"user"), -101);
  EXPECT_EQ(f_->SignData(engine_, nullptr, 4, sig, &sigSize, u"user"), kCode);  // a required pointer: the stub
  EXPECT_EQ(f_->VerifyData(engine_, data, 4, sig, 0, uid), -101);
  EXPECT_EQ(f_->EncodeData(engine_, data, &zero, u"user"), -101);
  EXPECT_EQ(f_->DecodeData(engine_, data, &zero, u"user"), -101);
  EXPECT_EQ(f_->AddSign(engine_, data, &zero, u""), -101);
  EXPECT_EQ(f_->VerifySignWOCheckValidity(engine_, data, 0, sig, 4, uid), -101);
  // Null handles and null required buffers.
  EXPECT_EQ(f_->SignData(nullptr, data, 4, sig, &sigSize, u""), kCode);
  EXPECT_EQ(f_->ExportObject(nullptr, 33, nullptr, 0, 0, nullptr, &size), kCode);
  EXPECT_EQ(f_->ExportObject(engine_, 33, nullptr, 0, 0, nullptr, nullptr), kCode);
  EXPECT_EQ(f_->GetMaxUIDLength(nullptr), -1);
}

TEST_F(MProEng, SecondDifferentRootIsRefusedAndLogged) {
  std::u16string base = plat::IncludeTrailingBackslash(plat::GetUserTempDir()) + u"zrs_mpro_" +
                        plat::DecimalText(plat::GetCurrentProcessId());
  std::u16string a = base + u"_a\\", b = base + u"_b\\";
  ASSERT_TRUE(plat::ForceDirectories(a));
  f_->SetRootPath(engine_, a.c_str());
  f_->SetRootPath(engine_, b.c_str());
  EXPECT_TRUE(TDebugLog::Get().Contains(u"Could not set ZrsRoot to '" + b + u"'. Already set to '" + a + u"'."));
  EXPECT_EQ(f_->SaveSignedDataToFile(engine_, "DATA", 4, "S", 1, u"%ZrsRoot%\\f.bin"), 0);
  std::string content;
  EXPECT_TRUE(plat::ReadFileBytes(a + u"F.BIN", content));
  EXPECT_EQ(content, "DATAS");
  plat::DeleteFile(a + u"F.BIN");
  plat::RemoveDirectory(a);
}

}  // namespace
}  // namespace zrs::test
