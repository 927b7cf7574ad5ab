#pragma once
// signing_context: the bookkeeping around each use of a cached signing context (taking it for
// an operation, giving it back, reference counts of cached provider contexts) and
// LastCryptoError, the one rule by which a failed CryptoAPI call becomes a result code.
#include <cstdint>
#include <string_view>

#include "capi2_h.h"
#include "pubkey_identifiers.h"
#include "sign_key_cache.h"

namespace zrs {

// The thread's last Windows error when it is not 0 (logged with its text), else the fallback
// (logged as replaced). Read before anything else can change it.
int32_t LastCryptoError(std::u16string_view aText, int32_t aFallback);

// Loads or reuses the cached signing key for Param.aSignCert and stamps its last use.
int32_t InitSignParam(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                      TSignCertParam& Param, bool bInstallCert, bool& bLoaded, bool bShowInfo, int32_t aInfoType,
                      int32_t InLastLoad);
// Gives the operation's reference back and stamps the key times.
void FinishSignParam(TCryptoAPI20_DLL& dll, TSignCertParam& Param, bool bLoaded, bool bRequested);

int32_t CashCryptContextAddRef(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv);
// Releases one reference and sets the handle to 0; nothing for 0.
int32_t CashCryptReleaseContext(TCryptoAPI20_DLL& dll, HCRYPTPROV& hProv);
int32_t CashCryptReleaseContextInKeySection(TCryptoAPI20_DLL& dll, HCRYPTPROV& hProv);

}  // namespace zrs
