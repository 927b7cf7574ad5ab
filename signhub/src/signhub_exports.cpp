// The flat interface of signhub: engine handles, engine types and status, and one routed
// function per engine operation, all derived from the one entry list. No exception crosses it:
// every export runs in the one guard (boundary_guard.h).
#include <memory>
#include <string>

#include "cry_en_set.h"
#include "crypt_set.h"
#include "framework/boundary_guard.h"
#include "framework/debug_log.h"
#include "framework/engine_types.h"
#include "framework/exceptions.h"
#include "framework/ext_libs.h"
#include "framework/out_buffer.h"
#include "platform/text.h"
#include "platform/winbase.h"

namespace zrs {
namespace {

constexpr int32_t kMaxCryptoEngineTypeLength = 100;  // characters, the terminating zero included

// What a routed export gives when it cannot reach the engine or the engine raised.
template <class R>
R RouteFailure() {
  if constexpr (!std::is_void_v<R>) return R(-1);
}

// Routes entry N for a caller's handle; a handle signhub did not give out, or has released, is
// answered as a null handle.
template <int N, class... A>
auto RouteExport(void* aEngine, A... args) {
  using R = typename EngineEntry<N>::Result;
  const std::shared_ptr<TCryptoEngineWithName> handle = Handles().Find(aEngine);
  if (!handle) return RouteFailure<R>();
  if constexpr (std::is_void_v<R>) {
    GuardedProcedure(kEngineEntryNames[N], nullptr, [&] {
      CryptoCollections().Route<N>(handle->EngineHandle, handle->EngineType, args...);
    });
  } else {
    return GuardedCall(kEngineEntryNames[N], nullptr, RouteFailure<R>(), [&] {
      return CryptoCollections().Route<N>(handle->EngineHandle, handle->EngineType, args...);
    });
  }
}

// signhub's answer to entry N: routed to the engine, except where signhub adds to it.
template <int N>
struct TSignhubEntry {
  template <class... A>
  static auto Call(void* aEngine, A... args) {
    return RouteExport<N>(aEngine, args...);
  }
};

// The process-wide root first, then the engine's; a refused process-wide root ends the call.
template <>
struct TSignhubEntry<kEntry_SetRootPath> {
  static void Call(void* aEngine, const char16_t* aRootPath) {
    GuardedProcedure("SetRootPath", nullptr, [&] {
      std::u16string root = plat::FromPtr16(aRootPath);
      try {
        SetLibRootPath(root);
      } catch (const Exception& x) {
        CryptDebugOut(u"SetRootPath - " + x.Message());
        return;
      }
      RouteExport<kEntry_SetRootPath>(aEngine, aRootPath);
    });
  }
};

// A value longer than the engine's maximum is cut there.
template <>
struct TSignhubEntry<kEntry_SetCryptoParamValue> {
  static int32_t Call(void* aEngine, int32_t i, const char16_t* Value) {
    return GuardedCall("SetCryptoParamValue", nullptr, int32_t(-1), [&]() -> int32_t {
      int32_t max = RouteExport<kEntry_GetMaxCryptoParamValueLength>(aEngine);
      if (max < 0) return -1;
      std::u16string value = plat::FromPtr16(Value);
      if (value.size() > static_cast<size_t>(max)) value.resize(static_cast<size_t>(max));
      return RouteExport<kEntry_SetCryptoParamValue>(aEngine, i, value.c_str());
    });
  }
};

}  // namespace
}  // namespace zrs

using zrs::CryptoCollections;
using zrs::TCryptoEngineWithName;

// One export per engine entry that takes the engine object, under the entry's name. GetCryptObj,
// DoneEngine and CheckCompatibles are reached through the handle exports below.
#define ZRS_FWD_ARGS_(...) __VA_OPT__(, ) __VA_ARGS__
#define ZRS_ROUTED_CREATOR_(n, Name, Ret, Params, Args)
#define ZRS_ROUTED_DONE_(n, Name, Ret, Params, Args)
#define ZRS_ROUTED_NONE_(n, Name, Ret, Params, Args)
#define ZRS_ROUTED_FN_(n, Name, Ret, Params, Args) \
  ZRS_EXPORT Ret ZRS_STDCALL Name Params { return zrs::TSignhubEntry<n>::Call(aEngine ZRS_FWD_ARGS_ Args); }
