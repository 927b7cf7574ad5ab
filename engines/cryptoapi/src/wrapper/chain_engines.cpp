// chain_engines: InitChain, VerifyCertEx and the trust-status mapping.
#include "chain_engines.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "ca_certificates.h"
#include "capi_common.h"
#include "cert_checks.h"
#include "cert_loading.h"
#include "crls.h"
#include "framework/debug_log.h"
#include "capi_texts.h"
#include "signing_context.h"
#include "local_stores.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Builds the chain engines from the wrapper's stores and judges certificates with them. InitChain
// or InitChainRoot has to run before its engine exists; verification through
// VerifyCertByChainEngine then takes the platform's chain, maps its trust status to a result code
// and, as the policy flags ask, adds a walk through the issuer store and a CRL check. The engines
// live in the wrapper object that all threads share, so building, replacing, freeing and that
// verification path all hold CertStoreLock.
constexpr DWORD kNotFound = 0x80092004u;  // CRYPT_E_NOT_FOUND
// An issuer walk longer than any real hierarchy: issuers that name each other never reach a root.
constexpr int kMaxIssuerSteps = 32;

void FillChainConfig(TCryptoAPI20_DLL& dll, CERT_CHAIN_PARA& para, CERT_CHAIN_ENGINE_CONFIG& cfg, bool restricted) {
  para = CERT_CHAIN_PARA{};
  para.cbSize = sizeof(CERT_CHAIN_PARA);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  cfg = CERT_CHAIN_ENGINE_CONFIG{};
  cfg.cbSize = sizeof(CERT_CHAIN_ENGINE_CONFIG);
  cfg.hRestrictedRoot = restricted ? dll.FRootStore : nullptr;
  cfg.cAdditionalStore = dll.FIssuerCertificateStore ? 1 : 0;
  // The configuration points at the wrapper's own field, not at a local handle, so it stays valid
  // when ReplaceEngine copies the record out of its stack frame.
  cfg.rghAdditionalStore = dll.FIssuerCertificateStore ? &dll.FIssuerCertificateStore : nullptr;
}

void LogStore(TCryptoAPI20_DLL& dll, const char16_t* title, HCERTSTORE store, bool withPem) {
  CryptDebugOut(title);
  if (!store) return;
  TCapiCrypt32& c = *dll.Crypt();
  // The enumeration call frees the context passed to it as the previous one, so the loop must not
  // free it as well; a loop that runs to the end leaves nothing to release.
  for (PCCERT_CONTEXT it = c.CertEnumCertificatesInStore(store, nullptr); it;
       it = c.CertEnumCertificatesInStore(store, it))
    CryptDebugOut(withPem ? GetUIDFromCertContext(dll, it, u"SN") : CertName(dll, it));
}

int32_t CreateEngine(TCryptoAPI20_DLL& dll, CERT_CHAIN_ENGINE_CONFIG& cfg, HCERTCHAINENGINE& engine,
                     const char16_t* step) {
  if (dll.Crypt()->CertCreateCertificateChainEngine(&cfg, &engine)) return 0;
  engine = nullptr;
  int32_t code = LastCryptoError(step, kCapiZeroError);
  // A bare "not found" from the platform would not tell the caller what failed, so it becomes 82;
  // other codes pass through unchanged.
  return uint32_t(code) == kNotFound ? kCapiChainEngineFailed : code;
}

}  // namespace

namespace {

// The new engine is made before the old one goes, both under the store lock, so that no
// verification ever meets a freed or half-built engine.
int32_t ReplaceEngine(TCryptoAPI20_DLL& dll, CERT_CHAIN_PARA& para, CERT_CHAIN_ENGINE_CONFIG& cfg,
                      HCERTCHAINENGINE& engine, bool restricted, const char16_t* step) {
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  CERT_CHAIN_PARA newPara{};
  CERT_CHAIN_ENGINE_CONFIG newCfg{};
  FillChainConfig(dll, newPara, newCfg, restricted);
  HCERTCHAINENGINE fresh = nullptr;
  int32_t r = CreateEngine(dll, newCfg, fresh, step);
  if (engine) dll.Crypt()->CertFreeCertificateChainEngine(engine);
  // After a failed build this stores null: the old engine is gone either way, and
  // VerifyCertByChainEngine then answers 82 instead of judging by outdated stores.
  engine = fresh;
  para = newPara;
  cfg = newCfg;
  return r;
}

}  // namespace

int32_t InitChain(TCryptoAPI20_DLL& dll) {
  // Taken here although ReplaceEngine locks again: the stores written to the log on failure are
  // then the same ones the engine was built from.
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  int32_t r = ReplaceEngine(dll, dll.FChainPara, dll.FChainConfig, dll.FChainEngine, true,
                            u"InitChain - CertCreateCertificateChainEngine");
  if (r) {
    LogStore(dll, u"InitChain - FRootStore IS:", dll.FRootStore, true);
    LogStore(dll, u"InitChain - FIssuerCertificateStore IS:", dll.FIssuerCertificateStore, true);
  }
  return r;
}

