#pragma once
// crls: CRLs of a wrapper: reading and including them, the engine's own revocation check of a
// certificate and of a chain, CRL reports and writing the CRLs back to a folder.
#include <cstdint>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

enum : int32_t { kCapiCRLReadError = 15, kCapiBadCRL = 40 };

int32_t LoadCRLFromFile(TCryptoAPI20_DLL& dll, std::u16string_view aFileName, PCCRL_CONTEXT& crl);
int32_t FCreateCRLContextByBase64Buffer(TCryptoAPI20_DLL& dll, const void* aBuffer, size_t aLen, PCCRL_CONTEXT& crl);
// The CRL's issuer name under the size-query protocol (5 when the buffer is too small).
int32_t FGetCRLIssuer(PCCRL_CONTEXT aCRL, void* aIssuerBlob, int32_t& aIssuerBlobSize);
int32_t IncludeCRLinCash(TCryptoAPI20_DLL& dll, const std::u16string& CRLFileName, const TPubKeyIdentifiers& ident);
int32_t IncludeCRLBuffer(TCryptoAPI20_DLL& dll, const void* aCRLBuffer, size_t aCRLLen,
                         const TPubKeyIdentifiers& ident);

// Listed in the CRL, unless the entry's reason is removeFromCRL (8).
bool IsCertRevoked(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, PCCRL_CONTEXT crl);
// 0, 51 (revoked) or 104 (no full CRL of the issuer); throws on a CRL whose signature fails.
int32_t CheckCertRevokeStatus(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, bool bTimeCheck,
                              HCERTSTORE store);
int32_t CheckCRLComplete(TCryptoAPI20_DLL& dll, PCCERT_CHAIN_CONTEXT chain, bool bThroughStore, bool bTimeCheck);

int32_t GetCRLReportByFile(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, const std::u16string& UserCRLFile,
                           bool bAddRList, bool bHexNum, std::u16string& Report);
int32_t GetCRLReportByBuffer(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, const void* CrlBuffer,
                             size_t CrlSize, bool bAddRList, bool bHexNum, std::u16string& Report);
int32_t GetCRLsReport(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, bool bAddRList, bool bHexNum,
                      std::u16string& Report);
// The CRLs of the issuer store that DestPath does not hold, as "crl" N ".crl" under the first
// free N; no file is replaced or deleted. False when a file could not be written.
bool SaveCRLsToDisk(TCryptoAPI20_DLL& dll, const std::u16string& DestPath);

}  // namespace zrs
