// cert_uids: UIDs of certificates and requests in buffers (DER, base64 or PEM).
#include "cert_uids.h"

#include <vector>

#include "cert_loading.h"
#include "ce_capi2.h"
#include "platform/text.h"

namespace zrs {

// The UID of a certificate in a buffer (DER, base64 or PEM) at the UID location.
int32_t UIDFromCertBuffer(TCryptoAPI20_DLL& dll, const std::string& data, std::u16string_view location,
                          std::u16string& uid) {
  uid.clear();
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(dll, data.data(), data.size(), cert)) return r;
  uid = GetUIDFromCertContext(dll, cert, location);
  dll.Crypt()->CertFreeCertificateContext(cert);
  return uid.empty() ? kCapiUIDNotRead : 0;
}

// The UID of a PKCS#10 request in a buffer: the subject attribute at the UID location.
int32_t UIDFromReqBuffer(TCryptoAPI20_DLL& dll, const std::string& data, std::u16string_view location,
                         std::u16string& uid) {
  uid.clear();
  std::vector<uint8_t> der(data.begin(), data.end());
  std::vector<uint8_t> decoded;
  if (DecodePemBuffer(data.data(), data.size(), decoded)) der = std::move(decoded);
  TCapiCrypt32& c = *dll.Crypt();
  DWORD size = 0;
  if (!c.CryptDecodeObject(X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, der.data(), DWORD(der.size()), 0,
                           nullptr, &size)) {
    int32_t code = TCryptoAPI20_DLL::LogLastError(u"GetUIDFromReqBuffer - FCryptDecodeObject");
    return code ? code : 81;
  }
  std::vector<uint8_t> info(size);
  if (!c.CryptDecodeObject(X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, der.data(), DWORD(der.size()), 0,
                           info.data(), &size)) {
    int32_t code = TCryptoAPI20_DLL::LogLastError(u"GetUIDFromReqBuffer - FCryptDecodeObject");
    return code ? code : 81;
  }
  const auto* req = reinterpret_cast<const CERT_REQUEST_INFO*>(info.data());
  if (!plat::SameText16(location, u"SN") && !plat::SameText16(location, u"Ovl_SN"))
    uid = GetNameAttributeByOID(dll, req->Subject, plat::Utf16ToUtf8(location));
  return uid.empty() ? kCapiUIDNotRead : 0;
}

}  // namespace zrs
