#pragma once
// local_stores: the certificate stores every wrapper builds from its configuration: the local
// (partners') store with the current user's certificate, the root and issuer stores, and the
// name index of the local store. Every operation that needs the certificate of the current
// user or of a partner goes through GetPublicKeyObjects.
#include <cstdint>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

enum : int32_t {
  kCapiNoCertForUID = 11,
  kCapiNoCurrentCert = 24,
  kCapiNoContainerNameLocation = 32,
  kCapiSignerNotInStore = 47,
  kCapiNotInMyStore = 57,
};

// A UID or name that may become a file name in a certificate folder: not empty, no path
// separator, drive or stream colon, no "." or "..", no reserved device name, no control
// character.
bool IsSafeFileNameUID(std::u16string_view name);

// Builds the stores for the configuration, or keeps them when nothing changed: 0 or a code
// (a failed build leaves them cleared). The caller holds CertStoreLock.
int32_t InitPublicKeyObjects(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, bool bInitSelf);
// The certificate of the UID, or with a null UID the current user's: 0 and a context that the
// caller frees, or a code (11 when none is found).
int32_t GetPublicKeyObjects(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, const std::u16string* aUID,
                            bool bInitSelf, PCCERT_CONTEXT& cert);
// The certificate of a signer named by issuer and serial number.
// Checks the certificate, when the identifier set asks for it, against the wrapper's stores,
// built from the identifier set first: never against whatever the user's ROOT store trusts.
int32_t VerifyCertOverLocalStores(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident);
int32_t GetPublicKeyObjectsBySNandIssuer(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident,
                                         const CERT_INFO& signer, PCCERT_CONTEXT& cert);
// The local store's certificate of the UID at the location; null when there is none (or it
// fails a verification that the configuration asks for). The caller holds CertStoreLock.
PCCERT_CONTEXT FindLocalStoreCertByUID(TCryptoAPI20_DLL& dll, std::u16string_view aUID,
                                       std::u16string_view aUIDLocation, const TPubKeyIdentifiers* verifyWith);
// Registers a certificate of the local store under its UID (subject locations only).
void AddToGlobalCertList(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, std::u16string_view aUIDLocation);

void ClearPublicKeyObjects(TCryptoAPI20_DLL& dll);
void ClearImportedObjects(TCryptoAPI20_DLL& dll);

bool IsAbonent_InStore(TCryptoAPI20_DLL& dll, const std::u16string& aUID, const TPubKeyIdentifiers& ident);
int32_t GetUIDBySN(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string_view SN,
                   std::u16string& UID);
// Deletes every certificate of the UID from the local store; with the MY store, certificates
// linked to a private key stay.
int32_t RemoveAbonentFromStore(TCryptoAPI20_DLL& dll, std::u16string_view UID, std::u16string_view aUIDLocation);
int32_t InternalRemoveAbonentFromStore(TCryptoAPI20_DLL& dll, std::u16string_view UID,
                                       std::u16string_view aUIDLocation);
// The common name of the current user's certificate.
int32_t GetCurrentCertCN(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string& CertName);
// The caller's own certificate, used when no certificate file is configured.
int32_t LoadSelfCertificate(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, const void* CertBuffer,
                            uint32_t CertBufferSize);
bool CheckSelfCertificateLoaded(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident);
// The MY store's copy of the certificate (it carries the key link): 0 and a context the caller
// frees, or 57.
int32_t GetCertFrom_MY_Store(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, PCCERT_CONTEXT& found);

// Writes what the stores hold and the folders do not as PEM files named by UID (TFolderWriter:
// no file is replaced or deleted); false when a file could not be written.
bool SaveAbonentsCertificatesToDisk(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident);
bool SaveCACertificatesToDisk(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident);
// Every certificate of the store that dir does not hold to dir\<UID>.cer (or a free variant of
// the name), or to the log when dir is empty or logOnly; false when a file could not be written.
bool SaveCertificatesFromStore(TCryptoAPI20_DLL& dll, HCERTSTORE store, std::u16string_view dir, bool logOnly,
                               std::u16string_view aUIDLocation);

}  // namespace zrs
