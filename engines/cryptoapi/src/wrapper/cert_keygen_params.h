#pragma once
// cert_keygen_params: the key-generation parameter settings that reproduce a certificate's
// subject, and the signing-time report of a PKCS#7 signature.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// Lines "<parameter name>=<value>" CR LF, name and value in UTF-8, one per subject attribute
// that a "Key gen - ..." parameter sets. A common name that is the UID gets a fresh time stamp.
int32_t GetCertKeyGenParams(TCryptoAPI20_DLL& dll, const void* CertBuf, int32_t CertLen,
                            const TPubKeyIdentifiers& Identifier, std::string& sInfo);
// "SignTime=dd-mm-yy hh:nn:ss" CR LF per signing-time attribute of signer 0; empty when the
// signature carries none or cannot be read.
std::u16string GetSignReport(TCryptoAPI20_DLL& dll, const void* aSign, uint32_t aSignSize);

}  // namespace zrs
