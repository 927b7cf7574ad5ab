// ce_altok: TARDTokenEngine, its parameters, the process-wide wrapper cache and its operations.
#include "ce_altok.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "ard_error_texts.h"
#include "ca_chain.h"
#include "framework/crtinfo.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/outside_library.h"
#include "platform/text.h"
#include "framework/engine_param_def.h"

namespace zrs {
namespace {

using namespace ard;

using TParamDef = TEngineParamDef;

const TParamDef kParams[31] = {
    {u"Device ID", u"", 2, u"32"},
    {u"Current certificate", u"A:\\self.cer", 10, u"*.cer"},
    {u"Certificates directory", u"A:\\ABONENTS", 11, u"*.cer"},
    {u"CA directory", u"A:\\CA", 11, u"*.cer"},
    {u"Encrypt for UID", u"NewUser", 4, u"255"},
    {u"Key request time out", u"60", 1, u"0..2147483640"},
    {u"Last operation key time out", u"5", 1, u"0..2147483640"},
    {u"Key gen - Device ID", u"", 2, u"32"},
    {u"Key gen - Request filename", u"A:\\new.req", 10, u"*.req"},
    {u"Key gen - Common name", u"", 2, u"255"},
    {u"Key gen - Country/Region", u"RU", 2, u"2"},
    {u"Key gen - State", u"", 2, u"255"},
    {u"Key gen - City", u"", 2, u"255"},
    {u"Key gen - Company", u"", 2, u"255"},
    {u"Key gen - Department", u"", 2, u"255"},
    {u"Key gen - Title", u"", 2, u"255"},
    {u"Key gen - e-mail", u"", 2, u"255"},
    {u"Key gen - OGRN", u"", 2, u"13"},
    {u"Key gen - OGRNIP", u"", 2, u"15"},
    {u"Key gen - SNILS", u"", 2, u"11"},
    {u"Key gen - INN", u"", 2, u"12"},
    {u"Cache ID", u"", 2, u"255"},
    {u"Device scan depth", u"32", 1, u"1..1024"},
    {u"Device name", u"", 7, u"eToken GOST / JaCarta GOST\r\nRuToken ECP"},
    {u"Key gen - Algorithm", u"0", 1, u"0..1"},
    {u"Safe device", u"", 1, u"0..1"},
    {u"Sign mode", u"0", 1, u"0..1"},
    {u"Hash algorithm", u"", 2, u"255"},
    {u"Sign algorithm", u"", 2, u"255"},
    {u"Key gen - Street", u"", 2, u"255"},
    {u"Key gen - INNLE", u"", 2, u"10"},
};

// Subject slot of each "Key gen - ..." parameter (1-based parameter numbers).
const std::pair<int, int> kSubjectParams[] = {{10, 0}, {17, 1}, {14, 2}, {15, 3}, {13, 4}, {12, 5}, {11, 6},
                                              {16, 7}, {18, 8}, {19, 9}, {20, 10}, {21, 11}, {31, 12}, {30, 13}};

std::u16string Trim(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return std::u16string(s.substr(b, e - b));
}

// A decimal integer, or hexadecimal after "$"; the default when it is none.
int32_t ParamAsInt(std::u16string_view text, int32_t def) {
  std::u16string t = Trim(text);
  if (t.empty()) return def;
  bool neg = false;
  size_t i = 0;
  if (t[0] == u'-' || t[0] == u'+') neg = t[i++] == u'-';
  int base = 10;
  if (i < t.size() && t[i] == u'$') base = 16, ++i;
  if (i >= t.size()) return def;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    const char16_t c = t[i];
    int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : 99;
    if (d >= base) return def;
    v = v * base + d;
    if (v > INT32_MAX) return def;
  }
  return static_cast<int32_t>(neg ? -v : v);
}

// The wrappers of the process, one per set of selecting parameters; criteria compared without
// case, as a tuple so that no two different sets run together into one text.
using TCriteria = std::tuple<std::u16string, std::u16string, std::u16string, std::u16string, std::u16string,
                             std::u16string>;
std::mutex TokenWrapperLock;
struct TWrapperCache : std::map<TCriteria, std::unique_ptr<TARDToken_DLL>> {
  // The cache is emptied at exit, and emptying it logs out and finalises the token libraries,
  // whose keys and digests belong to libcrypto (the soft token's to its GOST engine).
  // libcrypto's own clean-up is an exit handler too, registered when it is first initialised:
  // initialising it here, before this object's destructor is registered, makes that clean-up
  // run after the cache is gone, whichever of them a process touches first.
  TWrapperCache() { InitCryptoLibrary(); }
  ~TWrapperCache() {
    {
      std::lock_guard<std::mutex> g(TokenWrapperLock);
      clear();
    }
    UnloadDLL();
    // The CryptoAPI libraries stay loaded for the process, as the system's own do: their
    // process-wide state must not go away with this library.
    plat::LoadLibrary(u"advapi32");
    plat::LoadLibrary(u"crypt32");
    FreeProvider();
  }
};
TWrapperCache TokenWrapperCache;

bool CopyUid(std::u16string_view uid, char16_t* dst, int32_t maxChars) {
  return CopyTextCut(uid.substr(0, static_cast<size_t>(maxChars)), dst, TOutCapacity::WithoutZero(maxChars));
}

}  // namespace

