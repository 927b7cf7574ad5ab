// wrapper_cert_ops: the current user's certificate and key, and the partners' certificates.
#include "wrapper_cert_ops.h"

#include "ca_certificates.h"
#include "capi_common.h"
#include "cert_loading.h"
#include "chain_engines.h"
#include "container_names.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "local_stores.h"
#include "platform/text.h"
#include "signing_context.h"

namespace zrs {

namespace {

// InitDecryptParam returns this code when it is given no encryption algorithm OID.
constexpr int32_t kNoEncryptAlg = 12;
using TLock = std::lock_guard<std::recursive_mutex>;

// The current user's certificate: through the stores, else from its file, else the one the
// wrapper holds. 0 and a context the caller frees, or a code.
int32_t CurrentCertificate(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, PCCERT_CONTEXT& cert) {
  // A failure here is not reported; the result of the next source replaces it.
  if (GetPublicKeyObjects(dll, ident, nullptr, true, cert) == 0) return 0;
  // Once a file is named its result is final: if it cannot be loaded, the held certificate is not
  // tried.
  if (!ident.aCurrentUserCertificate.empty()) return LoadCertContextFromFile(dll, ident.aCurrentUserCertificate, cert);
  // The lock covers both the choice and the duplication, so that ClearSecretKeyAndCurrentCert on
  // another thread cannot free the held context in between. The duplicate gives the caller a
  // reference of its own to free.
  TLock g(CertStoreLock());
  if (PCCERT_CONTEXT held = dll.FFileUserCert ? dll.FFileUserCert : dll.FImportedSelfCert)
    cert = dll.Crypt()->CertDuplicateCertificateContext(held);
  return cert ? 0 : kCapiNoCurrentCert;
}

}  // namespace

// Clearing the pointer makes a second call on the same variable do nothing, which the cleanup
// paths here rely on.
void FreeCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT& cert) {
  if (cert) dll.Crypt()->CertFreeCertificateContext(cert);
  cert = nullptr;
}

std::u16string GetSubjectValueByLocation(TCryptoAPI20_DLL& dll, const CERT_NAME_BLOB& name,
                                         std::u16string_view location) {
  // The location is converted because the attribute lookup takes the OID as 8-bit text.
  return GetNameAttributeByOID(dll, name, plat::Utf16ToUtf8(location));
}

void ClearSecretKeyAndCurrentCert(TCryptoAPI20_DLL& dll) {
  {
    // The inner block ends this lock before the key context is released, so this function does not
    // hold it during that call. FImportedSelfCert is left in place, and CurrentCertificate can
    // still fall back to it.
    TLock g(CertStoreLock());
    FreeCert(dll, dll.FFileUserCert);
  }
  CashCryptReleaseContextInKeySection(dll, dll.FSignCryptoProv);
}

void ClearGlobalObjects(TCryptoAPI20_DLL& dll) {
  {
    // As above, the store lock taken here is given up before the cached signing context is
    // released.
    TLock g(CertStoreLock());
    ClearPublicKeyObjects(dll);
  }
  CashCryptReleaseContextInKeySection(dll, dll.FSignCryptoProv);
}

int32_t IncludeCertificate(TCryptoAPI20_DLL& dll, std::u16string_view aCertFilename, const TPubKeyIdentifiers& ident) {
  // IncludeCertificateContext takes this lock again, which works because the mutex is recursive.
  // Holding it here keeps the store unchanged between the initialisation and the inclusion.
  TLock g(CertStoreLock());
  // This runs before the inclusion, which looks at FLocalStore to choose between the store and the
  // waiting list. If it fails, the file is not read.
  if (int32_t r = InitPublicKeyObjects(dll, ident, false)) return r;
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = LoadCertContextFromFile(dll, aCertFilename, cert)) return r;
  int32_t r = IncludeCertificateContext(dll, cert, ident);
  // The CA check runs whatever the inclusion returned, and its outcome does not alter r.
  CheckForCACertAndIncludeItToList(dll, aCertFilename, cert);
  FreeCert(dll, cert);
  return r;
}

