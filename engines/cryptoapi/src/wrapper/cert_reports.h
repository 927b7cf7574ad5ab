#pragma once
// cert_reports: the certificate and request reports of the wrapper (lines of a key, "=" and a
// value, each ended by CR LF).
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// The report of the certificate of a UID: report lines, then the body. 11 without a certificate.
int32_t GetPublicKeyReport(TCryptoAPI20_DLL& dll, std::u16string_view aUID, const TPubKeyIdentifiers& ident,
                           std::u16string& aReport);
// The body (key algorithm, validity, key, thumbprint, check); bCert tells whether the buffer held
// a certificate.
int32_t GetPublicKeyReportByCertBuffer(TCryptoAPI20_DLL& dll, const void* buffer, uint32_t size, bool& bCert,
                                       std::u16string& aReport);
// The report lines and the header lines of a certificate buffer.
int32_t GetPublicKeyReportHeaderByCertBuffer(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, const void* buffer,
                                             uint32_t size, std::u16string& aReport);
int32_t GetPublicKeyReportByRequestBuffer(TCryptoAPI20_DLL& dll, const void* buffer, uint32_t size, bool& bReq,
                                          std::u16string& aReport);
int32_t GetPublicKeyReportHeaderByRequestBuffer(TCryptoAPI20_DLL& dll, const void* buffer, uint32_t size,
                                                std::u16string& aReport);
int32_t GetUIDFromReqFile(TCryptoAPI20_DLL& dll, std::u16string_view fileName, std::u16string_view location,
                          std::u16string& uid);
int32_t GetUIDFromReqBuffer(TCryptoAPI20_DLL& dll, const void* buffer, int32_t size, std::u16string_view location,
                            std::u16string& uid);
int32_t GetPublicKeyReportByContext(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, std::u16string& aReport);
int32_t GetCertificateReportLines(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, PCCERT_CONTEXT cert,
                                  std::u16string& aReport);
// The fixed text of a certificate check result, or the system message.
std::u16string CertCheckMessage(int32_t code);

}  // namespace zrs