TARDTokenEngine::TARDTokenEngine() {
  for (const auto& p : kParams) AddParam(p.name, p.value);
}

void TARDTokenEngine::FillUserParams(TUserParam& p) const {
  p.SerialNo = plat::Utf16ToCp1251(ParamValue(1));
  p.CacheID = ParamValue(22);
  p.PubKey = ExpandRootPath(ParamValue(2));
  p.AbonentDir = ExpandRootDir(ParamValue(3));
  p.CADir = ExpandRootDir(ParamValue(4));
  p.LRK_TO = ParamAsInt(ParamValue(6), 60);
  p.LOK_TO = ParamAsInt(ParamValue(7), 5);
  p.DeviceName = ParamValue(24).empty() ? std::u16string(kDeviceJaCarta) : ParamValue(24);
  p.SafeDevice = ParamAsInt(ParamValue(26), 0);
  p.SignMode = ParamAsInt(ParamValue(27), 0);
  p.HashAlg = ParamValue(28);
  p.SignAlg = ParamValue(29);
}

void TARDTokenEngine::FillKeyGenParams(TKeyGenParam& kg) const {
  kg.SerialNo = plat::Utf16ToCp1251(ParamValue(8));
  kg.CertReq = ExpandRootPath(ParamValue(9));
  kg.DeviceScanDepth = ParamAsInt(ParamValue(23), 32);
  kg.DeviceName = ParamValue(24).empty() ? std::u16string(kDeviceJaCarta) : ParamValue(24);
  kg.SafeDevice = ParamAsInt(ParamValue(26), 0);
  kg.KeyAlg = ParamAsInt(ParamValue(25), 0);
  for (const auto& [param, slot] : kSubjectParams) {
    std::u16string v = Trim(ParamValue(param));
    if (slot == 6) v = v.substr(0, 2);
    kg.Subject[slot] = v;
  }
}

int32_t TARDTokenEngine::GetCryptoAPI(TTokenCall& call, TARDToken_DLL*& dll) {
  FillUserParams(call.Params);
  call.PassReq = OnPasswordRequest();
  call.PassReqEx = OnPasswordRequestEx();
  const TUserParam& p = call.Params;
  if (IsCryptDebugOn())
    CryptDebugOut(u"GetCryptoAPI for Criteria = " + p.DeviceName + plat::Cp1251ToUtf16(p.SerialNo) + p.PubKey +
                  p.AbonentDir + p.CADir + p.CacheID);
  TCriteria key{plat::LowerCase16(p.DeviceName), plat::LowerCase16(plat::Cp1251ToUtf16(p.SerialNo)),
                plat::LowerCase16(p.PubKey),     plat::LowerCase16(p.AbonentDir),
                plat::LowerCase16(p.CADir),      plat::LowerCase16(p.CacheID)};
  std::lock_guard<std::mutex> g(TokenWrapperLock);
  auto it = TokenWrapperCache.find(key);
  if (it == TokenWrapperCache.end()) {
    int64_t code = 0;
    auto w = std::make_unique<TARDToken_DLL>(p, code);
    FLoadCComDllErrorCode = static_cast<int32_t>(code);
    if (!w->IsLibraryLoaded()) return kArdLoadFailed;
    if (!w->IsAllFunctionInited() || code != 0) return kArdNotAllFunctions;
    it = TokenWrapperCache.emplace(key, std::move(w)).first;
  }
  dll = it->second.get();
  return 0;
}

