// local_stores: building, searching and writing back the certificate stores of a wrapper.
#include "local_stores.h"

#include <algorithm>
#include <vector>

#include "ca_certificates.h"
#include "capi_common.h"
#include "cert_loading.h"
#include "chain_engines.h"
#include "crls.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "folder_writer.h"
#include "framework/text_trim.h"
#include "platform/files.h"
#include "platform/text.h"
#include "signing_context.h"
#include "wrapper_cert_ops.h"

namespace zrs {

namespace {

// Builds a wrapper's certificate stores from folders, system stores and imported certificates,
// searches them, and writes them back to disk. InitPublicKeyObjects is the hub: it compares the
// caller's settings with those remembered in dll and, when something differs or is absent, drops
// the stores and rebuilds them. The lookups run it first and then search FLocalStore, with
// FGlobalCertList as an index from uppercased UID to serial number. The building, searching and
// clearing helpers take no lock themselves, so their callers here hold CertStoreLock around them.
// A certificate handed out through a result or out parameter is a reference that the receiver must
// free.
constexpr DWORD kMemoryStoreFlags = CERT_STORE_CREATE_NEW_FLAG | CERT_STORE_NO_CRYPT_RELEASE_FLAG;
using TLock = std::lock_guard<std::recursive_mutex>;

// Providers of types 420 to 423 do not serve certificate stores.
HCRYPTPROV StoreProvider(const TCryptoAPI20_DLL& dll) {
  // A zero handle leaves CertOpenStore with the default provider. Both bounds are inclusive: 423
  // gives 0, 424 gives the wrapper's own handle.
  return dll.FProviderType >= 420 && dll.FProviderType <= 423 ? 0 : dll.FProviderHandle;
}

HCERTSTORE OpenMemoryStore(TCryptoAPI20_DLL& dll) {
  // The no-release flag matters here: without it, closing the store would also release the
  // provider handle, which dll goes on using.
  return dll.Crypt()->CertOpenStore(CERT_STORE_PROV_MEMORY, kCapiEncoding, StoreProvider(dll), kMemoryStoreFlags,
                                    nullptr);
}

HCERTSTORE OpenSystemStore(TCryptoAPI20_DLL& dll, const char16_t* name) {
  return dll.Crypt()->CertOpenSystemStore(StoreProvider(dll), name);
}

// Takes the handle by reference and nulls it, so a second call does nothing. Close flag 0 lets
// contexts that someone still holds outlive the store.
void CloseStore(TCryptoAPI20_DLL& dll, HCERTSTORE& store) {
  if (store) dll.Crypt()->CertCloseStore(store, 0);
  store = nullptr;
}

// The list owns one reference per entry, so each is freed before the list goes. Afterwards the
// pointer is null, which other code tests as "no list", not as an empty one.
void FreeList(TCryptoAPI20_DLL& dll, std::unique_ptr<TNamedCertList>& list) {
  if (!list) return;
  for (TNamedCert& e : *list) FreeCert(dll, e.cert);
  list.reset();
}

// CryptoAPI keeps serial numbers with the least significant byte first, so the bytes are reversed
// to give the usual notation: 34 12 becomes 1234. The index and the lookups by serial number rely
// on this one form.
std::u16string SerialText(PCCERT_CONTEXT cert) {
  return ReversedBufferToHex(cert->pCertInfo->SerialNumber.pbData, cert->pCertInfo->SerialNumber.cbData);
}

// Asking only for the size is enough: the call succeeds when the property exists. The key itself
// is not opened, so no container or token is touched.
bool HasPrivateKeyLink(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert) {
  DWORD size = 0;
  return dll.Crypt()->CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != 0;
}

std::vector<std::u16string> CertFilesUnder(std::u16string_view dir, std::u16string_view ext) {
  std::vector<std::u16string> files;
  // An unset folder contributes no files and is not an error.
  if (dir.empty()) return files;
  // What a writer killed in the folder left (TFolderWriter) goes when the folder is next read.
  plat::RemoveStaleTempFiles(dir);
  FindFilesByExtension(dir, ext, files, TDirRecursion::drRecursive);
  return files;
}

std::u16string SubjectText(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert) {
  TCapiCrypt32& c = *dll.Crypt();
  CERT_NAME_BLOB name = cert->pCertInfo->Subject;
  // Where CertNameToStr is not available, the common name alone stands for the whole subject.
  if (!c.CertNameToStr) return GetNameAttributeByOID(dll, name, "2.5.4.3");
  // The first call returns the length including the terminating null, the second fills the buffer;
  // the loop after it strips that null so that it does not end up inside the text.
  DWORD n = c.CertNameToStr(kCapiEncoding, &name, CERT_X500_NAME_STR, nullptr, 0);
  std::u16string text(n, u'\0');
  if (n) c.CertNameToStr(kCapiEncoding, &name, CERT_X500_NAME_STR, text.data(), n);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

}  // namespace

// Decides whether a UID taken from a certificate may name a file as it stands.
// SaveStoreCertificates and SaveAbonentsCertificatesToDisk fall back to a generated name when it
// says no.
bool IsSafeFileNameUID(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t ch : name)
    if (ch < 0x20 || ch == u'\\' || ch == u'/' || ch == u':' || ch == u'*' || ch == u'?' || ch == u'"' ||
        ch == u'<' || ch == u'>' || ch == u'|')
      return false;
  // Two dots in a row are refused anywhere, so "a..b" fails as well as "..".
  if (name.find(u"..") != std::u16string_view::npos) return false;
  // Device names stay devices whatever extension follows them.
  std::u16string stem = plat::UpperCase16(name.substr(0, name.find(u'.')));
  while (!stem.empty() && stem.back() == u' ') stem.pop_back();
  // The comparison uses the uppercased part before the first dot, without trailing spaces:
  // "con.txt" and "CON .x" both give "CON" and are refused.
  static const char16_t* const kDevices[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
  for (const char16_t* d : kDevices)
    if (stem == d) return false;
  // Exactly four characters ending in a digit: "lpt1.a" is refused, while "COM10" has five and
  // passes.
  if (stem.size() == 4 && (stem.rfind(u"COM", 0) == 0 || stem.rfind(u"LPT", 0) == 0) && stem[3] >= u'0' &&
      stem[3] <= u'9')
    return false;
  // Windows drops trailing spaces and dots, so such a name would end up as a different file.
  return name.back() != u' ' && name.back() != u'.';
}

// Indexes a certificate under its uppercased UID; the pair keeps the UID's own spelling and the
// serial number. Certificates with the same key are appended in loading order, and the lookup
// reads the first. Serial locations need no index, because the store is then searched by serial
// number directly.
void AddToGlobalCertList(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, std::u16string_view aUIDLocation) {
  if (IsSerialLocation(aUIDLocation) || !dll.FGlobalCertList || !cert) return;
  std::u16string sn = SerialText(cert);
  std::u16string uid = GetSubjectValueByLocation(dll, cert->pCertInfo->Subject, aUIDLocation);
  if (!sn.empty() && !uid.empty()) (*dll.FGlobalCertList)[plat::UpperCase16(uid)].emplace_back(uid, sn);
}

// Returns dll to the unbuilt state: with FLocalStore null, the next InitPublicKeyObjects must
// rebuild. The imported certificates and FMyStore are left alone, since a rebuild draws on the
// former and the latter does not depend on the settings.
void ClearPublicKeyObjects(TCryptoAPI20_DLL& dll) {
  CryptDebugOut(u"ClearPublicKeyObjects!");
  if (!dll.Crypt()) return;
  FreeCert(dll, dll.FFileUserCert);
  CloseStore(dll, dll.FLocalStore);
  dll.FLocalStore_Is_MY = false;
  dll.FGlobalCertList.reset();
  CloseStore(dll, dll.FRootStore);
  FreeList(dll, dll.FIssuerCertificateList);
  CloseStore(dll, dll.FIssuerCertificateStore);
  FreeChainEngines(dll);
  for (std::u16string* s : {&dll.FUserCertificate, &dll.FUIDLocation, &dll.FAbonentCertificate, &dll.FCACertificate,
                            &dll.FCRLPath})
    s->clear();
  dll.FVerifyCertificate = true;
}

// Drops what the caller handed over, as opposed to what was built from the settings. Stores
// already built keep their contents until the next rebuild.
void ClearImportedObjects(TCryptoAPI20_DLL& dll) {
  if (!dll.Crypt()) return;
  FreeCert(dll, dll.FImportedSelfCert);
  FreeList(dll, dll.FImportedCACerts);
  FreeList(dll, dll.FImportedABCerts);
  dll.FSkipInstallRootCACerts.reset();
}

// Brings the stores in line with ident. Each digit in reasons marks one difference, so a log entry
// "27" means that the UID location changed and there was no local store. With no difference the
// existing stores are reused. bInitSelf makes the current user's certificate mandatory.
int32_t InitPublicKeyObjects(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, bool bInitSelf) {
  TCapiCrypt32& c = *dll.Crypt();
  std::u16string reasons;
  if (dll.FUserCertificate != ident.aCurrentUserCertificate) reasons += u"1";
  if (dll.FUIDLocation != ident.aUIDLocation) reasons += u"2";
  if (dll.FAbonentCertificate != ident.aAbonentCertPath) reasons += u"3";
  if (dll.FCACertificate != ident.aCACertificate) reasons += u"4";
  if (dll.FCRLPath != ident.aCRLPath) reasons += u"5";
  if (dll.FVerifyCertificate != ident.aVerifyCert) reasons += u"6";
  if (!dll.FLocalStore) reasons += u"7";
  // A missing user certificate forces a rebuild only for callers that need it; the others can work
  // with stores built without one.
  if (!dll.FFileUserCert && bInitSelf) reasons += u"8";
  if (reasons.empty()) return 0;
  CryptDebugOut(u"InitPublicKeyObjects rebuild on: " + reasons);
  ClearPublicKeyObjects(dll);
  // A failed build must not leave half-filled stores that a later call would take for complete.
  // The error code is computed before this runs, so the cleanup cannot overwrite the system's last
  // error.
  auto fail = [&](int32_t code) {
    ClearPublicKeyObjects(dll);
    return code;
  };

  // The path "MY", in any case, selects the user's system store; any other value is a folder whose
  // files fill a memory store.
  dll.FLocalStore_Is_MY = plat::SameText16(ident.aAbonentCertPath, u"MY");
  dll.FLocalStore = dll.FLocalStore_Is_MY ? OpenSystemStore(dll, u"MY") : OpenMemoryStore(dll);
  if (!dll.FLocalStore) return fail(LastCryptoError(u"InitPublicKeyObjects - FCertOpenStore"));
  if (!IsSerialLocation(ident.aUIDLocation))
    dll.FGlobalCertList = std::make_unique<decltype(dll.FGlobalCertList)::element_type>();
  // For "ROOT" FRootStore stays null, and that null later tells the CA step to read the system
  // store instead of a folder.
  if (!plat::SameText16(ident.aCACertificate, u"ROOT")) {
    dll.FRootStore = OpenMemoryStore(dll);
    if (!dll.FRootStore) return fail(LastCryptoError(u"InitPublicKeyObjects - FRootStore=Nil"));
  }
  dll.FIssuerCertificateStore = OpenMemoryStore(dll);
  if (!dll.FIssuerCertificateStore) return fail(LastCryptoError(u"InitPublicKeyObjects - FIssuerCertificateStore=Nil"));
  dll.FIssuerCertificateList = std::make_unique<TNamedCertList>();

  // CRLs of the CRL folder; unreadable files are skipped.
  for (const std::u16string& file : CertFilesUnder(ident.aCRLPath, u"crl")) {
    PCCRL_CONTEXT crl = nullptr;
    // One bad file must not stop the build, so its error is dropped and the loop goes on.
    if (LoadCRLFromFile(dll, file, crl) != 0) continue;
    FAddCRLToLocalStore(dll, dll.FIssuerCertificateStore, crl);
    c.CertFreeCRLContext(crl);
  }

  // CA certificates: of the CA folder (and the caller's), or of the user's ROOT store.
  HCERTSTORE root = OpenSystemStore(dll, u"ROOT");
  if (dll.FRootStore) {
    for (const std::u16string& file : CertFilesUnder(ident.aCACertificate, u"cer")) {
      PCCERT_CONTEXT cert = nullptr;
      if (LoadCertContextFromFile(dll, file, cert) != 0) continue;
      AddCACertInRoot(dll, ident, root, cert);
      CheckForCACertAndIncludeItToList(dll, file, cert);
      FreeCert(dll, cert);
    }
    // These are read but not freed, so a later rebuild can add them again.
    if (dll.FImportedCACerts)
      for (const TNamedCert& e : *dll.FImportedCACerts) {
        AddCACertInRoot(dll, ident, root, e.cert);
        CheckForCACertAndIncludeItToList(dll, u"IMPORTED_CA", e.cert);
      }
  } else if (root) {
    // CertEnumCertificatesInStore frees the context passed as the previous one. The loop body must
    // therefore not free cert, and leaving the loop early would require freeing it.
    for (PCCERT_CONTEXT cert = c.CertEnumCertificatesInStore(root, nullptr); cert;
         cert = c.CertEnumCertificatesInStore(root, cert))
      CheckForCACertAndIncludeItToList(dll, u"ROOT", cert);
  }
  CloseStore(dll, root);

  // Partners' certificates.
  if (dll.FLocalStore_Is_MY) {
    // This branch puts nothing into FGlobalCertList itself; a UID without an index entry is found
    // by the subject search in FindLocalStoreCertByUID.
    for (PCCERT_CONTEXT cert = c.CertEnumCertificatesInStore(dll.FLocalStore, nullptr); cert;
         cert = c.CertEnumCertificatesInStore(dll.FLocalStore, cert))
      CheckForCACertAndIncludeItToList(dll, u"MY", cert);
  } else {
    for (const std::u16string& file : CertFilesUnder(ident.aAbonentCertPath, u"cer")) {
      PCCERT_CONTEXT cert = nullptr;
      if (AddCertificateToLocalStore(dll, dll.FLocalStore, file, cert) != 0) continue;
      // Indexed only after the add succeeded, so that the serial number in the index leads to a
      // certificate in the store.
      AddToGlobalCertList(dll, cert, ident.aUIDLocation);
      CheckForCACertAndIncludeItToList(dll, file, cert);
      FreeCert(dll, cert);
    }
    if (dll.FImportedABCerts) {
      for (const TNamedCert& e : *dll.FImportedABCerts)
        if (c.CertAddCertificateContextToStore(dll.FLocalStore, e.cert, CERT_STORE_ADD_ALWAYS, nullptr)) {
          AddToGlobalCertList(dll, e.cert, ident.aUIDLocation);
          CheckForCACertAndIncludeItToList(dll, u"IMPORTED_AB", e.cert);
        }
      // Unlike the imported CA and user certificates, this list is used up here: from now on
      // FLocalStore holds its certificates.
      FreeList(dll, dll.FImportedABCerts);
    }
  }

  // The current user's certificate: the configured file, else the caller's own. The caller's
  // stays imported, so that a later rebuild still has it.
  if (!ident.aCurrentUserCertificate.empty()) {
    FreeCert(dll, dll.FFileUserCert);
    // A configured file that cannot be loaded fails the whole build, whereas a bad file in one of
    // the folders is skipped.
    if (int32_t r = LoadCertContextFromFile(dll, ident.aCurrentUserCertificate, dll.FFileUserCert)) return fail(r);
  } else if (dll.FImportedSelfCert) {
    FreeCert(dll, dll.FFileUserCert);
    // Duplicating adds a reference, so freeing FFileUserCert later leaves FImportedSelfCert valid.
    dll.FFileUserCert = c.CertDuplicateCertificateContext(dll.FImportedSelfCert);
  }
  // A certificate that is present is put in place even when bInitSelf is false; only its absence
  // is then tolerated.
  if (bInitSelf || dll.FFileUserCert) {
    CryptDebugOut(u"InitPublicKeyObjects -  init self certificate");
    if (!dll.FFileUserCert) return fail(kCapiNoCurrentCert);
    if (GetUIDFromCertContext(dll, dll.FFileUserCert, ident.aUIDLocation).empty()) return fail(kCapiUIDNotRead);
    if (dll.FLocalStore_Is_MY) {
      // The match is by issuer and serial number. The store's own context replaces the one loaded
      // from file because it carries the stored properties, such as the link to the private key.
      PCCERT_CONTEXT mine = c.CertFindCertificateInStore(dll.FLocalStore, kCapiEncoding, 0, CERT_FIND_SUBJECT_CERT,
                                                         dll.FFileUserCert->pCertInfo, nullptr);
      if (!mine) return fail(kCapiNotInMyStore);
      FreeCert(dll, dll.FFileUserCert);
      dll.FFileUserCert = mine;
    } else {
      // The partners' folder may already have supplied the same certificate; replacing it avoids a
      // duplicate in the store.
      if (!c.CertAddCertificateContextToStore(dll.FLocalStore, dll.FFileUserCert, CERT_STORE_ADD_REPLACE_EXISTING,
                                              nullptr)) {
        int32_t r = LastCryptoError(u"InitPublicKeyObjects - FCertAddCertificateContextToStore");
        return fail(r);
      }
      AddToGlobalCertList(dll, dll.FFileUserCert, ident.aUIDLocation);
    }
  } else {
    CryptDebugOut(u"InitPublicKeyObjects -  do not init self certificate");
  }

  // Runs once the stores are filled, and its failure discards them like any earlier one.
  if (int32_t r = InitChain(dll)) return fail(r);

  // The settings are remembered only after the build succeeded. Storing them earlier would make a
  // failed build look current to the comparison at the top.
  dll.FUserCertificate = ident.aCurrentUserCertificate;
  dll.FUIDLocation = ident.aUIDLocation;
  dll.FAbonentCertificate = ident.aAbonentCertPath;
  dll.FCACertificate = ident.aCACertificate;
  dll.FCRLPath = ident.aCRLPath;
  dll.FVerifyCertificate = ident.aVerifyCert;
  // The stores are complete by now, so a failed check returns its code without clearing them.
  if (bInitSelf && ident.aVerifyCertOnSign) return VerifyCertIfRequired(dll, dll.FFileUserCert, ident);
  return 0;
}

// Finds one certificate by UID, or by serial number when the location is a serial one. Returns
// null when nothing matches or, with verifyWith, when the match fails verification. The caller
// frees the result.
PCCERT_CONTEXT FindLocalStoreCertByUID(TCryptoAPI20_DLL& dll, std::u16string_view aUID,
                                       std::u16string_view aUIDLocation, const TPubKeyIdentifiers* verifyWith) {
  if (!dll.FLocalStore) return nullptr;
  TCapiCrypt32& c = *dll.Crypt();
  PCCERT_CONTEXT found = nullptr;
  if (IsSerialLocation(aUIDLocation)) {
    found = FindCertBySerialNumber(dll, aUID, dll.FLocalStore);
  } else {
    if (dll.FGlobalCertList) {
      // The key ignores case, so "Ivan" and "IVAN" share one entry.
      auto it = dll.FGlobalCertList->find(plat::UpperCase16(aUID));
      if (it != dll.FGlobalCertList->end() && !it->second.empty()) {
        found = FindCertBySerialNumber(dll, it->second.front().second, dll.FLocalStore);
        // The first serial number of the entry may belong to another spelling of the UID, and
        // serial numbers are unique only within one issuer. The attribute must therefore equal
        // aUID exactly; otherwise the certificate is freed and the subject search takes over.
        if (found && GetSubjectValueByLocation(dll, found->pCertInfo->Subject, aUIDLocation) != aUID)
          FreeCert(dll, found);
      }
    }
    // The subject search finds candidates whose name contains the UID; the attribute decides.
    const std::u16string uid(aUID);
    for (PCCERT_CONTEXT cand = found ? nullptr
                                     : c.CertFindCertificateInStore(dll.FLocalStore, kCapiEncoding, 0,
                                                                    CERT_FIND_SUBJECT_STR, uid.c_str(), nullptr);
         cand && !found;) {
      if (GetSubjectValueByLocation(dll, cand->pCertInfo->Subject, aUIDLocation) == aUID) {
        // Leaving here keeps the reference for the caller; the search call below would have freed
        // it.
        found = cand;
        break;
      }
      // Passing cand as the previous context frees it and continues after it, so rejected
      // candidates need no freeing of their own.
      cand = c.CertFindCertificateInStore(dll.FLocalStore, kCapiEncoding, 0, CERT_FIND_SUBJECT_STR, uid.c_str(), cand);
    }
  }
  // The verification code is not passed on: to the caller a rejected certificate looks the same as
  // one that was not found.
  if (found && verifyWith && VerifyCertIfRequired(dll, found, *verifyWith) != 0) FreeCert(dll, found);
  return found;
}

// Prepares the stores and returns the certificate of aUID or, when aUID is null, of the current
// user. On success the caller frees cert; on an error it is null.
int32_t GetPublicKeyObjects(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, const std::u16string* aUID,
                            bool bInitSelf, PCCERT_CONTEXT& cert) {
  cert = nullptr;
  if (ident.aUIDLocation.empty()) return kCapiNoUIDLocation;
  if (ident.aContainerNameLocation.empty()) return kCapiNoContainerNameLocation;
  TLock g(CertStoreLock());
  if (int32_t r = InitPublicKeyObjects(dll, ident, bInitSelf)) return r;
  if (aUID) {
    cert = FindLocalStoreCertByUID(dll, *aUID, ident.aUIDLocation, &ident);
  } else {
    // Reached when bInitSelf is false and no user certificate was loaded. Clearing the stores
    // makes the next call rebuild them.
    if (!dll.FFileUserCert) {
      ClearPublicKeyObjects(dll);
      return kCapiNoCurrentCert;
    }
    std::u16string sn = GetUIDFromCertContext(dll, dll.FFileUserCert, u"SN");
    if (sn.empty()) {
      ClearPublicKeyObjects(dll);
      return kCapiUIDNotRead;
    }
    // The user's certificate is looked up by serial number, so the result is the context from
    // FLocalStore, verified like a partner's one.
    cert = FindLocalStoreCertByUID(dll, sn, u"SN", &ident);
  }
  return cert ? 0 : kCapiNoCertForUID;
}

// Finds a signer's certificate by the issuer and serial number given in signer. The user's own
// certificate is not required, so a signature can be matched without one.
int32_t GetPublicKeyObjectsBySNandIssuer(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident,
                                         const CERT_INFO& signer, PCCERT_CONTEXT& cert) {
  cert = nullptr;
  if (ident.aUIDLocation.empty()) return kCapiNoUIDLocation;
  if (ident.aContainerNameLocation.empty()) return kCapiNoContainerNameLocation;
  TLock g(CertStoreLock());
  int32_t r = InitPublicKeyObjects(dll, ident, false);
  CryptDebugOut(u"InitPublicKeyObjects: " + plat::DecimalText(r));
  if (r) return r;
  // A shallow copy: the issuer and serial number still point into signer's buffers, which must
  // stay valid during the search.
  CERT_INFO key = signer;
  cert =
      dll.Crypt()->CertFindCertificateInStore(dll.FLocalStore, kCapiEncoding, 0, CERT_FIND_SUBJECT_CERT, &key, nullptr);
  if (!cert) {
    CryptDebugOut(u"GetPublicKeyObjectsBySNandIssuer - Can not find certificate " +
                  ReversedBufferToHex(signer.SerialNumber.pbData, signer.SerialNumber.cbData));
    return LastCryptoError(u"GetPublicKeyObjectsBySNandIssuer - FCertFindCertificateInStore", kCapiSignerNotInStore);
  }
  // Here a failed verification returns its own code, unlike the lookup by UID, which reports only
  // that no certificate was found.
  if (ident.aVerifyCertOnSign) {
    if (int32_t v = VerifyCertIfRequired(dll, cert, ident)) {
      FreeCert(dll, cert);
      return v;
    }
  }
  return 0;
}

int32_t VerifyCertOverLocalStores(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident) {
  // With verification switched off, the result is success without building any store.
  if (!ident.aVerifyCert) return 0;
  TLock g(CertStoreLock());
  if (int32_t r = InitPublicKeyObjects(dll, ident, false)) return r;
  return VerifyCertByChainEngine(dll, cert, ident);
}

// Any error reads as false, including a missing certificate of the current user or a failed
// verification, so false does not prove that the UID is absent.
bool IsAbonent_InStore(TCryptoAPI20_DLL& dll, const std::u16string& aUID, const TPubKeyIdentifiers& ident) {
  PCCERT_CONTEXT cert = nullptr;
  if (GetPublicKeyObjects(dll, ident, &aUID, true, cert) != 0) return false;
  FreeCert(dll, cert);
  return true;
}

int32_t GetUIDBySN(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string_view SN,
                   std::u16string& UID) {
  PCCERT_CONTEXT cert = nullptr;
  // Called for its effect: it builds the stores and confirms that the user's certificate is
  // usable. The certificate itself is freed at once.
  if (int32_t r = GetPublicKeyObjects(dll, ident, nullptr, true, cert)) return r;
  FreeCert(dll, cert);
  TLock g(CertStoreLock());
  PCCERT_CONTEXT found = FindLocalStoreCertByUID(dll, SN, u"SN", &ident);
  // UID is left untouched on this and the earlier error return.
  if (!found) return kCapiNoCertForUID;
  UID = GetUIDFromCertContext(dll, found, ident.aUIDLocation);
  FreeCert(dll, found);
  return 0;
}

// Removes the certificates whose UID equals UID exactly, including case, from the store and then
// from the index. Expects the caller to hold CertStoreLock, as RemoveAbonentFromStore does.
int32_t InternalRemoveAbonentFromStore(TCryptoAPI20_DLL& dll, std::u16string_view UID,
                                       std::u16string_view aUIDLocation) {
  CryptDebugOut(u"REMOVE Cert - Start! " + std::u16string(UID) + u"-" + std::u16string(aUIDLocation));
  if (!dll.FLocalStore) return 0;
  TCapiCrypt32& c = *dll.Crypt();
  // Every certificate of the UID, not only the first; the user's own certificates (linked to a
  // private key) stay in the MY store whatever UID they carry.
  std::vector<PCCERT_CONTEXT> doomed;
  for (PCCERT_CONTEXT cert = c.CertEnumCertificatesInStore(dll.FLocalStore, nullptr); cert;
       cert = c.CertEnumCertificatesInStore(dll.FLocalStore, cert)) {
    if (GetUIDFromCertContext(dll, cert, aUIDLocation) != UID) continue;
    if (dll.FLocalStore_Is_MY && HasPrivateKeyLink(dll, cert)) {
      CryptDebugOut(u"REMOVE Cert - keeps the certificate with a private key " + SerialText(cert));
      continue;
    }
    // Deletion waits until the enumeration has ended, because deleting the current context would
    // break the walk. The duplicate keeps each one valid until then.
    doomed.push_back(c.CertDuplicateCertificateContext(cert));
  }
  int32_t result = 0;
  for (PCCERT_CONTEXT cert : doomed) {
    // After the first failure the remaining references are only freed.
    // CertDeleteCertificateFromStore frees its context even when it fails, so that branch must not
    // free it again.
    if (result) {
      c.CertFreeCertificateContext(cert);
    } else if (!c.CertDeleteCertificateFromStore(cert)) {
      result = LastCryptoError(u"InternalRemoveAbonentFromStore - CertDeleteCertificateFromStore");
    }
  }
  if (result) return result;
  if (dll.FGlobalCertList) {
    auto it = dll.FGlobalCertList->find(plat::UpperCase16(UID));
    if (it != dll.FGlobalCertList->end()) {
      auto& list = it->second;
      // The entry may also hold other spellings: removing "ivan" leaves the pairs of "Ivan" in
      // place, and the key goes only when its list is empty.
      list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == UID; }), list.end());
      if (list.empty()) dll.FGlobalCertList->erase(it);
    }
  }
  return 0;
}

