#pragma once
// cert_install: a certificate put into the user's "MY" store linked to the key container that
// holds its private key.
#include <cstdint>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// bInstalled tells whether a container with the certificate's key was found and linked.
int32_t InstallCertAndKeyContext(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT aSignCert, bool& bInstalled);
int32_t InstallCertAndKey(TCryptoAPI20_DLL& dll, const void* CertData, int32_t CertSize);
// The user's own certificate into "MY", linked to the container its signing key is opened from.
int32_t InstallSelfCertAndKey(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                              int32_t InLastLoad);

}  // namespace zrs
