// TMPro2xCryptoEngine: the certificate of a UID, the UID of a certificate file, the readiness of
// the own key, and which engine types can check the own key's signatures.
#include <string>

#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "mpro2x_engine.h"
#include "mpro2x_operation.h"

namespace zrs {

int32_t TMPro2xCryptoEngine::ExportOpenKey(int32_t, const void* aParamData, void* aData, int32_t& aDataSize) {
  if (!aParamData) return kMProBadArgument;
  return Operation("ExportOpenKey", false, [&](TMProDLL& w, TMProDLL::TTime t) {
    std::string cert;
    if (int32_t r = w.GetCertificateByUID(t, static_cast<const char16_t*>(aParamData), cert)) {
      WriteDetailErrors(r);
      return r;
    }
    return CopyToOutBuffer(kMProBadArgument, cert.data(), cert.size(), aData, &aDataSize);
  });
}

int32_t TMPro2xCryptoEngine::ExportUIDByFile(const void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                             int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return kMProBadArgument;
  return Operation("ExportUIDByFile", false, [&](TMProDLL& w, TMProDLL::TTime) {
    // The name: aParamDataSize characters, or fewer when a zero ends it earlier.
    const std::u16string_view given(static_cast<const char16_t*>(aParamData), static_cast<size_t>(aParamDataSize));
    const std::u16string file(given.substr(0, given.find(u'\0')));
    std::u16string uid;
    if (int32_t r = w.GetUIDByCertFile(file, uid)) {
      WriteDetailErrors(r);
      return r;
    }
    return CopyTextToOutBuffer(kMProBadArgument, std::u16string_view(uid), static_cast<char16_t*>(aData), aDataSize,
                               TOutUnit::Chars, TOutZero::Counted);
  });
}

int32_t TMPro2xCryptoEngine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  CryptDebugOut(u"ExportCheckedUID: Start");
  struct Finish {
    ~Finish() { CryptDebugOut(u"ExportCheckedUID: Finish"); }
  } finish;
  const int32_t needed = 2 * GetMaxUIDLength();
  if (auto done = CheckOutCapacity(kMProBadArgument, needed, aData, aDataSize)) return *done;
  return Operation("ExportCheckedUID", false, [&](TMProDLL& w, TMProDLL::TTime t) {
    std::u16string uid;
    CryptDebugOut(u"ExportCheckedUID: beg-FCryptoAPI.GetCheckedUID");
    int32_t r = w.GetCheckedUID(t, uid);
    CryptDebugOut(u"ExportCheckedUID: end-FCryptoAPI.GetCheckedUID");
    if (r != 0) {
      WriteDetailErrors(r);
      return r;
    }
    // The UID and its zero within the caller's bytes; the size reported leaves the zero out.
    int32_t size = aDataSize;
    r = CopyTextToOutBuffer(kMProBadArgument, std::u16string_view(uid), static_cast<char16_t*>(aData), size,
                            TOutUnit::Bytes, TOutZero::NotCountedAfterCopy);
    aDataSize = size;
    return r;
  });
}

int32_t TMPro2xCryptoEngine::CheckSignAlgCompatible(const std::u16string& EngineType, const std::u16string& Param,
                                                    bool& Compatible) {
  return Operation("CheckSignAlgCompatible", false, [&](TMProDLL& w, TMProDLL::TTime t) {
    return w.CheckSignAlgCompatible(t, EngineType, Param, Compatible);
  });
}

}  // namespace zrs
