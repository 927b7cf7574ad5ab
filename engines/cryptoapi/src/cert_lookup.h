#pragma once
// cert_lookup: the certificate of a UID or of a serial number, from the current user's "MY" store
// and the partners' certificate folder.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// 0 and a certificate context the caller frees, or 11 when no certificate has that UID.
int32_t GetPublicKeyObjects(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string_view uid,
                            PCCERT_CONTEXT& cert);
// The UID (at the UID location) of the certificate with that serial number (hex, most
// significant byte first); 11 when there is none.
int32_t GetUIDBySN(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string_view serial,
                   std::u16string& uid);

}  // namespace zrs
