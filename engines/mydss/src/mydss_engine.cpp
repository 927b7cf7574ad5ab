// ce_mydss: TMyDSSEngine.
#include "mydss_engine.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "framework/out_buffer.h"
#include "mydss_provider.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs {

using namespace mydss_h;

TMyDSSEngine::TMyDSSEngine() {
  AddParam(u"Certificate id", u"");
  AddParam(u"Encrypt mode", u"");
}

std::vector<uint8_t> TMyDSSEngine::SelfCert() const {
  std::lock_guard<std::mutex> g(certLock_);
  return FSelfCert;
}

void TMyDSSEngine::KeepSelfCert(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  if (before == after) return;
  std::lock_guard<std::mutex> g(certLock_);
  if (FSelfCert == before) FSelfCert = after;
}

int32_t TMyDSSEngine::IncludeSelfPKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return kBadParams;
  const auto* p = static_cast<const uint8_t*>(aData);
  std::lock_guard<std::mutex> g(certLock_);
  FSelfCert.assign(p, p + aDataSize);
  return 0;
}

int32_t TMyDSSEngine::IncludePKBufferCashOnly(int32_t, void*, int32_t) { return 0; }
int32_t TMyDSSEngine::IncludeCAKeyBufferCashOnly(int32_t, void*, int32_t) { return 0; }

int32_t TMyDSSEngine::SignData(const void*, int32_t, void* mSignData, int32_t& mSignSize, const char16_t*) {
  if (!mSignData) return kBadParams;
  // The caller's size is the capacity of its buffer: a smaller one (0 too) gets the size needed.
  return CopyToOutBuffer(kBufferTooSmall, kSignText, kSignTextLength, mSignData, &mSignSize);
}

int32_t TMyDSSEngine::VerifyData(const void*, int32_t, const void*, int32_t, char16_t*) { return kNotSupported; }

bool TMyDSSEngine::ReadTimeOutSettings(int32_t& timeOut) const {
  const std::u16string v = ParamValue(2);
  if (v.empty()) {
    timeOut = 60;
    return true;
  }
  const std::string s = plat::Utf16ToUtf8(v);
  size_t pos = 0;
  try {
    const long long n = std::stoll(s, &pos, 10);
    if (pos != s.size() || n < INT32_MIN || n > INT32_MAX) return false;
    timeOut = static_cast<int32_t>(n);
    return true;
  } catch (...) {
    return false;
  }
}

int32_t TMyDSSEngine::EncodeData(void* mData, int32_t& mSize, const char16_t*) {
  int32_t timeOut = 0;
  if (!ReadTimeOutSettings(timeOut)) return kBadEncryptMode;
  std::vector<uint8_t> cert = SelfCert();
  if (cert.empty()) return kNoCertificate;
  const std::vector<uint8_t> before = cert;
  // The caller's buffer holds the data and GetMaxEncodeAddition bytes more.
  const int64_t capacity = static_cast<int64_t>(mSize) + GetMaxEncodeAddition();
  const int32_t rc =
      GlobalMyDSSProvider().EncryptByCert(timeOut, mSize, static_cast<uint8_t*>(mData), capacity, cert);
  KeepSelfCert(before, cert);
  return rc;
}

int32_t TMyDSSEngine::DecodeData(void* mData, int32_t& mSize, const char16_t*) {
  std::vector<uint8_t> cert = SelfCert();
  if (cert.empty()) return kNoCertificate;
  const std::vector<uint8_t> before = cert;
  const int32_t rc = GlobalMyDSSProvider().DecryptByCert(cert, mSize, static_cast<uint8_t*>(mData));
  KeepSelfCert(before, cert);
  return rc;
}

int32_t TMyDSSEngine::CurrentUID(std::u16string& uid) {
  std::vector<uint8_t> cert = SelfCert();
  if (cert.empty()) return kNoCertificate;
  const std::vector<uint8_t> before = cert;
  const int32_t rc = GlobalMyDSSProvider().GetCertSN(cert, uid);
  KeepSelfCert(before, cert);
  return rc;
}

int32_t TMyDSSEngine::GetCurrentUID(char16_t* CurrentUID) {
  std::u16string uid;
  const int32_t rc = this->CurrentUID(uid);
  if (rc) return rc;
  return CopyTextWhole(std::u16string_view(uid), CurrentUID, TOutCapacity::WithoutZero(GetMaxUIDLength()))
             ? 0
             : kBufferTooSmall;
}

int32_t TMyDSSEngine::GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) {
  if (!SignUID || !EncodeUID) return kBadParams;
  return MoveSafe(SignUID, EncodeUID, GetMaxUIDLength()) ? 0 : kException;
}

int32_t TMyDSSEngine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  const int32_t one = 1;
  return CopyToOutBuffer(kBadParams, &one, sizeof one, aData, &aDataSize);
}

int32_t TMyDSSEngine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  if (!aData) {
    aDataSize = 2 * GetMaxUIDLength();
    return 0;
  }
  std::u16string uid;
  const int32_t rc = CurrentUID(uid);
  if (rc) return rc;
  // Bounded by the size the caller gave; the size handed back leaves out the terminating zero.
  return CopyTextToOutBuffer(kBufferTooSmall, std::u16string_view(uid), static_cast<char16_t*>(aData), aDataSize,
                             TOutUnit::Bytes, TOutZero::NotCountedAfterCopy);
}

int32_t TMyDSSEngine::ExportCheckDeviceList(int32_t, void* aData, int32_t& aDataSize) {
  static const char16_t kList[] = u"0";
  const int32_t rc = CopyToOutBuffer(kBadParams, kList, sizeof kList, aData, &aDataSize);
  aDataSize = sizeof kList;
  return rc;
}

void TMyDSSEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  if (!ErrorStr) return;
  std::u16string text;
  switch (ErrorCode) {
    case kNotSupported: text = u"Функция не поддерживается библиотекой"; break;
    case kException:
      text = u"Исключительная ситуация при вызове библиотечной функции " + FiledCause().LastExceptionInfo();
      break;
    case kBadParams: text = u"Переданы некорректные параметры"; break;
    case kBufferTooSmall: text = u"Недостаточный размер буфера"; break;
    case kNoCertificate: text = u"Не задан сертификат абонента"; break;
    case kNotLoaded: text = u"Библиотека не загружена"; break;
    case kBadEncryptMode: text = u"Некорректный режим шифрования"; break;
    default: {
      text = plat::SysErrorMessage(static_cast<uint32_t>(ErrorCode));
      if (text.empty() || text.rfind(u"Unknown error", 0) == 0)
        text = u"Неизвестная ошибка " + plat::DecimalText(ErrorCode);
    }
  }
  WriteErrorText(text, ErrorStr);
}

}  // namespace zrs
