#pragma once
// cert_loading: certificates from DER, PEM and base64 buffers and files, and the UID a
// certificate carries at a UID location.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capi2_h.h"

namespace zrs {

// The thread's last CryptoAPI error, logged with the step; the fallback when there is none.
int32_t LastCryptoError(std::u16string_view step, int32_t fallback);

// The bytes of a base64 text; armour lines of certificates, requests, PKCS#7 and CRLs and
// every kind of line break are dropped. False when the text is not base64.
bool DecodePemBuffer(const void* data, size_t size, std::vector<uint8_t>& out);

// The certificate of a DER buffer, else of its base64 or PEM text: 0 and a context that the
// caller frees, 15 for text that is not base64, or the CryptoAPI error (81 when none).
int32_t FCreateCertContextByBuffer(TCryptoAPI20_DLL& dll, const void* data, size_t size, PCCERT_CONTEXT& cert);
// The same from a file: 15 when it cannot be read.
int32_t LoadCertContextFromFile(TCryptoAPI20_DLL& dll, std::u16string_view fileName, PCCERT_CONTEXT& cert);

// The value of the last attribute with that OID in an encoded name; empty when absent.
std::u16string GetNameAttributeByOID(TCryptoAPI20_DLL& dll, const CERT_NAME_BLOB& name, std::string_view oid);
// "SN" and "Ovl_SN": the serial number as CryptoAPI keeps it (little-endian, sign byte
// included), written most significant byte first; any other location: the subject attribute.
std::u16string GetUIDFromCertContext(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, std::u16string_view location);
// Bytes in reverse order as upper-case hexadecimal.
std::u16string ReversedBufferToHex(const uint8_t* data, size_t size);

}  // namespace zrs
