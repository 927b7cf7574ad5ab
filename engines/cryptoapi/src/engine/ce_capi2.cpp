// ce_capi2: TCryptoAPI20Engine — parameters, the process-wide wrapper cache and the error texts.
// libcrypto first: the CryptoAPI headers name macros that its headers use as identifiers.
#include <openssl/crypto.h>

#include "ce_capi2.h"
#include "winprov_utils.h"

#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "framework/debug_log.h"
#include "operation_callbacks.h"
#include "param_readers.h"
#include "signing_key_cache.h"
#include "wrapper_cert_ops.h"
#include "framework/out_buffer.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs {

namespace {

struct TParamDef {
  const char16_t* name;
  const char16_t* value;
};

constexpr TParamDef kParams[cpParamCount] = {
    {u"Crypto Provider", u""},
    {u"User UID (Common name)", u""},
    {u"User certificate file", u"A:\\Self.cer"},
    {u"CA certificates dir", u"A:\\CA"},
    {u"Abonents cerificates dir", u"A:\\ABONENT"},
    {u"Hash Algorithm", u"GOST_R3411"},
    {u"Encrypt Algorithm", u"GOST_28147"},
    {u"Encrypt for UID", u"Test"},
    {u"Key request time out", u"60"},
    {u"Last operation key time out", u"5"},
    {u"Key gen - Key Length", u"1024"},
    {u"Key gen - Common name", u"New"},
    {u"Key gen - e-mail", u"new.user@example.com"},
    {u"Key gen - Company", u"New User Company"},
    {u"Key gen - Department", u"New User Department"},
    {u"Key gen - City", u"New User City"},
    {u"Key gen - State", u"New User State"},
    {u"Key gen - Country/Region", u"RU"},
    {u"Key gen - Request filename", u"A:\\new.req"},
    {u"Key gen - Request Type", u"CP_GOST_R3411_R3410"},
    {u"Key gen - Expire period", u"365"},
    {u"User UID Location", u"CN"},
    {u"Container Name Location", u""},
    {u"CRL dir", u""},
    {u"Key Usage OIDs", u"1.3.6.1.5.5.7.3.2;1.2.643.2.2.34.2"},
    {u"Secret Key Usage Types", u""},
    {u"Include signer cert in sign", u""},
    {u"Key gen - Exportable key", u""},
    {u"Secret key cash method", u""},
    {u"Key gen - Title", u""},
    {u"Key gen - OGRN", u""},
    {u"Key gen - SNILS", u""},
    {u"Key gen - INN", u""},
    {u"Use hardware digest", u""},
    {u"Key gen - OGRNIP", u""},
    {u"Verify certificate on sign", u"Yes"},
    {u"Key gen - Street", u""},
    {u"Key gen - FIO", u""},
    {u"Key gen - SurName", u""},
    {u"Key gen - Request Validity", u""},
    {u"Key gen - Request PKey Validity", u""},
    {u"Key gen - Request Blank Karty", u""},
    {u"Key gen - Request Template Name", u""},
    {u"Key gen - GivenName", u""},
    {u"Key gen - SMIME Capabilities", u""},
    {u"Token ID", u""},
    {u"Key gen - Certificate template", u""},
    {u"Key gen - Certificate policies", u""},
    {u"Key gen - Sign tool", u""},
    {u"Key gen - INNLE", u""},
};

// The wrapper cache: criteria kept as a tuple of fields, compared without regard to letter
// case, so that two parameter sets never meet in one concatenated text.
struct TCacheEntry {
  std::vector<std::u16string> criteria;
  std::unique_ptr<TCryptoAPI20_DLL> dll;
};

// Created when the library is loaded; the unload hook below frees the wrappers before the
// cache and its lock go (objects of one unit are destroyed in reverse order).
std::recursive_mutex gCacheLock;
std::vector<TCacheEntry> gCache;

std::recursive_mutex& CacheLock() { return gCacheLock; }
std::vector<TCacheEntry>& Cache() { return gCache; }

bool SameCriteria(const std::vector<std::u16string>& a, const std::vector<std::u16string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!plat::SameText16(a[i], b[i])) return false;
  return true;
}

