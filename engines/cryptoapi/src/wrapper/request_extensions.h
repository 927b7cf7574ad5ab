#pragma once
// request_extensions: encoders of single request extension values, and the readers of the Avest
// providers' private extensions for the reports.
#include <cstdint>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "report_fields.h"

namespace zrs {

// The private extension that names the key container ("CCERT"): SEQUENCE { OID, OCTET STRING(16) }.
inline constexpr char kContainerNameExtOid[] = "1.3.6.1.4.1.32473.7";
// The Avest providers' private extensions: the first and second validity extension (key
// attributes holding a usage period) and the card form (one BMP string).
inline constexpr char kAvestPeriodExtOid[] = "1.3.6.1.4.1.32473.8.1";
inline constexpr char kAvestSecondPeriodExtOid[] = "1.3.6.1.4.1.32473.8.2";
inline constexpr char kAvestCardExtOid[] = "1.3.6.1.4.1.32473.8.3";

// CryptEncodeObject under the size-query protocol: a null buffer asks for the size; a smaller
// buffer gives 5 and the size; a failure its CryptoAPI error (fallback 81).
int32_t EncodeExtension(TCryptoAPI20_DLL& dll, void* buffer, DWORD& size, const void* info, LPCSTR type);
// Key-usage names or numbers joined by ";": 23 for no item, 44 for an unknown one.
int32_t CreateSecretKeyUsageExtension(TCryptoAPI20_DLL& dll, std::u16string_view text, void* buffer, DWORD& size);
// OIDs joined by ";": 23 for no item.
int32_t CreateEnhKeyUsageExtension(TCryptoAPI20_DLL& dll, std::u16string_view oids, void* buffer, DWORD& size);
// The 31-byte container-name value: 5 for a buffer below 31 bytes, 32 for a name that is not 16 characters.
int32_t CreateCCertExtensionValue(std::u16string_view name, void* buffer, DWORD& size);

// The card-form text of the first BMP-string card extension; empty when none.
std::u16string GetAvestCardText(TCryptoAPI20_DLL& dll, TExtensions exts);
// prefix + "NotAfter=" and prefix + "NotBefore=" of the validity extension `oid`: the last one of
// a certificate (lastOne), the first one of a request; empty when there is none.
std::u16string GetAvestPeriodText(TCryptoAPI20_DLL& dll, TExtensions exts, const char* oid, std::u16string_view prefix,
                                  bool lastOne);

}  // namespace zrs
