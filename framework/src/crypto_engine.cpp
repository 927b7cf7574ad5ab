// TCryptoEngine: fields, parameters, limits, paths and the base operations that do real work.
// The "not supported" bodies are in crypto_engine_base_ops.cpp, the dispatchers in
// engine_dispatch.cpp.
#include "framework/crypto_engine.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "framework/debug_log.h"
#include "framework/exceptions.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "platform/text.h"

namespace zrs {

namespace {

std::atomic<bool> gINNLEFlag{false};

constexpr std::u16string_view kRootPrefix = u"%ZrsRoot%";

std::u16string WithBackslash(std::u16string_view v) {
  std::u16string s(v);
  if (!s.empty() && s.back() != u'\\') s.push_back(u'\\');
  return s;
}

}  // namespace

bool GetINNLEFlag() { return gINNLEFlag.load(); }

TCryptoEngine::TCryptoEngine() = default;

TCryptoEngine::~TCryptoEngine() = default;

// ---- Parameters --------------------------------------------------------------------------------

void TCryptoEngine::AddParam(std::u16string aName, std::u16string aValue) {
  TWriteLock lock(FParamsLock);
  FParamNames.push_back(std::move(aName));
  FParamValues.push_back(std::move(aValue));
}

std::u16string TCryptoEngine::ParamValue(int32_t i) const {
  TReadLock lock(FParamsLock);
  if (i < 1 || static_cast<size_t>(i) > FParamValues.size()) return {};
  return FParamValues[static_cast<size_t>(i) - 1];
}

std::u16string TCryptoEngine::ParamName(int32_t i) const {
  TReadLock lock(FParamsLock);
  if (i < 1 || static_cast<size_t>(i) > FParamNames.size()) return {};
  return FParamNames[static_cast<size_t>(i) - 1];
}

int32_t TCryptoEngine::GetCryptoParamNumber() {
  TReadLock lock(FParamsLock);
  return static_cast<int32_t>(FParamNames.size());
}

void TCryptoEngine::GetCryptoParamName(int32_t i, char16_t* Name) {
  if (!Name) return;
  // The name's maximum leaves room for the terminating zero beyond it.
  if (!CopyTextCut(ParamName(i), Name, TOutCapacity::WithoutZero(GetMaxCryptoParamNameLength()))) ClearOutText(Name);
}

void TCryptoEngine::GetCryptoParamValue(int32_t i, char16_t* Value) {
  if (!Value) return;
  if (!CopyTextCut(ParamValue(i), Value, TOutCapacity::WithZero(GetMaxCryptoParamValueLength()))) ClearOutText(Value);
}

int32_t TCryptoEngine::SetCryptoParamValue(int32_t i, const char16_t* Value) {
  {
    TWriteLock lock(FParamsLock);
    if (i < 1 || static_cast<size_t>(i) > FParamValues.size()) return kNotSupported;
    FParamValues[static_cast<size_t>(i) - 1] = plat::FromPtr16(Value);
  }
  FParamsChanged.store(true);
  return 0;
}

int32_t TCryptoEngine::GetParamInfo(int32_t, int32_t&, char16_t*, int32_t&) { return kNotSupported; }

// ---- Limits ------------------------------------------------------------------------------------

int32_t TCryptoEngine::GetMaxEncodeAddition() { return 255; }
int32_t TCryptoEngine::GetMaxSignatureLength() { return 255; }
int32_t TCryptoEngine::GetMaxUIDLength() { return 255; }
int32_t TCryptoEngine::GetMaxCryptoParamNameLength() { return 255; }
int32_t TCryptoEngine::GetMaxCryptoParamValueLength() { return 1024; }
int32_t TCryptoEngine::GetMaxErrorStringLength() { return 255; }
int32_t TCryptoEngine::GetMaxPasswordLength() { return 255; }
int32_t TCryptoEngine::GetMaxPublicKeyTransferSize() { return 4096; }
int32_t TCryptoEngine::GetMaxSignAddition() { return GetMaxSignatureLength() + 255; }
int32_t TCryptoEngine::GetMaxReportSize() { return -1; }
int32_t TCryptoEngine::GetRemoteGenType() { return 1; }

int32_t TCryptoEngine::GetMaxMultiEncodeAddition(int32_t aUserCount) {
  int64_t v = static_cast<int64_t>(aUserCount) * GetMaxEncodeAddition();
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int32_t TCryptoEngine::GetMaxAdditionEx(const char16_t* aUIDs) {
  size_t len = plat::StrLen16(aUIDs);
  if (len == 0) return GetMaxEncodeAddition();
  // Every ";" starts one more UID; empty pieces count as the UID list decoder counts them.
  int64_t count = 1 + std::count(aUIDs, aUIDs + len, u';');
  int64_t v = count * GetMaxEncodeAddition();
  return static_cast<int32_t>(std::min<int64_t>(v, std::numeric_limits<int32_t>::max()));
}

// ---- Errors ------------------------------------------------------------------------------------

void TCryptoEngine::WriteErrorText(std::u16string_view aText, char16_t* ErrorStr) {
  if (!ErrorStr) return;
  int32_t capacity = GetMaxErrorStringLength();  // characters, the terminating zero counted
  CopyTextCut(aText, ErrorStr, TOutCapacity::WithZero(capacity));
}

void TCryptoEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  try {
    WriteErrorText(u"CRYPTO ENGINE ERROR : " + plat::DecimalText(ErrorCode), ErrorStr);
  } catch (...) {
    // An error text must never fail the caller.
  }
}

void TCryptoEngine::GetLastErrorMessage(char16_t* ErrorStr) { ClearOutText(ErrorStr); }

void TCryptoEngine::StoreExceptionInfo(std::u16string_view aMethod, std::u16string_view aClass,
                                       std::u16string_view aMessage) {
  std::u16string text = ClassName();
  text += u'.';
  text += aMethod;
  text += u": ";
  text += aClass;
  text += u": ";
  text += aMessage;
  FFiledCause.SetLastExceptionInfo(std::move(text));
}

void TCryptoEngine::StoreExceptionInfo(std::u16string_view aMethod, const std::exception& e) {
  StoreExceptionInfo(aMethod, ExceptionClassName(e), ExceptionMessage(e));
}

// ---- Paths -------------------------------------------------------------------------------------

bool TCryptoEngine::MoveSafe(const char16_t* aSrc, char16_t* aDest, int32_t aMaxLen) {
  if (!aSrc || aMaxLen <= 0) return false;
  size_t n = 0;
  while (n < static_cast<size_t>(aMaxLen) && aSrc[n] != 0) ++n;
  return CopyTextCut(std::u16string_view(aSrc, n), aDest, TOutCapacity::WithoutZero(aMaxLen));
}

void TCryptoEngine::SetRootPath(std::u16string_view Value) {
  TWriteLock lock(FPathsLock);
  FRootPath = WithBackslash(Value);
}

std::u16string TCryptoEngine::RootPath() const {
  TReadLock lock(FPathsLock);
  return FRootPath;
}

std::u16string TCryptoEngine::KeyTemplatePath() const {
  TReadLock lock(FPathsLock);
  return FKeyTemplatePath;
}

void TCryptoEngine::SetKeyTemplatePath(const std::u16string& Value) {
  std::u16string expanded = WithBackslash(ExpandRootPath(Value));
  TWriteLock lock(FPathsLock);
  FKeyTemplatePath = std::move(expanded);
}

std::u16string TCryptoEngine::ExpandRootPath(std::u16string_view Value) const {
  if (Value.empty()) return {};
  if (Value.size() < kRootPrefix.size() || !plat::SameText16(Value.substr(0, kRootPrefix.size()), kRootPrefix))
    return std::u16string(Value);
  std::u16string_view rest = Value.substr(kRootPrefix.size());
  if (!rest.empty() && rest.front() == u'\\') rest.remove_prefix(1);
  std::u16string result = RootPath();
  result += rest;
  return plat::UpperCase16(result);
}

std::u16string TCryptoEngine::ExpandRootDir(std::u16string_view Value) const {
  return AppendDirDelimiter(ExpandRootPath(Value));
}

// ---- Callbacks ---------------------------------------------------------------------------------

void TCryptoEngine::SetPasswordRequest(TPassRequestFunc Value) { FPassReqFunc.store(Value); }
void TCryptoEngine::SetPasswordRequestEx(TPassRequestExFunc Value) { FPassReqExFunc.store(Value); }

int32_t TCryptoEngine::SetDelKeyRequestFunc(int32_t, void* aData) {
  FDelKeyRequestFunc.store(reinterpret_cast<TDelKeyRequestFunc>(aData));
  return 0;
}

int32_t TCryptoEngine::SetWindowHandle(int32_t, void* aData) {
  if (!aData) return kNotSupported;  // no handle to read
  TWindowHandle h;
  std::memcpy(&h, aData, sizeof h);
  FhWindow.store(h);
  return 0;
}

int32_t TCryptoEngine::SetShowInfoCallBackFunction(int32_t, void* aData) {
  CryptDebugOut(u"SetShowInfoCallBackFunction");
  FShowInfoFunc.store(reinterpret_cast<TShowInfoFunc>(aData));
  return 0;
}

int32_t TCryptoEngine::ImportINNLEFlag(int32_t aFlags) {
  gINNLEFlag.store((aFlags & 1) != 0);
  return 0;
}

int32_t TCryptoEngine::ImportNeedThreadFlag(bool) { return 0; }

// ---- Operations with real base bodies ----------------------------------------------------------

int32_t TCryptoEngine::SaveSignedDataToFile(const void* DataPtr, int32_t DataSize, const void* SignPtr,
                                            int32_t SignSize, const char16_t* FileName) {
  if (plat::StrLen16(FileName) == 0 || !DataPtr || DataSize <= 0 || SignSize < 0) return 0;
  int64_t total = static_cast<int64_t>(DataSize) + SignSize;
  if (total > std::numeric_limits<int32_t>::max()) return kEngineExceptionCode;
  try {
    // Zero-filled, so a missing signature never writes uninitialised memory.
    std::vector<unsigned char> buffer(static_cast<size_t>(total));
    std::memcpy(buffer.data(), DataPtr, static_cast<size_t>(DataSize));
    if (SignSize > 0 && SignPtr) std::memcpy(buffer.data() + DataSize, SignPtr, static_cast<size_t>(SignSize));
    if (!WriteBufferToFile(ExpandRootPath(FileName), buffer.data(), static_cast<uint32_t>(total)))
      return kEngineWriteError;
    return 0;
  } catch (...) {
    return kEngineExceptionCode;
  }
}

int32_t TCryptoEngine::GetPureSign(const void* aSign, int32_t aSignSize, int32_t, void* aPureSign,
                                   int32_t& aPureSignLen) {
  if (!aSign || aSignSize <= 0) return kNotSupported;
  std::string hex = BufferToHex(aSign, static_cast<size_t>(aSignSize), 255, 255);
  // The text goes out with its terminating zero, which the size counts.
  return CopyToOutBuffer(kNotSupported, hex.c_str(), hex.size() + 1, aPureSign, &aPureSignLen);
}

int32_t TCryptoEngine::CertAndRequestTransferMatch(const char*, const char*, int32_t& aMatchResult) {
  // Nothing is compared here, so the base cannot claim a match.
  aMatchResult = 0;
  return kNotSupported;
}

int32_t TCryptoEngine::VerifySignWOCheckValidity(const void* mData, int32_t mSize, const void* mSignData,
                                                 int32_t mSignSize, char16_t* UID) {
  return VerifyData(mData, mSize, mSignData, mSignSize, UID);
}

bool TCryptoEngine::IsDifferentKeys() { return false; }

void TCryptoEngine::ResetAllKeys() {}

int32_t TCryptoEngine::IncludePublicEncodeKeyBuffer(int32_t aFlags, void* aData, int32_t aDataSize) {
  return IncludePKBuffer(aFlags, aData, aDataSize);
}

int32_t TCryptoEngine::CheckSignAlgCompatible(const std::u16string&, const std::u16string&, bool& Compatible) {
  Compatible = false;
  return kNotSupported;
}

int32_t TCryptoEngine::GetTokenID(std::string& sID) {
  sID.clear();
  return kNotSupported;
}

// ---- The operations every engine class must supply ---------------------------------------------

namespace {
[[noreturn]] void AbstractCall() { throw Exception(u"Abstract Error", "EAbstractError"); }
}  // namespace

int32_t TCryptoEngine::GetEncodeUIDBySignUID(const char16_t*, char16_t*) { AbstractCall(); }
int32_t TCryptoEngine::GetCurrentUID(char16_t*) { AbstractCall(); }
int32_t TCryptoEngine::EncodeData(void*, int32_t&, const char16_t*) { AbstractCall(); }
int32_t TCryptoEngine::DecodeData(void*, int32_t&, const char16_t*) { AbstractCall(); }
int32_t TCryptoEngine::SignData(const void*, int32_t, void*, int32_t&, const char16_t*) { AbstractCall(); }
int32_t TCryptoEngine::VerifyData(const void*, int32_t, const void*, int32_t, char16_t*) { AbstractCall(); }

}  // namespace zrs
