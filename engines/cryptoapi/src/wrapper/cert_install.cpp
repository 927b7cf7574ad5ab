// cert_install: installation of a certificate with the link to its key container.
#include "cert_install.h"

#include <string>

#include "cert_loading.h"
#include "capi_common.h"
#include "signing_context.h"
#include "container_names.h"
#include "container_search.h"
#include "local_stores.h"
#include "framework/debug_log.h"

namespace zrs {

namespace {


}  // namespace

int32_t InstallCertAndKeyContext(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT aSignCert, bool& bInstalled) {
  bInstalled = false;
  std::u16string provider, container;
  uint32_t spec = 0, type = 0;
  int32_t r = FindCertContainer(dll, aSignCert, provider, container, spec, &type);
  if (r) return r;
  // The provider found may be of another type than the wrapper's: the link names its own.
  r = InstallCertWithKeyInMyStore(dll, provider, container, bInstalled, aSignCert, spec, type);
  CryptDebugOut(u"InstallCertAndKeyContext - " + provider + u" / " + container + (bInstalled ? u" installed" : u" failed"));
  return r;
}

int32_t InstallCertAndKey(TCryptoAPI20_DLL& dll, const void* CertData, int32_t CertSize) {
  if (!CertData || CertSize <= 0) return kCapiBadParams;
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(dll, CertData, size_t(CertSize), cert)) return r;
  bool installed = false;
  int32_t r = InstallCertAndKeyContext(dll, cert, installed);
  dll.Crypt()->CertFreeCertificateContext(cert);
  return r;
}

int32_t InstallSelfCertAndKey(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                              int32_t InLastLoad) {
  TPubKeyIdentifiers ident = PubKeyIdent;
  ident.aVerifyCert = ident.aVerifyCertOnSign;
  TSignCertParam key;
  if (int32_t r = GetPublicKeyObjects(dll, ident, nullptr, true, key.aSignCert)) return r;
  bool loaded = false;
  if (int32_t r = InitSignParam(dll, ident, InLastReq, InLastLoad, key, false, loaded)) {
    dll.Crypt()->CertFreeCertificateContext(key.aSignCert);
    return r;
  }
  bool installed = false;
  int32_t r = InstallCertWithKeyInMyStore(dll, dll.FProviderName, key.ContainerName, installed, key.aSignCert,
                                          key.aSignKeyContext.dwKeySpec);
  // The key stays cached only when it went into the store with its certificate.
  FinishSignParam(dll, key, loaded && r == 0, true);
  dll.Crypt()->CertFreeCertificateContext(key.aSignCert);
  return r;
}

}  // namespace zrs
