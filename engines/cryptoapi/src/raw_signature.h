#pragma once
// raw_signature: verification of a raw signature (no CMS) against a certificate.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// A decimal text is the hash algorithm itself; otherwise GOST R 34.11-2012 (256 or 512) for
// GOST R 34.10-2012 keys and GOST R 34.11-94 for every other key.
ALG_ID GetHashAlgIDByOID(PCCERT_CONTEXT SignerCert, const std::u16string& aHashAlgorithm);

int32_t VerifyPureSign(TCryptoAPI20_DLL& dll, const void* pCert, int32_t cCert, const void* pData, int32_t cData,
                       const void* pSign, int32_t cSign, const TPubKeyIdentifiers& ident,
                       const std::u16string& aHashAlgorithm, bool bInvertSign, std::u16string& aSignerName);

}  // namespace zrs
