// wrapper_cert_ops: the current user's certificate and its name.
#include "wrapper_cert_ops.h"

#include "cert_loading.h"

namespace zrs {

namespace {
// Reads the current user's certificate name, and sets up or tears down what decrypting with that
// user's key needs. InitDecryptParam gets the certificate, then its key, then builds a one-entry
// memory store that ties the two together. FinishDecryptParam releases these in reverse order, and
// InitDecryptParam calls it itself when one of the store steps fails. Functions that return a
// number give 0 for success and an error code otherwise.
constexpr int32_t kNoCurrentCert = 24;
}

int32_t GetCurrentCertName(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string& CertName) {
  CertName.clear();
  if (ident.aCurrentUserCertificate.empty()) return kNoCurrentCert;
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = LoadCertContextFromFile(dll, ident.aCurrentUserCertificate, cert)) return r;
  CertName = GetUIDFromCertContext(dll, cert, ident.aUIDLocation);
  dll.Crypt()->CertFreeCertificateContext(cert);
  return 0;
}

}  // namespace zrs

#include "framework/debug_log.h"
#include "local_stores.h"
#include "signing_context.h"

namespace zrs {

int32_t InitDecryptParam(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                         int32_t InLastLoad, TDecryptKeyParam& d, const std::string& EncryptAlgOID) {
  if (EncryptAlgOID.empty()) return 12;
  TCapiCrypt32& c = *dll.Crypt();
  TSignCertParam& k = d.aKeyParam;
  if (int32_t r = GetPublicKeyObjects(dll, PubKeyIdent, nullptr, true, k.aSignCert)) return r;
  // No store exists yet, so only the certificate is released here; the null keeps a later
  // FinishDecryptParam from freeing it twice.
  if (int32_t r = InitSignParam(dll, PubKeyIdent, InLastReq, k, false, d.bLoaded, false, 0, InLastLoad)) {
    c.CertFreeCertificateContext(k.aSignCert);
    k.aSignCert = nullptr;
    return r;
  }
  int32_t r = 0;
  // The no-release flag leaves the provider handle open when the store closes, because the key
  // parameters hold it until FinishSignParam.
  d.aDecrStore = c.CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, k.aSignProv,
                                 CERT_STORE_CREATE_NEW_FLAG | CERT_STORE_NO_CRYPT_RELEASE_FLAG, nullptr);
  // Receives the store's own context. The key is attached to that one, because decryption searches
  // the store and does not see k.aSignCert.
  PCCERT_CONTEXT inStore = nullptr;
  if (!d.aDecrStore) {
    r = LastCryptoError(u"InitDecryptParam - aDecryptParams.aDecrStore = Nil", 81);
  } else if (!c.CertAddCertificateContextToStore(d.aDecrStore, k.aSignCert, CERT_STORE_ADD_ALWAYS, &inStore)) {
    r = LastCryptoError(u"InitDecryptParam - CertAddCertificateContextToStore", 81);
  } else if (!inStore) {
    r = LastCryptoError(u"InitDecryptParam - DecryptCertInStore = Nil", 81);
  } else if (!c.CertSetCertificateContextProperty(inStore, CERT_KEY_CONTEXT_PROP_ID, CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                                  &k.aSignKeyContext)) {
    r = LastCryptoError(u"InitDecryptParam - CertSetCertificateContextProperty", 81);
  }
  if (inStore) c.CertFreeCertificateContext(inStore);
  if (r) {
    FinishDecryptParam(dll, d, false);
    return r;
  }
  d.aDecrParam = CRYPT_DECRYPT_MESSAGE_PARA{};
  d.aDecrParam.cbSize = sizeof(CRYPT_DECRYPT_MESSAGE_PARA);
  d.aDecrParam.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  d.aDecrParam.cCertStore = 1;
  // Points into d itself, so d must stay at the same address until decryption is done; a copy
  // would still refer to the old object's store field.
  d.aDecrParam.rghCertStore = &d.aDecrStore;
  return 0;
}

void FinishDecryptParam(TCryptoAPI20_DLL& dll, TDecryptKeyParam& d, bool bRequested) {
  TCapiCrypt32& c = *dll.Crypt();
  if (d.aDecrStore) c.CertCloseStore(d.aDecrStore, 0);
  d.aDecrStore = nullptr;
  FinishSignParam(dll, d.aKeyParam, d.bLoaded, bRequested);
  if (d.aKeyParam.aSignCert) c.CertFreeCertificateContext(d.aKeyParam.aSignCert);
  d.aKeyParam.aSignCert = nullptr;
}

void ClearGlobalObjects(TCryptoAPI20_DLL& dll) {
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  ReleaseCachedSignKey(dll);
}

}  // namespace zrs
