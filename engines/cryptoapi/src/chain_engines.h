#pragma once
// chain_engines: the chain engines over a wrapper's stores and the verification of certificates.
#include <cstdint>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// Builds FChainEngine over the wrapper's root and issuer stores: 0 or a code.
int32_t InitChain(TCryptoAPI20_DLL& dll);
// Frees both chain engines of the wrapper.
void FreeChainEngines(TCryptoAPI20_DLL& dll);
// Verifies the certificate with the given chain engine (null: the system's): 0 or a code.
int32_t VerifyCertEx(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident,
                     HCERTCHAINENGINE engine);
// Verifies with FChainEngine when the configuration asks for verification; 0 otherwise.
int32_t VerifyCertIfRequired(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident);

}  // namespace zrs
