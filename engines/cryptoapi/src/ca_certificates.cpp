// ca_certificates: CA and root certificates of a wrapper.
#include "ca_certificates.h"

#include <algorithm>
#include <cstring>

#include "cert_loading.h"
#include "chain_engines.h"
#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"
#include "signing_context.h"

namespace zrs {

namespace {
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr BYTE kCertSign = 0x04;
constexpr BYTE kCrlSign = 0x02;

HCRYPTPROV StoreProvider(const TCryptoAPI20_DLL& dll) {
  return dll.FProviderType >= 420 && dll.FProviderType <= 423 ? 0 : dll.FProviderHandle;
}

std::u16string SerialText(PCCERT_CONTEXT cert) {
  return ReversedBufferToHex(cert->pCertInfo->SerialNumber.pbData, cert->pCertInfo->SerialNumber.cbData);
}
}  // namespace

bool IsRootCA(PCCERT_CONTEXT cert) {
  const CERT_INFO& i = *cert->pCertInfo;
  return i.Issuer.cbData == i.Subject.cbData && std::memcmp(i.Issuer.pbData, i.Subject.pbData, i.Subject.cbData) == 0;
}

bool IsSkipInstallRoot(TCryptoAPI20_DLL& dll, std::u16string_view SN) {
  if (!dll.FSkipInstallRootCACerts) return false;
  const auto& l = *dll.FSkipInstallRootCACerts;
  return std::any_of(l.begin(), l.end(), [&](const std::u16string& s) { return plat::SameText16(s, SN); });
}

int32_t AddCACertInRoot(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, HCERTSTORE inRoot,
                        PCCERT_CONTEXT cert) {
  TCapiCrypt32& c = *dll.Crypt();
  std::u16string sn = SerialText(cert);
  CryptDebugOut(u"AddCACertInRoot - Start " + sn);
  bool skip = IsSkipInstallRoot(dll, sn);
  bool root = IsRootCA(cert);
  CryptDebugOut(u"AddCACertInRoot - " + sn + u": bRootCert=" + (root ? u"True" : u"False"));
  if (root && !skip) {
    HCERTSTORE store = inRoot ? inRoot : c.CertOpenSystemStore(StoreProvider(dll), u"ROOT");
    if (store && !c.CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_NEW, nullptr))
      LastCryptoError(u"AddCACertInRoot - CertAddCertificateContextToStore(ROOT) " + sn);
    if (store && !inRoot) c.CertCloseStore(store, 0);
  }
  if (!skip) {
    if (int32_t r = VerifyCertEx(dll, cert, ident, nullptr)) {
      CryptDebugOut(u"AddCACertInRoot - Skip add, not found in ROOT/Trust: " + sn);
      return r;
    }
  }
  if (root) {
    if (!dll.FRootStore) {
      CryptDebugOut(u"AddCACertInRoot - Skip Cert add to FRootStore=nil " + sn);
    } else if (!skip) {
      if (!c.CertAddCertificateContextToStore(dll.FRootStore, cert, CERT_STORE_ADD_NEW, nullptr))
        return LastCryptoError(u"AddCACertInRoot - CertAddCertificateContextToStore(FRootStore) " + sn);
      CryptDebugOut(u"AddCACertInRoot - Cert add to FRootStore " + sn);
    }
  } else if (!dll.FIssuerCertificateStore) {
    CryptDebugOut(u"AddCACertInRoot - Skip Cert add to FIssuerCertificateStore=nil " + sn);
  } else {
    if (!c.CertAddCertificateContextToStore(dll.FIssuerCertificateStore, cert, CERT_STORE_ADD_NEW, nullptr))
      return LastCryptoError(u"AddCACertInRoot - CertAddCertificateContextToStore(FIssuerCertificateStore) " + sn);
    CryptDebugOut(u"AddCACertInRoot - Cert add to FIssuerCertificateStore " + sn);
  }
  return 0;
}

void CheckForCACertAndIncludeItToList(TCryptoAPI20_DLL& dll, std::u16string_view name, PCCERT_CONTEXT cert) {
  TCapiCrypt32& c = *dll.Crypt();
  std::u16string sn = SerialText(cert);
  CryptDebugOut(u"CheckForCACertAndIncludeItToList Start SN=" + sn);
  BYTE usage = 0;
  if (!c.CertGetIntendedKeyUsage(kEncoding, cert->pCertInfo, &usage, 1)) {
    CryptDebugOut(u"CheckForCACertAndIncludeItToList - FCertGetIntendedKeyUsage");
    return;
  }
  if (!(usage & (kCertSign | kCrlSign))) {
    CryptDebugOut(u"CheckForCACertAndIncludeItToList - not CertKeyUsages (" + plat::Utf8ToUtf16(std::to_string(usage)) +
                  u")");
    return;
  }
  if (!dll.FIssuerCertificateStore || !dll.FIssuerCertificateList) return;
  if (!c.CertAddCertificateContextToStore(dll.FIssuerCertificateStore, cert, CERT_STORE_ADD_NEW, nullptr)) {
    int32_t r = LastCryptoError(u"CheckForCACertAndIncludeItToList - FCertAddCertificateContextToStore");
    if (uint32_t(r) != CRYPT_E_EXISTS) return;
  }
  dll.FIssuerCertificateList->push_back({std::u16string(name), c.CertDuplicateCertificateContext(cert)});
  CryptDebugOut(u"CheckForCACertAndIncludeItToList - FIssuerCertificateList.AddObject SN=" + sn);
  if (dll.FChainEngine) {
    c.CertFreeCertificateChainEngine(dll.FChainEngine);
    dll.FChainEngine = nullptr;
    InitChain(dll);
  }
}

}  // namespace zrs