int32_t InitChainRoot(TCryptoAPI20_DLL& dll) {
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  // Passing false leaves the restricted root store unset, so this engine accepts the roots the
  // system trusts for the user, while the issuer store still supplies intermediate certificates.
  int32_t r = ReplaceEngine(dll, dll.FChainParaRoot, dll.FChainConfigRoot, dll.FChainEngineRoot, false,
                            u"InitChainRoot - CertCreateCertificateChainEngine");
  LogStore(dll, u"InitChainRoot - FIssuerCertificateStore IS:", dll.FIssuerCertificateStore, false);
  return r;
}

int32_t RebuildChainEngine(TCryptoAPI20_DLL& dll) {
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  // An engine that was not built yet needs no refresh, since InitChain will read the current
  // stores when it runs; that case counts as success.
  return dll.FChainEngine ? InitChain(dll) : 0;
}

void FreeChainEngines(TCryptoAPI20_DLL& dll) {
  if (!dll.Crypt()) return;
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  for (HCERTCHAINENGINE* e : {&dll.FChainEngine, &dll.FChainEngineRoot}) {
    // Setting the handle to null afterwards makes a repeated call harmless.
    if (*e) dll.Crypt()->CertFreeCertificateChainEngine(*e);
    *e = nullptr;
  }
}