int32_t IncludeCertificateBuffer(TCryptoAPI20_DLL& dll, const void* aCertBuffer, uint32_t aCertLen,
                                 const TPubKeyIdentifiers& ident) {
  // Unlike IncludeCertificate, this does not initialise the stores: with no FLocalStore yet, the
  // certificate goes to the waiting list.
  TLock g(CertStoreLock());
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(dll, aCertBuffer, aCertLen, cert)) return r;
  int32_t r = IncludeCertificateContext(dll, cert, ident);
  FreeCert(dll, cert);
  return r;
}

// The caller keeps its reference to cert and frees it afterwards; the store and the waiting list
// hold their own. The UID read at ident.aUIDLocation decides which earlier certificates are
// replaced.
int32_t IncludeCertificateContext(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident) {
  TCapiCrypt32& c = *dll.Crypt();
  TLock g(CertStoreLock());
  std::u16string uid = GetUIDFromCertContext(dll, cert, ident.aUIDLocation);
  CryptDebugOut(u"IncludeCertificateContext - Start " + uid);
  if (dll.FLocalStore) {
    // Adding first means that a store which refuses the certificate returns an error before
    // anything of the partner has been removed.
    if (!c.CertAddCertificateContextToStore(dll.FLocalStore, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      return LastCryptoError(u"IncludeCertificate - CertAddCertificateContextToStore");
    // Earlier certificates of the partner go; a certificate without a UID replaces nothing.
    if (!uid.empty()) InternalRemoveAbonentFromStore(dll, uid, ident.aUIDLocation);
    // The removal goes by UID, which the new certificate shares, so it is added again. If it is
    // still there, REPLACE_EXISTING prevents a second copy.
    if (!c.CertAddCertificateContextToStore(dll.FLocalStore, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      return LastCryptoError(u"IncludeCertificate Context- CertAddCertificateContextToStore");
    CryptDebugOut(u"IncludeCertificateContext - Include To Store OK: " + uid);
    AddToGlobalCertList(dll, cert, ident.aUIDLocation);
  } else {
    // The list is created at the first certificate that has to wait for a store.
    if (!dll.FImportedABCerts) dll.FImportedABCerts = std::make_unique<TNamedCertList>();
    TNamedCertList& list = *dll.FImportedABCerts;
    for (auto it = list.begin(); it != list.end(); ++it)
      if (plat::SameText16(it->name, uid)) {
        // The entry's reference is freed before the entry goes. Leaving the loop at once is
        // required, since erase invalidates the iterator, and sufficient, since the list holds one
        // entry for a UID.
        FreeCert(dll, it->cert);
        list.erase(it);
        break;
      }
    // The list needs its own reference, because the callers in this unit free theirs right after
    // the call.
    PCCERT_CONTEXT dup = c.CertDuplicateCertificateContext(cert);
    if (!dup) return LastCryptoError(u"IncludeCertificate - CertDuplicateCertificateContext on import");
    list.push_back({uid, dup});
    CryptDebugOut(u"IncludeCertificateContext - add cert to include: " + uid);
  }
  // Verification needs both the wrapper's flag and the one in ident. It comes last, so a non-zero
  // result reports a failed check but does not undo the inclusion.
  if (dll.FVerifyCertificate && ident.aVerifyCertOnSign) return VerifyCertByChainEngine(dll, cert, ident);
  return 0;
}

int32_t AddCertificateToLocalStore(TCryptoAPI20_DLL& dll, HCERTSTORE store, std::u16string_view fileName,
                                   PCCERT_CONTEXT& cert) {
  if (int32_t r = LoadCertContextFromFile(dll, fileName, cert)) return r;
  // ADD_ALWAYS makes a new entry even when the store already has the same certificate.
  if (!dll.Crypt()->CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_ALWAYS, nullptr)) {
    // The error is read before FreeCert, which may change it. On this path the caller gets a null
    // cert and has nothing to free.
    int32_t r = LastCryptoError(u"AddCertificateToLocalStore - CertAddCertificateContextToStore");
    FreeCert(dll, cert);
    return r;
  }
  return 0;
}

int32_t FAddCRLToLocalStore(TCryptoAPI20_DLL& dll, HCERTSTORE store, PCCRL_CONTEXT crl) {
  // ADD_NEWER replaces an older CRL of the same issuer. When the store's CRL is as new or newer
  // the call fails, and that error is returned although a usable CRL is present.
  if (!dll.Crypt()->CertAddCRLContextToStore(store, crl, CERT_STORE_ADD_NEWER, nullptr))
    return LastCryptoError(u"FAddCRLToLocalStore - CertAddCertificateContextToStore");
  return 0;
}

// CertName is filled before the key is tried, so it stays set when loading the key fails.
// ContainerName changes only when the key was asked for and loaded. An empty UID is not treated as
// an error.
int32_t GetCurrentCertNameEx(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string& CertName,
                             std::u16string& ContainerName, int32_t InLastReq, int32_t InLastLoad,
                             bool CheckSKeyReady, bool bInstallCert) {
  CertName.clear();
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = CurrentCertificate(dll, ident, cert)) return r;
  CertName = GetUIDFromCertContext(dll, cert, ident.aUIDLocation);
  int32_t r = 0;
  if (CheckSKeyReady) {
    TSignCertParam p;
    // The record borrows the certificate; it is freed once at the end through cert, not through p.
    p.aSignCert = cert;
    bool loaded = false;
    r = InitSignParam(dll, ident, InLastReq, InLastLoad, p, bInstallCert, loaded);
    if (r == 0) {
      // The name is copied out before FinishSignParam gives the key back.
      ContainerName = p.ContainerName;
      FinishSignParam(dll, p, loaded, true);
    }
  }
  FreeCert(dll, cert);
  return r;
}

int32_t GetCurrentCertName(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string& CertName,
                           int32_t InLastReq, int32_t InLastLoad, bool CheckSKeyReady) {
  std::u16string container;
  return GetCurrentCertNameEx(dll, ident, CertName, container, InLastReq, InLastLoad, CheckSKeyReady, false);
}

// A certificate that parses but has no UID at the location is an error here, while
// GetUIDFromCertFile returns 0 with an empty UID for it.
int32_t GetUIDFromCertBuffer(TCryptoAPI20_DLL& dll, const void* aCertBuf, uint32_t aCertSize,
                             std::u16string_view aUIDLocation, std::u16string& UID) {
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(dll, aCertBuf, aCertSize, cert)) return r;
  UID = GetUIDFromCertContext(dll, cert, aUIDLocation);
  FreeCert(dll, cert);
  if (!UID.empty()) return 0;
  // The last error may still be that of the DER attempt before a base64 certificate was read:
  // a missing UID is always 31.
  CryptDebugOut(u"RemoveSign - GetUIDFromCertContext: no UID at " + std::u16string(aUIDLocation));
  return kCapiUIDNotRead;
}

int32_t GetUIDFromCertFile(TCryptoAPI20_DLL& dll, std::u16string_view aCertFile, std::u16string_view aUIDLocation,
                           std::u16string& UID) {
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = LoadCertContextFromFile(dll, aCertFile, cert)) return r;
  CryptDebugOut(u"1-1. Get context : 0 " + std::u16string(aUIDLocation));
  // The result may be empty while the function still returns 0, so a caller that needs a UID has
  // to test the text.
  UID = GetUIDFromCertContext(dll, cert, aUIDLocation);
  FreeCert(dll, cert);
  return 0;
}

