// cert_lookup: certificates found by UID or serial number.
#include "cert_lookup.h"

#include <functional>

#include "cert_loading.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zrs {

namespace {

constexpr int32_t kNoCertificate = 11;

// The first certificate that matches, from "MY" and then from the partners' folder.
PCCERT_CONTEXT FindCertificate(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident,
                               const std::function<bool(PCCERT_CONTEXT)>& match) {
  TCapiCrypt32& c = *dll.Crypt();
  if (HCERTSTORE store = c.CertOpenSystemStore(0, u"MY")) {
    PCCERT_CONTEXT found = nullptr;
    for (PCCERT_CONTEXT it = c.CertEnumCertificatesInStore(store, nullptr); it;
         it = c.CertEnumCertificatesInStore(store, it))
      if (match(it)) {
        found = c.CertDuplicateCertificateContext(it);
        c.CertFreeCertificateContext(it);
        break;
      }
    c.CertCloseStore(store, 0);
    if (found) return found;
  }
  if (ident.aAbonentCertPath.empty()) return nullptr;
  for (const plat::DirEntry& e : plat::ListDirectory(ident.aAbonentCertPath)) {
    if (e.isDirectory) continue;
    PCCERT_CONTEXT cert = nullptr;
    if (LoadCertContextFromFile(dll, plat::IncludeTrailingBackslash(ident.aAbonentCertPath) + e.name, cert) != 0) continue;
    if (match(cert)) return cert;
    c.CertFreeCertificateContext(cert);
  }
  return nullptr;
}

}  // namespace

int32_t GetPublicKeyObjects(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string_view uid,
                            PCCERT_CONTEXT& cert) {
  cert = FindCertificate(dll, ident, [&](PCCERT_CONTEXT c) {
    return !uid.empty() && GetUIDFromCertContext(dll, c, ident.aUIDLocation) == uid;
  });
  return cert ? 0 : kNoCertificate;
}

int32_t GetUIDBySN(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string_view serial,
                   std::u16string& uid) {
  uid.clear();
  PCCERT_CONTEXT cert = FindCertificate(dll, ident, [&](PCCERT_CONTEXT c) {
    std::u16string sn = GetUIDFromCertContext(dll, c, u"SN");
    // CryptoAPI keeps the DER sign byte: a serial written without it matches too.
    return plat::SameText16(sn, serial) || (sn.rfind(u"00", 0) == 0 && plat::SameText16(sn.substr(2), serial));
  });
  if (!cert) return kNoCertificate;
  uid = GetUIDFromCertContext(dll, cert, ident.aUIDLocation);
  dll.Crypt()->CertFreeCertificateContext(cert);
  return uid.empty() ? kNoCertificate : 0;
}

}  // namespace zrs
