// The flat interface of signhub: engine handles, engine types and status, and one routed
// function per engine operation. No exception crosses it.
#include <algorithm>
#include <memory>
#include <string>

#include "cry_en_set.h"
#include "crypt_set.h"
#include "framework/debug_log.h"
#include "framework/engine_types.h"
#include "framework/ext_libs.h"
#include "platform/text.h"
#include "platform/winbase.h"

namespace zrs {
namespace {

constexpr int32_t kMaxCryptoEngineTypeLength = 100;  // characters, the terminating zero included

// Routes entry N for a caller's handle; an exception gives the entry's failure value.
template <int N, class... A>
auto RouteExport(void* aEngine, A... args) {
  using R = typename EntryResult<typename EntryOf<N>::Type>::Type;
  auto failure = [] {
    if constexpr (!std::is_void_v<R>) return R(-1);
  };
  auto* handle = static_cast<TCryptoEngineWithName*>(aEngine);
  if (!handle) return failure();
  try {
    return CryptoCollections().Route<N>(handle->EngineHandle, handle->EngineType, args...);
  } catch (...) {
    return failure();
  }
}

}  // namespace
}  // namespace zrs

using zrs::CryptoCollections;
using zrs::TCryptoEngineWithName;

// One routed function per engine operation (the entries of kinds that take the engine object;
// GetCryptObj, DoneEngine and CheckCompatibles are reached through the handle exports below,
// GetMaxFilePathLength is routed by hand there). The exported names follow in the list after it.
#define ZRS_FWD_ARGS_(...) __VA_OPT__(, ) __VA_ARGS__
#define ZRS_ROUTED_CREATOR_(n, Name, Ret, Params, Args)
#define ZRS_ROUTED_DONE_(n, Name, Ret, Params, Args)
#define ZRS_ROUTED_NONE_(n, Name, Ret, Params, Args)
#define ZRS_ROUTED_FN_(n, Name, Ret, Params, Args)                                                  \
  extern "C" __attribute__((visibility("hidden"))) Ret ZRS_STDCALL Routed_##Name Params {            \
    return zrs::RouteExport<n>(aEngine ZRS_FWD_ARGS_ Args);                                         \
  }
#define ZRS_ROUTED_SIZE_ ZRS_ROUTED_FN_
#define ZRS_ROUTED_PROCEDURE_ ZRS_ROUTED_FN_
#define ZRS_ROUTED_OPERATION_ ZRS_ROUTED_FN_
#define ZRS_ROUTED_(C, n, Name, Kind, Ret, Params, Required, Call, Args) ZRS_ROUTED_##Kind##_(n, Name, Ret, Params, Args)
ZRS_ENGINE_ENTRY_POINTS(ZRS_ROUTED_, ~)

