// signing_context: references to cached signing contexts and LastCryptoError.
#include "signing_context.h"

#include <algorithm>

#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"
#include "signing_key_cache.h"

namespace zrs {

// Brackets each use of a cached signing context and turns failed CryptoAPI calls into result
// codes. InitSignParam loads or reuses the key and leaves one reference in Param, which
// FinishSignParam must give back. References are counted by CryptContextAddRef where it is
// available, otherwise in a list kept in the dll object. That list, the context count and the time
// stamps are shared state under the key-operation lock, which callers of the plain add and release
// routines must already hold.
int32_t LastCryptoError(std::u16string_view text, int32_t fallback) {
  // Read before anything is logged, since logging could change the last error. Codes such as
  // 0x80090016 turn negative as int32_t, so callers must test for nonzero, not for greater than
  // zero.
  uint32_t code = plat::GetLastError();
  if (code) {
    CryptDebugOut(u"Error " + plat::DecimalText(int32_t(code)) + u": " + std::u16string(text) + u". " +
                  plat::SysErrorMessage(code));
    return int32_t(code);
  }
  CryptDebugOut(u"Error 0 replaced by " + plat::DecimalText(fallback) + u": " + std::u16string(text));
  return fallback;
}

int32_t InitSignParam(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, int32_t InLastReq, int32_t InLastLoad,
                      TSignCertParam& Param, bool bInstallCert, bool& bLoaded, bool bShowInfo,
                      int32_t aInfoType) {
  CryptDebugOut(u"InitSignParam - start");
  int32_t r =
      LoadSignKeyInCash(dll, Param, ident, InLastReq, InLastLoad, bInstallCert, bLoaded, bShowInfo, aInfoType);
  if (r == 0) {
    std::lock_guard<std::recursive_mutex> g(dll.KeyOperationLock());
    // IsKeyTimeOut applies this stored limit as well as the new one: after a request with 60, a
    // request 90 seconds later finds the key expired even if it passes 300. A failed load leaves
    // both values untouched.
    dll.PreviousKeyRequestTimeOut = InLastReq;
    dll.LastKeyRequestTime = TCryptoAPI20_DLL::TKeyClock::now();
    CryptDebugOut(u"InitSignParam - finish");
  }
  return r;
}

// The certificate copy was given its key context with CERT_STORE_NO_CRYPT_RELEASE_FLAG, so freeing
// it does not release the provider, and the reference in aSignProv is dropped separately. Both
// fields are reset, so a second call frees nothing twice.
void FinishSignParam(TCryptoAPI20_DLL& dll, TSignCertParam& Param, bool bKeyLoaded, bool bKeyRequested) {
  if (Param.aKeyCert) dll.Crypt()->CertFreeCertificateContext(Param.aKeyCert);
  Param.aKeyCert = nullptr;
  CashCryptReleaseContextInKeySection(dll, Param.aSignProv);
  std::lock_guard<std::recursive_mutex> g(dll.KeyOperationLock());
  if (bKeyLoaded) dll.LastLoadKeyTime = TCryptoAPI20_DLL::TKeyClock::now();
  if (bKeyRequested) dll.LastKeyRequestTime = TCryptoAPI20_DLL::TKeyClock::now();
}

int32_t CashCryptContextAddRef(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv) {
  TCapiAdvapi32& a = *dll.Advapi();
  if (a.CryptContextAddRef) {
    if (!a.CryptContextAddRef(hProv, nullptr, 0)) return LastCryptoError(u"CashCryptContextAddRef - FCryptContextAddRef");
  } else {
    auto& refs = dll.FSignCryptoProvReferenseList;
    auto it = std::find_if(refs.begin(), refs.end(), [&](const auto& e) { return e.first == hProv; });
    // A context first counted here is held by the cache already: that reference counts too,
    // so that giving the operation's reference back cannot close the context under the cache.
    if (it == refs.end())
      refs.emplace_back(hProv, 2);
    else
      ++it->second;
  }
  ++dll.FCacheContextCount;
  CryptDebugOut(u"CashCryptContextAddRef - FCacheContextCount=" + plat::DecimalText(dll.FCacheContextCount));
  return 0;
}

int32_t CashCryptReleaseContext(TCryptoAPI20_DLL& dll, HCRYPTPROV& hProv) {
  if (!hProv) return 0;
  TCapiAdvapi32& a = *dll.Advapi();
  if (a.CryptContextAddRef) {
    a.CryptReleaseContext(hProv, 0);
  } else {
    auto& refs = dll.FSignCryptoProvReferenseList;
    auto it = std::find_if(refs.begin(), refs.end(), [&](const auto& e) { return e.first == hProv; });
    // A handle without an entry has only the reference it was opened with.
    if (it == refs.end()) {
      a.CryptReleaseContext(hProv, 0);
    } else if (--it->second <= 0) {
      a.CryptReleaseContext(hProv, 0);
      // The entry goes together with the context, so a later context with the same handle value
      // starts a fresh count.
      refs.erase(it);
    }
  }
  // Clearing the caller's handle makes a repeated release a no-op.
  hProv = 0;
  --dll.FCacheContextCount;
  CryptDebugOut(u"CashCryptReleaseContext - FCacheContextCount=" + plat::DecimalText(dll.FCacheContextCount));
  DeleteDiskKeyCache(dll);
  return 0;
}

int32_t CashCryptReleaseContextInKeySection(TCryptoAPI20_DLL& dll, HCRYPTPROV& hProv) {
  // Tested before locking, so an empty handle never waits for a running key operation.
  if (!hProv) return 0;
  CryptDebugOut(u"CashCryptReleaseContextInKeySection try Critic.BeginWrite");
  {
    std::lock_guard<std::recursive_mutex> g(dll.KeyOperationLock());
    CashCryptReleaseContext(dll, hProv);
    CryptDebugOut(u"CashCryptReleaseContextInKeySection Critic.BeginWrite");
  }
  CryptDebugOut(u"CashCryptReleaseContextInKeySection Critic.EndWrite");
  return 0;
}

void DeleteDiskKeyCache(TCryptoAPI20_DLL&) {}

}  // namespace zrs
