// ca_certificates: AddCACertInRoot and the other operations that decide which CA certificates a
// wrapper trusts.
#include "ca_certificates.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "capi_common.h"
#include "cert_loading.h"
#include "chain_engines.h"
#include "framework/debug_log.h"
#include "capi_texts.h"
#include "signing_context.h"
#include "local_stores.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Sorts CA certificates into the stores of a wrapper: self-signed ones into the system ROOT store
// and FRootStore, the others into FIssuerCertificateStore. The Include methods make a context from
// a file or buffer, take CertStoreLock, change the stores and lists, and free their context.
// AddCACertInRoot and CheckForCACertAndIncludeItToList do the adding and take no lock of their
// own, so they rely on the caller's. The skip list, keyed by serial-number text, keeps a root out
// of both root stores.
constexpr BYTE kKeyCertSign = 0x04;
constexpr BYTE kCRLSign = 0x02;

std::u16string SerialText(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert) { return GetUIDFromCertContext(dll, cert, u"SN"); }

// The skip list must exist; both callers create it or test for it first.
std::vector<std::u16string>::iterator FindSkip(TCryptoAPI20_DLL& dll, std::u16string_view SN) {
  return std::find_if(dll.FSkipInstallRootCACerts->begin(), dll.FSkipInstallRootCACerts->end(),
                      [&](const std::u16string& s) { return plat::SameText16(s, SN); });
}

int32_t AddNew(TCryptoAPI20_DLL& dll, HCERTSTORE store, PCCERT_CONTEXT cert, const std::u16string& step,
               const std::u16string& SN) {
  // CERT_STORE_ADD_NEW does not replace: a certificate already in the store fails with
  // CRYPT_E_EXISTS.
  if (dll.Crypt()->CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_NEW, nullptr)) return 0;
  // The fallback serves a failure for which Windows left no error code.
  return LastCryptoError(step + SN, kCapiZeroError);
}

}  // namespace

bool IsRootCA(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert) {
  if (!cert || !cert->pCertInfo) return false;
  const CERT_INFO& ci = *cert->pCertInfo;
  // Lengths are compared first, so memcmp stays within both names. Two empty names count as equal
  // and skip memcmp, since their pointers may be null.
  if (ci.Issuer.cbData != ci.Subject.cbData ||
      (ci.Subject.cbData && std::memcmp(ci.Issuer.pbData, ci.Subject.pbData, ci.Subject.cbData) != 0))
    return false;
  // A certificate that merely repeats a root's names is signed by another key.
  CERT_PUBLIC_KEY_INFO& key = const_cast<CERT_PUBLIC_KEY_INFO&>(ci.SubjectPublicKeyInfo);
  // The signature is checked with the certificate's own key, so it passes just for one that signed
  // itself.
  return dll.Crypt()->CryptVerifyCertificateSignature(dll.FProviderHandle, kCapiEncoding, cert->pbCertEncoded,
                                                      cert->cbCertEncoded, &key) != 0;
}

bool IsRootCACertificate(TCryptoAPI20_DLL& dll, const void* aCertBuffer, size_t aCertBufferLen) {
  PCCERT_CONTEXT cert = nullptr;
  // A null or undecodable buffer gives false, the same answer as for a certificate that is no
  // root.
  if (!aCertBuffer || FCreateCertContextByBuffer(dll, aCertBuffer, aCertBufferLen, cert)) return false;
  bool root = IsRootCA(dll, cert);
  dll.Crypt()->CertFreeCertificateContext(cert);
  return root;
}

void AddSkipInstallRoot(TCryptoAPI20_DLL& dll, const std::u16string& SN) {
  if (!dll.FSkipInstallRootCACerts) dll.FSkipInstallRootCACerts = std::make_unique<std::vector<std::u16string>>();
  // A serial number is listed once, so a single erase in DelSkipInstallRoot is enough.
  if (FindSkip(dll, SN) == dll.FSkipInstallRootCACerts->end()) dll.FSkipInstallRootCACerts->push_back(SN);
}

void DelSkipInstallRoot(TCryptoAPI20_DLL& dll, const std::u16string& SN) {
  if (!dll.FSkipInstallRootCACerts) return;
  auto it = FindSkip(dll, SN);
  if (it != dll.FSkipInstallRootCACerts->end()) dll.FSkipInstallRootCACerts->erase(it);
}

