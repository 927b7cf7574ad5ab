#pragma once
// cms_signatures: signed messages opened with the low-level message functions: verifying and
// unwrapping messages that carry no signer certificate, and reading the signer's UID, device
// name and certificate. Hashing, content and raw signature: cms_hashing.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

int32_t VerifySignWOSignerCert(TCryptoAPI20_DLL& dll, const void* aBuffer, uint32_t aBufSize, const void* aSign,
                               uint32_t aSignSize, const TPubKeyIdentifiers& ident, int32_t aOutType,
                               std::u16string& aSignerName);
int32_t RemoveSignWOSignerCert(TCryptoAPI20_DLL& dll, void* aBuffer, uint32_t& aBufSize,
                               const TPubKeyIdentifiers& ident, std::u16string& aSignerName);
int32_t GetSignerUID(TCryptoAPI20_DLL& dll, const void* aSign, uint32_t aSignSize, const TPubKeyIdentifiers& ident,
                     std::u16string& SignerUID);
std::string GetSignDeviceFromSign(TCryptoAPI20_DLL& dll, const void* aSign, uint32_t aSignSize);
int32_t GetSignCert(TCryptoAPI20_DLL& dll, const void* aSign, uint32_t aSignSize, std::string& CertString);
bool MessageHasCertificates(TCryptoAPI20_DLL& dll, const void* aMessage, uint32_t aSize);
BOOL VerifyMessageSignature(TCryptoAPI20_DLL& dll, HCRYPTMSG msg, CERT_INFO* signer);
// The signer text of a verified signature by output kind: 3 is not offered (-1); any other
// kind gives the UID at the UID location (31 when the certificate has none there).
int32_t SignerNameByOutType(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident,
                            int32_t aOutType, std::u16string& aSignerName);

}  // namespace zrs