int32_t GetCertificateByUID(TCryptoAPI20_DLL& dll, std::u16string_view aUID, const TPubKeyIdentifiers& ident,
                            char* aCertificateBuffer, int32_t& aCertificateBufferSize) {
  PCCERT_CONTEXT cert = nullptr;
  std::u16string uid(aUID);
  // A UID with the flag false selects a partner's certificate; the calls for the user's own
  // certificate pass null and true.
  if (int32_t r = GetPublicKeyObjects(dll, ident, &uid, false, cert)) return r;
  // The PEM text is a separate string, so the context can be freed before the copy, whose result
  // is then returned directly.
  std::string pem = CertToPEM(cert);
  FreeCert(dll, cert);
  return CopyToOutBuffer(kCapiBufferTooSmall, pem.data(), pem.size(), aCertificateBuffer, &aCertificateBufferSize);
}

int32_t DeleteSelfKey(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, TDelKeyRequestFunc AskDelKeyRequest,
                      void* aData, int32_t aSize, int32_t InLastReq, int32_t InLastLoad) {
  CryptDebugOut(u"DeleteSelfKey - start");
  std::u16string uid, container;
  // CheckSKeyReady is true because only loading the key yields the container name. A key that
  // cannot be loaded is therefore not deleted, and the loading error is returned.
  if (int32_t r = GetCurrentCertNameEx(dll, ident, uid, container, InLastReq, InLastLoad, true, false)) return r;
  CryptDebugOut(u"DeleteSelfKey - Delete key " + uid + u" from " + container);
  // Without a callback the key is deleted with no question. Any answer but 1 leaves it in place
  // and returns 0, the same code as a completed deletion.
  if (AskDelKeyRequest && AskDelKeyRequest(container.c_str(), aData, aSize) != 1) {
    CryptDebugOut(u"DeleteSelfKey - delete key " + container + u" not confirmed");
    return 0;
  }
  // The cached context of the key goes first: it must not outlive its container.
  CashCryptReleaseContextInKeySection(dll, dll.FSignCryptoProv);
  HCRYPTPROV h = 0;
  // With CRYPT_DELETEKEYSET the call deletes the container and yields no usable handle, so h is
  // not released.
  if (!dll.Advapi()->CryptAcquireContext(&h, container.c_str(), dll.ProviderNameOrNil(), dll.FProviderType,
                                         CRYPT_DELETEKEYSET))
    return LastCryptoError(u"DeleteSelfKey - CryptAcquireContext CRYPT_DELETEKEYSET");
  CryptDebugOut(u"DeleteSelfKey - key " + container + u" deleted from " + dll.FProviderName);
  return 0;
}

