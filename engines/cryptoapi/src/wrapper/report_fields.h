#pragma once
// report_fields: the single values of the certificate and request reports, each read from a
// decoded certificate, request or name through the wrapper's CryptDecodeObject. Every value taken
// from the certificate passes ReportValue, so that none can start a report line of its own.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capi2_h.h"
#include "capi_common.h"
#include "framework/crtinfo.h"

namespace zrs {

// The line break of the reports.
constexpr char16_t kCrLf[] = u"\r\n";
// Results of the field decoders.
constexpr int32_t kFieldAbsent = 4;
constexpr int32_t kFieldBufferSmall = 5;
constexpr int32_t kFieldNoWindowsError = 81;

constexpr char kSignToolOid[] = "1.2.643.100.111";
constexpr char kIdentKindOid[] = "1.2.643.100.114";

using TExtensions = std::span<const CERT_EXTENSION>;
inline TExtensions CertExtensions(const CERT_INFO& ci) {
  return ci.rgExtension ? TExtensions(ci.rgExtension, ci.cExtension) : TExtensions();
}

// The extensions a request carries in its extension-request attributes (1.2.840.113549.1.9.14 or
// 1.3.6.1.4.1.311.2.1.14, one value each), attribute by attribute in request order.
class TRequestExtensions {
 public:
  TRequestExtensions(TCryptoAPI20_DLL& dll, const CERT_REQUEST_INFO& ri);
  TExtensions Items() const { return items_; }

 private:
  std::vector<TDecoded> lists_;
  std::vector<CERT_EXTENSION> items_;
};

// Size query and decode into `out`; the decoded structure must point only into itself. 0, or
// the CryptoAPI error (fallback 81) logged with the step.
int32_t CapiDecode(TCryptoAPI20_DLL& dll, LPCSTR type, const void* data, DWORD size, TDecoded& out,
                   std::u16string_view lenStep, std::u16string_view step);
// The first extension with that OID; null when there is none.
const CERT_EXTENSION* FindExtension(TExtensions exts, std::string_view oid);

// One line prefix + keyword + "=" + value per name attribute, keywords in report order.
int32_t GetNameKeyLines(TCryptoAPI20_DLL& dll, const CERT_NAME_BLOB& name, std::u16string_view prefix,
                        std::u16string& text);
// The first extension of the OID decoded with the OID as structure type; size 0 and 0 when
// absent; a null buffer asks for the size; a smaller buffer gives 5.
int32_t GetAttribFromExtension(TCryptoAPI20_DLL& dll, TExtensions exts, const char* oid, void* buffer, DWORD& size);
// The same into a block of its own; 4 when absent.
int32_t DecodeExtension(TCryptoAPI20_DLL& dll, TExtensions exts, const char* oid, TDecoded& out);

int32_t GetKeyUsageText(TExtensions exts, std::u16string& text);
int32_t GetEnhKeyUsageText(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text);
int32_t GetKeySPKId(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text);
// RGKeyNum: the encoded value of the first other name 2.5.4.12 of the subject alternative name.
int32_t GetOtherNameValueHex(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text);
int32_t GetAuthorityKeyIdLines(TCryptoAPI20_DLL& dll, const CERT_AUTHORITY_KEY_ID2_INFO& aki,
                               std::u16string_view prefix, std::u16string& text);
// AKI lines of extension `oid` (decoded as 2.5.29.35) with the prefix; empty when absent.
std::u16string GetAuthorityKeyIdBlock(TCryptoAPI20_DLL& dll, TExtensions exts, const char* oid,
                                      std::u16string_view prefix);
// The text of the last signing-tool extension; empty when none decodes.
std::u16string GetSignToolText(TCryptoAPI20_DLL& dll, TExtensions exts);
// The identification kind of the last 1.2.643.100.114 extension; -1 when none decodes.
int32_t GetIdentKind(TCryptoAPI20_DLL& dll, TExtensions exts);
int32_t GetCRLDistPointsText(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text);
int32_t GetPoliciesText(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text);
int32_t GetKeyAttributesText(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text);
// The key attributes of the first (or, with lastOne, the last) extension `oid` that holds a
// private-key usage period, decoded into `out`; null when there is none.
const CERT_KEY_ATTRIBUTES_INFO* FindUsagePeriod(TCryptoAPI20_DLL& dll, TExtensions exts, const char* oid, bool lastOne,
                                                TDecoded& out);
// prefix + "NotAfter=" + date, CR LF, prefix + "NotBefore=" + date (two-digit years).
std::u16string UsagePeriodLines(const CERT_PRIVATE_KEY_VALIDITY& period, std::u16string_view prefix);
int32_t GetRequestKeyAttributesText(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text);
int32_t GetASN1ObjAsInteger(TCryptoAPI20_DLL& dll, const BYTE* data, DWORD size, int32_t& value);
// "PkeyParam=" + the provider's text of the key (Avest providers only); empty otherwise.
int32_t GetPublicKeyParamText(TCryptoAPI20_DLL& dll, const CERT_PUBLIC_KEY_INFO& spki, std::u16string& text);

bool IsAvestProvider(const TCryptoAPI20_DLL& dll);
// Hex dump in groups of two bytes with `lineLen` bytes to a line (CR LF between lines).
std::u16string HexDump(const void* data, size_t size, int32_t lineLen);
// A date of the report (UTC as held), with " (GMT)".
std::u16string FileTimeText(const FILETIME& ft, bool fourDigitYear = false);

// ---- Alternative names and the key period ----
std::u16string BytesToDottedText(const BYTE* data, size_t count);
// An X509_UNICODE_ANY_STRING value as text; empty (and logged) when it does not decode.
std::u16string GetASN1ObjAsString(TCryptoAPI20_DLL& dll, const BYTE* data, DWORD size);
std::u16string GetAltNamesText(TCryptoAPI20_DLL& dll, const CERT_ALT_NAME_INFO& names, std::u16string_view prefix);
int32_t GetCertAltNamesText(TCryptoAPI20_DLL& dll, const CERT_INFO& ci, std::u16string& text);
int32_t GetCertAltNames(TCryptoAPI20_DLL& dll, const CERT_INFO& ci, void* buffer, DWORD& size);
int32_t GetPrivateKeyPeriodText(TCryptoAPI20_DLL& dll, const CERT_INFO& ci, std::u16string& text);

// ---- Algorithm and signature lines ----
void GetAlgorithmIdentifierText(const CRYPT_ALGORITHM_IDENTIFIER& alg, std::string& oid, std::u16string& params);
void FormatAlgorithmLine(TCryptoAPI20_DLL& dll, std::u16string_view prefix, const std::string& oid,
                         std::u16string& line, const std::u16string& params);
std::u16string AlgorithmLine(TCryptoAPI20_DLL& dll, std::u16string_view prefix, const CRYPT_ALGORITHM_IDENTIFIER& alg);
int32_t GetCertSignatureReport(TCryptoAPI20_DLL& dll, const void* der, DWORD size, std::u16string& report);
int32_t GetCertSignatureReportAny(TCryptoAPI20_DLL& dll, const void* data, DWORD size, std::u16string& report);

}  // namespace zrs
