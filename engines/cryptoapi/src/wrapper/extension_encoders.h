#pragma once
// extension_encoders: extension sets of the key-generation requests, built from parameter texts.
#include <cstdint>
#include <string_view>

#include "capi2_h.h"

namespace zrs {

// One extensions value holding 2.5.29.37 (not critical) from an OID list text.
int32_t EncodeEnhKeyUsageExtensions(TCryptoAPI20_DLL& dll, std::u16string_view oids, void* buffer, DWORD& size);
// A BMPString name value of the text.
int32_t EncodeBMPNameValue(TCryptoAPI20_DLL& dll, std::u16string_view text, void* buffer, DWORD& size);
// Key usage 2.5.29.15 (critical, only for a non-empty key-usage text), then the container-name
// extension (not critical), as one extensions value.
int32_t EncodeKeyUsageExtensions(TCryptoAPI20_DLL& dll, std::u16string_view privateText, std::u16string_view keyUsage,
                                 DWORD& size, void* buffer);
// The raw value of the extension `oid`: 0 with size unchanged when absent; a null buffer asks for
// the size; a smaller buffer gives 5 and the size.
int32_t FindExtensionValue(const CERT_INFO& ci, const char* oid, DWORD& size, void* buffer);

}  // namespace zrs
