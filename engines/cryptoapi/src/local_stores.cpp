// local_stores: InitPublicKeyObjects and the lookups of certificates in the local stores.
#include "local_stores.h"

#include <vector>

#include "ca_roots.h"
#include "cert_loading.h"
#include "chain_engines.h"
#include "crls.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "last_crypto_error.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Builds a wrapper's certificate stores from an identifier set and looks certificates up in them.
// The lookups take CertStoreLock, call InitPublicKeyObjects and then search FLocalStore.
// InitPublicKeyObjects compares the set with the values remembered in the wrapper and, on a
// difference, clears everything and runs BuildStores. All state lives in the TCryptoAPI20_DLL
// object, which owns the stores and contexts until ClearPublicKeyObjects or ClearImportedObjects
// releases them.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Provider types 420 to 423 get handle 0 when the local stores are opened; type 75, for example,
// passes the wrapper's own handle.
bool IsStoreWithoutProvider(const TCryptoAPI20_DLL& dll) {
  return dll.FProviderType >= 420 && dll.FProviderType <= 423;
}

HCRYPTPROV StoreProvider(const TCryptoAPI20_DLL& dll) { return IsStoreWithoutProvider(dll) ? 0 : dll.FProviderHandle; }

HCERTSTORE OpenMemoryStore(TCryptoAPI20_DLL& dll) {
  // The no-release flag keeps the provider handle open when the store is closed, because the
  // handle belongs to the wrapper.
  return dll.Crypt()->CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, StoreProvider(dll),
                                    CERT_STORE_CREATE_NEW_FLAG | CERT_STORE_NO_CRYPT_RELEASE_FLAG, nullptr);
}

void FreeList(TCryptoAPI20_DLL& dll, std::vector<TNamedCert>& list) {
  for (TNamedCert& e : list)
    if (e.cert) dll.Crypt()->CertFreeCertificateContext(e.cert);
  list.clear();
}

// The pointer is nulled after the release, so a repeated cleanup does nothing.
void FreeCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT& cert) {
  if (cert) dll.Crypt()->CertFreeCertificateContext(cert);
  cert = nullptr;
}

void CloseStore(TCryptoAPI20_DLL& dll, HCERTSTORE& store) {
  if (store) dll.Crypt()->CertCloseStore(store, 0);
  store = nullptr;
}

