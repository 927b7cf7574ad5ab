#pragma once
// cms_signatures: signatures that carry no signer certificate.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

bool MessageHasCertificates(TCryptoAPI20_DLL& dll, const void* aSign, uint32_t aSignSize);
// Verification of a signature without signer certificate against the local certificates:
// 46 (not possible) in this build.
int32_t VerifySignWOSignerCert(TCryptoAPI20_DLL& dll, const void* aBuffer, uint32_t aBufSize, const void* aSign,
                               uint32_t aSignSize, const TPubKeyIdentifiers& PubKeyIdent, int32_t aOutType,
                               std::u16string& aSignerName);
int32_t RemoveSignWOSignerCert(TCryptoAPI20_DLL& dll, void* aBuffer, uint32_t& aBufSize,
                               const TPubKeyIdentifiers& PubKeyIdent, std::u16string& aSignerName);

}  // namespace zrs
