#pragma once
// signing_key_cache: the signing key a wrapper keeps open between operations.
#include <cstdint>

#include "capi2_h.h"
#include "pubkey_identifiers.h"
#include "signing_context.h"

namespace zrs {

// Opens the key of Param.aSignCert, or reuses the cached one, adds a reference for the caller's
// operation and attaches the key context to the certificate. bLoaded tells a fresh load.
int32_t LoadSignKeyInCash(TCryptoAPI20_DLL& dll, TSignCertParam& Param, const TPubKeyIdentifiers& ident,
                          int32_t InLastReq, int32_t InLastLoad, bool bInstallCert, bool& bLoaded, bool bShowInfo,
                          int32_t aInfoType);

}  // namespace zrs
