#pragma once
// local_stores: the current user's and the partners' certificates as the operations reach
// them: by UID, by issuer and serial number.
#include <cstdint>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// The certificate of the UID (nil: the current user); it belongs to the caller. 20 without
// UID location, 32 without container-name location, 24 without current certificate, 11 when
// no certificate has the UID.
int32_t GetPublicKeyObjects(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent, const char16_t* UID,
                            bool bInitSelf, PCCERT_CONTEXT& Cert);
// The local certificate with the issuer and serial number of the signer info; 47 when none.
int32_t GetPublicKeyObjectsBySNandIssuer(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent,
                                         const CERT_INFO* SignerInfo, PCCERT_CONTEXT& Cert);
// The partners' place of the configuration is the user's MY store.
bool IsLocalStoreMY(const TCryptoAPI20_DLL& dll);
bool IsMYLocation(std::u16string_view aAbonentCertPath);

}  // namespace zrs