// Expects the fields to be cleared beforehand. An error return leaves the stores opened so far in
// the wrapper, and the caller clears them.
int32_t BuildStores(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, bool bInitSelf) {
  TCapiCrypt32& c = *dll.Crypt();
  if (plat::SameText16(ident.aAbonentCertPath, u"MY")) {
    dll.FLocalStore = c.CertOpenSystemStore(StoreProvider(dll), u"MY");
    dll.FLocalStore_Is_MY = true;
  } else {
    dll.FLocalStore = OpenMemoryStore(dll);
    dll.FLocalStore_Is_MY = false;
  }
  if (!dll.FLocalStore) return LastCryptoError(u"InitPublicKeyObjects - FCertOpenStore", kCapiNoCryptoError);
  // With ROOT as the CA path FRootStore stays null, which selects the system root branch further
  // down.
  if (!plat::SameText16(ident.aCACertificate, u"ROOT")) {
    dll.FRootStore = OpenMemoryStore(dll);
    if (!dll.FRootStore) return LastCryptoError(u"InitPublicKeyObjects - FRootStore=Nil", kCapiNoCryptoError);
  }
  dll.FIssuerCertificateStore = OpenMemoryStore(dll);
  if (!dll.FIssuerCertificateStore)
    return LastCryptoError(u"InitPublicKeyObjects - FIssuerCertificateStore=Nil", kCapiNoCryptoError);
  dll.FIssuerCertificateListExists = true;

  if (!ident.aCRLPath.empty()) {
    std::vector<std::u16string> files;
    FindFilesByExtension(ident.aCRLPath, u"crl", files, TDirRecursion::drRecursive);
    for (const std::u16string& f : files) {
      PCCRL_CONTEXT crl = nullptr;
      // A CRL file that cannot be loaded is skipped and does not fail the build.
      if (LoadCRLFromFile(dll, f, crl)) continue;
      FAddCRLToLocalStore(dll, crl);
      c.CertFreeCRLContext(crl);
    }
  }

  HCERTSTORE root = c.CertOpenSystemStore(dll.FProviderHandle, u"ROOT");
  if (dll.FRootStore) {
    std::vector<std::u16string> files;
    FindFilesByExtension(ident.aCACertificate, u"cer", files, TDirRecursion::drRecursive);
    for (const std::u16string& f : files) {
      PCCERT_CONTEXT cert = nullptr;
      if (LoadCertContextFromFile(dll, f, cert)) continue;
      AddCACertInRoot(dll, ident, root, cert);
      CheckForCACertAndIncludeItToList(dll, f, cert);
      c.CertFreeCertificateContext(cert);
    }
    // The imported list keeps ownership of its contexts, so they are not freed here as the file
    // ones are.
    for (const TNamedCert& e : dll.FImportedCACerts) {
      AddCACertInRoot(dll, ident, root, e.cert);
      CheckForCACertAndIncludeItToList(dll, u"IMPORTED_CA", e.cert);
    }
  } else if (root) {
    // Each enumeration call frees the context passed to it, so a loop that runs to the end has
    // nothing left to free.
    for (PCCERT_CONTEXT cert = c.CertEnumCertificatesInStore(root, nullptr); cert;
         cert = c.CertEnumCertificatesInStore(root, cert))
      CheckForCACertAndIncludeItToList(dll, u"ROOT", cert);
  }
  if (root) c.CertCloseStore(root, 0);

  if (dll.FLocalStore_Is_MY) {
    for (PCCERT_CONTEXT cert = c.CertEnumCertificatesInStore(dll.FLocalStore, nullptr); cert;
         cert = c.CertEnumCertificatesInStore(dll.FLocalStore, cert))
      CheckForCACertAndIncludeItToList(dll, u"MY", cert);
  } else if (!ident.aAbonentCertPath.empty()) {
    std::vector<std::u16string> files;
    FindFilesByExtension(ident.aAbonentCertPath, u"cer", files, TDirRecursion::drRecursive);
    for (const std::u16string& f : files) {
      PCCERT_CONTEXT cert = nullptr;
      if (LoadCertContextFromFile(dll, f, cert)) continue;
      // A certificate found in two files is stored once, because the existing entry is kept.
      c.CertAddCertificateContextToStore(dll.FLocalStore, cert, CERT_STORE_ADD_USE_EXISTING, nullptr);
      CheckForCACertAndIncludeItToList(dll, f, cert);
      c.CertFreeCertificateContext(cert);
    }
  }

  // A configured certificate file takes precedence over an imported one.
  if (!ident.aCurrentUserCertificate.empty()) {
    FreeCert(dll, dll.FFileUserCert);
    if (int32_t r = LoadCertContextFromFile(dll, ident.aCurrentUserCertificate, dll.FFileUserCert)) return r;
  } else if (dll.FImportedSelfCert) {
    FreeCert(dll, dll.FFileUserCert);
    dll.FFileUserCert = dll.FImportedSelfCert;
    // Ownership has moved to FFileUserCert; clearing this pointer prevents a second release in
    // ClearImportedObjects.
    dll.FImportedSelfCert = nullptr;
  }

  // A loaded user certificate is checked even when bInitSelf is false; bInitSelf only makes its
  // absence an error.
  if (bInitSelf || dll.FFileUserCert) {
    CryptDebugOut(u"InitPublicKeyObjects -  init self certificate");
    if (!dll.FFileUserCert) return kCapiNoCurrentCert;
    if (GetUIDFromCertContext(dll, dll.FFileUserCert, ident.aUIDLocation).empty()) return 31;
    if (dll.FLocalStore_Is_MY) {
      // The match is by issuer and serial number. The context found in MY then replaces the one
      // loaded before, and a certificate that is not in MY gives 57.
      PCCERT_CONTEXT inMy = c.CertFindCertificateInStore(dll.FLocalStore, kEncoding, 0, CERT_FIND_SUBJECT_CERT,
                                                         dll.FFileUserCert->pCertInfo, nullptr);
      if (!inMy) return 57;
      FreeCert(dll, dll.FFileUserCert);
      // The user's own certificate replaces a copy that the partner files may already have put in
      // the store.
      dll.FFileUserCert = inMy;
    } else if (!c.CertAddCertificateContextToStore(dll.FLocalStore, dll.FFileUserCert,
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      return LastCryptoError(u"InitPublicKeyObjects - FCertAddCertificateContextToStore", kCapiNoCryptoError);
    }
  } else {
    CryptDebugOut(u"InitPublicKeyObjects -  do not init self certificate");
  }
  // The chain setup comes last, once the stores are filled.
  return InitChain(dll);
}

}  // namespace

