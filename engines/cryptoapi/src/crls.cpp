// crls: CRL contexts from files.
#include "crls.h"

#include <string>
#include <vector>

#include "cert_loading.h"
#include "platform/files.h"

namespace zrs {

namespace {
// Builds a CRL context from a file by trying its bytes as they are, then, if that fails, decoding
// them from text and trying once more.
constexpr int32_t kReadError = 15;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
}  // namespace

int32_t LoadCRLFromFile(TCryptoAPI20_DLL& dll, std::u16string_view fileName, PCCRL_CONTEXT& crl) {
  // Cleared first, so that a failed load leaves null and not the caller's old pointer.
  crl = nullptr;
  std::string bytes;
  if (!plat::ReadFileBytes(fileName, bytes) || bytes.empty()) return kReadError;
  TCapiCrypt32& c = *dll.Crypt();
  crl = c.CertCreateCRLContext(kEncoding, reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size()));
  if (crl) return 0;
  std::vector<uint8_t> der;
  if (!DecodePemBuffer(bytes.data(), bytes.size(), der)) return kReadError;
  crl = c.CertCreateCRLContext(kEncoding, der.data(), DWORD(der.size()));
  return crl ? 0 : kReadError;
}

}  // namespace zrs