std::u16string JoinForLog(const std::vector<std::u16string>& c) {
  std::u16string s;
  for (size_t i = 0; i < c.size(); ++i) s += (i ? u"|" : u"") + c[i];
  return s;
}

}  // namespace

TCryptoAPI20Engine::TCryptoAPI20Engine() {
  for (const TParamDef& p : kParams) AddParam(p.name, p.value);
}

void TCryptoAPI20Engine::ReadEngineParam(int32_t N, std::u16string& Value) {
  if (N < 0 || N >= cpParamCount) throw std::out_of_range("List index out of bounds (" + std::to_string(N) + ")");
  Value = ParamValue(N + 1);
}

void TCryptoAPI20Engine::StoreIncludeSignerCert(const std::u16string& Value) {
  SetCryptoParamValue(cpIncludeSignerCert + 1, Value.c_str());
}

// The key time-outs go with this object's operations: the wrapper is shared by objects with
// equal parameters, and an object that asks every time must never sign with a key cached under
// another object's time-out. The wrapper keeps the last ones read for its key-cache sweep.
int32_t TCryptoAPI20Engine::ReadTimeOuts(TCryptoAPI20_DLL& dll) {
  const std::tuple<TCapiParam, std::atomic<int32_t> TCryptoAPI20_DLL::*, std::atomic<int32_t> TCryptoAPI20Engine::*>
      kTimeOuts[] = {{cpKeyRequestTimeOut, &TCryptoAPI20_DLL::LastLoad, &TCryptoAPI20Engine::FLastLoad},
                     {cpLastOperationTimeOut, &TCryptoAPI20_DLL::LastReq, &TCryptoAPI20Engine::FLastReq}};
  const int32_t kDefaults[] = {60, 5};
  for (size_t i = 0; i < 2; ++i) {
    const auto& [param, shared, own] = kTimeOuts[i];
    std::u16string v = EngineParam(param);
    int32_t n = kDefaults[i];
    if (!v.empty() && !ParseInt32(v, n)) return kCapiBadTimeOut;
    this->*own = n;
    dll.*shared = n;
  }
  return 0;
}

int32_t TCryptoAPI20Engine::GetCryptoAPI(bool bCheckValidity, TCryptoAPI20_DLL*& DLL, bool bProviderOnly) {
  DLL = nullptr;
  std::u16string provider = Trim16(EngineParam(cpProvider));
  std::vector<std::u16string> criteria;
  if (bProviderOnly) {
    criteria = {u"Fake Crypto Engine", provider};
  } else {
    criteria = {provider, Trim16(EngineParam(cpUserUID)), UIDLocationToOID(EngineParam(cpUIDLocation))};
    for (TCapiParam p : {cpCADir, cpUserCertFile, cpAbonentDir, cpContainerNameLocation, cpCRLDir})
      criteria.push_back(plat::UpperCase16(ExpandRootPath(EngineParam(p))));
    if (!bCheckValidity) criteria.push_back(u"W/O check validity");
  }
  std::lock_guard<std::recursive_mutex> g(CacheLock());
  try {
    std::u16string text = JoinForLog(criteria);
    CryptDebugOut(u"GetCryptoAPI - Search TCryptoAPI20_DLL by Criteria=" + text);
    for (TCacheEntry& e : Cache())
      if (SameCriteria(e.criteria, criteria)) {
        DLL = e.dll.get();
        break;
      }
    if (!DLL) {
      CryptDebugOut(u"GetCryptoAPI - Create new TCryptoAPI20_DLL by Criteria=" + text);
      auto dll = std::make_unique<TCryptoAPI20_DLL>(provider);
      if (!dll->FIsLibraryLoaded) return kCapiNoAdvapi32;
      if (!dll->FIsAddLibraryLoaded) return kCapiNoCrypt32;
      if (!dll->FIsAllFunctionInited) return kCapiMissingFunctions;
      if (!dll->IsProviderLoaded() || dll->FProviderType == 0) return kCapiProviderNotFound;
      DLL = dll.get();
      Cache().push_back({criteria, std::move(dll)});
      StartKeyCacheManagerThread();
    }
    // A provider context that could not be opened is tried again, not kept as failed.
    if (!DLL->FProviderHandle) DLL->AcquireProviderContext();
    // The callbacks stay the engine's own: operations hand them to the wrapper per call.
    LendOperationCallbacks(*this);
    ReadTimeOuts(*DLL);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetCryptoAPI", e);
    return DLL ? kCapiException : 1;
  }
  return DLL ? 0 : 1;
}

