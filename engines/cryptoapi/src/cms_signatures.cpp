// cms_signatures: certificate presence in signatures.
#include "cms_signatures.h"

#include "framework/debug_log.h"

namespace zrs {

// Tells whether a signature carries at least one certificate by opening the message's certificates
// as a store and asking for the first. The two operations for signatures without a signer
// certificate log a line and return 46, leaving buffers and output arguments untouched.
bool MessageHasCertificates(TCryptoAPI20_DLL& dll, const void* aSign, uint32_t aSignSize) {
  TCapiCrypt32& c = *dll.Crypt();
  HCERTSTORE s = c.CryptGetMessageCertificates(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0,
                                               static_cast<const BYTE*>(aSign), aSignSize);
  if (!s) return false;
  PCCERT_CONTEXT first = c.CertEnumCertificatesInStore(s, nullptr);
  // From here on the pointer serves as a yes or no; the context is released before its store is
  // closed.
  if (first) c.CertFreeCertificateContext(first);
  c.CertCloseStore(s, 0);
  return first != nullptr;
}

int32_t VerifySignWOSignerCert(TCryptoAPI20_DLL&, const void*, uint32_t, const void*, uint32_t,
                               const TPubKeyIdentifiers&, int32_t, std::u16string&) {
  CryptDebugOut(u"VerifySignWOSignerCert - a signature without certificate cannot be verified");
  return 46;
}

int32_t RemoveSignWOSignerCert(TCryptoAPI20_DLL&, void*, uint32_t&, const TPubKeyIdentifiers&, std::u16string&) {
  CryptDebugOut(u"RemoveSignWOSignerCert - a signature without certificate cannot be verified");
  return 46;
}

}  // namespace zrs