bool IsSkipInstallRoot(const TCryptoAPI20_DLL& dll, std::u16string_view SN) {
  if (!dll.FSkipInstallRootCACerts) return false;
  for (const std::u16string& s : *dll.FSkipInstallRootCACerts)
    if (plat::SameText16(s, SN)) return true;
  return false;
}

int32_t AddCACertInRoot(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& Param, HCERTSTORE inRoot,
                        PCCERT_CONTEXT cert) {
  TCapiCrypt32& c = *dll.Crypt();
  std::u16string SN = SerialText(dll, cert);
  CryptDebugOut(u"AddCACertInRoot - Start " + SN);
  bool skip = IsSkipInstallRoot(dll, SN);
  bool root = IsRootCA(dll, cert);
  CryptDebugOut(u"AddCACertInRoot - " + SN + u": bRootCert=" + (root ? u"True" : u"False"));
  if (root && !skip) {
    HCERTSTORE store = inRoot ? inRoot : c.CertOpenSystemStore(dll.FProviderHandle, u"ROOT");
    // Starting from this value makes a ROOT store that cannot be opened count as a refusal.
    int32_t added = CAPI_ERROR_CANCELLED;
    if (store) {
      // A certificate already in ROOT fails here too. Such an error is logged but does not end the
      // method; the verification below decides.
      added = c.CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_NEW, nullptr)
                  ? 0
                  : LastCryptoError(u"AddCACertInRoot - CertAddCertificateContextToStore(ROOT) " + SN,
                                    kCapiZeroError);
      // A store passed in as inRoot stays open, because it belongs to the caller.
      if (!inRoot) c.CertCloseStore(store, 0);
    }
    // The user refused to trust the root: it is trusted nowhere, and the refusal is the result.
    if (uint32_t(added) == CAPI_ERROR_CANCELLED) {
      CryptDebugOut(u"AddCACertInRoot - ROOT consent refused " + SN);
      return added;
    }
  }
  if (!skip) {
    // Runs after the ROOT step, so a root accepted there is already in the system store when it is
    // verified.
    int32_t v = VerifyCertEx(dll, cert, Param, nullptr);
    if (v) {
      CryptDebugOut(u"AddCACertInRoot - Skip add, not found in ROOT/Trust: " + SN);
      return v;
    }
  }
  if (root) {
    // A wrapper without FRootStore is no error: the method still returns 0.
    if (!dll.FRootStore) {
      CryptDebugOut(u"AddCACertInRoot - Skip Cert add to FRootStore=nil " + SN);
    } else if (!skip) {
      // Unlike in the ROOT step, a failed add is the result here, CRYPT_E_EXISTS included.
      if (int32_t r = AddNew(dll, dll.FRootStore, cert, u"AddCACertInRoot - CertAddCertificateContextToStore(FRootStore) ", SN))
        return r;
      CryptDebugOut(u"AddCACertInRoot - Cert add to FRootStore " + SN);
    }
  } else if (!dll.FIssuerCertificateStore) {
    CryptDebugOut(u"AddCACertInRoot - Skip Cert add to FIssuerCertificateStore=nil " + SN);
  } else {
    if (int32_t r = AddNew(dll, dll.FIssuerCertificateStore, cert,
                           u"AddCACertInRoot - CertAddCertificateContextToStore(FIssuerCertificateStore) ", SN))
      return r;
    CryptDebugOut(u"AddCACertInRoot - Cert add to FIssuerCertificateStore " + SN);
  }
  return 0;
}

