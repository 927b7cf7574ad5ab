#pragma once
// request_encoders: the encoders that turn one key-generation parameter text into one
// encoded extension value of a certificate request: key usage, extended key usage, S/MIME
// capabilities, certificate template, key attributes, the container-name value and the
// previous-certificate identifier; and the subject with a new UID.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capi2_h.h"

namespace zrs {

enum : int32_t {
  kCapiEmptyList = 23,
  kCapiBadContainerName = 32,
  kCapiBadKeyUsage = 44,
  kCapiBadSMIME = 88,
  kCapiBadTemplate = 102,
};

using TBytes = std::vector<uint8_t>;

// The key-usage flags of a ";"-separated list of names or numbers: 0, 23 (no item), 44.
int32_t ParseKeyUsageNames(std::u16string_view Text, uint8_t& Flags);
int32_t CreateSecretKeyUsageExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value);
int32_t CreateEnhKeyUsageExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value);
// An empty list gives no value (empty) and 0 when only the size is asked, else 88.
int32_t CreateSMIMECapabilitiesAttribute(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value,
                                         bool SizeOnly = false);
// An empty text gives no value; Critical from the ";1" suffix.
int32_t CreateCertTemplateExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value, bool& Critical);
// The key attributes (2.5.29.2); no value when Period <= 0 and the key-usage text is empty.
int32_t CreateKeyUsageExtension(TCryptoAPI20_DLL& dll, std::u16string_view UID, std::u16string_view Suffix,
                                const FILETIME& NotBefore, const FILETIME& NotAfter, int32_t Period,
                                std::u16string_view KeyUsageText, TBytes& Value);
// The UID, with " " and the suffix unless it is empty or begins with "0"; base64 of its ANSI
// form when Encode is set.
std::u16string MakeKeyIdText(std::u16string_view UID, std::u16string_view Suffix, bool Encode);
// The subject with the first attribute of the location's OID in each RDN set to the new UID:
// 0 or 31 when no attribute has that OID.
int32_t InsertNewUIDInEncodedSubject(TCryptoAPI20_DLL& dll, std::u16string_view NewUID, std::string_view LocationOID,
                                     const TBytes& Subject, TBytes& NewSubject);
// 31 bytes: SEQUENCE { OID, OCTET STRING of the 16-character name }; 32 for another length.
int32_t CreateCCertExtensionValue(std::u16string_view Name, TBytes& Value);
// Authority key identifier naming the certificate's issuer and serial number.
int32_t CreatePreviousCertAuthorityKeyId(TCryptoAPI20_DLL& dll, const CERT_INFO& Info, TBytes& Value);

}  // namespace zrs
