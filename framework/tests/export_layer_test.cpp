// The export layer reached as a caller reaches it: the test engine libraries (guarded and plain)
// are loaded by name and driven through their exported entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine_host.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"

namespace zrs::test {
namespace {

struct TLibrary {
  const char16_t* name;
  bool guarded;
  int32_t exceptionCode;     // what GetParamInfo, Import and ExportObject give for an exception
  int32_t operationFailure;  // what the other operations give
};

void PrintTo(const TLibrary& l, std::ostream* os) { *os << plat::Utf16ToUtf8(l.name); }

const TLibrary kGuarded{u"test_engine", true, -2, -2};
const TLibrary kPlain{u"test_engine_plain", false, -2, -3};

class ExportLayer : public ::testing::TestWithParam<TLibrary> {
 protected:
  void SetUp() override {
    lib_ = &LoadEngine(GetParam().name);
    ASSERT_NE(lib_->module, nullptr) << plat::Utf16ToUtf8(plat::GetLastErrorText());
    ASSERT_EQ(lib_->bound, kEngineEntryCount);
    ASSERT_NE(lib_->f.SetCryptDebugCallBackProc, nullptr);
    f_ = &lib_->f;
    f_->SetCryptDebugCallBackProc(&TDebugLog::Sink);
    TDebugLog::Get().Clear();
    engine_ = f_->GetCryptObj(u"Test Engine");
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    f_->DoneEngine(engine_);
    f_->SetCryptDebugCallBackProc(nullptr);
  }
  void SetEngineParam(int32_t i, const char16_t* v) { ASSERT_EQ(f_->SetCryptoParamValue(engine_, i, v), 0); }
  std::u16string Param(int32_t i) {
    char16_t buf[1024] = u"junk";
    f_->GetCryptoParamValue(engine_, i, buf);
    return buf;
  }

