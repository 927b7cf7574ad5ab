#pragma once
// crls: certificate revocation lists from files and buffers.
#include <cstdint>
#include <string_view>

#include "capi2_h.h"

namespace zrs {

// The CRL of a file (DER, else base64 or PEM): 0 and a context that the caller frees; 15 when
// the file is empty, missing or unreadable, or holds no CRL.
int32_t LoadCRLFromFile(TCryptoAPI20_DLL& dll, std::u16string_view fileName, PCCRL_CONTEXT& crl);

}  // namespace zrs