int32_t IncludeNewRootCACertInRootStore(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& Param,
                                        const void* aCertBuffer, size_t aCertBufferLen, bool bSkipInstallRoot) {
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(dll, aCertBuffer, aCertBufferLen, cert)) return r;
  std::u16string SN = SerialText(dll, cert);
  int32_t result = 0;
  {
    std::lock_guard<std::recursive_mutex> g(CertStoreLock());
    // The skip list is settled first because AddCACertInRoot reads it.
    if (bSkipInstallRoot)
      AddSkipInstallRoot(dll, SN);
    else
      DelSkipInstallRoot(dll, SN);
    if (dll.FRootStore) {
      result = AddCACertInRoot(dll, Param, nullptr, cert);
      // The chain is set up again after a successful add, and a failure of that becomes the
      // result.
      if (result == 0) result = InitChain(dll);
    } else {
      // Without FRootStore the certificate is not verified or installed, just kept in the import
      // list. The serial number in the name keeps a second import from adding another entry.
      std::u16string name = u"IMPORTED_CA_" + SN;
      if (!dll.FImportedCACerts) dll.FImportedCACerts = std::make_unique<TNamedCertList>();
      bool listed = std::any_of(dll.FImportedCACerts->begin(), dll.FImportedCACerts->end(),
                                [&](const TNamedCert& e) { return plat::SameText16(e.name, name); });
      // The list gets its own reference, so freeing cert at the end drops just the one made here.
      if (!listed) dll.FImportedCACerts->push_back({name, dll.Crypt()->CertDuplicateCertificateContext(cert)});
      CryptDebugOut(u"IncludeNewRootCACertInRootStore - Cert add to import " + SN);
    }
  }
  dll.Crypt()->CertFreeCertificateContext(cert);
  return result;
}

int32_t IncludeNewCACertInList(TCryptoAPI20_DLL& dll, const std::u16string& aFilename) {
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = LoadCertContextFromFile(dll, aFilename, cert)) return r;
  {
    std::lock_guard<std::recursive_mutex> g(CertStoreLock());
    // The result tells whether the file loaded: 0 also comes back when there is no list or the
    // certificate was not taken.
    if (dll.FIssuerCertificateList) CheckForCACertAndIncludeItToList(dll, aFilename, cert);
  }
  dll.Crypt()->CertFreeCertificateContext(cert);
  return 0;
}

int32_t IncludeNewCACertBufferInList(TCryptoAPI20_DLL& dll, const void* aCertBuffer, size_t aCertBufferLen) {
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(dll, aCertBuffer, aCertBufferLen, cert)) return r;
  {
    std::lock_guard<std::recursive_mutex> g(CertStoreLock());
    // A buffer has no file name, so the entry is named "ROOT".
    if (dll.FIssuerCertificateList) CheckForCACertAndIncludeItToList(dll, u"ROOT", cert);
  }
  dll.Crypt()->CertFreeCertificateContext(cert);
  return 0;
}

void CheckForCACertAndIncludeItToList(TCryptoAPI20_DLL& dll, std::u16string_view name, PCCERT_CONTEXT cert) {
  TCapiCrypt32& c = *dll.Crypt();
  std::u16string SN = SerialText(dll, cert);
  CryptDebugOut(u"CheckForCACertAndIncludeItToList Start SN=" + SN);
  BYTE usage = 0;
  // This also fails for a certificate without a key-usage extension, so such a certificate is
  // logged and left out.
  if (!c.CertGetIntendedKeyUsage(kCapiEncoding, cert->pCertInfo, &usage, 1)) {
    LastCryptoError(u"CheckForCACertAndIncludeItToList - FCertGetIntendedKeyUsage", kCapiZeroError);
    return;
  }
  // One of the two bits is enough: 0x06 passes, while 0x80, digital signature alone, gives 0 and
  // is left out.
  if (!(usage & (kKeyCertSign | kCRLSign))) {
    CryptDebugOut(u"CheckForCACertAndIncludeItToList - not CertKeyUsages (" + plat::DecimalText(usage) + u")");
    return;
  }
  if (!dll.FIssuerCertificateStore || !dll.FIssuerCertificateList) return;
  if (!c.CertAddCertificateContextToStore(dll.FIssuerCertificateStore, cert, CERT_STORE_ADD_NEW, nullptr)) {
    int32_t code = LastCryptoError(u"CheckForCACertAndIncludeItToList - FCertAddCertificateContextToStore",
                                   kCapiZeroError);
    // A certificate already in the store still goes on to the list; another error ends the method
    // with both unchanged.
    if (uint32_t(code) != CRYPT_E_EXISTS) return;
  }
  // The duplicate is the list's own reference, as the callers free cert afterwards.
  dll.FIssuerCertificateList->push_back({std::u16string(name), c.CertDuplicateCertificateContext(cert)});
  CryptDebugOut(u"CheckForCACertAndIncludeItToList - FIssuerCertificateList.AddObject SN=" + SN);
  // Comes last, so that the engine is rebuilt with the new certificate in place.
  RebuildChainEngine(dll);
}

}  // namespace zrs