int32_t RemoveAbonentFromStore(TCryptoAPI20_DLL& dll, std::u16string_view UID, std::u16string_view aUIDLocation) {
  TLock g(CertStoreLock());
  return InternalRemoveAbonentFromStore(dll, UID, aUIDLocation);
}

// Tries to give a name even when the normal lookup fails, for example because the certificate did
// not pass verification.
int32_t GetCurrentCertCN(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string& CertName) {
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = GetPublicKeyObjects(dll, ident, nullptr, true, cert);
  if (r) {
    TLock g(CertStoreLock());
    if (dll.FFileUserCert) {
      // The loaded certificate supplies the name, but r keeps the lookup's error, so CertName can
      // be filled although the result is not 0.
      cert = dll.Crypt()->CertDuplicateCertificateContext(dll.FFileUserCert);
    } else {
      if (int32_t f = LoadCertContextFromFile(dll, ident.aCurrentUserCertificate, cert)) return f;
      // Reading the configured file directly counts as success and replaces the earlier error.
      r = 0;
    }
  }
  CertName = GetNameAttributeByOID(dll, cert->pCertInfo->Subject, "2.5.4.3");
  FreeCert(dll, cert);
  return r;
}

int32_t LoadSelfCertificate(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, const void* CertBuffer,
                            uint32_t CertBufferSize) {
  TLock g(CertStoreLock());
  // The old certificate goes first, so a buffer that cannot be parsed does not leave it in use as
  // the imported one.
  FreeCert(dll, dll.FImportedSelfCert);
  if (int32_t r = FCreateCertContextByBuffer(dll, CertBuffer, CertBufferSize, dll.FImportedSelfCert)) return r;
  // The imported certificate acts as the current one only while no file is configured. If it
  // differs from the one in use, the key and certificate state is cleared; importing the same
  // certificate again skips that.
  if (Trim16(ident.aCurrentUserCertificate).empty() && dll.FFileUserCert &&
      !dll.Crypt()->CertCompareCertificate(kCapiEncoding, dll.FFileUserCert->pCertInfo,
                                           dll.FImportedSelfCert->pCertInfo))
    ClearSecretKeyAndCurrentCert(dll);
  CryptDebugOut(u"TCryptoAPI20_DLL.LoadSelfCertificate - " +
                plat::DecimalText(reinterpret_cast<uintptr_t>(dll.FImportedSelfCert)) + u": " +
                GetUIDFromCertContext(dll, dll.FImportedSelfCert, ident.aUIDLocation));
  return 0;
}

