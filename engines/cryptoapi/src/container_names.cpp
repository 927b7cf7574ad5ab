// container_names: container names read from certificates.
#include "container_names.h"

#include <vector>

#include "cert_loading.h"
#include "platform/text.h"

namespace zrs {

namespace {
constexpr int32_t kNoContainerName = 32;

bool IsOidText(std::u16string_view s) {
  if (s.empty()) return false;
  for (char16_t c : s)
    if (!(c == u'.' || (c >= u'0' && c <= u'9'))) return false;
  return true;
}
}  // namespace

int32_t GetContainerNameFromCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, std::u16string_view location,
                                 std::u16string& name) {
  name.clear();
  if (!cert) return kNoContainerName;
  if (IsOidText(location)) {
    name = GetUIDFromCertContext(dll, cert, location);
  } else if (location.empty()) {
    TCapiCrypt32& c = *dll.Crypt();
    DWORD size = 0;
    if (c.CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) && size >= sizeof(CRYPT_KEY_PROV_INFO)) {
      std::vector<uint64_t> buf(size / 8 + 1);
      if (c.CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) {
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
        if (info->pwszContainerName) name = plat::FromPtr16(info->pwszContainerName);
      }
    }
  }
  return name.empty() ? kNoContainerName : 0;
}

}  // namespace zrs
