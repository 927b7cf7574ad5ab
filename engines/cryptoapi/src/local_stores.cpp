// local_stores: certificate look-up in the partners' directory (or the MY store) and the
// current user's certificate file.
#include "local_stores.h"

#include <functional>

#include "cert_loading.h"
#include "cert_verification.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "platform/files.h"
#include "platform/text.h"
#include "signing_context.h"

namespace zrs {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

bool EndsWithText(std::u16string_view s, std::u16string_view suffix) {
  return s.size() >= suffix.size() && plat::SameText16(s.substr(s.size() - suffix.size()), suffix);
}

// Calls f for every certificate of the partners' place and the current user's file until f
// answers true (it then keeps the context); the others are freed.
void ForEachLocalCert(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident,
                      const std::function<bool(PCCERT_CONTEXT)>& f) {
  TCapiCrypt32& c = *dll.Crypt();
  if (IsMYLocation(ident.aAbonentCertPath)) {
    HCERTSTORE my = c.CertOpenSystemStore(0, u"MY");
    if (!my) return;
    for (PCCERT_CONTEXT p = nullptr; (p = c.CertEnumCertificatesInStore(my, p));) {
      if (f(c.CertDuplicateCertificateContext(p))) {
        c.CertFreeCertificateContext(p);
        break;
      }
    }
    c.CertCloseStore(my, 0);
    return;
  }
  std::vector<std::u16string> files;
  if (!ident.aCurrentUserCertificate.empty()) files.push_back(ident.aCurrentUserCertificate);
  std::function<void(const std::u16string&, int)> walk = [&](const std::u16string& dir, int depth) {
    if (depth > 16) return;
    for (const plat::DirEntry& e : plat::ListDirectory(dir)) {
      std::u16string path = AppendDirDelimiter(dir) + e.name;
      if (e.isDirectory) {
        if (!e.isLink) walk(path, depth + 1);
      } else if (EndsWithText(e.name, u"cer")) {
        files.push_back(path);
      }
    }
  };
  if (!ident.aAbonentCertPath.empty()) walk(ident.aAbonentCertPath, 0);
  for (const std::u16string& file : files) {
    PCCERT_CONTEXT cert = nullptr;
    if (LoadCertContextFromFile(dll, file, cert) != 0) continue;
    if (f(cert)) return;
    c.CertFreeCertificateContext(cert);
  }
}

}  // namespace

bool IsMYLocation(std::u16string_view aAbonentCertPath) { return plat::SameText16(aAbonentCertPath, u"MY"); }

bool IsLocalStoreMY(const TCryptoAPI20_DLL&) { return false; }

int32_t GetPublicKeyObjects(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent, const char16_t* UID,
                            bool bInitSelf, PCCERT_CONTEXT& Cert) {
  Cert = nullptr;
  (void)bInitSelf;
  if (PubKeyIdent.aUIDLocation.empty()) return 20;
  if (PubKeyIdent.aContainerNameLocation.empty()) return 32;
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  TCapiCrypt32& c = *dll.Crypt();
  if (!UID) {
    if (PubKeyIdent.aCurrentUserCertificate.empty()) return 24;
    PCCERT_CONTEXT file = nullptr;
    if (int32_t r = LoadCertContextFromFile(dll, PubKeyIdent.aCurrentUserCertificate, file)) return r;
    if (GetUIDFromCertContext(dll, file, PubKeyIdent.aUIDLocation).empty()) {
      c.CertFreeCertificateContext(file);
      return 31;
    }
    if (!IsMYLocation(PubKeyIdent.aAbonentCertPath)) {
      Cert = file;
      return 0;
    }
    // The MY store's copy carries the link to its key.
    HCERTSTORE my = c.CertOpenSystemStore(0, u"MY");
    if (my) {
      Cert = c.CertFindCertificateInStore(my, kEncoding, 0, CERT_FIND_SUBJECT_CERT, file->pCertInfo, nullptr);
      c.CertCloseStore(my, 0);
    }
    c.CertFreeCertificateContext(file);
    return Cert ? 0 : 57;
  }
  std::u16string uid(UID);
  ForEachLocalCert(dll, PubKeyIdent, [&](PCCERT_CONTEXT cert) {
    if (GetUIDFromCertContext(dll, cert, PubKeyIdent.aUIDLocation) != uid) return false;
    if (PubKeyIdent.aVerifyCert && VerifyCertIfRequired(dll, cert, PubKeyIdent) != 0) return false;
    Cert = cert;
    return true;
  });
  return Cert ? 0 : 11;
}

int32_t GetPublicKeyObjectsBySNandIssuer(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent,
                                         const CERT_INFO* SignerInfo, PCCERT_CONTEXT& Cert) {
  Cert = nullptr;
  if (PubKeyIdent.aUIDLocation.empty()) return 20;
  if (PubKeyIdent.aContainerNameLocation.empty()) return 32;
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  TCapiCrypt32& c = *dll.Crypt();
  int32_t verify = 0;
  ForEachLocalCert(dll, PubKeyIdent, [&](PCCERT_CONTEXT cert) {
    if (!c.CertCompareCertificate(kEncoding, const_cast<CERT_INFO*>(SignerInfo), cert->pCertInfo)) return false;
    if (PubKeyIdent.aVerifyCertOnSign && (verify = VerifyCertIfRequired(dll, cert, PubKeyIdent)) != 0) return false;
    Cert = cert;
    return true;
  });
  if (Cert) return 0;
  if (verify) return verify;
  CryptDebugOut(u"GetPublicKeyObjectsBySNandIssuer - Can not find certificate " +
                ReversedBufferToHex(SignerInfo->SerialNumber.pbData, SignerInfo->SerialNumber.cbData));
  plat::SetLastError(0);
  return LastCryptoError(u"GetPublicKeyObjectsBySNandIssuer - FCertFindCertificateInStore", 47);
}

}  // namespace zrs
