// cert_checks: the trust-status mapping and VerifyNoStoreCert.
#include "cert_checks.h"

#include <mutex>

#include "chain_engines.h"
#include "framework/debug_log.h"
#include "platform/text.h"
#include "signing_context.h"

namespace zrs {

namespace {

// Applied from the top, each match overwriting the one before: the last listed bit that is set
// decides the code.
struct TTrustBit {
  DWORD bit;
  int32_t code;
};
constexpr TTrustBit kTrustBits[] = {
    {CERT_TRUST_IS_NOT_TIME_VALID, kCapiChainNotTimeValid},
    {0x2, kCapiChainNotTimeNested},
    {CERT_TRUST_IS_REVOKED, kCapiChainRevoked},
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, kCapiChainBadSignature},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, kCapiChainWrongUsage},
    {CERT_TRUST_IS_UNTRUSTED_ROOT, kCapiChainUntrustedRoot},
    {CERT_TRUST_IS_CYCLIC, kCapiChainCyclic},
    {CERT_TRUST_IS_PARTIAL_CHAIN, kCapiChainPartial},
};

}  // namespace

int32_t MapTrustStatus(DWORD status, bool ignoreUntrustedRoot) {
  status &= ~DWORD(CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (ignoreUntrustedRoot) status &= ~DWORD(CERT_TRUST_IS_UNTRUSTED_ROOT);
  // Revocation status unknown alone is success; beside any other bit it is no excuse.
  if (status == 0 || status == CERT_TRUST_REVOCATION_STATUS_UNKNOWN) return 0;
  int32_t code = 0;
  for (const TTrustBit& b : kTrustBits)
    if (status & b.bit) code = b.code;
  // A status whose bits are none of the listed ones is still an error.
  return code ? code : kCapiCertCheckFailed;
}

int32_t VerifyNoStoreCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, bool ignoreUntrustedRoot) {
  TCapiCrypt32& c = *dll.Crypt();
  if (!cert) return kCapiCertCheckFailed;
  if (!c.CertGetCertificateChain) return kCapiZeroError;
  try {
    // The engine over every root of the user's ROOT store, made on first need; the lock stays
    // held across the chain call, so that a rebuild never frees the engine in use.
    std::lock_guard<std::recursive_mutex> g(CertStoreLock());
    if (!dll.FChainEngineRoot) InitChainRoot(dll);
    if (!dll.FChainEngineRoot) return kCapiChainEngineFailed;
    CERT_CHAIN_PARA para = dll.FChainParaRoot;
    HCERTCHAINENGINE engine = dll.FChainEngineRoot;
    para.cbSize = sizeof(CERT_CHAIN_PARA);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!c.CertGetCertificateChain(engine, cert, nullptr, nullptr, &para,
                                   CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY |
                                       CERT_CHAIN_CACHE_END_CERT,
                                   nullptr, &chain) ||
        !chain)
      return LastCryptoError(u"VerifySingleCertInLocalStore - CertGetCertificateChain", kCapiZeroError);
    int32_t result = MapTrustStatus(chain->TrustStatus.dwErrorStatus, ignoreUntrustedRoot);
    if (result)
      CryptDebugOut(u"VerifyNoStoreCert - error " + plat::DecimalText(result) + u" to check certificate " +
                    CertName(dll, cert));
    c.CertFreeCertificateChain(chain);
    return result;
  } catch (const std::exception&) {
    return 3;
  }
}

}  // namespace zrs