template <class F>
int32_t TARDTokenEngine::WithWrapper(std::u16string_view op, F&& body) {
  try {
    TTokenCall call;
    TARDToken_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(call, dll)) return r;
    return body(*dll, call);
  } catch (const plat::TOutsideCallError& e) {
    StoreExceptionInfo(op, u"EOutsideCallError", plat::Utf8ToUtf16(e.what()));
    return kArdException;
  } catch (const std::exception& e) {
    StoreExceptionInfo(op, e);
    return kArdException;
  }
}

int32_t TARDTokenEngine::SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                                  const char16_t*) {
  return WithWrapper(u"SignData", [&](TARDToken_DLL& d, const TTokenCall& c) {
    if (!mData || mSize < 0) return static_cast<int32_t>(kArdBadArgument);
    // The caller's size is its buffer's capacity. A signature never exceeds
    // GetMaxSignatureLength: a smaller buffer is refused before the PIN is asked.
    if (auto done = CheckOutCapacity(kArdBufferSmall, GetMaxSignatureLength(), mSignData, mSignSize)) return *done;
    return d.SignData(c, mData, mSize, mSignData, mSignSize);
  });
}

int32_t TARDTokenEngine::VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                                    char16_t* UID) {
  return WithWrapper(u"VerifyData", [&](TARDToken_DLL& d, const TTokenCall& c) {
    if (!mData || !mSignData || mSize < 0 || mSignSize <= 0) return static_cast<int32_t>(kArdBadArgument);
    std::u16string uid;
    int32_t r = d.VerifyData(c, mData, mSize, mSignData, mSignSize, uid);
    if (r == 0 && UID) CopyUid(uid, UID, 254);
    return r;
  });
}

int32_t TARDTokenEngine::GetCurrentUID(char16_t* CurrentUID) {
  return WithWrapper(u"GetCurrentUID", [&](TARDToken_DLL& d, const TTokenCall&) {
    if (!CurrentUID) return static_cast<int32_t>(kArdBadArgument);
    std::u16string uid;
    int32_t r = d.GetCurrentUID(uid);
    if (r == 0) CopyUid(uid, CurrentUID, GetMaxUIDLength());
    return r;
  });
}

int32_t TARDTokenEngine::GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) {
  if (!SignUID || !EncodeUID) return kArdBadArgument;
  return MoveSafe(SignUID, EncodeUID, GetMaxUIDLength()) ? 0 : kArdException;
}

void TARDTokenEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  if (!ErrorStr) return;
  try {
    std::memset(ErrorStr, 0, static_cast<size_t>(GetMaxErrorStringLength()) * sizeof(char16_t));
    const std::u16string dllName = DllNameForDevice(ParamValue(24));
    std::u16string text;
    auto code = [](int64_t v) { return plat::DecimalText(v); };
    if (ErrorCode == kArdNotAllFunctions && FLoadCComDllErrorCode != 0) {
      text = u"Библиотека " + dllName + u" не инициализирована. Ошибка " + code(FLoadCComDllErrorCode) + u". " +
             plat::SysErrorMessage(static_cast<uint32_t>(FLoadCComDllErrorCode)) + u".";
    } else if (ErrorCode == kArdException) {
      text = u"Исключительная ситуация при вызове библиотечной функции. " + FiledCause().LastExceptionInfo();
    } else if (ErrorCode == kArdLoadFailed) {
      text = u"Невозможно загрузить библиотеку ПБЗИ " + dllName + u".";
    } else if (ErrorCode == kArdNotAllFunctions) {
      text = u"Библиотека " + dllName +
             u" не содержит всех необходимых для корректной работы функций. Проверьте версию библиотеки.";
    } else {
      for (size_t i = 0; i < kArdEngineTextCount && text.empty(); ++i)
        if (kArdEngineTexts[i].code == ErrorCode) text = kArdEngineTexts[i].text;
      for (size_t i = 0; i < kArdPkcs11TextCount && text.empty() && ErrorCode >= 0; ++i)
        if (kArdPkcs11Texts[i].code == ErrorCode) text = kArdPkcs11Texts[i].text;
      if (text.empty())
        text = u"Crypto toolkit library error code: " + code(ErrorCode) + u". " +
               plat::SysErrorMessage(static_cast<uint32_t>(ErrorCode));
    }
    CopyTextCut(std::u16string_view(text), ErrorStr, TOutCapacity::WithZero(GetMaxErrorStringLength()));
  } catch (...) {
  }
}

