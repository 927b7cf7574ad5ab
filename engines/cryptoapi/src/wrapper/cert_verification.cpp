// cert_verification: validity of certificates and identity of message signers.
#include "cert_verification.h"

#include <cstring>
#include <mutex>

#include "chain_engines.h"
#include "framework/debug_log.h"

namespace zrs {

// Puts certificate verification under the store lock and, for a message signer, first demands that
// both contexts hold the same encoded bytes. The lock is recursive, so a caller that already holds
// it can enter again.
int32_t VerifyCertIfRequiredLocked(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent) {
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  return VerifyCertIfRequired(dll, Cert, PubKeyIdent);
}

int32_t VerifyMessageSignerCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT LocalCert, PCCERT_CONTEXT MessageSigner,
                                const TPubKeyIdentifiers& PubKeyIdent) {
  // Lengths are compared first, so memcmp stays inside both encodings; a null context also gives
  // 7.
  if (!LocalCert || !MessageSigner || LocalCert->cbCertEncoded != MessageSigner->cbCertEncoded ||
      std::memcmp(LocalCert->pbCertEncoded, MessageSigner->pbCertEncoded, LocalCert->cbCertEncoded) != 0) {
    CryptDebugOut(u"VerifyMessageSignerCert - the signer is not the local certificate");
    return 7;
  }
  return VerifyCertIfRequiredLocked(dll, LocalCert, PubKeyIdent);
}

}  // namespace zrs
