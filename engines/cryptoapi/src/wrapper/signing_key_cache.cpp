// signing_key_cache: LoadSignKeyInCash, the time-outs of the cached key and the key-cache thread.
#include "signing_key_cache.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "capi_common.h"
#include "capi_texts.h"
#include "container_names.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "key_containers.h"
#include "key_export.h"
#include "operation_callbacks.h"
#include "signer_key_reader.h"
#include "platform/text.h"
#include "signing_context.h"

namespace zrs {

namespace {

bool Exceeds(TCryptoAPI20_DLL::TKeyClock::time_point now, TCryptoAPI20_DLL::TKeyClock::time_point since, int32_t seconds) {
  return now - since > std::chrono::seconds(seconds);
}

// Drops the cache's entry; the caller holds the key-operation lock.
void DropCachedKey(TCryptoAPI20_DLL& dll) {
  TCryptoAPI20_DLL& c = dll;
  if (c.FSignCryptoProv) CashCryptReleaseContext(dll, c.FSignCryptoProv);
  c.FSignCryptoProv = 0;
  c.FSignKeyContainerName.clear();
  c.FSignReaderName.clear();
  c.FSignDeviceName.clear();
}

constexpr auto kSweepInterval = std::chrono::seconds(10);

// Built before and destroyed after the library's other objects, so that the unload of the
// wrapper cache can still stop the thread.
struct TKeyCacheManager {
  std::mutex m;
  std::condition_variable wake;
  std::thread thread;
  bool stop = false;
  TForEachWrapper forEach;

