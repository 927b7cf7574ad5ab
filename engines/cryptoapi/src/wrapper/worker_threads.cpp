// worker_threads: token-provider calls on worker threads and free container names.
#include "worker_threads.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"
#include "signing_context.h"
#include "cert_loading.h"
#include "capi_common.h"
#include "container_name_sources.h"
#include "key_generation.h"
#include "request_content.h"
#include "token_id.h"
#include "wrapper_cert_ops.h"

namespace zrs {

namespace {

// Holds the host's callback, or null when none is installed. It is atomic because a host may set
// it on one thread while RunCapiWork reads it on another.
std::atomic<void (*)()> gPump{nullptr};

}  // namespace

// Takes effect at the next waiting step of a RunCapiWork already under way; null turns the pumping
// off.
void SetCapiMessagePump(void (*pump)()) { gPump.store(pump); }

int32_t ImportNeedThreadFlag(TCryptoAPI20_DLL& dll, bool aFlag) {
  dll.FNeedThreadFlag = aFlag;
  return 0;
}

// The name is upper-cased before the search, so "My Token CSP" matches just as "TOKEN" does. With
// the flag off the name is not looked at.
bool NeedThread(const TCryptoAPI20_DLL& dll) {
  return dll.FNeedThreadFlag && plat::UpperCase16(dll.FProviderName).find(u"TOKEN") != std::u16string::npos;
}

void RunCapiWork(const TCryptoAPI20_DLL& dll, const std::function<void()>& work) {
  if (!NeedThread(dll)) {
    work();
    return;
  }
  // The packaged task carries an exception of the work into the future, where it would otherwise
  // end the process on leaving the thread function.
  std::packaged_task<void()> task(work);
  std::future<void> done = task.get_future();
  std::thread worker(std::move(task));
  // The calling thread keeps its locks while it waits; a host re-entering the engine from the
  // pump runs on this thread and takes them again (they are recursive).
  while (done.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready)
    if (auto pump = gPump.load()) pump();
  // Join comes before get, because get may throw and a thread object destroyed while joinable
  // terminates the process.
  worker.join();
  done.get();
}

BOOL CryptSignMessageInThread(TCryptoAPI20_DLL& dll, CRYPT_SIGN_MESSAGE_PARA* pSignPara, BOOL fDetachedSignature,
                              DWORD cToBeSigned, const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                              BYTE* pbSignedBlob, DWORD* pcbSignedBlob, int32_t& LastError) {
  // Taken once before the work starts, and used only to choose the log text; RunCapiWork makes its
  // own decision.
  const bool threaded = NeedThread(dll);
  BOOL result = 0;
  RunCapiWork(dll, [&] {
    result = dll.Crypt()->CryptSignMessage(pSignPara, fDetachedSignature, cToBeSigned, rgpbToBeSigned, rgcbToBeSigned,
                                           pbSignedBlob, pcbSignedBlob);
    // The last error belongs to the thread that made the call.
    LastError = result ? 0
                       : LastCryptoError(threaded ? u"CryptSignMessageThread.Execute - FCryptSignMessage"
                                              : u"CryptSignMessageInThread - FCryptSignMessage");
  });
  return result;
}

// Wraps the buffer as a one-part message for the overload above. With a null aOut,
// CryptSignMessage only reports the needed length in aOutSize.
int32_t CryptSignMessageInThread(TCryptoAPI20_DLL& dll, CRYPT_SIGN_MESSAGE_PARA& para, bool fDetached,
                                 const BYTE* data, DWORD size, BYTE* aOut, DWORD& aOutSize) {
  const BYTE* parts[] = {data};
  DWORD sizes[] = {size};
  int32_t lastError = 0;
  if (!CryptSignMessageInThread(dll, &para, fDetached, 1, parts, sizes, aOut, &aOutSize, lastError)) return lastError;
  return 0;
}

BOOL CryptImportKeyInThread(TCryptoAPI20_DLL& dll, HCRYPTPROV phProv, const BYTE* pbData, DWORD dwDataLen,
                            HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
  BOOL result = 0;
  uint32_t lastError = 0;
  RunCapiWork(dll, [&] {
    result = dll.Advapi()->CryptImportKey(phProv, pbData, dwDataLen, hPubKey, dwFlags, phKey);
    // Read inside the work, since the last error is kept per thread and the worker's value is gone
    // for the caller once it ends.
    lastError = plat::GetLastError();
  });
  // The caller reads the reason of a failure as if it had made the call itself.
  if (!result) plat::SetLastError(lastError);
  return result;
}

int32_t HashRequestOnGenerateKeyForSafeTouchInThread(TCryptoAPI20_DLL& dll, HCRYPTPROV Crypto,
                                                     const CERT_REQUEST_INFO& CertReqInfo) {
  int32_t code = 0;
  RunCapiWork(dll, [&] { code = CalculateRequestHashForSafeTouch(dll, Crypto, CertReqInfo); });
  return code;
}

int32_t ListProviderContainerNames(TCryptoAPI20_DLL& dll, std::vector<std::u16string>& names) {
  names.clear();
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  // A verification context opens no key container, so the names can be listed without access to a
  // private key.
  if (!a.CryptAcquireContext(&prov, nullptr, dll.ProviderNameOrNil(), dll.FProviderType, CRYPT_VERIFYCONTEXT))
    return LastCryptoError(u"GetContainerNamesList - FCryptAcquireContext");
  int32_t result = 0;
  DWORD flags = CRYPT_FIRST;
  for (;;) {
    DWORD len = 0;
    // Each round asks for the length first and then for the name with the same flags. Failure of
    // either call ends the loop, and the code after it tells a normal end from an error.
    if (!a.CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &len, flags)) break;
    // The extra byte keeps the text NUL-terminated even if the provider fills all len bytes.
    std::string buf(len + 1, '\0');
    if (!a.CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &len, flags)) break;
    names.push_back(ProvText(buf.c_str()));
    // Only the first name is asked for with CRYPT_FIRST; keeping the flag would restart the
    // enumeration and return the same name for ever.
    flags = 0;
  }
  // Read before the context is released, as that call may change the last error. Names collected
  // before an error stay in the list.
  uint32_t end = plat::GetLastError();
  if (end != 0 && end != 259 /* ERROR_NO_MORE_ITEMS */) result = LastCryptoError(u"GetContainerNamesList - FCryptGetProvParam");
  a.CryptReleaseContext(prov, 0);
  return result;
}

