#pragma once
// cert_verification: certificate checks under the store lock, and whether a message's signer
// is the certificate of the local store.
#include <cstdint>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// VerifyCertIfRequired under CertStoreLock.
int32_t VerifyCertIfRequiredLocked(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent);
// The certificate that verified the message must be the local one itself, not only one with
// its issuer and serial number: 7 when it is another certificate.
int32_t VerifyMessageSignerCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT LocalCert, PCCERT_CONTEXT MessageSigner,
                                const TPubKeyIdentifiers& PubKeyIdent);

}  // namespace zrs