#define ZRS_ROUTED_SIZE_ ZRS_ROUTED_FN_
#define ZRS_ROUTED_PROCEDURE_ ZRS_ROUTED_FN_
#define ZRS_ROUTED_OPERATION_ ZRS_ROUTED_FN_
#define ZRS_ROUTED_FIXED_ ZRS_ROUTED_FN_
#define ZRS_ROUTED_(C, n, Name, Kind, Ret, Params, Required, Call, Args) ZRS_ROUTED_##Kind##_(n, Name, Ret, Params, Args)
ZRS_ENGINE_ENTRY_POINTS(ZRS_ROUTED_, ~)

// ---- What signhub answers itself ---------------------------------------------------------------

ZRS_EXPORT void* ZRS_STDCALL InitCryptoEngine(const char16_t* EngineType) {
  return zrs::GuardedCall("InitCryptoEngine", nullptr, static_cast<void*>(nullptr), [&]() -> void* {
    auto handle = std::make_unique<TCryptoEngineWithName>();
    handle->EngineType = plat::FromPtr16(EngineType);
    handle->EngineHandle = CryptoCollections().InitCryptoEngine(EngineType);
    return handle->EngineHandle ? zrs::Handles().Add(std::move(handle)) : nullptr;
  });
}

ZRS_EXPORT void ZRS_STDCALL DoneCryptoEngine(void* aEngine) {
  zrs::GuardedProcedure("DoneCryptoEngine", nullptr, [&] { zrs::Handles().Remove(aEngine); });
}

ZRS_EXPORT void ZRS_STDCALL GetCryptoEngineTypes(int32_t aEngineTypeIndex, char16_t* aEngineType) {
  zrs::CopyTextCut(zrs::GetEngineTypeName(aEngineTypeIndex), aEngineType,
                   zrs::TOutCapacity::WithZero(zrs::kMaxCryptoEngineTypeLength));
}

ZRS_EXPORT void ZRS_STDCALL GetCryptoEngineType(void* aEngine, char16_t* aEngineType) {
  const auto handle = zrs::Handles().Find(aEngine);
  if (!handle) return;
  zrs::CopyTextCut(handle->EngineType, aEngineType, zrs::TOutCapacity::WithZero(zrs::kMaxCryptoEngineTypeLength));
}

ZRS_EXPORT int32_t ZRS_STDCALL GetMaxCryptoEngineTypeLength() { return zrs::kMaxCryptoEngineTypeLength; }

ZRS_EXPORT int32_t ZRS_STDCALL GetCryptoEngineStatus(const char16_t* EngineType) {
  return zrs::GuardedCall("GetCryptoEngineStatus", nullptr, int32_t(-1),
                          [&] { return CryptoCollections().GetCryptoEngineStatus(EngineType); });
}

ZRS_EXPORT int32_t ZRS_STDCALL CheckEngineCompatibles(const char16_t* EngineType1, const char16_t* EngineType2) {
  return zrs::GuardedCall("CheckEngineCompatibles", nullptr, int32_t(0),
                          [&] { return CryptoCollections().CheckEngineCompatibles(EngineType1, EngineType2); });
}

// A second, different root is refused (logged) and the call changes nothing.
ZRS_EXPORT void ZRS_STDCALL SetDllRoot(const char16_t* aRootPath) {
  zrs::GuardedProcedure("SetDllRoot", nullptr, [&] { zrs::SetLibRootPath(plat::FromPtr16(aRootPath)); });
}

ZRS_EXPORT int32_t ZRS_STDCALL GenerateNewSEKMDM(void*) { return -1; }

ZRS_DEFINE_DEBUG_CALLBACK_EXPORT