// Also resets the remembered configuration. The null FLocalStore alone is enough to make the next
// InitPublicKeyObjects rebuild. Imported certificates are left alone, so they are still there for
// that rebuild.
void ClearPublicKeyObjects(TCryptoAPI20_DLL& dll) {
  if (!dll.Crypt()) return;
  CryptDebugOut(u"ClearPublicKeyObjects!");
  FreeCert(dll, dll.FFileUserCert);
  CloseStore(dll, dll.FLocalStore);
  dll.FLocalStore_Is_MY = false;
  CloseStore(dll, dll.FRootStore);
  FreeList(dll, dll.FIssuerCertificateList);
  dll.FIssuerCertificateListExists = false;
  FreeChainEngines(dll);
  CloseStore(dll, dll.FIssuerCertificateStore);
  dll.FUserCertificate.clear();
  dll.FUIDLocation.clear();
  dll.FAbonentCertificate.clear();
  dll.FCACertificate.clear();
  dll.FCRLPath.clear();
  dll.FVerifyCertificate = true;
}

void ClearImportedObjects(TCryptoAPI20_DLL& dll) {
  if (!dll.Crypt()) return;
  FreeCert(dll, dll.FImportedSelfCert);
  FreeList(dll, dll.FImportedCACerts);
  dll.FSkipInstallRootCACerts.clear();
  dll.FSkipInstallRootCACertsExists = false;
}

int32_t InitPublicKeyObjects(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, bool bInitSelf) {
  // Each digit names one reason for a rebuild: a changed CRL path with no store open gives "57" in
  // the log. An empty text means the present stores still fit.
  std::u16string reasons;
  if (dll.FUserCertificate != ident.aCurrentUserCertificate) reasons += u"1";
  if (dll.FUIDLocation != ident.aUIDLocation) reasons += u"2";
  if (dll.FAbonentCertificate != ident.aAbonentCertPath) reasons += u"3";
  if (dll.FCACertificate != ident.aCACertificate) reasons += u"4";
  if (dll.FCRLPath != ident.aCRLPath) reasons += u"5";
  if (dll.FVerifyCertificate != ident.aVerifyCert) reasons += u"6";
  if (!dll.FLocalStore) reasons += u"7";
  if (!dll.FFileUserCert && bInitSelf) reasons += u"8";
  if (reasons.empty()) return 0;
  CryptDebugOut(u"InitPublicKeyObjects rebuild on: " + reasons);
  ClearPublicKeyObjects(dll);
  if (int32_t r = BuildStores(dll, ident, bInitSelf)) {
    ClearPublicKeyObjects(dll);
    return r;
  }
  // The configuration is remembered only after a successful build, so a failed one is tried again
  // on the next call.
  dll.FUserCertificate = ident.aCurrentUserCertificate;
  dll.FUIDLocation = ident.aUIDLocation;
  dll.FAbonentCertificate = ident.aAbonentCertPath;
  dll.FCACertificate = ident.aCACertificate;
  dll.FCRLPath = ident.aCRLPath;
  dll.FVerifyCertificate = ident.aVerifyCert;
  if (bInitSelf && ident.aVerifyCertOnSign) return VerifyCertIfRequired(dll, dll.FFileUserCert, ident);
  return 0;
}

