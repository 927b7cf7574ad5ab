// altok_h (library part): the vendor library binding and its process-wide cache.
#include "altok_dll.h"

#include <map>
#include <memory>

#include "framework/debug_log.h"
#include "pkcs11_helpers.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs::ard {
namespace {

std::mutex DllLoadCritSect;
// Created on first use and freed by UnloadDLL, which the engine's shutdown calls after freeing
// the wrappers that use the libraries (a static list could be destroyed before them).
using TLibraryCache = std::map<std::u16string, std::unique_ptr<TDllPKCS11>>;
TLibraryCache* gLibraryCache = nullptr;
TLibraryCache& LibraryCache() {
  if (!gLibraryCache) gLibraryCache = new TLibraryCache;
  return *gLibraryCache;
}

const char* const kStandard[] = {"C_Initialize", "C_Finalize", "C_GetInfo", "C_GetSlotList", "C_GetSlotInfo",
                                 "C_GetTokenInfo", "C_OpenSession", "C_CloseSession", "C_GetSessionInfo", "C_Login",
                                 "C_Logout", "C_GenerateKeyPair", "C_FindObjectsInit", "C_FindObjects",
                                 "C_FindObjectsFinal", "C_CreateObject", "C_DestroyObject", "C_GetAttributeValue",
                                 "C_GetMechanismInfo", "C_DigestInit", "C_Digest", "C_SignInit", "C_Sign",
                                 "C_VerifyInit", "C_Verify"};

}  // namespace

void ArdLog(std::u16string_view text) {
  if (IsCryptDebugOn()) CryptDebugOut(text);
}

TDllPKCS11::TDllPKCS11(std::u16string_view dllName) : TOutsideLibrary(dllName) {
  ArdLog(u"LoadDLL - Start " + std::u16string(dllName));
  if (!IsLibraryLoaded()) {
    FLoadErrorCode = plat::GetLastError();
    if (!FLoadErrorCode) FLoadErrorCode = plat::kErrorModNotFound;
    ArdLog(u"LoadDLL - System error " + NumText(FLoadErrorCode) + u". " + LoadError());
    return;
  }
  ArdLog(u"LoadDLL - LoadLibrary " + std::u16string(dllName) + u" OK");
  bool all = true;
  auto bind = [&](const char* name, auto& fn) {
    if (!all) return;
    if (!Bind(name, fn)) {
      all = false;
      ArdLog(u"Can not load \"" + plat::Utf8ToUtf16(name) + u"\" from \"" + DllName() + u"\"");
    }
  };
  // Bound in the order the engine needs them; the first missing one ends the binding.
  bind(kStandard[0], C_Initialize);
  bind(kStandard[1], C_Finalize);
  bind(kStandard[2], C_GetInfo);
  bind(kStandard[3], C_GetSlotList);
  bind(kStandard[4], C_GetSlotInfo);
  bind(kStandard[5], C_GetTokenInfo);
  bind(kStandard[6], C_OpenSession);
  bind(kStandard[7], C_CloseSession);
  bind(kStandard[8], C_GetSessionInfo);
  bind(kStandard[9], C_Login);
  bind(kStandard[10], C_Logout);
  bind(kStandard[11], C_GenerateKeyPair);
  bind(kStandard[12], C_FindObjectsInit);
  bind(kStandard[13], C_FindObjects);
  bind(kStandard[14], C_FindObjectsFinal);
  bind(kStandard[15], C_CreateObject);
  bind(kStandard[16], C_DestroyObject);
  bind(kStandard[17], C_GetAttributeValue);
  bind(kStandard[18], C_GetMechanismInfo);
  bind(kStandard[19], C_DigestInit);
  bind(kStandard[20], C_Digest);
  bind(kStandard[21], C_SignInit);
  bind(kStandard[22], C_Sign);
  bind(kStandard[23], C_VerifyInit);
  bind(kStandard[24], C_Verify);
  // C_Initialize is kept even when a later name is missing: the library is still initialised.
  if (!C_Initialize) C_Initialize = reinterpret_cast<CK_C_Initialize>(plat::GetProcAddress(Module(), "C_Initialize"));
  if (all) {
    if (IsRutoken()) {
      bind("C_EX_CreateCSR", C_EX_CreateCSR);
      bind("C_EX_FreeBuffer", C_EX_FreeBuffer);
      bind("C_EX_PKCS7Sign", C_EX_PKCS7Sign);
    } else {
      bind("createCSR", C_EX_CreateCSR);
      bind("freeBuffer", C_EX_FreeBuffer);
      bind("pkcs7Sign", C_EX_PKCS7Sign);
      bind("pkcs7Verify", C_pkcs7Verify);
      bind("useHardwareHash", C_useHardwareHash);
    }
  }
  if (!all) {
    // Bind() has marked the library incomplete.
    return;
  }
  ArdLog(u"LoadDLL - AllFunctionInited OK " + DllName());
}

