#pragma once
// container_names: the key container a certificate names.
#include <cstdint>
#include <string>

#include "capi2_h.h"

namespace zrs {

// The container of the certificate's key-provider property for an empty location; for an OID
// location the subject attribute with that OID. 0 and the name, or 32 when there is none.
int32_t GetContainerNameFromCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, std::u16string_view location,
                                 std::u16string& name);

}  // namespace zrs