#define ZRS_EXPORT_ROUTED(Name)                                                                     \
  extern "C" __attribute__((visibility("default"), alias("Routed_" #Name))) decltype(Routed_##Name) Name;
ZRS_EXPORT_ROUTED(GetMaxEncodeAddition)
ZRS_EXPORT_ROUTED(GetMaxSignatureLength)
ZRS_EXPORT_ROUTED(GetMaxUIDLength)
ZRS_EXPORT_ROUTED(GetMaxCryptoParamNameLength)
ZRS_EXPORT_ROUTED(GetMaxCryptoParamValueLength)
ZRS_EXPORT_ROUTED(GetMaxErrorStringLength)
ZRS_EXPORT_ROUTED(GetCryptoParamNumber)
ZRS_EXPORT_ROUTED(GetCryptoParamName)
ZRS_EXPORT_ROUTED(GetCryptoParamValue)
ZRS_EXPORT_ROUTED(GetEncodeUIDBySignUID)
ZRS_EXPORT_ROUTED(GetCryptoErrorString)
ZRS_EXPORT_ROUTED(EncodeData)
ZRS_EXPORT_ROUTED(DecodeData)
ZRS_EXPORT_ROUTED(SignData)
ZRS_EXPORT_ROUTED(VerifyData)
ZRS_EXPORT_ROUTED(GetCurrentUserUID)
ZRS_EXPORT_ROUTED(GenerateNewSSK)
ZRS_EXPORT_ROUTED(GenerateNewSEK)
ZRS_EXPORT_ROUTED(IsDifferentKeys)
ZRS_EXPORT_ROUTED(SetPasswordRequestFunc)
ZRS_EXPORT_ROUTED(GetMaxPasswordLength)
ZRS_EXPORT_ROUTED(IncludePublicKey)
ZRS_EXPORT_ROUTED(IncludePublicEncodeKey)
ZRS_EXPORT_ROUTED(SignFile)
ZRS_EXPORT_ROUTED(VerifyFile)
ZRS_EXPORT_ROUTED(RemoveSignaturesFromFile)
ZRS_EXPORT_ROUTED(GetLastErrorMessage)
ZRS_EXPORT_ROUTED(TransSignatureFromFileToTM)
ZRS_EXPORT_ROUTED(TransPrivateKeyFromFileToTM)
ZRS_EXPORT_ROUTED(SetTMRequestFunc)
ZRS_EXPORT_ROUTED(ClearCash)
ZRS_EXPORT_ROUTED(RemoteGenerateStart)
ZRS_EXPORT_ROUTED(SetRemoteGeneratePath)
ZRS_EXPORT_ROUTED(AddSign)
ZRS_EXPORT_ROUTED(RemoveSign)
ZRS_EXPORT_ROUTED(GetMaxSignAddition)
ZRS_EXPORT_ROUTED(GetPublicKeyTransfer)
ZRS_EXPORT_ROUTED(RemoteGenerateFinish)
ZRS_EXPORT_ROUTED(SavePublicKeyFromTransfer)
ZRS_EXPORT_ROUTED(GetMaxPublicKeyTransferSize)
ZRS_EXPORT_ROUTED(IncludePublicKeyTransfer)
ZRS_EXPORT_ROUTED(ExcludeSelfPublicKeyTransfer)
ZRS_EXPORT_ROUTED(GetRemoteGenType)
ZRS_EXPORT_ROUTED(SaveSignedDataToFile)
ZRS_EXPORT_ROUTED(GetPublicKeyTransferByFile)
ZRS_EXPORT_ROUTED(GetMaxReportSize)
ZRS_EXPORT_ROUTED(GetReport)
ZRS_EXPORT_ROUTED(GetMaxAdditionEx)
ZRS_EXPORT_ROUTED(GetUIDByPublicKeyTransfer)
ZRS_EXPORT_ROUTED(UpdateCertificateCash)
ZRS_EXPORT_ROUTED(GetMaxPublicKeyPropertiesLength)
ZRS_EXPORT_ROUTED(GetPublicKeyProperties)
ZRS_EXPORT_ROUTED(RemoteGenerateStartEx)
ZRS_EXPORT_ROUTED(RemoteGenerateFinishEx)
ZRS_EXPORT_ROUTED(GetPublicKeyPropertiesByTransfer)
ZRS_EXPORT_ROUTED(GetPublicKeyPropertiesByFile)
ZRS_EXPORT_ROUTED(IncludeCACertificateFromTransfer)
ZRS_EXPORT_ROUTED(CreateDirStructure)
ZRS_EXPORT_ROUTED(RemoveCertificate)
ZRS_EXPORT_ROUTED(VerifySignWOCheckValidity)
ZRS_EXPORT_ROUTED(CertAndRequestTransferMatch)
ZRS_EXPORT_ROUTED(IncludeCRL)
ZRS_EXPORT_ROUTED(ConvertTransferToSignedRequest)
ZRS_EXPORT_ROUTED(HashData)
ZRS_EXPORT_ROUTED(GetPureSign)
ZRS_EXPORT_ROUTED(ShowCertificate)
ZRS_EXPORT_ROUTED(GetUIDByCertIdent)
ZRS_EXPORT_ROUTED(InstallCertsInMyStore)
ZRS_EXPORT_ROUTED(RegisterOIDInfo)
ZRS_EXPORT_ROUTED(GetParamInfo)
ZRS_EXPORT_ROUTED(Import)
ZRS_EXPORT_ROUTED(ExportObject)

// ---- What signhub answers itself ---------------------------------------------------------------

ZRS_EXPORT void* ZRS_STDCALL InitCryptoEngine(const char16_t* EngineType) {
  try {
    auto handle = std::make_unique<TCryptoEngineWithName>();
    handle->EngineType = plat::FromPtr16(EngineType);
    handle->EngineHandle = CryptoCollections().InitCryptoEngine(EngineType);
    return handle->EngineHandle ? handle.release() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

ZRS_EXPORT void ZRS_STDCALL DoneCryptoEngine(void* aEngine) {
  try {
    delete static_cast<TCryptoEngineWithName*>(aEngine);
  } catch (...) {
  }
}

ZRS_EXPORT void ZRS_STDCALL GetCryptoEngineTypes(int32_t aEngineTypeIndex, char16_t* aEngineType) {
  if (!aEngineType) return;
  aEngineType[0] = 0;
  std::u16string_view name = zrs::GetEngineTypeName(aEngineTypeIndex);
  // Every numbered name is far shorter than GetMaxCryptoEngineTypeLength.
  std::copy(name.begin(), name.end(), aEngineType);
  aEngineType[name.size()] = 0;
}

ZRS_EXPORT void ZRS_STDCALL GetCryptoEngineType(void* aEngine, char16_t* aEngineType) {
  auto* handle = static_cast<TCryptoEngineWithName*>(aEngine);
  if (!handle || !aEngineType) return;
  size_t n = std::min<size_t>(handle->EngineType.size(), zrs::kMaxCryptoEngineTypeLength - 1);
  std::copy_n(handle->EngineType.data(), n, aEngineType);
  aEngineType[n] = 0;
}

ZRS_EXPORT int32_t ZRS_STDCALL GetMaxCryptoEngineTypeLength() { return zrs::kMaxCryptoEngineTypeLength; }

ZRS_EXPORT int32_t ZRS_STDCALL GetCryptoEngineStatus(const char16_t* EngineType) {
  try {
    return CryptoCollections().GetCryptoEngineStatus(EngineType);
  } catch (...) {
    return -1;
  }
}

ZRS_EXPORT int32_t ZRS_STDCALL CheckEngineCompatibles(const char16_t* EngineType1, const char16_t* EngineType2) {
  try {
    return CryptoCollections().CheckEngineCompatibles(EngineType1, EngineType2);
  } catch (...) {
    return 0;
  }
}

ZRS_EXPORT void ZRS_STDCALL SetDllRoot(const char16_t* aRootPath) {
  try {
    zrs::SetLibRootPath(plat::FromPtr16(aRootPath));
  } catch (...) {
    // A second, different root is refused and the call changes nothing.
  }
}

ZRS_EXPORT void ZRS_STDCALL SetRootPath(void* aEngine, const char16_t* aRootPath) {
  if (!aEngine) return;
  try {
    // A refused process-wide root ends the whole call: the engine keeps its root too.
    zrs::SetLibRootPath(plat::FromPtr16(aRootPath));
    zrs::RouteExport<zrs::kEntry_SetRootPath>(aEngine, aRootPath);
  } catch (...) {
  }
}

ZRS_EXPORT int32_t ZRS_STDCALL SetCryptoParamValue(void* aEngine, int32_t i, const char16_t* Value) {
  try {
    int32_t max = zrs::RouteExport<zrs::kEntry_GetMaxCryptoParamValueLength>(aEngine);
    if (max < 0) return -1;
    std::u16string value = plat::FromPtr16(Value);
    if (value.size() > static_cast<size_t>(max)) value.resize(static_cast<size_t>(max));
    return zrs::RouteExport<zrs::kEntry_SetCryptoParamValue>(aEngine, i, value.c_str());
  } catch (...) {
    return -1;
  }
}

ZRS_EXPORT int32_t ZRS_STDCALL GetMaxFilePathLength(void* aEngine) {
  return zrs::RouteExport<zrs::kEntry_GetMaxFilePathLength>(aEngine);
}

ZRS_EXPORT int32_t ZRS_STDCALL GenerateNewSEKMDM(void*) { return -1; }

ZRS_DEFINE_DEBUG_CALLBACK_EXPORT
