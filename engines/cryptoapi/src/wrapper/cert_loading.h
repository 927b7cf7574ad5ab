#pragma once
// cert_loading: certificates from DER, PEM and base64 buffers and files, and the UID a
// certificate carries at a UID location.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capi2_h.h"

namespace zrs {

// The bytes of a base64 text; armour lines of certificates, requests, PKCS#7 and CRLs and
// every kind of line break are dropped. False when the text is not base64.
bool DecodePemBuffer(const void* data, size_t size, std::vector<uint8_t>& out);

// The certificate of a DER buffer, else of its base64 or PEM text: 0 and a context that the
// caller frees, 15 for text that is not base64, or the CryptoAPI error (81 when none).
int32_t FCreateCertContextByBuffer(TCryptoAPI20_DLL& dll, const void* data, size_t size, PCCERT_CONTEXT& cert);
// The same for base64 or PEM text only.
int32_t FCreateCertContextByBase64Buffer(TCryptoAPI20_DLL& dll, const void* data, size_t size, PCCERT_CONTEXT& cert);
// The same from a file: 15 when it cannot be read.
int32_t LoadCertContextFromFile(TCryptoAPI20_DLL& dll, std::u16string_view fileName, PCCERT_CONTEXT& cert);

// The value of the last attribute with that OID in an encoded name; empty when absent.
std::u16string GetNameAttributeByOID(TCryptoAPI20_DLL& dll, const CERT_NAME_BLOB& name, std::string_view oid);
// "SN" and "Ovl_SN": the serial number as CryptoAPI keeps it (little-endian, sign byte
// included), written most significant byte first; any other location: the subject attribute.
std::u16string GetUIDFromCertContext(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, std::u16string_view location);
// Bytes in reverse order as upper-case hexadecimal.
std::u16string ReversedBufferToHex(const uint8_t* data, size_t size);
// The UID of a certificate's CERT_INFO at a location, as GetUIDFromCertContext.
std::u16string GetUIDFromCertInfo(TCryptoAPI20_DLL& dll, const CERT_INFO& info, std::u16string_view location);
// "SN" and "Ovl_SN" make the serial number the UID.
inline bool IsSerialLocation(std::u16string_view location) { return location == u"SN" || location == u"Ovl_SN"; }

// The certificate of the store with that serial number (hexadecimal, most significant byte
// first) whose issuer is the current user's certificate's issuer or the subject of a listed CA
// certificate; null when none, or when the wrapper has no issuer list.
PCCERT_CONTEXT FindCertBySerialNumber(TCryptoAPI20_DLL& dll, std::u16string_view SN, HCERTSTORE store);

// Base64 of the data in lines of 76 characters joined by CR LF (none after the last). The
// text goes to out, whose capacity is given in outSize and which then holds the length; false
// (outSize set to the need) when it does not fit. A null out only sets the need.
bool EncodeBase64Lines(const void* data, size_t size, char* out, uint32_t& outSize);
std::string EncodeBase64Lines(const void* data, size_t size);
// The PEM text of a certificate (or CRL): armour lines, base64 in 76-character lines, CR LF
// between them, and one closing NUL character.
std::string CertToPEM(PCCERT_CONTEXT cert);
std::string CrlToPEM(PCCRL_CONTEXT crl);

}  // namespace zrs