int32_t TARDTokenEngine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, char16_t* aParamInfo,
                                      int32_t& aInfoLength) {
  if (aParamNum < 1 || aParamNum > 31) return kArdBadParamNo;
  const TParamDef& d = kParams[aParamNum - 1];
  aParamType = d.kind;
  const std::u16string_view info(d.info);
  if (info.empty()) return aInfoLength = 0, 0;
  return CopyTextToOutBuffer(kArdBadArgument, info, aParamInfo, aInfoLength, TOutUnit::Chars, TOutZero::Counted);
}

int32_t TARDTokenEngine::InternalGetReportByBuffer(const void* data, int32_t size, std::u16string& report) {
  if (!data || size <= 0) return kArdBadArgument;
  const auto* p = static_cast<const uint8_t*>(data);
  const TBytes bytes(p, p + size);
  int32_t r = token::IntelGetReportByCert(bytes, report);
  CryptDebugOut(u"InternalGetReportByBuffer - IntelGetReportByCert Result=" + plat::DecimalText(r));
  if (r != 0) {
    r = token::IntelGetReportByReq(bytes, report);
    CryptDebugOut(u"InternalGetReportByBuffer - IntelGetReportByReq Result=" + plat::DecimalText(r));
  }
  if (r == 0 && report.size() > static_cast<size_t>(GetMaxReportSize() - 1))
    report.resize(static_cast<size_t>(GetMaxReportSize() - 1));
  return r;
}

int32_t TARDTokenEngine::GetReport(const char16_t* UID, char16_t* Report) {
  return WithWrapper(u"GetReport", [&](TARDToken_DLL& d, const TTokenCall&) {
    if (!Report) return static_cast<int32_t>(kArdBadArgument);
    std::u16string uid = UID ? std::u16string(UID) : std::u16string();
    if (uid.empty())
      if (int32_t r = d.GetCurrentUID(uid)) return r;
    TBytes cert;
    if (int32_t r = d.FindCertInStore(uid, cert)) return r;
    std::u16string report;
    int32_t r = InternalGetReportByBuffer(cert.data(), static_cast<int32_t>(cert.size()), report);
    if (r == 0) CopyTextCut(std::u16string_view(report), Report, TOutCapacity::WithZero(GetMaxReportSize()));
    return r;
  });
}

int32_t TARDTokenEngine::GetReportByFile(const char16_t* aFilename, char16_t* Report) {
  if (!aFilename || !Report) return kArdBadArgument;
  CryptDebugOut(u"GetReportByFile - " + std::u16string(aFilename));
  TBytes data;
  if (!token::ReadFileToBytes(ExpandRootPath(aFilename).c_str(), data)) return kArdCertRead;
  std::u16string report;
  int32_t r = InternalGetReportByBuffer(data.data(), static_cast<int32_t>(data.size()), report);
  if (r == 0) CopyTextCut(std::u16string_view(report), Report, TOutCapacity::WithZero(GetMaxReportSize()));
  return r;
}

int32_t TARDTokenEngine::GetReportByTransfer(const char* aPublicKeyTransfer, char16_t* Report) {
  if (!aPublicKeyTransfer || !Report) return kArdBadArgument;
  std::u16string report;
  int32_t r = InternalGetReportByBuffer(aPublicKeyTransfer, static_cast<int32_t>(std::strlen(aPublicKeyTransfer)),
                                        report);
  if (r == 0) CopyTextCut(std::u16string_view(report), Report, TOutCapacity::WithZero(GetMaxReportSize()));
  return r;
}

int32_t TARDTokenEngine::GetUIDByPublicKeyTransfer(const char* aPublicKeyTransfer, char16_t* UID) {
  if (!aPublicKeyTransfer || !UID) return kArdBadArgument;
  TBytes cert(aPublicKeyTransfer, aPublicKeyTransfer + std::strlen(aPublicKeyTransfer));
  TCertInfo info;
  if (int32_t r = IntelGetCertInfo(cert, info)) return r;
  CopyUid(info.UID, UID, GetMaxUIDLength());
  return 0;
}

