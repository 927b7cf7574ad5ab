#pragma once
// cert_checks: the certificate check of the reports, through CryptoAPI's chain building.
#include <cstdint>

#include "capi2_h.h"

namespace zrs {

// The chain status mapped to the engine's codes: 0 valid, 49 to 56 and 65 for the listed trust
// errors, 7 for others; the untrusted-root bit is forgiven with the flag.
int32_t MapTrustStatus(DWORD status, bool ignoreUntrustedRoot);
// The certificate checked without the wrapper's stores (revocation from the cache only).
int32_t VerifyNoStoreCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, bool ignoreUntrustedRoot);

}  // namespace zrs