  TLoadedEngine* lib_ = nullptr;
  TEngineFunctions* f_ = nullptr;
  void* engine_ = nullptr;
};

TEST_P(ExportLayer, ExportsExactlyTheEntryPointsAndTheDebugSetter) {
  std::u16string path = plat::GetModuleFileName(lib_->module);
  EXPECT_EQ(DynamicSymbols(plat::Utf16ToUtf8(path)), ExpectedEngineExports());
}

TEST_P(ExportLayer, ParameterAccessAndLimits) {
  EXPECT_EQ(f_->GetCryptoParamNumber(engine_), 3);
  char16_t name[256];
  f_->GetCryptoParamName(engine_, 1, name);
  EXPECT_EQ(std::u16string(name), u"UID");
  f_->GetCryptoParamName(engine_, 4, name);
  EXPECT_EQ(std::u16string(name), u"");
  f_->GetCryptoParamName(engine_, 0, name);
  EXPECT_EQ(std::u16string(name), u"");
  EXPECT_EQ(f_->SetCryptoParamValue(engine_, 0, u"x"), -1);
  EXPECT_EQ(f_->SetCryptoParamValue(engine_, 4, u"x"), -1);
  SetEngineParam(1, u"Alice");
  EXPECT_EQ(Param(1), u"Alice");
  std::u16string big(2000, u'q');
  SetEngineParam(1, big.c_str());
  EXPECT_EQ(Param(1), big.substr(0, 1023));

  struct Limit {
    const char* name;
    std::function<int32_t()> get;
    int32_t value;
  } limits[] = {
      {"GetMaxEncodeAddition", [&] { return f_->GetMaxEncodeAddition(engine_); }, 255},
      {"GetMaxSignatureLength", [&] { return f_->GetMaxSignatureLength(engine_); }, 255},
      {"GetMaxUIDLength", [&] { return f_->GetMaxUIDLength(engine_); }, 255},
      {"GetMaxCryptoParamNameLength", [&] { return f_->GetMaxCryptoParamNameLength(engine_); }, 255},
      {"GetMaxCryptoParamValueLength", [&] { return f_->GetMaxCryptoParamValueLength(engine_); }, 1024},
      {"GetMaxErrorStringLength", [&] { return f_->GetMaxErrorStringLength(engine_); }, 255},
      {"GetMaxPasswordLength", [&] { return f_->GetMaxPasswordLength(engine_); }, 255},
      {"GetMaxSignAddition", [&] { return f_->GetMaxSignAddition(engine_); }, 510},
      {"GetMaxPublicKeyTransferSize", [&] { return f_->GetMaxPublicKeyTransferSize(engine_); }, 4096},
      {"GetMaxFilePathLength", [&] { return f_->GetMaxFilePathLength(engine_); }, 255},
      {"GetMaxFilePathLength without engine", [&] { return f_->GetMaxFilePathLength(nullptr); }, 255},
      {"GetMaxReportSize", [&] { return f_->GetMaxReportSize(engine_); }, -1},
      {"GetMaxPublicKeyPropertiesLength", [&] { return f_->GetMaxPublicKeyPropertiesLength(engine_); }, -1},
      {"GetRemoteGenType", [&] { return f_->GetRemoteGenType(engine_); }, 0},  // the test engine's reset count
      {"IsDifferentKeys", [&] { return f_->IsDifferentKeys(engine_); }, 0},
      {"GetMaxAdditionEx three", [&] { return f_->GetMaxAdditionEx(engine_, u"a;b;c"); }, 765},
      {"GetMaxAdditionEx empty", [&] { return f_->GetMaxAdditionEx(engine_, u""); }, 255},
      {"GetMaxAdditionEx null", [&] { return f_->GetMaxAdditionEx(engine_, nullptr); }, 255},
  };
  for (const auto& l : limits) EXPECT_EQ(l.get(), l.value) << l.name;
}

TEST_P(ExportLayer, SixSuppliedOperationsWorkThroughTheStubs) {
  SetEngineParam(1, u"Bob");
  char16_t uid[256];
  EXPECT_EQ(f_->GetCurrentUserUID(engine_, uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Bob");
  EXPECT_EQ(f_->GetEncodeUIDBySignUID(engine_, u"Carol", uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Carol");

  char data[] = "payload";
  int32_t size = 7;
  EXPECT_EQ(f_->EncodeData(engine_, data, &size, u"Bob"), 0);
  EXPECT_NE(std::string(data, 7), "payload");
  EXPECT_EQ(f_->DecodeData(engine_, data, &size, u"Bob"), 0);
  EXPECT_EQ(std::string(data, 7), "payload");

  unsigned char sig[255];
  int32_t sigSize = sizeof sig;
  EXPECT_EQ(f_->SignData(engine_, data, 7, sig, &sigSize, u"Bob"), 0);
  uid[0] = 0;
  EXPECT_EQ(f_->VerifyData(engine_, data, 7, sig, sigSize, uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Bob");
  // The base VerifySignWOCheckValidity gives exactly VerifyData's result.
  data[0] ^= 1;
  uid[0] = 0;
  EXPECT_EQ(f_->VerifyData(engine_, data, 7, sig, sigSize, uid), -8);
  EXPECT_EQ(f_->VerifySignWOCheckValidity(engine_, data, 7, sig, sigSize, uid), -8);
}

// Every entry point that the base answers with "not supported", through the stubs.
TEST_P(ExportLayer, BaseAnswersOfEveryOtherEntryPoint) {
  char16_t wbuf[1100] = {};
  char abuf[4200] = {};
  int32_t step = 0;
  plat::BOOL32 match = 5;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t expected;
  } cases[] = {
      {"GenerateNewSSK", [&] { return f_->GenerateNewSSK(engine_); }, -1},
      {"GenerateNewSEK", [&] { return f_->GenerateNewSEK(engine_); }, -1},
      {"IncludePublicKey", [&] { return f_->IncludePublicKey(engine_, u"a.cer"); }, -1},
      {"IncludePublicEncodeKey", [&] { return f_->IncludePublicEncodeKey(engine_, u"a.cer"); }, -1},
      {"SignFile", [&] { return f_->SignFile(engine_, u"a.txt"); }, -1},
      {"VerifyFile", [&] { return f_->VerifyFile(engine_, u"a.txt", wbuf); }, -1},
      {"RemoveSignaturesFromFile", [&] { return f_->RemoveSignaturesFromFile(engine_, u"a.txt"); }, -1},
      {"TransSignatureFromFileToTM", [&] { return f_->TransSignatureFromFileToTM(engine_); }, -1},
      {"TransPrivateKeyFromFileToTM", [&] { return f_->TransPrivateKeyFromFileToTM(engine_); }, -1},
      {"RemoteGenerateStart", [&] { return f_->RemoteGenerateStart(engine_, abuf); }, -1},
      {"AddSign", [&] { int32_t s = 4; return f_->AddSign(engine_, abuf, &s, u""); }, -1},
      {"RemoveSign", [&] { int32_t s = 4; return f_->RemoveSign(engine_, abuf, &s, u""); }, -1},
      {"GetPublicKeyTransfer", [&] { return f_->GetPublicKeyTransfer(engine_, u"u", abuf); }, -1},
      {"RemoteGenerateFinish", [&] { return f_->RemoteGenerateFinish(engine_, "t"); }, -1},
      {"SavePublicKeyFromTransfer", [&] { return f_->SavePublicKeyFromTransfer(engine_, u"d", "t"); }, -1},
      {"IncludePublicKeyTransfer", [&] { return f_->IncludePublicKeyTransfer(engine_, "t"); }, -1},
      {"ExcludeSelfPublicKeyTransfer", [&] { return f_->ExcludeSelfPublicKeyTransfer(engine_, abuf); }, -1},
      {"SaveSignedDataToFile nothing to write", [&] { return f_->SaveSignedDataToFile(engine_, nullptr, 0, nullptr, 0, u"x"); }, 0},
      {"GetPublicKeyTransferByFile", [&] { return f_->GetPublicKeyTransferByFile(engine_, abuf, u"f"); }, -1},
      {"GetReport", [&] { return f_->GetReport(engine_, u"u", wbuf); }, -1},
      {"GetUIDByPublicKeyTransfer", [&] { return f_->GetUIDByPublicKeyTransfer(engine_, "t", wbuf); }, -1},
      {"GetPublicKeyProperties", [&] { return f_->GetPublicKeyProperties(engine_, u"u", wbuf); }, -1},
      {"RemoteGenerateStartEx", [&] { return f_->RemoteGenerateStartEx(engine_, u"n", abuf, &step); }, -1},
      {"RemoteGenerateFinishEx", [&] { return f_->RemoteGenerateFinishEx(engine_, "t", &step); }, -1},
      {"GetPublicKeyPropertiesByTransfer", [&] { return f_->GetPublicKeyPropertiesByTransfer(engine_, "t", wbuf); }, -1},
      {"GetPublicKeyPropertiesByFile", [&] { return f_->GetPublicKeyPropertiesByFile(engine_, u"f", wbuf); }, -1},
      {"IncludeCACertificateFromTransfer", [&] { return f_->IncludeCACertificateFromTransfer(engine_, "t"); }, -1},
      {"CreateDirStructure", [&] { return f_->CreateDirStructure(engine_, u"s", u"c"); }, -1},
      {"RemoveCertificate", [&] { return f_->RemoveCertificate(engine_, u"u"); }, -1},
      {"CertAndRequestTransferMatch", [&] { return f_->CertAndRequestTransferMatch(engine_, "c", "r", &match); }, -1},
      {"IncludeCRL", [&] { return f_->IncludeCRL(engine_, u"c.crl"); }, -1},
      {"ConvertTransferToSignedRequest", [&] { return f_->ConvertTransferToSignedRequest(engine_, abuf); }, -1},
      {"HashData", [&] { int32_t s = 0; return f_->HashData(engine_, "a", 1, 1, nullptr, &s); }, -1},
      {"ShowCertificate", [&] { return f_->ShowCertificate(engine_, u"u"); }, -1},
      {"GetUIDByCertIdent", [&] { return f_->GetUIDByCertIdent(engine_, u"i", wbuf); }, -1},
      {"InstallCertsInMyStore", [&] { return f_->InstallCertsInMyStore(engine_, u"1.2"); }, -1},
      {"RegisterOIDInfo", [&] { return f_->RegisterOIDInfo(engine_, u"1.2.3", u"Name"); }, -1},
      {"GetParamInfo", [&] { int32_t t = 0, l = 0; return f_->GetParamInfo(engine_, 1, &t, nullptr, &l); }, -1},
      {"Import unknown key", [&] { return f_->Import(engine_, 0, 0, nullptr, 0); }, -1},
      {"Import key 3 reaches the override", [&] { return f_->Import(engine_, 3, 0, abuf, 5); }, 1005},
      {"Import key 16", [&] { return f_->Import(engine_, 16, 1, nullptr, 0); }, 0},
      {"ExportObject key 2", [&] { int32_t s = 4; return f_->ExportObject(engine_, 2, nullptr, 0, 0, abuf, &s); }, -1},
      {"ExportObject key 31", [&] { int32_t s = 4; return f_->ExportObject(engine_, 31, nullptr, 0, 0, abuf, &s); }, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_EQ(match, 0);  // the base claims no match

  // Procedures.
  f_->GetLastErrorMessage(engine_, wbuf);
  EXPECT_EQ(wbuf[0], 0);
  f_->GetCryptoErrorString(engine_, -77, wbuf);
  EXPECT_EQ(std::u16string(wbuf), u"CRYPTO ENGINE ERROR : -77");
  auto pass = +[](char16_t*, int32_t) -> plat::BOOL32 { return 0; };
  f_->SetPasswordRequestFunc(engine_, pass);
  auto tm = +[](int32_t) -> int32_t { return 0; };
  f_->SetTMRequestFunc(engine_, tm);
  f_->SetRemoteGeneratePath(engine_, u"%ZrsRoot%\\t");
  f_->SetRemoteGeneratePath(engine_, nullptr);
}

TEST_P(ExportLayer, PureSignSizeQueryProtocol) {
  const unsigned char sig[] = {0x0A, 0xFF};
  int32_t len = 0;
  EXPECT_EQ(f_->GetPureSign(engine_, sig, 2, 0, nullptr, &len), 0);
  EXPECT_EQ(len, 5);
  char one[1] = {'#'};
  len = 1;
  EXPECT_EQ(f_->GetPureSign(engine_, sig, 2, 0, one, &len), -1);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(one[0], '#');
  char out[5];
  len = 5;
  EXPECT_EQ(f_->GetPureSign(engine_, sig, 2, 1, out, &len), 0);
  EXPECT_STREQ(out, "0AFF");
  EXPECT_EQ(f_->GetPureSign(engine_, nullptr, 2, 0, out, &len), -1);
}

TEST_P(ExportLayer, ExportObjectKeys20_26_27_33) {
  // 20: the UID buffer needs (GetMaxUIDLength + 1) * 2 bytes.
  int32_t size = 0;
  EXPECT_EQ(f_->ExportObject(engine_, 20, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 512);
  std::vector<char16_t> uid(256, u'#');
  uid[0] = u'A';
  size = 510;
  EXPECT_EQ(f_->ExportObject(engine_, 20, nullptr, 0, 0, uid.data(), &size), -1);
  EXPECT_EQ(size, 512);
  EXPECT_EQ(uid[0], u'A');
  std::u16string alice = u"Alice";
  std::copy(alice.c_str(), alice.c_str() + 6, uid.begin());
  size = 512;
  EXPECT_EQ(f_->ExportObject(engine_, 20, nullptr, 0, 0, uid.data(), &size), 0);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(std::u16string(uid.data()), u"Alice");  // as the verifier found it in the signature
  // A signing failure comes back unchanged and leaves the buffer alone.
  std::u16string fail = u"fail";
  std::copy(fail.c_str(), fail.c_str() + 5, uid.begin());
  size = 512;
  EXPECT_EQ(f_->ExportObject(engine_, 20, nullptr, 0, 0, uid.data(), &size), -5);
  EXPECT_EQ(std::u16string(uid.data()), u"fail");
  EXPECT_EQ(size, 512);

  // 26: the capacity goes by value.
  unsigned char rnd[8] = {};
  size = 6;
  EXPECT_EQ(f_->ExportObject(engine_, 26, nullptr, 0, 0, rnd, &size), 0);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(rnd[5], 0xAB);
  EXPECT_EQ(rnd[6], 0);

  // 27: aFlags counts engine types from 0.
  struct Case {
    int32_t flags;
    const char16_t* param;
    int32_t compatible;
  } cases[] = {{12, u"OpenSSL", 1}, {20, u"Emulation/1.0", 1}, {21, u"SMS", 1}, {21, u"", 0}, {12, u"SMS", 0}};
  for (const auto& c : cases) {
    int32_t out = 77;
    size = 4;
    EXPECT_EQ(f_->ExportObject(engine_, 27, c.param, 0, c.flags, &out, &size), 0) << c.flags;
    EXPECT_EQ(out, c.compatible) << c.flags;
  }
  char small[3];
  size = 3;
  EXPECT_EQ(f_->ExportObject(engine_, 27, u"OpenSSL", 0, 12, small, &size), -1);
  EXPECT_EQ(size, 4);

  // 33: the base refuses and logs; an engine with an identifier hands it out without a zero.
  size = 8;
  char id[8];
  EXPECT_EQ(f_->ExportObject(engine_, 33, nullptr, 0, 0, id, &size), -1);
  EXPECT_TRUE(TDebugLog::Get().Contains(u"ExportTokenID - Error -1"));
  SetEngineParam(3, u"T0K");
  size = 0;
  EXPECT_EQ(f_->ExportObject(engine_, 33, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 3);
  size = 2;
  EXPECT_EQ(f_->ExportObject(engine_, 33, nullptr, 0, 0, id, &size), -1);
  EXPECT_EQ(size, 3);
  size = 8;
  EXPECT_EQ(f_->ExportObject(engine_, 33, nullptr, 0, 0, id, &size), 0);
  EXPECT_EQ(std::string(id, 3), "T0K");
  EXPECT_TRUE(TDebugLog::Get().Contains(u"ExportTokenID - ID=T0K"));
}

TEST_P(ExportLayer, CreatorDoneAndCompatibles) {
  EXPECT_EQ(f_->GetCryptObj(u"throw"), nullptr);
  EXPECT_TRUE(TDebugLog::Get().Contains(u"GetCryptObj - "));
  EXPECT_EQ(f_->GetCryptObj(u"none"), nullptr);
  void* other = f_->GetCryptObj(nullptr);  // any type text, even none, gives the library's engine
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, engine_);
  f_->DoneEngine(other);
  f_->DoneEngine(nullptr);

  EXPECT_EQ(f_->CheckCompatibles(u"OpenSSL"), 1);
  EXPECT_EQ(f_->CheckCompatibles(u"Test Engine"), 1);
  EXPECT_EQ(f_->CheckCompatibles(u"openssl"), 0);
  EXPECT_EQ(f_->CheckCompatibles(u"OpenSSL "), 0);
  EXPECT_EQ(f_->CheckCompatibles(u""), 0);
  EXPECT_EQ(f_->CheckCompatibles(nullptr), 0);
}

TEST_P(ExportLayer, UpdateCertificateCashFallsBackToClearCash) {
  EXPECT_EQ(f_->GetRemoteGenType(engine_), 0);
  EXPECT_EQ(f_->UpdateCertificateCash(engine_, u"u"), 0);
  EXPECT_EQ(f_->GetRemoteGenType(engine_), 1);  // one key-cache reset
  f_->ClearCash(engine_);
  EXPECT_EQ(f_->GetRemoteGenType(engine_), 2);
  // A reset that raises is contained by its own guard; the result stays 0.
  SetEngineParam(2, u"ResetAllKeys");
  EXPECT_EQ(f_->UpdateCertificateCash(engine_, nullptr), 0);
  f_->ClearCash(engine_);
  EXPECT_EQ(f_->GetRemoteGenType(engine_), 4);
}

TEST_P(ExportLayer, ExceptionInsideAnOperationGivesTheLibraryCode) {
  const TLibrary& L = GetParam();
  char data[] = "data";
  unsigned char sig[255];
  struct Case {
    const char16_t* op;
    std::function<int32_t()> call;
    int32_t expected;
  } cases[] = {
      {u"SignData", [&] { int32_t s = 255; return f_->SignData(engine_, data, 4, sig, &s, u""); }, L.operationFailure},
      {u"GetCurrentUID", [&] { char16_t u[256]; return f_->GetCurrentUserUID(engine_, u); }, L.operationFailure},
      {u"EncodeData", [&] { int32_t s = 4; return f_->EncodeData(engine_, data, &s, u""); }, L.operationFailure},
      {u"IncludePKBuffer", [&] { return f_->Import(engine_, 1, 0, data, 4); }, L.exceptionCode},
      {u"ExportCrlsReport", [&] { int32_t s = 4; return f_->ExportObject(engine_, 4, nullptr, 0, 0, data, &s); }, L.exceptionCode},
      // Key 20 signs through the engine: the exception inside SignData surfaces from ExportObject.
      {u"SignData", [&] { char16_t u[256] = u"x"; int32_t s = 512; return f_->ExportObject(engine_, 20, nullptr, 0, 0, u, &s); }, L.exceptionCode},
      {u"GetParamInfo", [&] { int32_t t = 0, l = 0; return f_->GetParamInfo(engine_, 1, &t, nullptr, &l); }, L.exceptionCode},
      {u"GetMaxSignatureLength", [&] { return f_->GetMaxSignatureLength(engine_); }, -1},
      {u"GetMaxSignatureLength", [&] { return f_->GetMaxSignAddition(engine_); }, -1},
      {u"IsDifferentKeys", [&] { return f_->IsDifferentKeys(engine_); }, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(c.op));
    TDebugLog::Get().Clear();
    SetEngineParam(2, c.op);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_TRUE(TDebugLog::Get().Contains(u": raised on request")) << "boundary exception is logged";
    SetEngineParam(2, u"");
  }
  // A procedure that raises has no effect and returns normally.
  SetEngineParam(2, u"GetCryptoErrorString");
  char16_t text[256] = u"untouched";
  f_->GetCryptoErrorString(engine_, 1, text);
  EXPECT_EQ(std::u16string(text), u"untouched");
}

TEST_P(ExportLayer, NullHandlesAndNullBuffersGiveTheFailureValue) {
  const int32_t op = GetParam().operationFailure;
  const int32_t code = GetParam().exceptionCode;
  char data[8] = {};
  char16_t w[8] = {};
  int32_t size = 8;
  plat::BOOL32 match = 0;
  void* const none = nullptr;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t expected;
  } cases[] = {
      // Null handle.
      {"GetMaxUIDLength", [&] { return f_->GetMaxUIDLength(none); }, -1},
      {"GetCryptoParamNumber", [&] { return f_->GetCryptoParamNumber(none); }, -1},
      {"IsDifferentKeys", [&] { return f_->IsDifferentKeys(none); }, -1},
      {"GetMaxAdditionEx", [&] { return f_->GetMaxAdditionEx(none, u"a"); }, -1},
      {"SetCryptoParamValue", [&] { return f_->SetCryptoParamValue(none, 1, u"x"); }, op},
      {"SignData", [&] { return f_->SignData(none, data, 1, data, &size, u""); }, op},
      {"VerifyData", [&] { return f_->VerifyData(none, data, 1, data, 1, w); }, op},
      {"GetPureSign", [&] { return f_->GetPureSign(none, data, 1, 0, nullptr, &size); }, op},
      {"UpdateCertificateCash", [&] { return f_->UpdateCertificateCash(none, u""); }, op},
      {"Import", [&] { return f_->Import(none, 16, 1, nullptr, 0); }, code},
      {"GetParamInfo", [&] { return f_->GetParamInfo(none, 1, &size, nullptr, &size); }, code},
      {"ExportObject", [&] { return f_->ExportObject(none, 20, nullptr, 0, 0, nullptr, &size); }, code},
      // Null required pointers on a live engine.
      {"SignData null size", [&] { return f_->SignData(engine_, data, 1, data, nullptr, u""); }, op},
      {"SignData null output", [&] { return f_->SignData(engine_, data, 1, nullptr, &size, u""); }, op},
      {"VerifyData null UID", [&] { return f_->VerifyData(engine_, data, 1, data, 1, nullptr); }, op},
      {"EncodeData null data", [&] { return f_->EncodeData(engine_, nullptr, &size, u""); }, op},
      {"DecodeData null size", [&] { return f_->DecodeData(engine_, data, nullptr, u""); }, op},
      {"GetCurrentUserUID null", [&] { return f_->GetCurrentUserUID(engine_, nullptr); }, op},
      {"GetEncodeUIDBySignUID null", [&] { return f_->GetEncodeUIDBySignUID(engine_, u"a", nullptr); }, op},
      {"GetReport null", [&] { return f_->GetReport(engine_, u"a", nullptr); }, op},
      {"GetPublicKeyTransfer null", [&] { return f_->GetPublicKeyTransfer(engine_, u"a", nullptr); }, op},
      {"RemoteGenerateStartEx null step", [&] { return f_->RemoteGenerateStartEx(engine_, u"a", data, nullptr); }, op},
      {"CertAndRequestTransferMatch null", [&] { return f_->CertAndRequestTransferMatch(engine_, "a", "b", nullptr); }, op},
      {"HashData null size", [&] { return f_->HashData(engine_, data, 1, 1, nullptr, nullptr); }, op},
      {"GetPureSign null length", [&] { return f_->GetPureSign(engine_, data, 1, 0, nullptr, nullptr); }, op},
      {"GetParamInfo null type", [&] { return f_->GetParamInfo(engine_, 1, nullptr, nullptr, &size); }, code},
      {"ExportObject null size", [&] { return f_->ExportObject(engine_, 20, nullptr, 0, 0, nullptr, nullptr); }, code},
      // Null input texts are empty texts.
      {"SignData null UID", [&] { int32_t s = 255; unsigned char sig[255]; return f_->SignData(engine_, data, 1, sig, &s, nullptr); }, 0},
      {"IncludePublicKey null", [&] { return f_->IncludePublicKey(engine_, nullptr); }, -1},
      {"Import text key null", [&] { return f_->Import(engine_, 2, 0, nullptr, 0); }, -1},
      {"CertAndRequestTransferMatch null texts", [&] { return f_->CertAndRequestTransferMatch(engine_, nullptr, nullptr, &match); }, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;

  // Procedures with a null handle or buffer do nothing.
  f_->GetCryptoParamName(none, 1, w);
  f_->GetCryptoParamName(engine_, 1, nullptr);
  f_->GetCryptoParamValue(engine_, 1, nullptr);
  f_->GetCryptoErrorString(engine_, 1, nullptr);
  f_->GetLastErrorMessage(engine_, nullptr);
  f_->SetRootPath(none, u"x");
  f_->ClearCash(none);
  f_->SetPasswordRequestFunc(none, nullptr);
  f_->SetTMRequestFunc(none, nullptr);
  f_->SetRemoteGeneratePath(none, u"x");
  EXPECT_EQ(w[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Variants, ExportLayer, ::testing::Values(kGuarded, kPlain),
                         [](const auto& info) { return info.param.guarded ? "Guarded" : "Plain"; });

// ---- Roots: library-wide state, so one test per library walks the whole story ---------------

std::u16string FreshDir(const char* tag) {
  std::u16string dir = plat::IncludeTrailingBackslash(plat::GetUserTempDir()) + u"zrs_root_" +
                       plat::Utf8ToUtf16(tag) + u"_" + plat::DecimalText(plat::GetCurrentProcessId()) +
                       u"\\";
  plat::ForceDirectories(dir);
  return dir;
}

struct TRootFixture {
  TEngineFunctions& f;
  void* engine;
  // Writes a file through the engine's "%ZrsRoot%" expansion and tells whether it landed in dir.
  bool SavesInto(const std::u16string& dir, const char16_t* name) {
    std::u16string value = std::u16string(u"%ZrsRoot%\\") + name;
    if (f.SaveSignedDataToFile(engine, "DATA", 4, nullptr, 0, value.c_str()) != 0) return false;
    std::u16string file = dir + plat::UpperCase16(name);
    bool there = plat::FileExists(file);
    plat::DeleteFile(file);
    return there;
  }
};

TEST(ExportLayerRoot, GuardedLibraryRefusesASecondRootAndKeepsBoth) {
  TLoadedEngine& lib = LoadEngine(u"test_engine");
  ASSERT_NE(lib.module, nullptr);
  lib.f.SetCryptDebugCallBackProc(&TDebugLog::Sink);
  std::u16string a = FreshDir("ga"), b = FreshDir("gb");
  void* e = lib.f.GetCryptObj(u"");
  TRootFixture r{lib.f, e};
  lib.f.SetRootPath(e, a.c_str());
  EXPECT_TRUE(r.SavesInto(a, u"one.bin"));

  TDebugLog::Get().Clear();
  lib.f.SetRootPath(e, b.c_str());
  EXPECT_TRUE(TDebugLog::Get().Contains(u"Could not set ZrsRoot to '" + b + u"'. Already set to '" + a + u"'."));
  EXPECT_TRUE(r.SavesInto(a, u"two.bin"));  // the engine's root stayed too

  // The same root again, with or without the trailing separator, is accepted by a new engine.
  void* e2 = lib.f.GetCryptObj(u"");
  TRootFixture r2{lib.f, e2};
  lib.f.SetRootPath(e2, a.substr(0, a.size() - 1).c_str());
  EXPECT_TRUE(r2.SavesInto(a, u"three.bin"));
  lib.f.DoneEngine(e2);
  lib.f.DoneEngine(e);
  lib.f.SetCryptDebugCallBackProc(nullptr);
  plat::RemoveDirectory(a);
  plat::RemoveDirectory(b);
}

TEST(ExportLayerRoot, EngineOnlyLibrarySetsJustTheEngineRoot) {
  TLoadedEngine& lib = LoadEngine(u"test_engine_plain");
  ASSERT_NE(lib.module, nullptr);
  std::u16string a = FreshDir("pa"), b = FreshDir("pb");
  void* e = lib.f.GetCryptObj(u"");
  TRootFixture r{lib.f, e};
  lib.f.SetRootPath(e, a.c_str());
  EXPECT_TRUE(r.SavesInto(a, u"one.bin"));
  lib.f.SetRootPath(e, b.c_str());
  EXPECT_TRUE(r.SavesInto(b, u"two.bin"));
  lib.f.DoneEngine(e);
  plat::RemoveDirectory(a);
  plat::RemoveDirectory(b);
}

}  // namespace
}  // namespace zrs::test
