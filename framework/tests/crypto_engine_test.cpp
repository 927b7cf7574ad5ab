// TCryptoEngine reached directly: parameters, limits, paths, the base operations that do work,
// and the key tables of Import and ExportObject.
#include "framework/crypto_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_host.h"
#include "framework/debug_log.h"
#include "framework/engine_types.h"
#include "framework/exceptions.h"
#include "framework/ext_libs.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zrs {
namespace {

class TParamEngine : public TCryptoEngine {
 public:
  explicit TParamEngine(int n = 3) {
    for (int i = 1; i <= n; ++i) AddParam(u"Name" + plat::DecimalText(i), u"");
  }
};

TEST(CryptoEngineParams, IndexesOutOfRangeReadEmptyAndRefuseWrites) {
  TParamEngine e;
  ASSERT_EQ(e.GetCryptoParamNumber(), 3);
  struct Case {
    int32_t i;
    bool valid;
  } cases[] = {{0, false}, {1, true}, {3, true}, {4, false}, {-1, false}, {INT32_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.i);
    char16_t name[300] = u"junk";
    e.GetCryptoParamName(c.i, name);
    EXPECT_EQ(std::u16string(name), c.valid ? u"Name" + plat::DecimalText(c.i) : u"");
    EXPECT_EQ(e.SetCryptoParamValue(c.i, u"v"), c.valid ? 0 : -1);
    char16_t value[1024] = u"junk";
    e.GetCryptoParamValue(c.i, value);
    EXPECT_EQ(std::u16string(value), c.valid ? u"v" : u"");
  }
}

TEST(CryptoEngineParams, LongValueReadsBackAsItsFirst1023Characters) {
  TParamEngine e;
  std::u16string big(2000, u'x');
  big[1022] = u'L';
  ASSERT_EQ(e.SetCryptoParamValue(2, big.c_str()), 0);
  std::vector<char16_t> buf(2100, u'#');
  e.GetCryptoParamValue(2, buf.data());
  EXPECT_EQ(std::u16string(buf.data()), big.substr(0, 1023));
  EXPECT_EQ(buf[1024], u'#');  // nothing written past the value's zero
}

TEST(CryptoEngineParams, ParamsChangedIsSetBySuccessfulWritesOnly) {
  TParamEngine e;
  EXPECT_TRUE(e.ParamsChanged());
  e.SetParamsChanged(false);
  EXPECT_EQ(e.SetCryptoParamValue(9, u"x"), -1);
  EXPECT_FALSE(e.ParamsChanged());
  EXPECT_EQ(e.SetCryptoParamValue(1, nullptr), 0);  // a null text is stored as empty
  EXPECT_TRUE(e.ParamsChanged());
}

TEST(CryptoEngineLimits, BaseValues) {
  TParamEngine e;
  EXPECT_EQ(e.GetMaxEncodeAddition(), 255);
  EXPECT_EQ(e.GetMaxSignatureLength(), 255);
  EXPECT_EQ(e.GetMaxUIDLength(), 255);
  EXPECT_EQ(e.GetMaxCryptoParamNameLength(), 255);
  EXPECT_EQ(e.GetMaxCryptoParamValueLength(), 1024);
  EXPECT_EQ(e.GetMaxErrorStringLength(), 255);
  EXPECT_EQ(e.GetMaxPasswordLength(), 255);
  EXPECT_EQ(e.GetMaxPublicKeyTransferSize(), 4096);
  EXPECT_EQ(e.GetMaxSignAddition(), 510);
  EXPECT_EQ(e.GetMaxMultiEncodeAddition(3), 765);
  EXPECT_EQ(e.GetMaxReportSize(), -1);
  EXPECT_EQ(e.GetRemoteGenType(), 1);
  EXPECT_EQ(TCryptoEngine::GetMaxFilePathLength(), 255);
}

TEST(CryptoEngineLimits, MaxAdditionExCountsUIDsOfTheList) {
  TParamEngine e;
  struct Case {
    const char16_t* uids;
    int32_t expected;
  } cases[] = {{nullptr, 255}, {u"", 255}, {u"a", 255}, {u"a;b;c", 765}, {u"a;;b", 765}, {u"a;", 510}};
  for (const auto& c : cases) EXPECT_EQ(e.GetMaxAdditionEx(c.uids), c.expected) << (c.uids ? "list" : "null");
}

TEST(CryptoEngineErrors, ErrorTextIsBoundedByMaxErrorStringLength) {
  class TShortErrors : public TCryptoEngine {
   public:
    int32_t GetMaxErrorStringLength() override { return 10; }
  } e;
  std::vector<char16_t> buf(64, u'#');
  e.GetCryptoErrorString(-102, buf.data());
  EXPECT_EQ(std::u16string(buf.data()), u"CRYPTO EN");  // 9 characters and the zero
  EXPECT_EQ(buf[10], u'#');

  TParamEngine base;
  char16_t full[256];
  base.GetCryptoErrorString(-102, full);
  EXPECT_EQ(std::u16string(full), u"CRYPTO ENGINE ERROR : -102");
  full[0] = u'x';
  base.GetLastErrorMessage(full);
  EXPECT_EQ(full[0], 0);
}

TEST(CryptoEngineErrors, StoredExceptionTextNamesClassMethodAndException) {
  TParamEngine e;
  e.StoreExceptionInfo(u"SignData", Exception(u"boom", "EMyError"));
  EXPECT_EQ(e.FiledCause().LastExceptionInfo(), u"TCryptoEngine.SignData: EMyError: boom");
}

TEST(CryptoEngineErrors, AbstractOperationsRaise) {
  TParamEngine e;
  int32_t size = 10;
  char16_t uid[10] = {};
  char data[10] = {};
  EXPECT_THROW(e.SignData(data, 1, data, size, u""), Exception);
  EXPECT_THROW(e.VerifyData(data, 1, data, 1, uid), Exception);
  EXPECT_THROW(e.EncodeData(data, size, u""), Exception);
  EXPECT_THROW(e.DecodeData(data, size, u""), Exception);
  EXPECT_THROW(e.GetCurrentUID(uid), Exception);
  EXPECT_THROW(e.GetEncodeUIDBySignUID(u"", uid), Exception);
}

TEST(CryptoEnginePaths, RootAndExpansion) {
  TParamEngine e;
  e.SetRootPath(u"C:\\Keys");
  EXPECT_EQ(e.RootPath(), u"C:\\Keys\\");
  struct Case {
    const char16_t* value;
    const char16_t* expanded;
  } cases[] = {
      {u"%zrsroot%\\sub\\a.key", u"C:\\KEYS\\SUB\\A.KEY"},
      {u"%ZRSROOT%sub", u"C:\\KEYS\\SUB"},
      {u"D:\\x\\a.key", u"D:\\x\\a.key"},
      {u"%ZrsRoot%", u"C:\\KEYS\\"},
      {u"%ZrsRoot", u"%ZrsRoot"},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(e.ExpandRootPath(c.value), c.expanded) << plat::Utf16ToUtf8(c.value);
  EXPECT_EQ(e.ExpandRootDir(u"%ZrsRoot%\\sub"), u"C:\\KEYS\\SUB\\");

  e.SetKeyTemplatePath(u"%ZrsRoot%\\tmpl");
  EXPECT_EQ(e.KeyTemplatePath(), u"C:\\KEYS\\TMPL\\");
  e.SetKeyTemplatePath(u"");
  EXPECT_EQ(e.KeyTemplatePath(), u"");
  e.SetRootPath(u"");
  EXPECT_EQ(e.RootPath(), u"");
}

TEST(CryptoEngineMoveSafe, CopiesAtMostMaxLenAndAZero) {
  char16_t dst[8];
  std::fill(std::begin(dst), std::end(dst), u'#');
  EXPECT_TRUE(TCryptoEngine::MoveSafe(u"abcdef", dst, 3));
  EXPECT_EQ(std::u16string(dst), u"abc");
  EXPECT_EQ(dst[4], u'#');
  EXPECT_FALSE(TCryptoEngine::MoveSafe(nullptr, dst, 3));
  EXPECT_FALSE(TCryptoEngine::MoveSafe(u"a", nullptr, 3));
  EXPECT_FALSE(TCryptoEngine::MoveSafe(u"a", dst, 0));
}

TEST(CryptoEnginePureSign, HexTextUnderTheSizeQueryProtocol) {
  TParamEngine e;
  const unsigned char sig[] = {0x0A, 0xFF};
  int32_t len = 0;
  EXPECT_EQ(e.GetPureSign(sig, 2, 0, nullptr, len), 0);
  EXPECT_EQ(len, 5);  // "0AFF" and its zero
  char one[1] = {'#'};
  len = 1;
  EXPECT_EQ(e.GetPureSign(sig, 2, 0, one, len), -1);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(one[0], '#');
  char out[8];
  std::memset(out, '#', sizeof out);
  len = 8;
  EXPECT_EQ(e.GetPureSign(sig, 2, 0, out, len), 0);
  EXPECT_EQ(len, 5);
  EXPECT_STREQ(out, "0AFF");
  EXPECT_EQ(out[5], '#');
  len = 8;
  EXPECT_EQ(e.GetPureSign(nullptr, 2, 0, out, len), -1);
  EXPECT_EQ(e.GetPureSign(sig, 0, 0, out, len), -1);
  EXPECT_EQ(len, 8);
}

class CryptoEngineFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plat::IncludeTrailingBackslash(plat::GetUserTempDir()) + u"zrs_engine_test_" +
           plat::DecimalText(::testing::UnitTest::GetInstance()->random_seed()) + u"_" +
           plat::Utf8ToUtf16(::testing::UnitTest::GetInstance()->current_test_info()->name()) + u"\\";
    ASSERT_TRUE(plat::ForceDirectories(dir_));
  }
  void TearDown() override {
    for (const auto& f : files_) plat::DeleteFile(f);
    plat::RemoveDirectory(dir_);
  }
  std::u16string File(const std::u16string& name) {
    files_.push_back(dir_ + name);
    return dir_ + name;
  }
  std::u16string dir_;
  std::vector<std::u16string> files_;
};