int32_t TARDTokenEngine::GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) {
  if (!aPublicKeyTransfer || !aFilenames) return kArdBadArgument;
  TBytes data;
  if (!token::ReadFileToBytes(ExpandRootPath(aFilenames).c_str(), data)) return kArdCertRead;
  TBytes der = data;
  TCertInfo info;
  if (int32_t r = IntelGetCertInfo(der, info)) return r;
  const std::string pem = token::MimeCert(data.data(), static_cast<int32_t>(data.size()));
  if (!CopyTextWhole(std::string_view(pem), aPublicKeyTransfer, TOutCapacity::WithZero(GetMaxPublicKeyTransferSize())))
    return kArdBufferSmall;
  return 0;
}

int32_t TARDTokenEngine::CertAndRequestTransferMatch(const char* aCertificateTransfer, const char* aRequestTransfer,
                                                     int32_t& aMatchResult) {
  aMatchResult = 0;
  if (!aCertificateTransfer || !aRequestTransfer) return kArdBadArgument;
  std::u16string blocks[2];
  const char* transfers[2] = {aCertificateTransfer, aRequestTransfer};
  for (int i = 0; i < 2; ++i) {
    std::u16string report;
    if (int32_t r = InternalGetReportByBuffer(transfers[i], static_cast<int32_t>(std::strlen(transfers[i])), report))
      return r;
    report = u"\r\n" + report;
    const size_t at = report.find(u"\r\nPKey=\r\n");
    if (at == std::u16string::npos) return 0;
    const size_t from = at + 9;
    const size_t end = report.find(u"\r\n\r\n", from);
    blocks[i] = report.substr(from, end == std::u16string::npos ? std::u16string::npos : end - from);
  }
  if (blocks[0] == blocks[1]) aMatchResult = -1;
  return 0;
}

int32_t TARDTokenEngine::GenerateNewSEK() {
  return WithWrapper(u"GenerateNewSEK", [&](TARDToken_DLL& d, const TTokenCall& c) {
    TKeyGenParam kg;
    FillKeyGenParams(kg);
    return d.GenerateNewKey(kg, c);
  });
}

int32_t TARDTokenEngine::RemoteGenerateStartEx(const char16_t*, char* aPublicKeyTransfer, int32_t& aStep) {
  return WithWrapper(u"RemoteGenerateStartEx", [&](TARDToken_DLL& d, const TTokenCall& c) {
    if (!aPublicKeyTransfer) return static_cast<int32_t>(kArdBadArgument);
    TKeyGenParam kg;
    FillKeyGenParams(kg);
    if (int32_t r = d.ReadRemoteKeyGenParams(kg, c)) return r;
    // Room for the zero after the text.
    int32_t size = GetMaxPublicKeyTransferSize();
    std::string req(static_cast<size_t>(size), '\0');
    if (int32_t r = d.GenerateNewKeyBuffer(kg, c, req.data(), size)) return r;
    if (size >= GetMaxPublicKeyTransferSize()) return static_cast<int32_t>(kArdBufferSmall);
    req.resize(static_cast<size_t>(size));
    CopyTextWhole(std::string_view(req), aPublicKeyTransfer, TOutCapacity::WithZero(GetMaxPublicKeyTransferSize()));
    aStep = 1;
    return 0;
  });
}

int32_t TARDTokenEngine::RemoteGenerateFinishEx(const char* aPublicKeyTransfer, int32_t& aStep) {
  aStep = 1;
  return RemoteGenerateFinish(aPublicKeyTransfer);
}

int32_t TARDTokenEngine::SavePublicKeyFromTransfer(const char16_t* aDestPath, const char* aPublicKeyTransfer) {
  if (!aDestPath || !aPublicKeyTransfer) return kArdBadArgument;
  try {
    const std::u16string path = ExpandRootPath(plat::IncludeTrailingBackslash(aDestPath) + u"new.req");
    return plat::WriteFileAtomic(path, aPublicKeyTransfer) ? 0 : kArdRequestWrite;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"SavePublicKeyFromTransfer", e);
    return kArdException;
  }
}

// ---- Imports ----

int32_t TARDTokenEngine::IncludePKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  return WithWrapper(u"IncludePKBufferCashOnly",
                     [&](TARDToken_DLL& d, const TTokenCall&) { return d.LoadPubKeyBuffer(aData, aDataSize); });
}

int32_t TARDTokenEngine::IncludeSelfPKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  return WithWrapper(u"IncludeSelfPKBufferCashOnly",
                     [&](TARDToken_DLL& d, const TTokenCall&) { return d.LoadSelfPubKeyBuffer(aData, aDataSize); });
}

