#pragma once
// signhub's exports bound for this tree's own C++ programs and tests, through the platform's
// loader and the framework's entry types. Outside programs use signhub_api.h, which stands
// alone; signhub_api_test checks that both describe the same 85 exports.
//
//   zrs::TSignhubApi api;
//   if (!api.Load(u"/path/to/signhub.so")) ...  // api.Missing() names what was not found
//   void* h = api.InitCryptoEngine(u"Emulation/2.0");
//   api.SignData(h, data, size, sig, &sigSize, u"");
//   api.DoneCryptoEngine(h);
#include <string>
#include <vector>

#include "framework/engine_entry_points.h"
#include "platform/library.h"

namespace zrs {

namespace signhub_entry {
using InitCryptoEngine = void*(ZRS_STDCALL*)(const char16_t* EngineType);
using DoneCryptoEngine = void(ZRS_STDCALL*)(void* aEngine);
using GetCryptoEngineTypes = void(ZRS_STDCALL*)(int32_t aEngineTypeIndex, char16_t* aEngineType);
using GetCryptoEngineType = void(ZRS_STDCALL*)(void* aEngine, char16_t* aEngineType);
using GetMaxCryptoEngineTypeLength = int32_t(ZRS_STDCALL*)();
using GetCryptoEngineStatus = int32_t(ZRS_STDCALL*)(const char16_t* EngineType);
using CheckEngineCompatibles = int32_t(ZRS_STDCALL*)(const char16_t* EngineType1, const char16_t* EngineType2);
using SetDllRoot = void(ZRS_STDCALL*)(const char16_t* aRootPath);
using GenerateNewSEKMDM = int32_t(ZRS_STDCALL*)(void* aEngine);
using SetCryptDebugCallBackProc = void(ZRS_STDCALL*)(void(ZRS_STDCALL*)(const char16_t* text));
}  // namespace signhub_entry

// The exports that only signhub has (SetRootPath and SetCryptoParamValue, which signhub also
// answers itself, keep the engine entries' signatures and come with the routed ones).
#define ZRS_SIGNHUB_OWN_EXPORTS(X)                                                              \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(GetCryptoEngineTypes) X(GetCryptoEngineType)         \
  X(GetMaxCryptoEngineTypeLength) X(GetCryptoEngineStatus) X(CheckEngineCompatibles) X(SetDllRoot) \
  X(GenerateNewSEKMDM) X(SetCryptDebugCallBackProc)

struct TSignhubApi {
#define ZRS_SIGNHUB_OWN_FIELD_(Name) signhub_entry::Name Name = nullptr;
  ZRS_SIGNHUB_OWN_EXPORTS(ZRS_SIGNHUB_OWN_FIELD_)
#undef ZRS_SIGNHUB_OWN_FIELD_
  // The routed exports: every engine entry that takes the engine object, under its own name.
#define ZRS_SIGNHUB_ROUTED_FIELD_(C, n, Name, Kind, ...) ZRS_SIGNHUB_ROUTED_FIELD_##Kind##_(Name)
#define ZRS_SIGNHUB_ROUTED_FIELD_CREATOR_(Name)
#define ZRS_SIGNHUB_ROUTED_FIELD_DONE_(Name)
#define ZRS_SIGNHUB_ROUTED_FIELD_NONE_(Name)
#define ZRS_SIGNHUB_ROUTED_FIELD_SIZE_(Name) engine_entry::Name Name = nullptr;
#define ZRS_SIGNHUB_ROUTED_FIELD_PROCEDURE_(Name) ZRS_SIGNHUB_ROUTED_FIELD_SIZE_(Name)
#define ZRS_SIGNHUB_ROUTED_FIELD_OPERATION_(Name) ZRS_SIGNHUB_ROUTED_FIELD_SIZE_(Name)
#define ZRS_SIGNHUB_ROUTED_FIELD_FIXED_(Name) ZRS_SIGNHUB_ROUTED_FIELD_SIZE_(Name)
  ZRS_ENGINE_ENTRY_POINTS(ZRS_SIGNHUB_ROUTED_FIELD_, ~)
#undef ZRS_SIGNHUB_ROUTED_FIELD_
#undef ZRS_SIGNHUB_ROUTED_FIELD_CREATOR_
#undef ZRS_SIGNHUB_ROUTED_FIELD_DONE_
#undef ZRS_SIGNHUB_ROUTED_FIELD_NONE_
#undef ZRS_SIGNHUB_ROUTED_FIELD_SIZE_
#undef ZRS_SIGNHUB_ROUTED_FIELD_PROCEDURE_
#undef ZRS_SIGNHUB_ROUTED_FIELD_OPERATION_
#undef ZRS_SIGNHUB_ROUTED_FIELD_FIXED_

  plat::HMODULE Module = nullptr;

  // Loads the library and binds every export; false when the library or any export is missing.
  bool Load(std::u16string_view fileName) {
    Module = plat::LoadLibrary(fileName);
    if (!Module) {
      missing_.push_back("the library itself");
      return false;
    }
#define ZRS_SIGNHUB_BIND_(Name) Bind(Name, #Name);
    ZRS_SIGNHUB_OWN_EXPORTS(ZRS_SIGNHUB_BIND_)
#undef ZRS_SIGNHUB_BIND_
#define ZRS_SIGNHUB_BIND_ROUTED_(C, n, Name, Kind, ...) ZRS_SIGNHUB_BIND_ROUTED_##Kind##_(Name)
#define ZRS_SIGNHUB_BIND_ROUTED_CREATOR_(Name)
#define ZRS_SIGNHUB_BIND_ROUTED_DONE_(Name)
#define ZRS_SIGNHUB_BIND_ROUTED_NONE_(Name)
#define ZRS_SIGNHUB_BIND_ROUTED_SIZE_(Name) Bind(Name, #Name);
#define ZRS_SIGNHUB_BIND_ROUTED_PROCEDURE_(Name) ZRS_SIGNHUB_BIND_ROUTED_SIZE_(Name)
#define ZRS_SIGNHUB_BIND_ROUTED_OPERATION_(Name) ZRS_SIGNHUB_BIND_ROUTED_SIZE_(Name)
#define ZRS_SIGNHUB_BIND_ROUTED_FIXED_(Name) ZRS_SIGNHUB_BIND_ROUTED_SIZE_(Name)
    ZRS_ENGINE_ENTRY_POINTS(ZRS_SIGNHUB_BIND_ROUTED_, ~)
#undef ZRS_SIGNHUB_BIND_ROUTED_
#undef ZRS_SIGNHUB_BIND_ROUTED_CREATOR_
#undef ZRS_SIGNHUB_BIND_ROUTED_DONE_
#undef ZRS_SIGNHUB_BIND_ROUTED_NONE_
#undef ZRS_SIGNHUB_BIND_ROUTED_SIZE_
#undef ZRS_SIGNHUB_BIND_ROUTED_PROCEDURE_
#undef ZRS_SIGNHUB_BIND_ROUTED_OPERATION_
#undef ZRS_SIGNHUB_BIND_ROUTED_FIXED_
    return missing_.empty();
  }
  const std::vector<std::string>& Missing() const { return missing_; }

 private:
  template <class Fn>
  void Bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(plat::GetProcAddress(Module, name));
    if (!fn) missing_.push_back(name);
  }
  std::vector<std::string> missing_;
};

}  // namespace zrs
