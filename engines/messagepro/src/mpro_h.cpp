// mpro_h: loading and binding of the Message-PRO library, and the wrapper's set-up.
#include "mpro_h.h"

#include <atomic>
#include <memory>
#include <string>

#include "framework/debug_log.h"
#include "framework/ext_libs.h"
#include "mpro_passwords.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs {

namespace {
std::mutex MProLoadCritSect;
std::unique_ptr<TMProLibrary> gLibrary;
std::atomic<bool> gLoaded{false};
bool gAllFunctionInited = false;

// The library's flags as the wrapper sets them up: signed attributes in signatures, and the
// verification flags every operation starts from.
constexpr uint32_t kPKCS7Flags = MP_PKCS7_SIGNED_ATTRIBUTES;
constexpr uint32_t kVerifyFlags = 0x80000000u;
}  // namespace

TMProLibrary::TMProLibrary(std::u16string_view file) : TOutsideLibrary(file) {
  if (!IsLibraryLoaded()) return;
#define ZRS_MPRO_BIND(name, required) \
  if (required)                       \
    Bind(#name, name);                \
  else                                \
    BindOptional(#name, name);
  MPRO_FUNCTIONS(ZRS_MPRO_BIND)
#undef ZRS_MPRO_BIND
}

TMProLibrary& MPro() { return *gLibrary; }
bool IsMProLoaded() { return gLoaded; }
bool MProAllFunctionInited() { return gAllFunctionInited; }

int MProFunctionCount() {
  int n = 0;
#define ZRS_MPRO_COUNT(name, required) ++n;
  MPRO_FUNCTIONS(ZRS_MPRO_COUNT)
#undef ZRS_MPRO_COUNT
  return n;
}

int MProRequiredFunctionCount() {
  int n = 0;
#define ZRS_MPRO_COUNT(name, required) n += (required) ? 1 : 0;
  MPRO_FUNCTIONS(ZRS_MPRO_COUNT)
#undef ZRS_MPRO_COUNT
  return n;
}

void LoadMProDLL() {
  if (gLoaded) return;
  CryptDebugOut(u"LoadMProDLL - Start");
  CryptDebugOut(u"LoadMProDLL - MProLoadCritSect.Enter");
  {
    std::lock_guard<std::mutex> lock(MProLoadCritSect);
    struct Closing {
      ~Closing() { CryptDebugOut(u"LoadMProDLL - MProLoadCritSect.Leave"); }
    } closing;
    if (gLoaded) return;
    gAllFunctionInited = false;
    // Found beside the program or under the root path first, else by the loader's own search.
    auto lib = std::make_unique<TMProLibrary>(FindLibraryFile(u"mespro3.dll"));
    if (lib->IsLibraryLoaded()) {
      CryptDebugOut(u"LoadMProDLL - LoadLibrary " + plat::GetModuleFileName(lib->Module()) + u" OK");
      gAllFunctionInited = lib->IsAllFunctionInited();
      gLibrary = std::move(lib);
      gLoaded = true;
      if (gAllFunctionInited) {
        TMProLibrary& f = *gLibrary;
        CryptDebugOut(u"LoadMProDLL - MProAllFunctionInited OK");
        ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
        CryptDebugOut(u"LoadMProDLL - FClearLastTokenError OK");
        // 5 is the library's own code-page selector, passed as it is.
        ZRS_OUTSIDE_CALL(f, SetInputCodePage, 5);
        CryptDebugOut(u"LoadMProDLL - FSetInputCodePage OK");
        ZRS_OUTSIDE_CALL(f, SetOutputCodePage, 5);
        CryptDebugOut(u"LoadMProDLL - FSetOutputCodePage OK");
      }
    }
  }
  CryptDebugOut(u"LoadMProDLL - Finish");
}

void UnloadMProDLL() {
  std::lock_guard<std::mutex> lock(MProLoadCritSect);
  gLoaded = false;
  gAllFunctionInited = false;
  gLibrary.reset();
}

// ---- TMProDLL --------------------------------------------------------------------------------

TMProDLL::TMProDLL(const TMProSecKeysParams& CryptoParams) {
  LoadMProDLL();
  FIsLibraryLoaded = IsMProLoaded();
  FIsAllFunctionInited = MProAllFunctionInited();
  FParams = CryptoParams;
  FParams.RealSecDir.clear();
}

TMProDLL::~TMProDLL() {
  try {
    EnterInit(u"Destroy");
    if (FIsPKCS7Inited && IsMProLoaded()) ZRS_OUTSIDE_CALL(MPro(), PKCS7Final);
    FIsPKCS7Inited = false;
    LeaveInit(u"Destroy");
  } catch (...) {
    // A wrapper goes with its library; nothing is left to report to.
  }
}

void TMProDLL::SetParams(const TMProSecKeysParams& CryptoParams) {
  std::lock_guard<std::mutex> lock(FParamsLock);
  FParams = CryptoParams;
}

namespace {
thread_local const TMProSecKeysParams* tOptions = nullptr;
}  // namespace

TMProOptionsScope::TMProOptionsScope(const TMProSecKeysParams& own) : saved_(tOptions) { tOptions = &own; }
TMProOptionsScope::~TMProOptionsScope() { tOptions = saved_; }
const TMProSecKeysParams* TMProOptionsScope::Current() { return tOptions; }

TMProSecKeysParams TMProDLL::Params() const {
  TMProSecKeysParams p;
  {
    std::lock_guard<std::mutex> lock(FParamsLock);
    p = FParams;
  }
  if (const TMProSecKeysParams* own = tOptions) {
    p.IncludeCertInSign = own->IncludeCertInSign;
    p.CertificateVerifyFlagOnSign = own->CertificateVerifyFlagOnSign;
    p.CheckKeyTimeOut = own->CheckKeyTimeOut;
    p.TokenID = own->TokenID;
    p.Sign_EKU_restriction = own->Sign_EKU_restriction;
  }
  return p;
}

void TMProDLL::Log(std::u16string_view text) const {
  if (!IsCryptDebugOn()) return;
  CryptDebugOut(u"[" + plat::DecimalText(reinterpret_cast<uintptr_t>(this)) + u"] " + std::u16string(text));
}

void TMProDLL::EnterInit(std::u16string_view caller) {
  Log(u"Try FInitCritSect.Enter. " + std::u16string(caller));
  FInitCritSect.lock();
  Log(u"FInitCritSect.Enter. " + std::u16string(caller));
}

void TMProDLL::LeaveInit(std::u16string_view caller) {
  FInitCritSect.unlock();
  Log(u"FInitCritSect.Leave. " + std::u16string(caller));
}

int32_t TMProDLL::ApplyThreadSettings() {
  if (int32_t r = InitializeThreadData()) return r;
  const TMProSecKeysParams p = Params();
  TMProLibrary& f = MPro();
  int32_t r = 0;
  if (!p.CipherAlg.empty() && (r = ZRS_OUTSIDE_CALL(f, SetCipherAlgorithm, plat::Utf16ToCp1251(p.CipherAlg).c_str())))
    return r;
  if (!p.DigestAlg.empty() && (r = ZRS_OUTSIDE_CALL(f, SetDigestAlgorithm, plat::Utf16ToCp1251(p.DigestAlg).c_str())))
    return r;
  if ((r = ZRS_OUTSIDE_CALL(f, SetPKCS7Flags, kPKCS7Flags))) return r;
  if ((r = ZRS_OUTSIDE_CALL(f, SetCertificateVerifyFlags, kVerifyFlags))) return r;
  return ZRS_OUTSIDE_CALL(f, InsertCertificateToSign, 0);
}

int32_t TMProDLL::InitializeThreadData() {
  if (FInitialized.load()) return 0;
  EnterInit(u"InitializeThreadData");
  struct Leave {
    TMProDLL* self;
    ~Leave() { self->LeaveInit(u"InitializeThreadData"); }
  } leave{this};
  if (FInitialized.load()) return 0;
  if (!FIsAllFunctionInited) return MP_E_NOT_SUPPORTED;
  TMProLibrary& f = MPro();
  const TMProSecKeysParams p = Params();
  int32_t r = 0;
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  Log(u"InitializeThreadData - FClearLastTokenError OK");
  InitKeyPasswordState(*this);
  Log(u"InitializeThreadData - InitKeyPasswordState OK");
  [&] {
    if (!FIsPKCS7Inited) {
      r = ZRS_OUTSIDE_CALL(f, PKCS7Init, nullptr, 0);
      if (r != 0) return;
      Log(u"InitializeThreadData - FPKCS7Init OK");
      FIsPKCS7Inited = true;
    }
    if (!p.CipherAlg.empty()) {
      r = ZRS_OUTSIDE_CALL(f, SetCipherAlgorithm, plat::Utf16ToCp1251(p.CipherAlg).c_str());
      if (r != 0) return;
      Log(u"InitializeThreadData - FSetCipherAlgorithm OK");
    }
    if (!p.DigestAlg.empty()) {
      r = ZRS_OUTSIDE_CALL(f, SetDigestAlgorithm, plat::Utf16ToCp1251(p.DigestAlg).c_str());
      if (r != 0) return;
      Log(u"InitializeThreadData - FSetDigestAlgorithm OK");
    }
    r = ZRS_OUTSIDE_CALL(f, SetPKCS7Flags, kPKCS7Flags);
    if (r != 0) return;
    Log(u"InitializeThreadData - FSetPKCS7Flags OK");
    r = ZRS_OUTSIDE_CALL(f, SetCertificateVerifyFlags, kVerifyFlags);
    if (r != 0) return;
    Log(u"InitializeThreadData - FSetCertificateVerifyFlags OK");
    FInitialized.store(true);
  }();
  SetKeyPasswordState(*this);
  Log(u"InitializeThreadData - SetKeyPasswordState OK");
  return r;
}

}  // namespace zrs
