#pragma once
// cert_names: small services of the CryptoAPI wrapper — the issuer and subject names of a
// certificate as text, whether a provider supports an algorithm, the hash a signer's key asks
// for, and the check of a raw signature with a certificate's key.
#include <cstdint>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// The issuer (subject) name in the CertNameToStr form dwStrType. Sizes count UTF-16 characters
// with the terminating zero: a null aData asks for the size, a smaller capacity gets it and 5.
int32_t GetCertIssuerName(TCryptoAPI20_DLL& dll, uint32_t dwStrType, const void* CertBuffer,
                          uint32_t CertBufferSize, char16_t* aData, int32_t& aDataSize);
int32_t GetCertName(TCryptoAPI20_DLL& dll, uint32_t dwStrType, const void* CertBuffer, uint32_t CertBufferSize,
                    char16_t* aData, int32_t& aDataSize);
// The name as text; empty when it cannot be formed.
std::u16string GetCertNameBySubject(TCryptoAPI20_DLL& dll, uint32_t dwStrType, const CERT_NAME_BLOB& Subject);

// Whether the provider offers the algorithm of the OID; an OID without information is not
// supported (result 0).
int32_t CheckAlgSupportEx(TCryptoAPI20_DLL& dll, std::string_view aAlgOID, bool& bSupport,
                          const char16_t* pszProvider, uint32_t dwProvType);
int32_t CheckAlgSupport(TCryptoAPI20_DLL& dll, std::string_view aAlgOID, bool& bSupport);

// A decimal aHashAlgorithm is the hash identifier itself; else the GOST hash that the signer's
// key algorithm asks for.
uint32_t GetHashAlgIDByOID(PCCERT_CONTEXT SignerCert, std::u16string_view aHashAlgorithm);

// Checks a bare signature over the data with the certificate's key; the signer's UID on success.
int32_t VerifyPureSign(TCryptoAPI20_DLL& dll, const void* pCert, int32_t cCert, const void* pData, int32_t cData,
                       const void* pSign, int32_t cSign, const TPubKeyIdentifiers& PubKeyIdent,
                       std::u16string_view aHashAlgorithm, bool bInvertSign, std::u16string& aSignerName);

}  // namespace zrs
