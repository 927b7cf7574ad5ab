// container_names: what the certificate operations need until the container-name rules come:
// the container of the certificate's key link, else its common name.
#include "container_names.h"

#include <vector>

#include "cert_loading.h"

namespace zrs {

namespace {
// Picks a container name for a certificate, first from its key provider property and then from the
// subject's common name, and chooses the default key specification from the provider type.
constexpr int32_t kNoContainerName = 32;
}

int32_t GetContainerNameFromCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers&,
                                 std::u16string& ContainerName, std::u16string& DiskPath) {
  ContainerName.clear();
  DiskPath.clear();
  TCapiCrypt32& c = *dll.Crypt();
  DWORD size = 0;
  // The null buffer asks for the size alone. A certificate without the property fails here and
  // falls through to the common name.
  if (c.CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    std::vector<uint8_t> buf(size);
    if (c.CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) {
      const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
      // The name points into buf or its surroundings, so it is copied before buf goes out of
      // scope.
      if (info->pwszContainerName) ContainerName = info->pwszContainerName;
    }
  }
  if (ContainerName.empty()) ContainerName = GetNameAttributeByOID(dll, cert->pCertInfo->Subject, "2.5.4.3");
  return ContainerName.empty() ? kNoContainerName : 0;
}

DWORD GetDefaultKeySpec(const TCryptoAPI20_DLL& dll, std::string_view OID) {
  if (dll.FProviderType != 25) return AT_KEYEXCHANGE;
  return OID == "1.3.6.1.4.1.6801.1.8.8" ? AT_KEYEXCHANGE : AT_SIGNATURE;
}

}  // namespace zrs
