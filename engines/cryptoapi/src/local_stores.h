#pragma once
// local_stores: the local certificate stores of a wrapper, built from the identifier set: the
// partners' store with the current user's certificate, the restricted root store, the issuer
// store with CA certificates and CRLs, and the chain engine over them.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

enum : int32_t {
  kCapiNoRecipientCert = 11,
  kCapiNoCurrentCert = 24,
  kCapiNoContainerNameLocation = 32,
  kCapiSignerNotInStore = 47,
  kCapiNoCryptoError = 81,
};

// Builds the stores when the configuration differs from the one they were built from; the
// caller holds CertStoreLock.
int32_t InitPublicKeyObjects(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, bool bInitSelf);
// The certificate of a UID (null: the current user's) from the local store; the caller frees it.
int32_t GetPublicKeyObjects(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, const char16_t* aUID,
                            bool bInitSelf, PCCERT_CONTEXT& cert);
// The certificate a signer info names by issuer and serial number; verified when
// aVerifyCertOnSign is set. The caller frees it.
int32_t GetPublicKeyObjectsBySNandIssuer(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident,
                                         const CERT_INFO& signer, PCCERT_CONTEXT& cert);
// The first certificate of the store whose UID at the location is aUID (case ignored),
// verified by the wrapper's chain engine when bVerify is set: 0, 11 when none, or the
// verification's code.
int32_t FindLocalStoreCertByUID(TCryptoAPI20_DLL& dll, HCERTSTORE store, const std::u16string& aUID,
                                const TPubKeyIdentifiers& ident, bool bVerify, PCCERT_CONTEXT& cert);
void ClearPublicKeyObjects(TCryptoAPI20_DLL& dll);
void ClearImportedObjects(TCryptoAPI20_DLL& dll);

}  // namespace zrs