bool CheckSelfCertificateLoaded(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident) {
  TLock g(CertStoreLock());
  // Tests presence only: a configured path counts without being opened.
  return !ident.aCurrentUserCertificate.empty() || dll.FImportedSelfCert;
}

int32_t GetCertFrom_MY_Store(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, PCCERT_CONTEXT& found) {
  found = nullptr;
  TLock g(CertStoreLock());
  // Opened on first use and kept for later calls, separately from FLocalStore, which may be a
  // memory store.
  if (!dll.FMyStore) {
    dll.FMyStore = OpenSystemStore(dll, u"MY");
    if (!dll.FMyStore) return LastCryptoError(u"GetCertFrom_MY_Store - FCertOpenStore");
  }
  found = dll.Crypt()->CertFindCertificateInStore(dll.FMyStore, kCapiEncoding, 0, CERT_FIND_SUBJECT_CERT,
                                                  cert->pCertInfo, nullptr);
  return found ? 0 : kCapiNotInMyStore;
}

namespace {

// Every certificate of the store into the folder (writer) or to the log (no writer), named by
// its UID, or "cer" N.
bool SaveStoreCertificates(TCryptoAPI20_DLL& dll, HCERTSTORE store, TFolderWriter* writer,
                           std::u16string_view aUIDLocation) {
  if (!store) return true;
  TCapiCrypt32& c = *dll.Crypt();
  int32_t counter = 1;
  for (PCCERT_CONTEXT cert = c.CertEnumCertificatesInStore(store, nullptr); cert;
       cert = c.CertEnumCertificatesInStore(store, cert)) {
    std::u16string name = GetUIDFromCertContext(dll, cert, aUIDLocation);
    // A UID that is no plain file name (a path, "..", a device) never names a file.
    if (writer && !name.empty() && !IsSafeFileNameUID(name)) {
      CryptDebugOut(u"SaveCertificatesFromStore - not a file name: " + name);
      name.clear();
    }
    // The counter advances only for certificates without a usable name: A, unnamed, B, unnamed are
    // saved as A, cer1, B, cer2.
    if (name.empty()) name = u"cer" + plat::DecimalText(counter++);
    std::string pem = CertToPEM(cert);
    if (writer)
      writer->Add(name, cert->pbCertEncoded, cert->cbCertEncoded, pem);
    else
      CryptDebugOut(u"SaveCertificatesFromStore - " + name + u": " + plat::Utf8ToUtf16(pem.substr(0, pem.size() - 1)));
  }
  // The writer's state is read once at the end, so a failed file does not stop the others from
  // being tried.
  return !writer || writer->Ok();
}

}  // namespace