int32_t TARDTokenEngine::IncludeCAKeyBufferCashOnly(int32_t, void*, int32_t) {
  return WithWrapper(u"IncludeCAKeyBufferCashOnly", [](TARDToken_DLL&, const TTokenCall&) { return 0; });
}

int32_t TARDTokenEngine::SetCallBackFunction(int32_t aFlags, void* aData) {
  if (aFlags == 0) SetPasswordRequestEx(reinterpret_cast<TPassRequestExFunc>(aData));
  return 0;
}

// ---- Exports ----

namespace {

int32_t WriteInt32(int32_t value, void* aData, int32_t& aDataSize) {
  if (auto done = CheckOutCapacity(kArdBadArgument, 4, aData, aDataSize)) return *done;
  return CopyToOutBuffer(kArdBadArgument, &value, 4, aData, &aDataSize);
}

// UTF-16 text with its zero; the need counts the zero, the size after the copy does not.
int32_t WriteText16(std::u16string_view text, void* aData, int32_t& aDataSize, int32_t queryNeed, int32_t smallCode) {
  const int32_t need = static_cast<int32_t>(2 * text.size() + 2);
  if (!aData) return aDataSize = queryNeed ? queryNeed : need, 0;
  return CopyTextToOutBuffer(smallCode, text, static_cast<char16_t*>(aData), aDataSize, TOutUnit::Bytes,
                             TOutZero::NotCountedAfterCopy);
}

}  // namespace

int32_t TARDTokenEngine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  return WriteInt32(1, aData, aDataSize);
}

int32_t TARDTokenEngine::ExportRG_WO_dir_support(int32_t, void* aData, int32_t& aDataSize) {
  return WriteInt32(1, aData, aDataSize);
}

int32_t TARDTokenEngine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData, int32_t& aDataSize) {
  return WithWrapper(u"ExportSelfOpenKeyPresenFlag", [&](TARDToken_DLL& d, const TTokenCall&) {
    return WriteInt32(d.CheckSelfCertificateLoaded() ? 1 : 0, aData, aDataSize);
  });
}

int32_t TARDTokenEngine::ExportTransferContent(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                               int32_t& aDataSize) {
  // A negative size bounds nothing: reading on to a zero could run past the caller's buffer.
  if (!aParamData || aParamDataSize < 0) return kArdBadArgument;
  const std::string_view text = ParamText(aParamData, aParamDataSize);
  return CopyToOutBuffer(kArdBufferSmall, text.data(), text.size(), aData, &aDataSize);
}

int32_t TARDTokenEngine::ExportCertUIDBySign(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                             int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return kArdBadArgument;
  TCertInfo info;
  std::u16string uid;
  const int32_t first = IntelGetSignInfo(aParamData, aParamDataSize, info);
  if (first == 0) uid = info.UID;
  else if (IntelGetSignUID(aParamData, aParamDataSize, uid) != 1) return first;
  return WriteText16(uid, aData, aDataSize, 0, kArdBufferSmall);
}

int32_t TARDTokenEngine::ExportRequestForNewKey(int32_t, void* aData, int32_t& aDataSize) {
  if (!aData) return aDataSize = 10240, 0;
  if (aDataSize < 10240) return aDataSize = 10240, kArdBufferSmall;
  return WithWrapper(u"ExportRequestForNewKey", [&](TARDToken_DLL& d, const TTokenCall& c) {
    TKeyGenParam kg;
    FillKeyGenParams(kg);
    return d.GenerateNewKeyBuffer(kg, c, aData, aDataSize);
  });
}

int32_t TARDTokenEngine::ExportKeyReportByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                                 int32_t& aDataSize) {
  std::u16string report;
  if (int32_t r = InternalGetReportByBuffer(aParamData, aParamDataSize, report)) {
    aDataSize = 0;
    return r;
  }
  return CopyTextToOutBuffer(kArdBufferSmall, std::u16string_view(report), static_cast<char16_t*>(aData), aDataSize,
                             TOutUnit::Bytes, TOutZero::None);
}

int32_t TARDTokenEngine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  if (!aData) return aDataSize = 512, 0;
  if (aDataSize < 512) return aDataSize = 512, kArdBadArgument;
  return WithWrapper(u"ExportCheckedUID", [&](TARDToken_DLL& d, const TTokenCall& c) {
    int32_t err = 0;
    if (!d.CheckSelfPrivKeyExist(c, err)) return err;
    std::u16string uid;
    if (int32_t r = d.GetCurrentUID(uid)) return r;
    return WriteText16(uid, aData, aDataSize, 0, kArdBadArgument);
  });
}

