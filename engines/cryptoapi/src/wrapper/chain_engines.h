#pragma once
// chain_engines: the two chain engines of a wrapper (over its own root and issuer stores, and
// over the user's ROOT store), certificate verification by them and the mapping of a chain's
// trust status to the engine's result codes.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

enum : int32_t {
  kCapiCertCheckFailed = 7,
  kCapiChainNotTimeValid = 49,
  kCapiChainNotTimeNested = 50,
  kCapiChainRevoked = 51,
  kCapiChainBadSignature = 52,
  kCapiChainWrongUsage = 53,
  kCapiChainUntrustedRoot = 54,
  kCapiChainCyclic = 56,
  kCapiChainPartial = 65,
  kCapiChainEngineFailed = 82,
  kCapiNoCompleteCRL = 104,
};

int32_t InitChain(TCryptoAPI20_DLL& dll);
int32_t InitChainRoot(TCryptoAPI20_DLL& dll);
// Rebuilds FChainEngine when it exists (after the CA or CRL set changed); the code of InitChain.
int32_t RebuildChainEngine(TCryptoAPI20_DLL& dll);
void FreeChainEngines(TCryptoAPI20_DLL& dll);

// Verifies the certificate with the chain engine (null: the platform's default engine, which
// trusts the user's ROOT store) and the policy flags of the identifier set. The mapping of the
// trust status and the check without the wrapper's stores are in cert_checks.
int32_t VerifyCertEx(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident,
                     HCERTCHAINENGINE engine);
int32_t VerifyCertByChainEngine(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident);
int32_t VerifyCertIfRequired(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident);
// 0 when the issuer store leads from the certificate to a self-signed one, else 65.
int32_t CheckChainToStoreRoot(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert);
// The subject name as text.
std::u16string CertName(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert);

}  // namespace zrs