// Only the first match counts: if its verification fails, that code is returned and the search
// does not go on to a later certificate with the same UID.
int32_t FindLocalStoreCertByUID(TCryptoAPI20_DLL& dll, HCERTSTORE store, const std::u16string& aUID,
                                const TPubKeyIdentifiers& ident, bool bVerify, PCCERT_CONTEXT& cert) {
  cert = nullptr;
  if (!store) return kCapiNoRecipientCert;
  TCapiCrypt32& c = *dll.Crypt();
  for (PCCERT_CONTEXT it = c.CertEnumCertificatesInStore(store, nullptr); it;
       it = c.CertEnumCertificatesInStore(store, it)) {
    if (!plat::SameText16(GetUIDFromCertContext(dll, it, ident.aUIDLocation), aUID)) continue;
    // The duplicate is the caller's reference. The enumerated context needs its own release
    // because the loop is left early.
    cert = c.CertDuplicateCertificateContext(it);
    c.CertFreeCertificateContext(it);
    if (bVerify)
      if (int32_t r = VerifyCertIfRequired(dll, cert, ident)) {
        FreeCert(dll, cert);
        return r;
      }
    return 0;
  }
  return kCapiNoRecipientCert;
}

int32_t GetPublicKeyObjects(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, const char16_t* aUID,
                            bool bInitSelf, PCCERT_CONTEXT& cert) {
  cert = nullptr;
  if (ident.aUIDLocation.empty()) return 20;
  if (ident.aContainerNameLocation.empty()) return kCapiNoContainerNameLocation;
  // Held through both the build and the search, so another thread taking this lock cannot replace
  // the stores in between.
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  if (int32_t r = InitPublicKeyObjects(dll, ident, bInitSelf)) return r;
  if (aUID) return FindLocalStoreCertByUID(dll, dll.FLocalStore, aUID, ident, ident.aVerifyCert, cert);
  // Possible when the caller asks for the current user with bInitSelf false and no certificate is
  // configured or imported.
  if (!dll.FFileUserCert) {
    ClearPublicKeyObjects(dll);
    return kCapiNoCurrentCert;
  }
  std::u16string sn = GetUIDFromCertContext(dll, dll.FFileUserCert, u"SN");
  if (sn.empty()) {
    ClearPublicKeyObjects(dll);
    return 31;
  }
  // The current user is searched by serial number whatever location the caller configured, so a
  // copy of the identifiers is changed and the caller's set stays as it was.
  TPubKeyIdentifiers bySN = ident;
  bySN.aUIDLocation = u"SN";
  return FindLocalStoreCertByUID(dll, dll.FLocalStore, sn, bySN, ident.aVerifyCert, cert);
}

int32_t GetPublicKeyObjectsBySNandIssuer(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident,
                                         const CERT_INFO& signer, PCCERT_CONTEXT& cert) {
  cert = nullptr;
  if (ident.aUIDLocation.empty()) return 20;
  if (ident.aContainerNameLocation.empty()) return kCapiNoContainerNameLocation;
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  int32_t r = InitPublicKeyObjects(dll, ident, false);
  CryptDebugOut(u"InitPublicKeyObjects: " + NumText(r));
  if (r) return r;
  TCapiCrypt32& c = *dll.Crypt();
  // Only the issuer and serial number in signer are used for this match.
  cert = c.CertFindCertificateInStore(dll.FLocalStore, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &signer, nullptr);
  if (!cert) {
    // CryptoAPI keeps serial numbers with the lowest byte first, so bytes 34 12 stand for 1234.
    CryptDebugOut(u"GetPublicKeyObjectsBySNandIssuer - Can not find certificate " +
                  ReversedBufferToHex(signer.SerialNumber.pbData, signer.SerialNumber.cbData));
    return LastCryptoError(u"GetPublicKeyObjectsBySNandIssuer - FCertFindCertificateInStore", kCapiSignerNotInStore);
  }
  // This path follows aVerifyCertOnSign, whereas GetPublicKeyObjects follows aVerifyCert.
  if (ident.aVerifyCertOnSign)
    if (int32_t v = VerifyCertIfRequired(dll, cert, ident)) {
      FreeCert(dll, cert);
      return v;
    }
  return 0;
}

}  // namespace zrs