int32_t TARDTokenEngine::ExportCheckDeviceList(int32_t, void* aData, int32_t& aDataSize) {
  if (aData && aDataSize < 8) return kArdBadArgument;
  return WriteText16(u"0;1", aData, aDataSize, 8, kArdBadArgument);
}

int32_t TARDTokenEngine::ExportTokenSerialList(int32_t, const void*, int32_t, int32_t, void* aData,
                                               int32_t& aDataSize) {
  if (!aData) return aDataSize = 2048, 0;
  return WithWrapper(u"ExportTokenSerialList", [&](TARDToken_DLL& d, const TTokenCall&) {
    std::u16string list;
    if (int32_t r = d.GetTokenSerialList(list)) return r;
    return WriteText16(list, aData, aDataSize, 0, kArdBufferSmall);
  });
}

int32_t TARDTokenEngine::ExportKeyGenParams(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t,
                                            void* aData, int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return kArdBadArgument;
  // The size query answers like every other size query of this engine.
  if (!aData) return aDataSize = 2048, 0;
  const auto* p = static_cast<const uint8_t*>(aParamData);
  TBytes cert(p, p + aParamDataSize);
  TCertInfo info;
  if (int32_t r = IntelGetCertInfo(cert, info)) return r;
  const TCertInfoName& s = info.Subject;
  const std::pair<int, const std::u16string*> fields[] = {
      {10, &s.CN}, {11, &s.C}, {12, &s.S}, {13, &s.L}, {14, &s.O}, {15, &s.OU}, {16, &s.T},
      {17, &s.E}, {18, &s.OGRN}, {19, &s.OGRNIP}, {20, &s.SNILS}, {21, &s.INN}, {31, &s.INNLE}, {30, &s.STREET}};
  // One line per value: the report-value writer keeps a value's CR and LF from starting another.
  std::string text;
  for (const auto& [param, value] : fields)
    if (!value->empty())
      text += plat::Utf16ToUtf8(kParams[param - 1].name) + "=" + plat::Utf16ToUtf8(ReportValue(*value)) + "\r\n";
  return CopyTextToOutBuffer(kArdBadArgument, std::string_view(text), static_cast<char*>(aData), aDataSize,
                             TOutUnit::Bytes, TOutZero::NotCountedAfterCopy);
}

int32_t TARDTokenEngine::ExportTokenNameList(int32_t, const void*, int32_t, int32_t, void* aData, int32_t& aDataSize) {
  return WriteText16(u"eToken GOST / JaCarta GOST\r\nRuToken ECP", aData, aDataSize, 512, kArdBufferSmall);
}

int32_t TARDTokenEngine::ExportTokenMechanismInfo(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                  int32_t aFlags, void* aData, int32_t& aDataSize) {
  if (!aData) return aDataSize = 12, 0;
  if (aDataSize < 12) return aDataSize = 12, kArdBufferSmall;
  return WithWrapper(u"ExportTokenMechanismInfo", [&](TARDToken_DLL& d, const TTokenCall&) {
    std::u16string serial;
    if (aParamData && aParamDataSize >= 2) {
      serial.resize(static_cast<size_t>(aParamDataSize / 2));
      std::memcpy(serial.data(), aParamData, serial.size() * 2);
      serial = plat::FromPtr16(serial.c_str());
    }
    CK_MECHANISM_INFO info{};
    if (int32_t r = d.GetMechanismInfo(static_cast<CK_MECHANISM_TYPE>(static_cast<uint32_t>(aFlags)),
                                       plat::Utf16ToCp1251(serial), info))
      return r;
    // Three 32-bit values, as callers of every platform read them.
    const uint32_t out[3] = {static_cast<uint32_t>(info.ulMinKeySize), static_cast<uint32_t>(info.ulMaxKeySize),
                             static_cast<uint32_t>(info.flags)};
    return CopyToOutBuffer(kArdBufferSmall, out, sizeof out, aData, &aDataSize);
  });
}

int32_t TARDTokenEngine::CheckSignAlgCompatible(const std::u16string& EngineType, const std::u16string&,
                                                bool& Compatible) {
  Compatible = EngineType == u"Ms Crypto API 2.0" || EngineType == u"Message-PRO";
  return 0;
}

}  // namespace zrs
