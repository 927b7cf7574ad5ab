// chain_engines: what the local stores need of the chain engines until chain verification
// comes: no engine is built and every certificate passes.
#include "chain_engines.h"

namespace zrs {

int32_t InitChain(TCryptoAPI20_DLL&) { return 0; }

void FreeChainEngines(TCryptoAPI20_DLL& dll) {
  TCapiCrypt32* c = dll.Crypt();
  for (HCERTCHAINENGINE* e : {&dll.FChainEngine, &dll.FChainEngineRoot}) {
    if (*e && c && c->CertFreeCertificateChainEngine) c->CertFreeCertificateChainEngine(*e);
    *e = nullptr;
  }
}

int32_t VerifyCertEx(TCryptoAPI20_DLL&, PCCERT_CONTEXT, const TPubKeyIdentifiers&, HCERTCHAINENGINE) { return 0; }

int32_t VerifyCertIfRequired(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident) {
  return ident.aVerifyCert ? VerifyCertEx(dll, cert, ident, dll.FChainEngine) : 0;
}

}  // namespace zrs
