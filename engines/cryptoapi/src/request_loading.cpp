// request_loading: certificate requests from buffers and files.
#include "request_loading.h"

#include <vector>

#include "cert_loading.h"
#include "platform/files.h"
#include "report_fields.h"

namespace zrs {

namespace {
// Decodes certificate requests from memory or a file into a TDecoded block that report code can
// read. The file and base64 paths both end in GetCertificateRequest, which rejects a result whose
// pointers leave the decoded block.
constexpr int32_t kNotBase64 = 15;
constexpr int32_t kFileUnreadable = 6;
constexpr int32_t kTooLarge = 5;
constexpr size_t kMaxRequestFile = 4096;
}  // namespace

int32_t GetCertificateRequest(TCryptoAPI20_DLL& dll, const void* data, uint32_t size, TDecoded& info) {
  if (int32_t r = CapiDecode(dll, X509_CERT_REQUEST_TO_BE_SIGNED, data, size, info,
                             u"GetCertificateRequest - CryptDecodeObject", u"GetCertificateRequest - CryptDecodeObject1"))
    return r;
  // This limits the decoded structure, not the input buffer.
  if (info.Size() > kRequestWorkSize) return kTooLarge;
  const auto* ri = info.As<CERT_REQUEST_INFO>();
  // Everything the report reads must lie in the decoded block.
  if (!info.Holds(ri->Subject.pbData, ri->Subject.cbData) ||
      !info.Holds(ri->SubjectPublicKeyInfo.PublicKey.pbData, ri->SubjectPublicKeyInfo.PublicKey.cbData) ||
      !info.Holds(ri->SubjectPublicKeyInfo.Algorithm.Parameters.pbData, ri->SubjectPublicKeyInfo.Algorithm.Parameters.cbData) ||
      !info.Holds(ri->rgAttribute, size_t(ri->cAttribute) * sizeof(CRYPT_ATTRIBUTE)))
    return kFieldNoWindowsError;
  // The attribute array is known to lie in the block by now, so its elements can be read to check
  // their value arrays.
  for (DWORD i = 0; i < ri->cAttribute; ++i)
    if (!info.Holds(ri->rgAttribute[i].rgValue, size_t(ri->rgAttribute[i].cValue) * sizeof(CRYPT_ATTR_BLOB)))
      return kFieldNoWindowsError;
  return 0;
}

int32_t GetCertificateRequestByBase64Buffer(TCryptoAPI20_DLL& dll, const void* data, uint32_t size, TDecoded& info) {
  std::vector<uint8_t> der;
  if (!DecodePemBuffer(data, size, der)) return kNotBase64;
  return GetCertificateRequest(dll, der.data(), uint32_t(der.size()), info);
}

int32_t GetCertificateRequestFromFile(TCryptoAPI20_DLL& dll, std::u16string_view fileName, TDecoded& info) {
  std::string bytes;
  // Empty files and those over 4096 bytes count as unreadable: 4096 is accepted, 4097 returns 6.
  if (!plat::ReadFileBytes(fileName, bytes) || bytes.empty() || bytes.size() > kMaxRequestFile) return kFileUnreadable;
  // Binary is tried first, then base64. The second attempt's code is returned, so a damaged binary
  // file can end with 15.
  if (GetCertificateRequest(dll, bytes.data(), uint32_t(bytes.size()), info) == 0) return 0;
  return GetCertificateRequestByBase64Buffer(dll, bytes.data(), uint32_t(bytes.size()), info);
}

}  // namespace zrs

