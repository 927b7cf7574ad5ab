// cert_checks: VerifyNoStoreCert and the trust-status mapping.
#include "cert_checks.h"

#include "cert_loading.h"
#include "signing_context.h"
#include "framework/debug_log.h"
#include "platform/text.h"

namespace zrs {

int32_t MapTrustStatus(DWORD status, bool ignoreUntrustedRoot) {
  status &= ~DWORD(CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (ignoreUntrustedRoot) status &= ~DWORD(CERT_TRUST_IS_UNTRUSTED_ROOT);
  if (status == 0 || status == CERT_TRUST_REVOCATION_STATUS_UNKNOWN) return 0;
  static const std::pair<DWORD, int32_t> kCodes[] = {{0x1, 49},  {0x2, 50},  {0x4, 51},  {0x8, 52},    {0x10, 53},
                                                     {0x20, 54}, {0x40, 55}, {0x80, 56}, {0x10000, 65}};
  int32_t code = 7;
  for (const auto& [bit, c] : kCodes)
    if (status & bit) code = c;
  return code;
}

int32_t VerifyNoStoreCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, bool ignoreUntrustedRoot) {
  TCapiCrypt32& c = *dll.Crypt();
  if (!cert) return 7;
  if (!c.CertGetCertificateChain) return 81;
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!c.CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0xA0000001u, nullptr, &chain) || !chain)
    return LastCryptoError(u"VerifySingleCertInLocalStore - CertGetCertificateChain", 81);
  int32_t code = MapTrustStatus(chain->TrustStatus.dwErrorStatus, ignoreUntrustedRoot);
  c.CertFreeCertificateChain(chain);
  if (code)
    CryptDebugOut(u"VerifyNoStoreCert - error " + plat::Utf8ToUtf16(std::to_string(code)) + u" to check certificate");
  return code;
}

}  // namespace zrs