int32_t InstallCertificateToCurrentKeyContainer(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident) {
  const std::u16string step = u"InstallCertificateToCurrentKeyContainer - ";
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = GetPublicKeyObjects(dll, ident, nullptr, true, cert)) return r;
  std::u16string container, diskPath;
  // The container is found from the certificate itself, without loading the key through
  // InitSignParam.
  if (int32_t r = GetContainerNameFromCert(dll, cert, ident, container, diskPath)) {
    FreeCert(dll, cert);
    return r;
  }
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  // Keeps the first error. The cleanup calls below run in any case, but theirs is stored only
  // while r is 0: if setting the certificate and destroying the key both fail, the first failure
  // is returned.
  int32_t r = 0;
  if (!a.CryptAcquireContext(&prov, container.c_str(), dll.ProviderNameOrNil(), dll.FProviderType, 0)) {
    r = LastCryptoError(step + u"FCryptAcquireContext");
  } else {
    // A certificate without an algorithm OID is passed on as empty text rather than as a null
    // pointer.
    DWORD spec = GetDefaultKeySpec(dll, cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                                            ? cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                                            : "");
    if (!a.CryptGetUserKey(prov, spec, &key)) {
      r = LastCryptoError(step + u"FCryptGetUserKey");
    } else {
      // KP_CERTIFICATE takes no length, so the buffer must hold one whole DER certificate.
      std::vector<BYTE> der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
      if (!a.CryptSetKeyParam(key, KP_CERTIFICATE, der.data(), 0)) r = LastCryptoError(step + u"FCryptSetKeyParam");
      if (!a.CryptDestroyKey(key) && !r) r = LastCryptoError(step + u"FCryptDestroyKey");
    }
    if (!a.CryptReleaseContext(prov, 0) && !r) r = LastCryptoError(step + u"FCryptReleaseContext");
  }
  FreeCert(dll, cert);
  return r;
}

