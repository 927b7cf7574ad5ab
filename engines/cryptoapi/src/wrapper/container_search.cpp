// container_search: certificate-to-container matching through the public-key blobs of the
// containers of every provider.
#include "container_search.h"

#include <cstring>
#include <vector>

#include "cert_loading.h"
#include "cert_names.h"
#include "capi_common.h"
#include "signing_context.h"
#include "framework/debug_log.h"
#include "platform/text.h"
#include "provider_names.h"

namespace zrs {

namespace {

// Matches keys by comparing blobs: the certificate's public key is imported into a context opened
// on a container, read back in the provider's own form and compared byte for byte with the
// container's exchange and signature keys. Control runs from FindContainer, which parses raw
// certificate bytes, through FindCertContainer over the providers and ProvFindCertContainer over
// one provider's containers, down to CertMatchContainer. The first match ends the search at every
// level. Provider and container errors below the top level are mostly logged and skipped, so one
// broken container does not hide a good one behind it.
constexpr DWORD kCertKeyBlob = 107;
constexpr DWORD kExchangeKeyBlob = 212;
constexpr DWORD kSignatureKeyBlob = 211;

// A provider parameter of the container: size, then value.
int32_t ReadProvBlob(TCapiAdvapi32& a, HCRYPTPROV prov, DWORD param, std::vector<BYTE>& blob) {
  DWORD len = 0;
  if (!a.CryptGetProvParam(prov, param, nullptr, &len, 0))
    return LastCryptoError(u"CertMatchContainer - FCryptGetProvParam KeyBlobLen");
  blob.assign(len, 0);
  if (!a.CryptGetProvParam(prov, param, blob.data(), &len, 0))
    return LastCryptoError(u"CertMatchContainer - FCryptGetProvParam KeyBlob");
  // The second call may report fewer bytes than the first announced. The blobs are compared as
  // whole vectors, so leftover zero bytes at the end would make equal keys look different.
  blob.resize(len);
  return 0;
}

}  // namespace

// dwKeySpec is written only on a match. Without one the result is kKeyDiffers if the exchange key
// could be read, otherwise the error met on the way.
int32_t CertMatchContainer(TCryptoAPI20_DLL& dll, const char16_t* pszProvider, uint32_t dwProvType,
                           PCCERT_CONTEXT CertContext, const char16_t* pszContainer, uint32_t& dwKeySpec) {
  TCapiAdvapi32& a = *dll.Advapi();
  TCapiCrypt32& c = *dll.Crypt();
  if (!c.CryptImportPublicKeyInfo) return kCapiMissingFunctions;
  HCRYPTPROV prov = 0;
  // With CRYPT_SILENT a container that needs a dialog fails here instead of stopping a long search
  // with a prompt.
  if (!a.CryptAcquireContext(&prov, pszContainer, pszProvider, dwProvType, CRYPT_SILENT))
    return LastCryptoError(u"CertMatchContainer - CryptAcquireContext to match");
  int32_t result = 0;
  HCRYPTKEY key = 0;
  std::vector<BYTE> certBlob;
  if (!c.CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, &CertContext->pCertInfo->SubjectPublicKeyInfo, &key)) {
    key = 0;
    result = LastCryptoError(u"CertMatchContainer - FCryptImportPublicKeyInfo");
  } else {
    DWORD len = 0;
    if (!a.CryptGetKeyParam(key, kCertKeyBlob, nullptr, &len, 0)) {
      result = LastCryptoError(u"CertMatchContainer - FCryptGetKeyParam CertKeyBlobLen");
    } else {
      certBlob.assign(len, 0);
      if (!a.CryptGetKeyParam(key, kCertKeyBlob, certBlob.data(), &len, 0))
        result = LastCryptoError(u"CertMatchContainer - FCryptGetKeyParam CertKeyBlob");
      certBlob.resize(len);
    }
  }
  if (result == 0) {
    std::vector<BYTE> blob;
    result = ReadProvBlob(a, prov, kExchangeKeyBlob, blob);
    if (result == 0 && blob == certBlob) {
      dwKeySpec = AT_KEYEXCHANGE;
    } else {
      // An exchange key that cannot be read is no final answer, since a container may hold a
      // signature key alone: its match replaces the earlier error with 0 and key spec 2. If that
      // fails too, the first error is kept.
      if (result == 0) result = kKeyDiffers;
      std::vector<BYTE> sig;
      if (ReadProvBlob(a, prov, kSignatureKeyBlob, sig) == 0 && sig == certBlob) {
        dwKeySpec = AT_SIGNATURE;
        result = 0;
      }
    }
  }
  // The key handle belongs to the context, so it goes first; it is 0 when the import failed.
  if (key) a.CryptDestroyKey(key);
  a.CryptReleaseContext(prov, 0);
  return result;
}