TEST_F(CryptoEngineFiles, SaveSignedDataWritesDataAndSignature) {
  TParamEngine e;
  e.SetRootPath(dir_);
  const char data[] = "DATA";
  const char sign[] = "SIG";
  std::u16string path = File(u"A.BIN");
  EXPECT_EQ(e.SaveSignedDataToFile(data, 4, sign, 3, u"%ZrsRoot%\\a.bin"), 0);
  std::string content;
  ASSERT_TRUE(plat::ReadFileBytes(path, content));
  EXPECT_EQ(content, "DATASIG");

  // Signature size 0 writes the data alone; a missing signature pointer never writes garbage.
  std::u16string alone = File(u"alone.bin");
  EXPECT_EQ(e.SaveSignedDataToFile(data, 4, nullptr, 0, alone.c_str()), 0);
  ASSERT_TRUE(plat::ReadFileBytes(alone, content));
  EXPECT_EQ(content, "DATA");
  std::u16string zeros = File(u"zeros.bin");
  EXPECT_EQ(e.SaveSignedDataToFile(data, 4, nullptr, 2, zeros.c_str()), 0);
  ASSERT_TRUE(plat::ReadFileBytes(zeros, content));
  EXPECT_EQ(content, std::string("DATA\0\0", 6));
}

TEST_F(CryptoEngineFiles, SaveSignedDataRefusals) {
  TParamEngine e;
  const char data[] = "DATA";
  std::u16string path = File(u"none.bin");
  struct Case {
    const void* data;
    int32_t dataSize;
    int32_t signSize;
    const char16_t* file;
    int32_t expected;
  } cases[] = {
      {data, 4, 0, nullptr, 0},  {data, 4, 0, u"", 0},      {nullptr, 4, 0, path.c_str(), 0},
      {data, 0, 0, path.c_str(), 0}, {data, -1, 0, path.c_str(), 0}, {data, 4, -1, path.c_str(), 0},
      // The sum would overflow 32 bits: refused before anything is allocated.
      {data, INT32_MAX, 10, path.c_str(), -102},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e.SaveSignedDataToFile(c.data, c.dataSize, data, c.signSize, c.file), c.expected);
    EXPECT_FALSE(plat::FileExists(path));
  }
  // A file that cannot be written gives -106.
  EXPECT_EQ(e.SaveSignedDataToFile(data, 4, nullptr, 0, (dir_ + u"missing\\dir\\x.bin").c_str()), -106);
}

