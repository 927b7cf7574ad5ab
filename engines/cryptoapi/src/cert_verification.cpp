// cert_verification: validity of certificates and identity of message signers.
#include "cert_verification.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "framework/debug_log.h"

namespace zrs {

namespace {

uint64_t FileTimeNow() {
  using namespace std::chrono;
  // 100-ns intervals since 1601-01-01.
  constexpr uint64_t kEpochDiff = 116444736000000000ull;
  return kEpochDiff + uint64_t(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100);
}

uint64_t FileTimeOf(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

}  // namespace

int32_t VerifyCertIfRequired(TCryptoAPI20_DLL&, PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent) {
  if (!PubKeyIdent.aVerifyCert) return 0;
  if (!Cert || !Cert->pCertInfo) return 7;
  uint64_t now = FileTimeNow();
  if (now < FileTimeOf(Cert->pCertInfo->NotBefore) || now > FileTimeOf(Cert->pCertInfo->NotAfter)) return 35;
  return 0;
}

int32_t VerifyCertIfRequiredLocked(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent) {
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  return VerifyCertIfRequired(dll, Cert, PubKeyIdent);
}

int32_t VerifyMessageSignerCert(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT LocalCert, PCCERT_CONTEXT MessageSigner,
                                const TPubKeyIdentifiers& PubKeyIdent) {
  if (!LocalCert || !MessageSigner || LocalCert->cbCertEncoded != MessageSigner->cbCertEncoded ||
      std::memcmp(LocalCert->pbCertEncoded, MessageSigner->pbCertEncoded, LocalCert->cbCertEncoded) != 0) {
    CryptDebugOut(u"VerifyMessageSignerCert - the signer is not the local certificate");
    return 7;
  }
  return VerifyCertIfRequiredLocked(dll, LocalCert, PubKeyIdent);
}

}  // namespace zrs