int32_t GetFreeContainerNameIterator(TCryptoAPI20_DLL& dll, const TKeyGenParameters& aKGParam,
                                     const std::u16string& aContainerNameLocation) {
  const uint32_t type = dll.FProviderType;
  // Zero is also the answer for other provider types and for failures below, so it does not prove
  // that the name was looked up.
  if (type != 75 && type != 80 && type != 81) return 0;
  std::vector<uint8_t> subject;
  if (int32_t r = FCreateEncodedSubject(dll, aKGParam, u"0", subject)) {
    CryptDebugOut(u"GetFreeContainerNameIterator.FCreateEncodedSubject - System Last Error message: " +
                  plat::SysErrorMessage(uint32_t(r)));
    return 0;
  }
  std::u16string base;
  const std::u16string upper = plat::UpperCase16(aContainerNameLocation);
  // TITLE and Ovl_SN must match exactly, while CCERT and the FIXED_NAME: prefix are accepted in
  // any case.
  if (aContainerNameLocation == u"TITLE" || aContainerNameLocation == u"Ovl_SN") {
    base = MakeNameFromCN(aKGParam.CN);
  } else if (upper == u"CCERT") {
    if (GetRandom16ContainerName(dll, base)) return 0;
  } else if (upper.rfind(u"FIXED_NAME:", 0) == 0) {
    // The prefix has 11 characters. The rest is cut from the original text, so "fixed_name:Key1"
    // gives "Key1" with its case kept.
    base = aContainerNameLocation.substr(11);
  } else {
    // The blob only points into subject, which must stay alive and unchanged during the lookup.
    CERT_NAME_BLOB blob{static_cast<DWORD>(subject.size()), subject.data()};
    base = GetSubjectValueByLocation(dll, blob, UIDLocationToOID(aContainerNameLocation));
  }
  std::vector<std::u16string> names;
  if (ListProviderContainerNames(dll, names)) return 0;
  auto has = [&](const std::u16string& n) {
    for (const std::u16string& x : names)
      if (plat::SameText16(x, n)) return true;
    return false;
  };
  if (!has(base)) return 0;
  // With "Ivan" and "Ivan 1" taken, n = 1 is refused and 2 is returned, for the name "Ivan 2".
  int32_t n = 1;
  while (n < INT32_MAX && has(base + u" " + plat::DecimalText(n))) ++n;
  return n;
}

int32_t GetFreeContainerNameIteratorInThread(TCryptoAPI20_DLL& dll, const TKeyGenParameters& aKGParam,
                                             const std::u16string& aContainerNameLocation) {
  int32_t n = 0;
  // The whole search is one piece of work, so the enumeration and the lookups share one thread and
  // the host waits once.
  RunCapiWork(dll, [&] { n = GetFreeContainerNameIterator(dll, aKGParam, aContainerNameLocation); });
  return n;
}

}  // namespace zrs