TDllPKCS11::~TDllPKCS11() {
  ArdLog(u"TDllPKCS11.Destroy: Start unload \"" + DllName() + u"\"");
  bool finalize = false;
  {
    std::lock_guard<std::mutex> g(FInitCritSect);
    finalize = IsLibraryLoaded() && FDoFinalize && C_Finalize;
  }
  if (finalize) {
    ArdLog(u"TDllPKCS11.Destroy: Before call C_Finalize \"" + DllName() + u"\"");
    CK_RV code = 0;
    CheckExec(u"TDllPKCS11.Destroy", code, "C_Finalize", C_Finalize(nullptr));
    ArdLog(u"TDllPKCS11.Destroy: After call C_Finalize \"" + DllName() + u"\"");
  }
  ArdLog(u"TDllPKCS11.Destroy: Finish unload \"" + DllName() + u"\"");
}

bool TDllPKCS11::Initialized() const {
  std::lock_guard<std::mutex> g(FInitCritSect);
  return FInitialized;
}

CK_RV TDllPKCS11::Initialize() {
  std::lock_guard<std::mutex> g(FInitCritSect);
  if (FInitialized) return CKR_OK;
  if (!C_Initialize) return CKR_GENERAL_ERROR;
  CK_RV rv = C_Initialize(nullptr);
  ArdLog(u"[TDllPKCS11.Initialize][C_Initialize] Result=" + std::u16string(rv == 0 ? u"True" : u"False") + u", Error=" +
         NumText(rv));
  if (rv == CKR_OK) {
    FDoFinalize = true;
  } else if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    rv = CKR_OK;
    FDoFinalize = false;
  } else {
    return rv;
  }
  FInitialized = true;
  return CKR_OK;
}

bool TDllPKCS11::CheckExec(std::u16string_view proc, CK_RV& errorCode, const char* funcName, CK_RV result) {
  errorCode = result;
  // Every token call passes here: the record's text is made only when someone reads it.
  const bool logging = IsCryptDebugOn();
  const std::u16string fn = logging ? plat::Utf8ToUtf16(funcName) : std::u16string();
  if (logging)
    ArdLog(u"[" + std::u16string(proc) + u"][" + fn + u"] Result=" + (result == 0 ? u"True" : u"False") + u", Error=" +
           NumText(result));
  if (result == CKR_CRYPTOKI_NOT_INITIALIZED) {
    std::lock_guard<std::mutex> g(FInitCritSect);
    if (FInitialized) {
      if (logging) ArdLog(u"[" + std::u16string(proc) + u"][" + fn + u"] Library " + DllName() + u" not initialized");
      FInitialized = false;
      FDoFinalize = false;
    }
  }
  return result == CKR_OK;
}

CK_RV TDllPKCS11::Check(const char* call, CK_RV rv) {
  CK_RV code = 0;
  CheckExec(u"TARDToken_DLL", code, call, rv);
  return rv;
}

bool TDllPKCS11::IsRutoken() const { return plat::SameText16(DllName(), u"rtPKCS11ECP.dll"); }
bool TDllPKCS11::IsJaCarta2() const { return plat::SameText16(DllName(), u"jcPKCS11-2.dll"); }

std::u16string DllNameForDevice(std::u16string_view deviceName) {
  if (deviceName.empty() || plat::SameText16(deviceName, kDeviceJaCarta)) return u"jcPKCS11.dll";
  if (plat::SameText16(deviceName, kDeviceJaCarta2)) return u"jcPKCS11-2.dll";
  return u"rtPKCS11ECP.dll";
}

TDllPKCS11* LoadDLLForDevice(std::u16string_view deviceName, int64_t& errorCode) {
  ArdLog(u"LoadDLLForDevice - Start " + std::u16string(deviceName));
  errorCode = 0;
  const std::u16string file = DllNameForDevice(deviceName);
  const std::u16string key = plat::LowerCase16(file);
  TDllPKCS11* dll = nullptr;
  {
    std::lock_guard<std::mutex> g(DllLoadCritSect);
    auto it = LibraryCache().find(key);
    if (it != LibraryCache().end()) {
      ArdLog(u"LoadDLLForDevice - Exists " + file);
      dll = it->second.get();
      errorCode = dll->LoadErrorCode();
    } else {
      ArdLog(u"LoadDLLForDevice - New " + file);
      auto fresh = std::make_unique<TDllPKCS11>(file);
      errorCode = fresh->LoadErrorCode();
      // A library without C_Initialize is kept uninitialised; its wrappers are refused.
      if (errorCode == 0 && fresh->C_Initialize) errorCode = static_cast<int64_t>(fresh->Initialize());
      if (errorCode == 0) {
        dll = fresh.get();
        LibraryCache().emplace(key, std::move(fresh));
      }
    }
  }
  ArdLog(u"LoadDLLForDevice - Finish " + std::u16string(deviceName));
  return dll;
}

void UnloadDLL() {
  std::lock_guard<std::mutex> g(DllLoadCritSect);
  delete gLibraryCache;
  gLibraryCache = nullptr;
}

}  // namespace zrs::ard