bool ProvFindCertContainer(TCryptoAPI20_DLL& dll, const char16_t* pszProvider, uint32_t dwProvType,
                           PCCERT_CONTEXT CertContext, std::u16string& ContainerName, uint32_t& dwKeySpec) {
  std::u16string provName = pszProvider ? plat::FromPtr16(pszProvider) : u"";
  CryptDebugOut(u"ProvFindCertContainer - Start " + provName + u" (" + plat::DecimalText(dwProvType) + u")");
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  // CRYPT_VERIFYCONTEXT opens the provider without a container, which is enough to list names.
  // Each container is then opened separately by CertMatchContainer.
  if (!a.CryptAcquireContext(&prov, nullptr, pszProvider, dwProvType, CRYPT_VERIFYCONTEXT)) {
    TCryptoAPI20_DLL::LogLastError(u"ProvFindCertContainer - FCryptAcquireContext ");
    return false;
  }
  bool found = false;
  DWORD size = 0;
  if (!a.CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST)) {
    TCryptoAPI20_DLL::LogLastError(u"ProvFindCertContainer - FCryptGetProvParam (first)");
  } else {
    // Every call gets the whole buffer: a shorter name never shrinks it for the next one.
    std::vector<BYTE> buf(size_t(size) + 1, 0);
    DWORD len = size;
    bool ok = a.CryptGetProvParam(prov, PP_ENUMCONTAINERS, buf.data(), &len, CRYPT_FIRST);
    if (!ok) TCryptoAPI20_DLL::LogLastError(u"ProvFindCertContainer - FCryptGetProvParam ");
    while (ok) {
      // The length is bounded by len, so a name without a zero character does not lead the read
      // past the buffer.
      std::string name(reinterpret_cast<const char*>(buf.data()), strnlen(reinterpret_cast<const char*>(buf.data()), len));
      std::u16string name16 = plat::Cp1251ToUtf16(name);
      CryptDebugOut(u"ProvFindCertContainer - read container " + name16);
      // A nonzero result of either kind, a different key or a container that would not open, just
      // moves on to the next name.
      if (CertMatchContainer(dll, pszProvider, dwProvType, CertContext, name16.c_str(), dwKeySpec) == 0) {
        ContainerName = name16;
        CryptDebugOut(u"ProvFindCertContainer - container is " + name16);
        found = true;
        break;
      }
      std::fill(buf.begin(), buf.end(), 0);
      len = size;
      ok = a.CryptGetProvParam(prov, PP_ENUMCONTAINERS, buf.data(), &len, CRYPT_NEXT);
    }
  }
  a.CryptReleaseContext(prov, 0);
  return found;
}

// ProviderName and *pProvType are set before each provider is tried, so after a failure they hold
// the last one tried. Use them only when the result is 0.
int32_t FindCertContainer(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT aSignCert, std::u16string& ProviderName,
                          std::u16string& ContainerName, uint32_t& dwKeySpec, uint32_t* pProvType) {
  TProviderList providers;
  if (int32_t r = EnumInstalledProviders(dll, providers)) return r;
  int32_t result = kNoContainerFound;
  const char* algOid = aSignCert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  std::string oid = algOid ? algOid : "";
  for (const auto& [name, type] : providers) {
    ProviderName = name;
    if (pProvType) *pProvType = type;
    bool supported = false;
    // A provider whose algorithm support cannot be determined is passed over, and the search goes
    // on.
    if (CheckAlgSupportEx(dll, oid, supported, name.c_str(), type) != 0) continue;
    if (!supported) {
      CryptDebugOut(u"FindCertContainer - Provider \"" + name + u"\" do not support Public Key Algorithm \"" +
                    plat::Cp1251ToUtf16(oid) + u"\"");
      continue;
    }
    if (ProvFindCertContainer(dll, name.c_str(), type, aSignCert, ContainerName, dwKeySpec)) {
      result = 0;
      break;
    }
  }
  return result;
}

int32_t FindContainer(TCryptoAPI20_DLL& dll, const void* CertData, int32_t CertSize, std::u16string& ProviderName,
                      std::u16string& ContainerName, uint32_t& dwKeySpec) {
  // The sign is checked before the cast to size_t, where -1 would turn into a huge length.
  if (!CertData || CertSize <= 0) return kCapiBadParams;
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(dll, CertData, size_t(CertSize), cert)) return r;
  int32_t r = FindCertContainer(dll, cert, ProviderName, ContainerName, dwKeySpec);
  dll.Crypt()->CertFreeCertificateContext(cert);
  return r;
}

}  // namespace zrs
