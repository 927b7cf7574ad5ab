#pragma once
// container_names: the key container a certificate names, and the default key specification.
#include <cstdint>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// The container name (and disk-key folder) of a certificate by the configuration: 0 or a code.
int32_t GetContainerNameFromCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident,
                                 std::u16string& ContainerName, std::u16string& DiskPath);
// 1 (exchange) for every provider type but 25; there 2 unless the OID is Tumar's exchange key.
DWORD GetDefaultKeySpec(const TCryptoAPI20_DLL& dll, std::string_view OID);

}  // namespace zrs
