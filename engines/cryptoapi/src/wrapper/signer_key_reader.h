#pragma once
// signer_key_reader: the reader that holds a signing key.
#include <cstdint>
#include <string>

#include "capi2_h.h"

namespace zrs {

// The reader of the context's container, empty for a local container.
std::string GetContextReaderName(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv);
// With hardware digests the key must sit in a reader that shows the signed data: 75 when this
// cannot be established.
int32_t CheckSignerKeyReader(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv);

}  // namespace zrs