// Has three modes: logOnly writes just the subjects to the log, an empty dir logs each certificate
// as PEM, and otherwise the certificates go into the folder. A null store counts as success.
bool SaveCertificatesFromStore(TCryptoAPI20_DLL& dll, HCERTSTORE store, std::u16string_view dir, bool logOnly,
                               std::u16string_view aUIDLocation) {
  if (!store) return true;
  if (logOnly) {
    TCapiCrypt32& c = *dll.Crypt();
    for (PCCERT_CONTEXT cert = c.CertEnumCertificatesInStore(store, nullptr); cert;
         cert = c.CertEnumCertificatesInStore(store, cert))
      CryptDebugOut(u"SaveCertificatesFromStore - " + SubjectText(dll, cert));
    return true;
  }
  if (dir.empty()) return SaveStoreCertificates(dll, store, nullptr, aUIDLocation);
  TFolderWriter writer(dll, std::u16string(dir), u"cer");
  return SaveStoreCertificates(dll, store, &writer, aUIDLocation);
}

bool SaveAbonentsCertificatesToDisk(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident) {
  TLock g(CertStoreLock());
  if (ident.aAbonentCertPath.empty()) return SaveStoreCertificates(dll, dll.FLocalStore, nullptr, ident.aUIDLocation);
  TFolderWriter writer(dll, ident.aAbonentCertPath, u"cer");
  if (dll.FFileUserCert) {
    std::u16string uid = GetUIDFromCertContext(dll, dll.FFileUserCert, ident.aUIDLocation);
    // The numbering in SaveStoreCertificates starts at 1, so "cer0" is not one of its generated
    // names.
    if (uid.empty() || !IsSafeFileNameUID(uid)) uid = u"cer0";
    writer.Add(uid, dll.FFileUserCert->pbCertEncoded, dll.FFileUserCert->cbCertEncoded, CertToPEM(dll.FFileUserCert));
  }
  return SaveStoreCertificates(dll, dll.FLocalStore, &writer, ident.aUIDLocation);
}

