// signing_key_cache: the least the certificate operations need until the signing-key cache
// comes: the key the certificate's provider information names, cached per container.
#include "signing_key_cache.h"

#include <vector>

#include "framework/debug_log.h"

namespace zrs {

namespace {
// Keeps one signing key open per wrapper and lends it to operations. LoadSignKeyInCash reads the
// container name from the certificate, drops a cached key of another container, acquires a key
// when none is left and attaches it to the certificate. Everything after the name lookup runs
// under KeyOperationLock, because the handle, its container name and the counts must change
// together.
constexpr int32_t kReadError = 15;

std::u16string ContainerOf(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert) {
  TCapiCrypt32& c = *dll.Crypt();
  DWORD size = 0;
  if (!c.CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return {};
  std::vector<uint8_t> buf(size);
  if (!c.CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) return {};
  // The strings of this structure lie in buf itself, so the name is copied out before buf goes.
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  return info->pwszContainerName ? std::u16string(info->pwszContainerName) : std::u16string();
}
}  // namespace

int32_t LoadSignKeyInCash(TCryptoAPI20_DLL& dll, TSignCertParam& Param, const TPubKeyIdentifiers&, int32_t,
                          int32_t InLastLoad, bool, bool& bLoaded, bool, int32_t) {
  bLoaded = false;
  if (!Param.aSignCert) return kReadError;
  Param.ContainerName = ContainerOf(dll, Param.aSignCert);
  std::lock_guard<std::recursive_mutex> g(dll.KeyOperationLock());
  if (dll.FSignCryptoProv && dll.FSignKeyContainerName != Param.ContainerName) {
    // This gives back the cache's reference; an operation still using the old key keeps it open
    // through its own.
    CashCryptReleaseContext(dll, dll.FSignCryptoProv);
    dll.FSignKeyContainerName.clear();
  }
  if (!dll.FSignCryptoProv) {
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL callerFree = 0;
    if (!dll.Crypt()->CryptAcquireCertificatePrivateKey(Param.aSignCert, 0, nullptr, &prov, &spec, &callerFree))
      return LastCryptoError(u"LoadSignKeyInCash - CryptAcquireCertificatePrivateKey");
    dll.FSignCryptoProv = prov;
    dll.FdwKeySpec = spec;
    bLoaded = true;
    // Counts the cache's reference. CashCryptContextAddRef below adds the operation's, so a fresh
    // load raises the count by 2 and a reuse by 1.
    ++dll.FCacheContextCount;
    dll.PreviousLoadKeyTimeOut = InLastLoad;
    dll.LastLoadKeyTime = TCryptoAPI20_DLL::TKeyClock::now();
  }
  dll.FKeysOnDisk = Param.KeysOnDisk;
  dll.FSignKeyContainerName = Param.ContainerName;
  if (int32_t r = CashCryptContextAddRef(dll, dll.FSignCryptoProv)) return r;
  Param.aSignProv = dll.FSignCryptoProv;
  Param.aSignKeyContext = {sizeof(CERT_KEY_CONTEXT), Param.aSignProv, dll.FdwKeySpec};
  // The flag keeps the certificate from releasing the provider when it is freed; the reference
  // counts decide that.
  if (!dll.Crypt()->CertSetCertificateContextProperty(Param.aSignCert, CERT_KEY_CONTEXT_PROP_ID,
                                                      CERT_STORE_NO_CRYPT_RELEASE_FLAG, &Param.aSignKeyContext)) {
    // The error is taken before the release, which could change it.
    int32_t r = LastCryptoError(u"LoadSignKeyInCash - FCertSetCertificateContextProperty");
    CashCryptReleaseContext(dll, Param.aSignProv);
    return r;
  }
  return 0;
}

}  // namespace zrs