int32_t TCryptoAPI20Engine::GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) {
  if (!SignUID || !EncodeUID) return kCapiNullPointer;
  return CopyTextCut(std::u16string_view(SignUID), EncodeUID, TOutCapacity::WithZero(GetMaxUIDLength()))
             ? 0
             : kCapiException;
}

int32_t TCryptoAPI20Engine::GetCurrentUID(char16_t* CurrentUID) {
  if (Trim16(EngineParam(cpUIDLocation)).empty() || !CurrentUID) return kCapiNoUIDLocation;
  TCryptoAPI20_DLL* dll = nullptr;
  if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
  TPubKeyIdentifiers ident;
  FillPubKeyIdentifiers(*this, ident, true, 0);
  try {
    std::u16string name;
    if (int32_t r = GetCurrentCertName(*dll, ident, name)) return r;
    if (name.empty()) return kCapiUIDNotRead;
    // The caller's buffer holds GetMaxUIDLength characters, the terminating zero included.
    CopyTextCut(std::u16string_view(name), CurrentUID, TOutCapacity::WithZero(GetMaxUIDLength()));
    return 0;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetCurrentUID", e);
    return kCapiException;
  }
}

void TCryptoAPI20Engine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  if (!ErrorStr) return;
  std::u16string text;
  if (ErrorCode == kCapiException || ErrorCode == -1) {
    text = CapiErrorText(kCapiException) + FiledCause().LastExceptionInfo();
  } else if (ErrorCode == 84) {
    text = FLastTokenError ? u"Ошибка " + plat::DecimalText(FLastTokenError) + u" чтения серийного номера USB-токена."
                           : u"Ошибка чтения серийного номера USB-токена.";
  } else {
    text = CapiErrorText(ErrorCode);
  }
  if (text.empty()) text = plat::SysErrorMessage(uint32_t(ErrorCode));
  if (text.empty()) text = u"Неизвестная ошибка " + plat::DecimalText(ErrorCode);
  WriteErrorText(text, ErrorStr);
}

void FreeCryptoAPICache() {
  CryptDebugOut(u"CAPI(CA) finalization start!");
  StopKeyCacheManagerThread();
  {
    std::lock_guard<std::recursive_mutex> g(CacheLock());
    CryptDebugOut(u"CAPI(CA) Destroy start!");
    while (!Cache().empty()) Cache().erase(Cache().begin());
    CryptDebugOut(u"CAPI(CA) Destroy end!");
  }
  CryptDebugOut(u"CAPI finish");
}

namespace {
struct TCacheUnload {
  // libcrypto is initialised first so that its exit-time clean-up is registered before this
  // hook and runs after it: the wrappers free the stand-ins' certificates and keys (GOST ones
  // through the GOST engine) while libcrypto still works.
  TCacheUnload() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }
  ~TCacheUnload() { FreeCryptoAPICache(); }
} gCacheUnload;
}  // namespace

void ForEachCachedWrapper(const std::function<void(TCryptoAPI20_DLL&)>& f) {
  // The list is copied and the cache lock left before f runs: f may wait for a wrapper's key
  // lock, whose holder may be inside a password prompt that calls the engine (and so the
  // cache). Wrappers leave the cache only when it is freed, after the sweep has stopped.
  std::vector<TCryptoAPI20_DLL*> wrappers;
  {
    std::lock_guard<std::recursive_mutex> g(CacheLock());
    for (TCacheEntry& e : Cache()) wrappers.push_back(e.dll.get());
  }
  for (TCryptoAPI20_DLL* dll : wrappers) f(*dll);
}

void SweepCachedKeys() { SweepCachedKeys(ForEachCachedWrapper); }

void StartKeyCacheManagerThread() { StartKeyCacheManagerThread(ForEachCachedWrapper); }

size_t CryptoAPICacheSize() {
  std::lock_guard<std::recursive_mutex> g(CacheLock());
  return Cache().size();
}

}  // namespace zrs
