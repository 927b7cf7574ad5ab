// signing_context: reference counting of cached signing contexts and LastCryptoError.
#include "signing_context.h"

#include <mutex>
#include <string>

#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs {

namespace {
// Counts the references held on signing contexts and turns failed CryptoAPI calls into result
// codes. InitSignParam has LoadSignKeyInCash put a referenced context into Param, and
// FinishSignParam gives that reference back, so a successful start needs one finish. The counts
// live in advapi32 when it has CryptContextAddRef, else in the map of dll.KeyCache.
// CashCryptContextAddRef and CashCryptReleaseContext take no lock, so their caller must hold
// KeyOperationLock.
std::u16string Num(int64_t v) { return plat::Utf8ToUtf16(std::to_string(v)); }
}  // namespace

int32_t LastCryptoError(std::u16string_view aText, int32_t aFallback) {
  uint32_t code = plat::GetLastError();
  if (code) {
    CryptDebugOut(u"Error " + Num(int32_t(code)) + u": " + std::u16string(aText) + u". " +
                  plat::SysErrorMessage(code));
    // Codes with the high bit set come out negative: 0x80090016 becomes -2146893802.
    return int32_t(code);
  }
  CryptDebugOut(u"Error 0 replaced by " + Num(aFallback) + u": " + std::u16string(aText));
  return aFallback;
}

int32_t InitSignParam(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                      TSignCertParam& Param, bool bInstallCert, bool& bLoaded, bool bShowInfo, int32_t aInfoType,
                      int32_t InLastLoad) {
  CryptDebugOut(u"InitSignParam - start");
  int32_t r = LoadSignKeyInCash(dll, Param, PubKeyIdent, InLastReq, InLastLoad, bInstallCert, bLoaded, bShowInfo,
                                aInfoType);
  if (r == 0) {
    // The load has let go of this lock by now; it is taken again for the two stamps, which change
    // on success alone.
    std::lock_guard<std::recursive_mutex> g(dll.KeyOperationLock());
    dll.KeyCache.PreviousKeyRequestTimeOut = InLastReq;
    dll.KeyCache.LastKeyRequestTime = TKeyClock::now();
    CryptDebugOut(u"InitSignParam - finish");
  }
  return r;
}

void FinishSignParam(TCryptoAPI20_DLL& dll, TSignCertParam& Param, bool bLoaded, bool bRequested) {
  // This zeroes Param.aSignProv, so a second call releases nothing, though it still stamps the
  // times.
  CashCryptReleaseContextInKeySection(dll, Param.aSignProv);
  std::lock_guard<std::recursive_mutex> g(dll.KeyOperationLock());
  if (bLoaded) dll.KeyCache.LastLoadKeyTime = TKeyClock::now();
  if (bRequested) dll.KeyCache.LastKeyRequestTime = TKeyClock::now();
}

int32_t CashCryptContextAddRef(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv) {
  TSignKeyCacheState& c = dll.KeyCache;
  if (dll.Advapi()->CryptContextAddRef) {
    if (!dll.Advapi()->CryptContextAddRef(hProv, nullptr, 0))
      return LastCryptoError(u"CashCryptContextAddRef - FCryptContextAddRef", 81);
  } else {
    // A context first seen here is held by the cache already: that reference is counted too,
    // so that the operation's release cannot close the cached context under the cache.
    auto [it, added] = c.FSignCryptoProvReferenseList.try_emplace(hProv, 1);
    // The first use of a context takes its count from 1 to 2; a second use at the same time makes
    // it 3.
    ++it->second;
  }
  ++c.FCacheContextCount;
  CryptDebugOut(u"CashCryptContextAddRef - FCacheContextCount=" + Num(c.FCacheContextCount));
  return 0;
}

int32_t CashCryptReleaseContext(TCryptoAPI20_DLL& dll, HCRYPTPROV& hProv) {
  if (!hProv) return 0;
  TSignKeyCacheState& c = dll.KeyCache;
  if (dll.Advapi()->CryptContextAddRef) {
    dll.Advapi()->CryptReleaseContext(hProv, 0);
  } else {
    // A context without entry has only the reference it was opened with.
    auto it = c.FSignCryptoProvReferenseList.find(hProv);
    if (it == c.FSignCryptoProvReferenseList.end()) {
      dll.Advapi()->CryptReleaseContext(hProv, 0);
    } else if (--it->second <= 0) {
      // With a count of 2, the operation's release leaves 1 and the context stays open; the
      // cache's release then reaches 0 and closes it. The entry goes too, so a later context with
      // the same handle value starts afresh.
      dll.Advapi()->CryptReleaseContext(hProv, 0);
      c.FSignCryptoProvReferenseList.erase(it);
    }
  }
  // hProv can be the cache's own field, where 0 means that no key is cached.
  hProv = 0;
  --c.FCacheContextCount;
  CryptDebugOut(u"CashCryptReleaseContext - FCacheContextCount=" + Num(c.FCacheContextCount));
  return 0;
}

int32_t CashCryptReleaseContextInKeySection(TCryptoAPI20_DLL& dll, HCRYPTPROV& hProv) {
  if (!hProv) return 0;
  CryptDebugOut(u"CashCryptReleaseContextInKeySection try Critic.BeginWrite");
  // The mutex is recursive, so a thread that already holds it may call this.
  std::lock_guard<std::recursive_mutex> g(dll.KeyOperationLock());
  CashCryptReleaseContext(dll, hProv);
  CryptDebugOut(u"CashCryptReleaseContextInKeySection Critic.BeginWrite");
  CryptDebugOut(u"CashCryptReleaseContextInKeySection Critic.EndWrite");
  return 0;
}

}  // namespace zrs