// ---- Dispatch tables ---------------------------------------------------------------------------

// Records which operation a dispatcher called and with which arguments.
struct TCall {
  std::string op;
  int32_t type = -999, flags = -999, paramSize = -999, size = -999;
  const void* param = nullptr;
  void* data = nullptr;
  int32_t* sizeRef = nullptr;
  bool flag = false;
};

class TRecordingEngine : public TCryptoEngine {
 public:
  TCall call;
#define REC_IMPORT3(Op)                                            \
  int32_t Op(int32_t f, void* d, int32_t s) override {             \
    call = {#Op, -999, f, -999, s, nullptr, d, nullptr, false};    \
    return 7;                                                      \
  }
#define REC_IMPORT2(Op)                                            \
  int32_t Op(int32_t f, void* d) override {                        \
    call = {#Op, -999, f, -999, -999, nullptr, d, nullptr, false}; \
    return 7;                                                      \
  }
#define REC_TEXT(Op, T)                                                                  \
  int32_t Op(const T* t) override {                                                      \
    call = {#Op, -999, -999, -999, -999, t, nullptr, nullptr, false};                    \
    return 7;                                                                            \
  }
#define REC_A(Op)                                                       \
  int32_t Op(int32_t f, void* d, int32_t& s) override {                 \
    call = {#Op, -999, f, -999, -999, nullptr, d, &s, false};           \
    return 7;                                                           \
  }
#define REC_B(Op)                                                       \
  int32_t Op(int32_t f, const void* p, void* d, int32_t& s) override {  \
    call = {#Op, -999, f, -999, -999, p, d, &s, false};                 \
    return 7;                                                           \
  }
#define REC_C(Op)                                                                   \
  int32_t Op(int32_t f, const void* p, int32_t ps, void* d, int32_t& s) override {  \
    call = {#Op, -999, f, ps, -999, p, d, &s, false};                               \
    return 7;                                                                       \
  }
#define REC_D(Op)                                                                   \
  int32_t Op(const void* p, int32_t ps, int32_t f, void* d, int32_t& s) override {  \
    call = {#Op, -999, f, ps, -999, p, d, &s, false};                               \
    return 7;                                                                       \
  }
#define REC_E(Op)                                                                             \
  int32_t Op(int32_t t, const void* p, int32_t ps, int32_t f, void* d, int32_t& s) override { \
    call = {#Op, t, f, ps, -999, p, d, &s, false};                                            \
    return 7;                                                                                 \
  }
  REC_IMPORT3(IncludeCRLBuffer) REC_IMPORT3(IncludeCRLCaсheOnly) REC_IMPORT3(IncludePKBuffer)
  REC_IMPORT3(IncludeCABuffer) REC_IMPORT2(IncludeCAFile) REC_IMPORT3(IncludePKBufferCashOnly)
  REC_IMPORT3(IncludeSelfPKBufferCashOnly) REC_IMPORT3(IncludeCAKeyBufferCashOnly)
  REC_IMPORT2(SetCallBackFunction) REC_IMPORT3(DeleteSelfKey) REC_IMPORT3(PSEChangePassword)
  REC_IMPORT3(InstallCert)
  REC_TEXT(IncludePublicKey, char16_t) REC_TEXT(IncludePublicEncodeKey, char16_t) REC_TEXT(IncludeCRL, char16_t)
  REC_TEXT(IncludePublicKeyTransfer, char) REC_TEXT(IncludeCACertificateFromTransfer, char)
  int32_t ImportTokenLogoutFlag() override {
    call = {"ImportTokenLogoutFlag"};
    return 7;
  }
  int32_t ImportNeedThreadFlag(bool b) override {
    call = {"ImportNeedThreadFlag"};
    call.flag = b;
    return 7;
  }
  int32_t ImportINNLEFlag(int32_t f) override {
    call = {"ImportINNLEFlag"};
    call.flags = f;
    return 7;
  }
  REC_A(ExportCrlsReport) REC_A(ExportRG_WO_dir_support) REC_A(ExportRequestForNewKey)
  REC_A(ExportSelfOpenKeyPresenFlag) REC_A(ExportCashOpenKeySupport) REC_A(ExportParamCheckRes)
  REC_A(ExportCheckedUID) REC_A(ExportCheckDeviceList)
  REC_B(ExportOpenKey) REC_B(ExportCrlReportByFile) REC_C(ExportTransferContent)
  REC_C(ExportCertUIDBySign) REC_C(ExportSignerDeviceName) REC_C(ExportKeyReportByBuffer)
  REC_C(ExportSignReportByBuffer) REC_C(ExportTransferByBuffer) REC_C(ExportKeyTextByBuffer)
  REC_C(ExportCertIssuerName) REC_C(ExportCertName) REC_C(ExportCrlReportByBuffer) REC_C(ExportPKCS7Content)
  REC_C(ExportAlgSupport) REC_C(ExportPKCS10ToCMS) REC_C(ExportIntProExist) REC_C(ExportSignData)
  REC_C(FindContainer) REC_C(ExportVerifySign) REC_C(ExportVerifyPureSign)
  REC_D(ExportCertificateFromSign) REC_D(ExportDecryptedData) REC_D(ExportUIDByFile) REC_D(ExportOTPCertificate)
  REC_D(ReplaceOTPSignCertData) REC_D(ExportOTPSignReport) REC_D(PureSignData) REC_D(InstallSelfCertAndKey)
  REC_E(ExportTokenSerialList) REC_E(ExportTokensInfo) REC_E(ExportSecKeyPath) REC_E(ExportKeyDeviceInfo)
  REC_E(ExportKeyGenParams) REC_E(ExportTokenNameList) REC_E(ExportContainerNamesList)
  REC_E(ExportCertificatesFromContainer) REC_E(SelectCertificate) REC_E(ExportFromPFX) REC_E(ExportKeyName)
  REC_E(ExportProvVersion) REC_E(ExportKeyNewPassword) REC_E(GetPKeyAlgOID) REC_E(ExportTokenMechanismInfo)
  REC_E(ETokenReport) REC_E(OpenSSLSignData)
  int32_t ExportRandomBuffer(void* d, int32_t s) override {
    call = {"ExportRandomBuffer"};
    call.data = d;
    call.size = s;
    return 7;
  }
};

TEST(EngineDispatch, ImportKeysReachTheirOperationWithTheirArguments) {
  enum Args { Buf3, Buf2, Text, None, Flag };
  struct Case {
    int32_t key;
    const char* op;
    Args args;
  } cases[] = {
      {1, "IncludePKBuffer", Buf3},          {2, "IncludePublicKey", Text},
      {3, "IncludePKBuffer", Buf3},  // the base IncludePublicEncodeKeyBuffer forwards to the override
      {4, "IncludePublicEncodeKey", Text},   {5, "IncludeCABuffer", Buf3},
      {6, "IncludeCAFile", Buf2},            {7, "IncludePublicKeyTransfer", Text},
      {8, "IncludeCACertificateFromTransfer", Text}, {9, "IncludeCRLBuffer", Buf3},
      {10, "IncludeCRL", Text},              {11, "IncludePKBufferCashOnly", Buf3},
      {12, "IncludeCAKeyBufferCashOnly", Buf3}, {13, "IncludeSelfPKBufferCashOnly", Buf3},
      {14, "ImportTokenLogoutFlag", None},   {15, "SetCallBackFunction", Buf2},
      {16, "ImportNeedThreadFlag", Flag},    {17, "DeleteSelfKey", Buf3},
      {21, "PSEChangePassword", Buf3},       {22, "InstallCert", Buf3},
      {23, "IncludeCRLCaсheOnly", Buf3},     {24, "ImportINNLEFlag", Flag},
  };
  char16_t text[] = u"file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TRecordingEngine e;
    EXPECT_EQ(e.Import(c.key, 1, text, 33), 7);
    EXPECT_EQ(e.call.op, c.op);
    switch (c.args) {
      case Buf3:
        EXPECT_EQ(e.call.size, 33);
        [[fallthrough]];
      case Buf2:
        EXPECT_EQ(e.call.flags, 1);
        if (c.key == 6)  // a file name: its text bounded by its size, as a copy of its own
          EXPECT_NE(e.call.data, nullptr);
        else
          EXPECT_EQ(e.call.data, text);
        break;
      case Text:  // the text bounded by its size, as a copy of its own (param_text_test.cpp)
        EXPECT_NE(e.call.param, nullptr);
        break;
      case Flag:
        if (c.key == 16) {
          EXPECT_TRUE(e.call.flag);
        }
        if (c.key == 24) {
          EXPECT_EQ(e.call.flags, 1);
        }
        break;
      case None:
        break;
    }
  }
}

TEST(EngineDispatch, ImportBaseAnswers) {
  TParamEngine e;
  // Key 16 passes True only for aFlags 1.
  TRecordingEngine r;
  r.Import(16, 2, nullptr, 0);
  EXPECT_FALSE(r.call.flag);
  // Key 19 stores the handle that aData points to, not the pointer.
  uint32_t hwnd = 0x1234ABCD;
  EXPECT_EQ(e.Import(19, 0, &hwnd, 4), 0);
  EXPECT_EQ(e.WindowHandle(), 0x1234ABCDu);
  EXPECT_EQ(e.Import(19, 0, nullptr, 4), -1);
  EXPECT_EQ(e.WindowHandle(), 0x1234ABCDu);
  // Keys 18 and 20 store callbacks; 20 also logs.
  auto del = reinterpret_cast<void*>(+[](const char16_t*, void*, int32_t) -> int32_t { return 0; });
  EXPECT_EQ(e.Import(18, 0, del, 0), 0);
  EXPECT_EQ(reinterpret_cast<void*>(e.DelKeyRequestFunc()), del);
  SetCryptDebugCallBackProc(&test::TDebugLog::Sink);
  test::TDebugLog::Get().Clear();
  auto info = reinterpret_cast<void*>(+[](int32_t, const char16_t*) -> int32_t { return 0; });
  EXPECT_EQ(e.Import(20, 0, info, 0), 0);
  EXPECT_EQ(reinterpret_cast<void*>(e.ShowInfoFunc()), info);
  EXPECT_TRUE(test::TDebugLog::Get().Contains(u"SetShowInfoCallBackFunction"));
  SetCryptDebugCallBackProc(nullptr);
  // Key 24 sets the process-wide flag from bit 0.
  EXPECT_EQ(e.Import(24, 3, nullptr, 0), 0);
  EXPECT_TRUE(GetINNLEFlag());
  EXPECT_EQ(e.Import(24, 2, nullptr, 0), 0);
  EXPECT_FALSE(GetINNLEFlag());
  // Everything else the base refuses, unknown keys included; text keys take a null text.
  for (int32_t key : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 21, 22, 23, 25, 99, -1})
    EXPECT_EQ(e.Import(key, 0, nullptr, 0), -1) << key;
  EXPECT_EQ(e.Import(16, 1, nullptr, 0), 0);
}

TEST(EngineDispatch, ExportKeysReachTheirOperationInTheirShape) {
  struct Case {
    int32_t key;
    const char* op;
    char shape;
  } cases[] = {
      {1, "ExportOpenKey", 'B'},          {4, "ExportCrlsReport", 'A'},        {5, "ExportCrlReportByFile", 'B'},
      {6, "ExportTransferContent", 'C'},  {7, "ExportCertUIDBySign", 'C'},     {8, "ExportRG_WO_dir_support", 'A'},
      {10, "ExportSignerDeviceName", 'C'}, {11, "ExportRequestForNewKey", 'A'}, {12, "ExportSelfOpenKeyPresenFlag", 'A'},
      {13, "ExportCashOpenKeySupport", 'A'}, {14, "ExportKeyReportByBuffer", 'C'}, {15, "ExportSignReportByBuffer", 'C'},
      {16, "ExportTransferByBuffer", 'C'}, {17, "ExportParamCheckRes", 'A'},   {19, "ExportCertificateFromSign", 'D'},
      {20, "ExportCheckedUID", 'A'},      {21, "ExportCheckDeviceList", 'A'},  {22, "ExportDecryptedData", 'D'},
      {25, "ExportUIDByFile", 'D'},       {26, "ExportRandomBuffer", 'F'},     {28, "ExportOTPCertificate", 'D'},
      {29, "ReplaceOTPSignCertData", 'D'}, {30, "ExportOTPSignReport", 'D'},   {35, "ExportTokenSerialList", 'E'},
      {36, "ExportTokensInfo", 'E'},      {37, "ExportSecKeyPath", 'E'},       {38, "ExportKeyDeviceInfo", 'E'},
      {39, "ExportKeyGenParams", 'E'},    {40, "ExportTokenNameList", 'E'},    {41, "ExportKeyTextByBuffer", 'C'},
      {42, "PureSignData", 'D'},          {43, "ExportContainerNamesList", 'E'}, {44, "ExportCertificatesFromContainer", 'E'},
      {45, "SelectCertificate", 'E'},     {46, "ExportFromPFX", 'E'},          {47, "ExportKeyName", 'E'},
      {48, "ExportProvVersion", 'E'},     {49, "ExportKeyNewPassword", 'E'},   {50, "GetPKeyAlgOID", 'E'},
      {51, "ExportTokenMechanismInfo", 'E'}, {53, "InstallSelfCertAndKey", 'D'}, {54, "ExportCertIssuerName", 'C'},
      {55, "ExportCertName", 'C'},        {56, "ExportCrlReportByBuffer", 'C'}, {57, "ExportPKCS7Content", 'C'},
      {58, "ExportAlgSupport", 'C'},      {59, "ExportPKCS10ToCMS", 'C'},      {60, "ExportIntProExist", 'C'},
      {61, "ExportSignData", 'C'},        {62, "FindContainer", 'C'},          {63, "ExportVerifySign", 'C'},
      {64, "ExportVerifyPureSign", 'C'},  {101, "ETokenReport", 'E'},          {102, "ETokenReport", 'E'},
      {103, "ETokenReport", 'E'},         {201, "OpenSSLSignData", 'E'},
  };
  // Parameter data as large as its stated size (shape B texts are read within it).
  char param[0x22] = {'a', 0, 'b', 0}, data[4];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TRecordingEngine e;
    int32_t size = 0x33;
    EXPECT_EQ(e.ExportObject(c.key, param, 0x22, 0x11, data, size), 7);
    const TCall& k = e.call;
    EXPECT_EQ(k.op, c.op);
    if (c.shape == 'F') {
      EXPECT_EQ(k.data, data);
      EXPECT_EQ(k.size, 0x33);
      continue;
    }
    EXPECT_EQ(k.flags, 0x11);
    EXPECT_EQ(k.data, data);
    EXPECT_EQ(k.sizeRef, &size);
    // Shape B gets the text bounded by its size, as a copy of its own.
    if (c.shape == 'B')
      EXPECT_NE(k.param, nullptr);
    else
      EXPECT_EQ(k.param, c.shape == 'A' ? nullptr : static_cast<const void*>(param));
    EXPECT_EQ(k.paramSize, (c.shape == 'A' || c.shape == 'B') ? -999 : 0x22);
    EXPECT_EQ(k.type, c.shape == 'E' ? c.key : -999);
  }
}

TEST(EngineDispatch, ExportKeysWithoutOperationAnswerMinusOne) {
  TParamEngine e;
  char data[16];
  for (int32_t key = -2; key <= 210; ++key) {
    if (key == 20 || key == 27 || key == 33) continue;  // answered by the base itself
    int32_t size = 16;
    EXPECT_EQ(e.ExportObject(key, nullptr, 0, 0, data, size), -1) << key;
    EXPECT_EQ(size, 16) << key;
  }
}

TEST(EngineDispatch, Key26PassesTheCapacityByValue) {
  class TRandom : public TCryptoEngine {
   public:
    int32_t ExportRandomBuffer(void* d, int32_t s) override {
      std::memset(d, 0xAB, static_cast<size_t>(s));
      return 0;
    }
  } e;
  unsigned char buf[8] = {};
  int32_t size = 6;
  EXPECT_EQ(e.ExportObject(26, nullptr, 0, 0, buf, size), 0);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(buf[5], 0xAB);
  EXPECT_EQ(buf[6], 0);
}

TEST(EngineTypes, Numbering) {
  EXPECT_EQ(GetEngineTypeName(1), u"Emulation/1.0");
  EXPECT_EQ(GetEngineTypeName(21), u"Emulation/1.0");
  EXPECT_EQ(GetEngineTypeName(13), u"OpenSSL");
  EXPECT_EQ(GetEngineTypeName(22), u"SMS");
  EXPECT_EQ(GetEngineTypeName(28), u"myDSS");
  for (int64_t n : {0LL, -1LL, 29LL, 1LL << 40}) EXPECT_EQ(GetEngineTypeName(n), u"") << n;
}

TEST(EngineDispatch, Key27AsksAboutTypeNumberFlagsPlusOne) {
  class TAsk : public TCryptoEngine {
   public:
    std::u16string askedType, askedParam;
    int32_t CheckSignAlgCompatible(const std::u16string& t, const std::u16string& p, bool& c) override {
      askedType = t;
      askedParam = p;
      c = t == u"OpenSSL";
      return 0;
    }
  } e;
  struct Case {
    int32_t flags;
    const char16_t* type;
    int32_t value;
  } cases[] = {{12, u"OpenSSL", 1}, {20, u"Emulation/1.0", 0}, {21, u"SMS", 0}, {0, u"Emulation/1.0", 0},
               {28, u"", 0},        {-1, u"", 0},            {INT32_MAX, u"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    int32_t out = 77, size = 4;
    EXPECT_EQ(e.ExportObject(27, u"1.2.643", 0, c.flags, &out, size), 0);
    EXPECT_EQ(e.askedType, c.type);
    EXPECT_EQ(e.askedParam, u"1.2.643");
    EXPECT_EQ(out, c.value);
    EXPECT_EQ(size, 4);
  }
  // The parameter text is read no further than its given size.
  const char16_t unterminated[3] = {u'a', u'b', u'c'};
  int32_t out = 0, size = 4;
  EXPECT_EQ(e.ExportObject(27, unterminated, 4, 12, &out, size), 0);
  EXPECT_EQ(e.askedParam, u"ab");

  // Size protocol, and the base answer with nothing written.
  size = 0;
  EXPECT_EQ(e.ExportObject(27, nullptr, 0, 12, nullptr, size), 0);
  EXPECT_EQ(size, 4);
  char small[3] = {1, 2, 3};
  size = 3;
  EXPECT_EQ(e.ExportObject(27, nullptr, 0, 12, small, size), -1);
  EXPECT_EQ(size, 4);
  TParamEngine base;
  out = 77;
  size = 4;
  EXPECT_EQ(base.ExportObject(27, u"x", 0, 12, &out, size), -1);
  EXPECT_EQ(out, 77);
}

TEST(EngineDispatch, Key33TokenID) {
  SetCryptDebugCallBackProc(&test::TDebugLog::Sink);
  test::TDebugLog::Get().Clear();
  TParamEngine base;
  int32_t size = 10;
  char buf[10];
  EXPECT_EQ(base.ExportObject(33, nullptr, 0, 0, buf, size), -1);
  EXPECT_TRUE(test::TDebugLog::Get().Contains(u"ExportTokenID - Error -1"));

  class TToken : public TCryptoEngine {
   public:
    int32_t GetTokenID(std::string& s) override {
      s = "0A1B2C";
      return 0;
    }
  } e;
  size = 0;
  EXPECT_EQ(e.ExportObject(33, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 6);
  std::memset(buf, '#', sizeof buf);
  size = 5;
  EXPECT_EQ(e.ExportObject(33, nullptr, 0, 0, buf, size), -1);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(buf[0], '#');
  size = 10;
  EXPECT_EQ(e.ExportObject(33, nullptr, 0, 0, buf, size), 0);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(std::string(buf, 7), "0A1B2C#");  // no terminating zero
  EXPECT_TRUE(test::TDebugLog::Get().Contains(u"ExportTokenID - ID=0A1B2C"));
  SetCryptDebugCallBackProc(nullptr);
}

TEST(EngineBaseOps, DerivedBehaviourOfTheBase) {
  class TVerifier : public TCryptoEngine {
   public:
    int32_t VerifyData(const void*, int32_t mSize, const void*, int32_t, char16_t*) override { return 40 + mSize; }
  } e;
  char16_t uid[4] = {};
  EXPECT_EQ(e.VerifySignWOCheckValidity("abc", 3, "s", 1, uid), 43);
  int32_t match = 5;
  EXPECT_EQ(e.CertAndRequestTransferMatch("a", "b", match), -1);
  EXPECT_EQ(match, 0);
  EXPECT_FALSE(e.IsDifferentKeys());
  EXPECT_EQ(e.SignFile(u"x"), -1);
  int32_t hs = 0;
  EXPECT_EQ(e.HashData("a", 1, 1, nullptr, hs), -1);
  char16_t report[8];
  EXPECT_EQ(e.GetReport(u"x", report), -1);
  std::string id = "x";
  EXPECT_EQ(e.GetTokenID(id), -1);
  EXPECT_EQ(id, "");
}

}  // namespace
}  // namespace zrs