// Writes the roots first and then the other CA certificates into the CA folder, named by serial
// number. When the CAs come from the system ROOT store, FRootStore is null and nothing is written.
bool SaveCACertificatesToDisk(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident) {
  TLock g(CertStoreLock());
  if (!SaveCertificatesFromStore(dll, dll.FRootStore, ident.aCACertificate, false, u"SN")) return false;
  // The CA certificates that are no roots (subordinate CAs of the CA folder, or given to the
  // wrapper) live in the issuer store; partners' certificates there stay in the partners' folder.
  if (!dll.FIssuerCertificateStore || !dll.FRootStore) return true;
  TCapiCrypt32& c = *dll.Crypt();
  // A temporary store gathers the certificates to write, so that the same saving routine serves
  // both passes.
  HCERTSTORE subordinates = OpenMemoryStore(dll);
  if (!subordinates) return false;
  // Tells whether a store has a certificate with the same issuer and serial number; a null store
  // holds nothing. The found context is only a probe and is freed at once.
  auto holds = [&](HCERTSTORE store, PCCERT_CONTEXT cert) {
    if (!store) return false;
    PCCERT_CONTEXT found =
        c.CertFindCertificateInStore(store, kCapiEncoding, 0, CERT_FIND_SUBJECT_CERT, cert->pCertInfo, nullptr);
    if (found) c.CertFreeCertificateContext(found);
    return found != nullptr;
  };
  for (PCCERT_CONTEXT cert = c.CertEnumCertificatesInStore(dll.FIssuerCertificateStore, nullptr); cert;
       cert = c.CertEnumCertificatesInStore(dll.FIssuerCertificateStore, cert))
    if (!holds(dll.FRootStore, cert) && !holds(dll.FLocalStore, cert))
      c.CertAddCertificateContextToStore(subordinates, cert, CERT_STORE_ADD_USE_EXISTING, nullptr);
  const bool ok = SaveCertificatesFromStore(dll, subordinates, ident.aCACertificate, false, u"SN");
  CloseStore(dll, subordinates);
  return ok;
}

}  // namespace zrs
