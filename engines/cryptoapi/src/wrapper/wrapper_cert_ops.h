#pragma once
// wrapper_cert_ops: the wrapper's operations around the user's own key and the partners'
// certificates: resets, inclusion of partners' certificates, the UID and name of the current
// certificate, a certificate's PEM text by UID, deletion of the user's key, the certificate in
// its key container and the decryption parameters of the current key.
#include <cstdint>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "framework/co_types.h"
#include "pubkey_identifiers.h"
#include "signing_context.h"

namespace zrs {

// The subject attribute at a UID location (an OID text).
std::u16string GetSubjectValueByLocation(TCryptoAPI20_DLL& dll, const CERT_NAME_BLOB& name,
                                         std::u16string_view location);

// Frees the certificate context, if any, and clears the pointer.
void FreeCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT& cert);
// Drops the current certificate and the cached signing key.
void ClearSecretKeyAndCurrentCert(TCryptoAPI20_DLL& dll);
// Drops the certificate stores and the cached signing key.
void ClearGlobalObjects(TCryptoAPI20_DLL& dll);

// A partner's certificate from a file, a buffer or a context joins the local store (replacing
// earlier certificates of its UID), or waits for the next build when there is no store.
int32_t IncludeCertificate(TCryptoAPI20_DLL& dll, std::u16string_view aCertFilename, const TPubKeyIdentifiers& ident);
int32_t IncludeCertificateBuffer(TCryptoAPI20_DLL& dll, const void* aCertBuffer, uint32_t aCertLen,
                                 const TPubKeyIdentifiers& ident);
int32_t IncludeCertificateContext(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident);
// Loads a certificate file into a store: 0 and the file's context (the caller frees it).
int32_t AddCertificateToLocalStore(TCryptoAPI20_DLL& dll, HCERTSTORE store, std::u16string_view fileName,
                                   PCCERT_CONTEXT& cert);
int32_t FAddCRLToLocalStore(TCryptoAPI20_DLL& dll, HCERTSTORE store, PCCRL_CONTEXT crl);

// The UID of the current certificate; with CheckSKeyReady its key is loaded (and given back)
// and ContainerName is the key's container.
int32_t GetCurrentCertNameEx(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string& CertName,
                             std::u16string& ContainerName, int32_t InLastReq, int32_t InLastLoad,
                             bool CheckSKeyReady, bool bInstallCert);
int32_t GetCurrentCertName(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string& CertName,
                           int32_t InLastReq = 0, int32_t InLastLoad = 0, bool CheckSKeyReady = false);
int32_t GetUIDFromCertBuffer(TCryptoAPI20_DLL& dll, const void* aCertBuf, uint32_t aCertSize,
                             std::u16string_view aUIDLocation, std::u16string& UID);
int32_t GetUIDFromCertFile(TCryptoAPI20_DLL& dll, std::u16string_view aCertFile, std::u16string_view aUIDLocation,
                           std::u16string& UID);
// The PEM text (closing NUL included) of the certificate of the UID; 5 and the needed size
// when the buffer is smaller.
int32_t GetCertificateByUID(TCryptoAPI20_DLL& dll, std::u16string_view aUID, const TPubKeyIdentifiers& ident,
                            char* aCertificateBuffer, int32_t& aCertificateBufferSize);

// Deletes the current user's key container once the callback (when given) answers 1.
int32_t DeleteSelfKey(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, TDelKeyRequestFunc AskDelKeyRequest,
                      void* aData, int32_t aSize, int32_t InLastReq, int32_t InLastLoad);
// Writes the current certificate into its key container.
int32_t InstallCertificateToCurrentKeyContainer(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident);

// The current key and a store with its certificate, for decrypting messages. aDecrParam points
// into the record itself: the record is not copied while it is used.
struct TDecryptKeyParam {
  TSignCertParam aKeyParam;
  HCERTSTORE aDecrStore = nullptr;
  CRYPT_DECRYPT_MESSAGE_PARA aDecrParam{};
};
int32_t InitDecryptParam(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, int32_t InLastReq,
                         int32_t InLastLoad, TDecryptKeyParam& params, std::string_view aEncryptAlgOID);
// Gives back what InitDecryptParam took: the key reference, the store and the certificate.
void FinishDecryptParam(TCryptoAPI20_DLL& dll, TDecryptKeyParam& params, bool bKeyLoaded);
// Loads the current key once and gives it back: the key-loading result.
int32_t RemoteGenerateCreateLocalStore(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident);

}  // namespace zrs