int32_t VerifyCertEx(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident,
                     HCERTCHAINENGINE engine) {
  TCapiCrypt32& c = *dll.Crypt();
  PCCERT_CONTEXT dup = nullptr;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  try {
    CryptDebugOut(u"VerifyCertEx - VerifySingleCertInLocalStore start!");
    DWORD flags = CERT_CHAIN_CACHE_END_CERT;
    // Checking the whole chain takes precedence over checking the end certificate when both flags
    // are set. Either way revocation data comes from the cache only, so verification does not go
    // to the network for CRLs.
    if (ident.aCRLVerifyChain)
      flags |= CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
    else if (ident.aCRLVerifyDir)
      flags |= CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
    dup = cert ? c.CertDuplicateCertificateContext(cert) : nullptr;
    if (!dup) return kCapiCertCheckFailed;
    CryptDebugOut(u"VerifyCertEx - Start verify");
    auto started = std::chrono::steady_clock::now();
    // The wrapper's parameter record is shared by every thread: each call passes its own copy.
    CERT_CHAIN_PARA para = dll.FChainPara;
    // Set again because the shared record may not have been filled yet when the caller passes a
    // null engine without having run InitChain.
    para.cbSize = sizeof(CERT_CHAIN_PARA);
    if (!c.CertGetCertificateChain(engine, dup, nullptr, nullptr, &para, flags, nullptr, &chain)) {
      // The error code is fetched before the context is freed, as a later API call may change the
      // thread's last error.
      int32_t r = LastCryptoError(u"VerifySingleCertInLocalStore - CertGetCertificateChain", kCapiZeroError);
      c.CertFreeCertificateContext(dup);
      return r;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    DWORD status = chain->TrustStatus.dwErrorStatus;
    CryptDebugOut(u"VerifyCertEx - End verify: " + plat::DecimalText(ms) + u" ms, TrustStatus=" +
                  plat::DecimalText(int32_t(status)));
    int32_t result = MapTrustStatus(status, ident.aVerifyCertIgnoreUntrustedRoot);
    bool forgiven = (status & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0;
    // A zero result with this bit set means the mapping let the untrusted root pass. The issuer
    // store must then lead to a root itself, otherwise the result becomes 65.
    if (result == 0 && forgiven) result = CheckChainToStoreRoot(dll, dup);
    if (result == 0 && ident.aCRLVerifyComplete)
      result = CheckCRLComplete(dll, chain, forgiven, ident.aCRLVerifyTimeValid);
    // Freed only now because the CRL check above still reads the chain.
    c.CertFreeCertificateChain(chain);
    chain = nullptr;
    if (ident.aRemoveBadCertFromStore && result != 0) {
      PCCERT_CONTEXT gone = dup;
      // The delete call frees the context even when it fails, so the pointer is cleared first to
      // keep the code below and the exception handler from freeing it twice. The duplicate is
      // another reference to the caller's certificate, so it is removed from the very store the
      // caller took it from.
      dup = nullptr;
      if (!c.CertDeleteCertificateFromStore(gone))
        return LastCryptoError(u"VerifySingleCertInLocalStore - CertDeleteCertificateFromStore", kCapiZeroError);
    }
    if (dup) c.CertFreeCertificateContext(dup);
    CryptDebugOut(u"VerifyCertEx - VerifySingleCertInLocalStore finished " + plat::DecimalText(result));
    return result;
  } catch (const std::exception& e) {
    if (chain) c.CertFreeCertificateChain(chain);
    if (dup) c.CertFreeCertificateContext(dup);
    std::u16string text = WrapperExceptionText("VerifyCertEx", e);
    CryptDebugOut(text);
    throw std::runtime_error(plat::Utf16ToUtf8(text));
  }
}

int32_t VerifyCertByChainEngine(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident) {
  // Held across the chain call: another thread that imports a CRL or a CA certificate replaces
  // the engine under the same lock.
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  // Without the wrapper's stores there is nothing to trust; the platform's default engine
  // would trust the user's whole ROOT store instead.
  if (!dll.FChainEngine) {
    CryptDebugOut(u"VerifyCertByChainEngine - the chain engine of the local stores is not built");
    return kCapiChainEngineFailed;
  }
  return VerifyCertEx(dll, cert, ident, dll.FChainEngine);
}

int32_t VerifyCertIfRequired(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident) {
  // With the policy flag off the certificate is not looked at and the answer is 0.
  return ident.aVerifyCert ? VerifyCertByChainEngine(dll, cert, ident) : 0;
}

int32_t CheckChainToStoreRoot(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert) {
  TCapiCrypt32& c = *dll.Crypt();
  if (!dll.FIssuerCertificateStore) return kCapiChainPartial;
  // The root must come from the issuer store (the CA folder): the starting certificate counts as
  // one only when that very certificate is kept there, never because it signed itself.
  PCCERT_CONTEXT current = c.CertDuplicateCertificateContext(cert);
  // Each pass climbs one level. For a leaf under an intermediate under a root, pass 0 finds the
  // intermediate, which is no root, and pass 1 finds the root and returns 0. The function owns one
  // reference to the current certificate throughout and swaps it for the issuer's at the end of a
  // pass.
  for (int step = 0; step < kMaxIssuerSteps; ++step) {
    // A certificate whose names are equal but which is no root is its own issuer by name: the
    // walk moves on only to another certificate.
    PCCERT_CONTEXT issuer = nullptr;
    bool storedRoot = false;
    // The find call frees the context handed back to it, so a candidate is freed by hand only
    // where the loop is left early.
    for (PCCERT_CONTEXT it = c.CertFindCertificateInStore(dll.FIssuerCertificateStore, kCapiEncoding, 0,
                                                          CERT_FIND_ISSUER_OF, current, nullptr);
         it; it = c.CertFindCertificateInStore(dll.FIssuerCertificateStore, kCapiEncoding, 0, CERT_FIND_ISSUER_OF,
                                               current, it)) {
      // This comparison looks at issuer and serial number only, which is why the starting
      // certificate is matched below by its full encoding.
      if (!c.CertCompareCertificate(kCapiEncoding, it->pCertInfo, current->pCertInfo)) {
        issuer = c.CertDuplicateCertificateContext(it);
        c.CertFreeCertificateContext(it);
        break;
      }
      // Only pass 0 needs this: in later passes the current certificate has already failed the
      // root test as an issuer.
      if (step == 0 && it->cbCertEncoded == current->cbCertEncoded &&
          std::memcmp(it->pbCertEncoded, current->pbCertEncoded, it->cbCertEncoded) == 0 && IsRootCA(dll, it)) {
        storedRoot = true;
        c.CertFreeCertificateContext(it);
        break;
      }
    }
    c.CertFreeCertificateContext(current);
    if (storedRoot) return 0;
    if (!issuer) return kCapiChainPartial;
    if (IsRootCA(dll, issuer)) {
      c.CertFreeCertificateContext(issuer);
      return 0;
    }
    current = issuer;
  }
  // Reached after 32 levels without a root; the last issuer is still owned here.
  c.CertFreeCertificateContext(current);
  return kCapiChainPartial;
}

std::u16string CertName(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert) {
  if (!cert || !dll.Crypt()->CertNameToStr) return {};
  CERT_NAME_BLOB& name = cert->pCertInfo->Subject;
  DWORD n = dll.Crypt()->CertNameToStr(kCapiEncoding, &name, CERT_X500_NAME_STR, nullptr, 0);
  std::u16string s(n, u'\0');
  n = dll.Crypt()->CertNameToStr(kCapiEncoding, &name, CERT_X500_NAME_STR, s.data(), n);
  // The reported length includes the terminating zero: "CN=A" gives 5, and the string is cut to 4.
  // Zero is kept apart so that the subtraction cannot wrap.
  s.resize(n ? n - 1 : 0);
  return s;
}

}  // namespace zrs