int32_t InitDecryptParam(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, int32_t InLastReq,
                         int32_t InLastLoad, TDecryptKeyParam& params, std::string_view aEncryptAlgOID) {
  // Only the presence of the OID is checked, before anything is acquired, so this return leaves
  // params untouched.
  if (aEncryptAlgOID.empty()) return kNoEncryptAlg;
  TCapiCrypt32& c = *dll.Crypt();
  TSignCertParam& key = params.aKeyParam;
  if (int32_t r = GetPublicKeyObjects(dll, ident, nullptr, true, key.aSignCert)) return r;
  bool loaded = false;
  if (int32_t r = InitSignParam(dll, ident, InLastReq, InLastLoad, key, false, loaded)) {
    // The key was not loaded, so only the certificate is given back here; later failures go
    // through the full cleanup.
    FreeCert(dll, key.aSignCert);
    return r;
  }
  // Reads the last error before the cleanup calls can replace it. FinishDecryptParam accepts a
  // store that is still null, so this serves every step after the key is loaded.
  auto fail = [&](std::u16string_view step) {
    int32_t r = LastCryptoError(step);
    FinishDecryptParam(dll, params, loaded);
    return r;
  };
  // A temporary store in memory holds just this certificate. NO_CRYPT_RELEASE keeps closing the
  // store from releasing the provider handle, which belongs to the key record.
  params.aDecrStore = c.CertOpenStore(CERT_STORE_PROV_MEMORY, kCapiEncoding, key.aSignProv,
                                      CERT_STORE_CREATE_NEW_FLAG | CERT_STORE_NO_CRYPT_RELEASE_FLAG, nullptr);
  if (!params.aDecrStore) return fail(u"InitDecryptParam - aDecryptParams.aDecrStore = Nil");
  // Receives the store's own copy of the certificate. The key must be attached to that copy,
  // because decryption looks for the recipient in the store and not at key.aSignCert.
  PCCERT_CONTEXT inStore = nullptr;
  if (!c.CertAddCertificateContextToStore(params.aDecrStore, key.aSignCert, CERT_STORE_ADD_ALWAYS, &inStore))
    return fail(u"InitDecryptParam - CertAddCertificateContextToStore");
  if (!inStore) return fail(u"InitDecryptParam - DecryptCertInStore = Nil");
  // Ties the open key to the certificate, so that decryption uses this handle instead of opening
  // the container by name. The flag again leaves the handle's release to the key record.
  BOOL set = c.CertSetCertificateContextProperty(inStore, CERT_KEY_CONTEXT_PROP_ID, CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                                 &key.aSignKeyContext);
  FreeCert(dll, inStore);
  if (!set) return fail(u"InitDecryptParam - CertSetCertificateContextProperty");
  params.aDecrParam.cbSize = sizeof(CRYPT_DECRYPT_MESSAGE_PARA);
  params.aDecrParam.dwMsgAndCertEncodingType = kCapiEncoding;
  params.aDecrParam.cCertStore = 1;
  // The address of the single handle serves as an array of one, matching the count of 1.
  params.aDecrParam.rghCertStore = &params.aDecrStore;
  return 0;
}

void FinishDecryptParam(TCryptoAPI20_DLL& dll, TDecryptKeyParam& params, bool bKeyLoaded) {
  // The store is closed before the key is given back, because its certificate carries a property
  // that refers to the key's provider handle.
  if (params.aDecrStore) dll.Crypt()->CertCloseStore(params.aDecrStore, 0);
  params.aDecrStore = nullptr;
  // Clears the pointer to aDecrStore along with the rest, so that the record cannot be used for
  // decryption until it is initialised again.
  params.aDecrParam = {};
  FinishSignParam(dll, params.aKeyParam, bKeyLoaded, true);
  FreeCert(dll, params.aKeyParam.aSignCert);
}

int32_t RemoteGenerateCreateLocalStore(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident) {
  TSignCertParam p;
  if (int32_t r = GetPublicKeyObjects(dll, ident, nullptr, true, p.aSignCert)) return r;
  bool loaded = false;
  int32_t r = InitSignParam(dll, ident, 0, 0, p, false, loaded);
  // Only a key that was loaded is given back, while the certificate is freed on both outcomes.
  if (r == 0) FinishSignParam(dll, p, loaded, true);
  FreeCert(dll, p.aSignCert);
  return r;
}

}  // namespace zrs