  void Execute() {
    CryptDebugOut(u"TKeyCacheManagerThread.Execute - start");
    std::unique_lock<std::mutex> l(m);
    while (!stop) {
      TForEachWrapper each = forEach;
      l.unlock();
      SweepCachedKeys(each);
      l.lock();
      wake.wait_for(l, kSweepInterval, [this] { return stop; });
    }
    CryptDebugOut(u"TKeyCacheManagerThread.Execute - Terminated");
    CryptDebugOut(u"TKeyCacheManagerThread.Execute - finish");
  }
};
__attribute__((init_priority(102))) TKeyCacheManager gKeyCacheManager;

}  // namespace

bool IsKeyTimeOut(const TCryptoAPI20_DLL& c, TCryptoAPI20_DLL::TKeyClock::time_point NowTime, int32_t InLastReq, int32_t InLastLoad) {
  if (InLastLoad <= 0) return true;
  if (Exceeds(NowTime, c.LastLoadKeyTime, InLastLoad)) return true;
  if (InLastReq <= 0) return true;
  if (Exceeds(NowTime, c.LastKeyRequestTime, InLastReq)) return true;
  if (c.PreviousLoadKeyTimeOut <= 0 || Exceeds(NowTime, c.LastLoadKeyTime, c.PreviousLoadKeyTimeOut)) return true;
  if (c.PreviousKeyRequestTimeOut <= 0 || Exceeds(NowTime, c.LastKeyRequestTime, c.PreviousKeyRequestTimeOut))
    return true;
  return false;
}

void ResetCacheKeyOnTimeOut(TCryptoAPI20_DLL& dll, TCryptoAPI20_DLL::TKeyClock::time_point NowTime, int32_t InLastReq,
                            int32_t InLastLoad) {
  std::lock_guard<std::recursive_mutex> g(dll.KeyOperationLock());
  TCryptoAPI20_DLL& c = dll;
  if (!c.FSignCryptoProv || !IsKeyTimeOut(c, NowTime, InLastReq, InLastLoad)) return;
  CryptDebugOut(u"ResetCacheKeyOnTimeOut - ContainerName: " + c.FSignKeyContainerName);
  DropCachedKey(dll);
}

void SweepCachedKeys(const TForEachWrapper& forEach) {
  forEach([](TCryptoAPI20_DLL& dll) {
    // A wrapper whose key lock is held is busy (perhaps inside a password prompt): its key is
    // in use, and the next sweep looks again.
    std::unique_lock<std::recursive_mutex> busy(dll.KeyOperationLock(), std::try_to_lock);
    if (!busy.owns_lock()) return;
    ResetCacheKeyOnTimeOut(dll, TCryptoAPI20_DLL::TKeyClock::now(), dll.LastReq, dll.LastLoad);
  });
}

void ReleaseCachedSignKey(TCryptoAPI20_DLL& dll) {
  if (!dll.Advapi()) return;
  std::lock_guard<std::recursive_mutex> g(dll.KeyOperationLock());
  DropCachedKey(dll);
}

int32_t LoadSignKeyInCash(TCryptoAPI20_DLL& dll, TSignCertParam& Param, const TPubKeyIdentifiers& PubKeyIdent,
                          int32_t InLastReq, int32_t InLastLoad, bool bInstallCert, bool& bLoaded, bool bShowInfo,
                          int32_t aInfoType) {
  bLoaded = false;
  CryptDebugOut(u"InitParam - LoadSignKeyInCash start");
  if (!Param.aSignCert) return 15;
  Param.KeysOnDisk = StartsWithText(PubKeyIdent.aContainerNameLocation, u"DISK:");
  CryptDebugOut(u"InitParam - LoadSignKeyInCash GetContainerNameFromCert");
  if (int32_t r = GetContainerNameFromCert(dll, Param.aSignCert, PubKeyIdent, Param.ContainerName, Param.aDir))
    return r;

  TCryptoAPI20_DLL::TKeyClock::time_point now = TCryptoAPI20_DLL::TKeyClock::now();
  CryptDebugOut(u"InitParam - LoadSignKeyInCash try CryptoApiKeyOperation.Enter");
  std::lock_guard<std::recursive_mutex> g(dll.KeyOperationLock());
  CryptDebugOut(u"InitParam - LoadSignKeyInCash CryptoApiKeyOperation.Enter");
  struct TLeaveLog {
    ~TLeaveLog() {
      CryptDebugOut(u"InitParam - LoadSignKeyInCash try CryptoApiKeyOperation.Leave");
      CryptDebugOut(u"InitParam - LoadSignKeyInCash CryptoApiKeyOperation.Leave");
    }
  } leaveLog;
  TCryptoAPI20_DLL& c = dll;

  bool otherContainer = c.FSignKeyContainerName != Param.ContainerName && !Param.KeysOnDisk;
  bool otherLocation = c.FKeysOnDisk != Param.KeysOnDisk;
  bool expired = PubKeyIdent.UseHardwareDigest == 0 && IsKeyTimeOut(c, now, InLastReq, InLastLoad);
  if (otherContainer || otherLocation || expired) {
    CryptDebugOut(u"InitParam - LoadSignKeyInCash FCryptReleaseContext (old)");
    DropCachedKey(dll);
  }

  if (!c.FSignCryptoProv) {
    if (bShowInfo && CallShowInfo(aInfoType, GetCertSubjectText(dll, Param.aSignCert)) != 0) return 92;
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    if (int32_t r = AcquireContextForSign(dll, Param.aSignCert, PubKeyIdent.aContainerNameLocation, Param.aDir,
                                          Param.ContainerName, prov, spec, false, bInstallCert))
      return r;
    c.FSignCryptoProv = prov;
    c.FdwKeySpec = spec;
    bLoaded = true;
    ++c.FCacheContextCount;
    c.PreviousLoadKeyTimeOut = InLastLoad;
    c.LastLoadKeyTime = TCryptoAPI20_DLL::TKeyClock::now();
    c.FSignReaderName = GetContextReaderName(dll, prov);
    c.FSignDeviceName = GetUniqueContainerName(dll, prov);
    // "VERIFY_CONTEXT": the cache keeps an in-memory context with a copy of the key, so that the
    // container (a token, a disk key) is not held open while the key is cached. A key that
    // cannot be copied stays in its own context.
    if (PubKeyIdent.CashVerifyContext && (InLastLoad != 0 || InLastReq != 0)) {
      if (int32_t r = CreateVerContextWithSKey(dll, c.FSignCryptoProv, c.FdwKeySpec, Param.ContainerName))
        CryptDebugOut(u"InitParam - LoadSignKeyInCash CreateVerContextWithSKey " + plat::DecimalText(r));
    }
  }
  c.FKeysOnDisk = Param.KeysOnDisk;
  c.FSignKeyContainerName = Param.ContainerName;

  CryptDebugOut(u"InitParam - LoadSignKeyInCash FCryptContextAddRef");
  if (int32_t r = CashCryptContextAddRef(dll, c.FSignCryptoProv)) return r;
  CryptDebugOut(u"InitParam - LoadSignKeyInCash Assign Param");
  Param.aSignProv = c.FSignCryptoProv;
  Param.aDeviceInfo = JoinReaderDevice(c.FSignReaderName, c.FSignDeviceName);
  CryptDebugOut(u"InitParam - LoadSignKeyInCash Fill Char Param.aSignKeyContext");
  Param.aSignKeyContext = CERT_KEY_CONTEXT{sizeof(CERT_KEY_CONTEXT), Param.aSignProv, c.FdwKeySpec};
  // The key context goes on a certificate context of this operation's own: the one found in a
  // store is shared with every other signature of the process, whose key context (a context
  // another thread may have released already) would otherwise replace this one.
  if (Param.aKeyCert) dll.Crypt()->CertFreeCertificateContext(Param.aKeyCert);
  Param.aKeyCert = dll.Crypt()->CertCreateCertificateContext(
      Param.aSignCert->dwCertEncodingType, Param.aSignCert->pbCertEncoded, Param.aSignCert->cbCertEncoded);
  if (!Param.aKeyCert) {
    int32_t r = LastCryptoError(u"LoadSignKeyInCash - FCertCreateCertificateContext", 81);
    CashCryptReleaseContext(dll, Param.aSignProv);
    return r;
  }
  CryptDebugOut(u"InitParam - LoadSignKeyInCash FCertSetCertificateContextProperty");
  if (!dll.Crypt()->CertSetCertificateContextProperty(Param.aKeyCert, CERT_KEY_CONTEXT_PROP_ID,
                                                      CERT_STORE_NO_CRYPT_RELEASE_FLAG, &Param.aSignKeyContext)) {
    int32_t r = LastCryptoError(u"LoadSignKeyInCash - FCertSetCertificateContextProperty", 81);
    dll.Crypt()->CertFreeCertificateContext(Param.aKeyCert);
    Param.aKeyCert = nullptr;
    CashCryptReleaseContext(dll, Param.aSignProv);
    return r;
  }
  CryptDebugOut(u"Init Sign Final");
  return 0;
}

void StartKeyCacheManagerThread(TForEachWrapper forEach) {
  std::lock_guard<std::mutex> g(gKeyCacheManager.m);
  if (gKeyCacheManager.thread.joinable()) return;
  gKeyCacheManager.stop = false;
  gKeyCacheManager.forEach = std::move(forEach);
  gKeyCacheManager.thread = std::thread([] { gKeyCacheManager.Execute(); });
}

void StopKeyCacheManagerThread() {
  CryptDebugOut(u"StopKeyCacheManagerThread - start");
  std::thread t;
  {
    std::lock_guard<std::mutex> g(gKeyCacheManager.m);
    if (!gKeyCacheManager.thread.joinable()) return;
    gKeyCacheManager.stop = true;
    t = std::move(gKeyCacheManager.thread);
  }
  gKeyCacheManager.wake.notify_all();
  // Awaited, so that the thread never touches the cache once it is freed.
  t.join();
  CryptDebugOut(u"StopKeyCacheManagerThread - finish");
}

bool KeyCacheManagerThreadRunning() {
  std::lock_guard<std::mutex> g(gKeyCacheManager.m);
  return gKeyCacheManager.thread.joinable();
}

}  // namespace zrs
