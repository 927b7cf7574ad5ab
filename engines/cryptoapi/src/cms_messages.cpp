// cms_messages: VerifySign and RemoveSign over CryptoAPI's message functions.
#include "cms_messages.h"

#include <cstring>
#include <vector>

#include "cert_loading.h"
#include "chain_engines.h"
#include "cms_signature_ops.h"
#include "framework/debug_log.h"
#include "capi_texts.h"
#include "signing_context.h"
#include "local_stores.h"

namespace zrs {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr int32_t kSignWithoutCert = 48;

CRYPT_VERIFY_MESSAGE_PARA VerifyPara(TCryptoAPI20_DLL& dll) {
  CRYPT_VERIFY_MESSAGE_PARA p{};
  p.cbSize = sizeof p;
  p.dwMsgAndCertEncodingType = kEncoding;
  p.hCryptProv = dll.FProviderHandle;
  return p;
}

// The signer found in the local store by the certificate the message carried, and checked.
int32_t CheckSigner(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT signer, const TPubKeyIdentifiers& ident) {
  PCCERT_CONTEXT stored = nullptr;
  if (int32_t r = GetPublicKeyObjectsBySNandIssuer(dll, ident, *signer->pCertInfo, stored)) return r;
  int32_t r = VerifyMessageSignerCert(dll, stored, *signer->pCertInfo, ident);
  dll.Crypt()->CertFreeCertificateContext(stored);
  return r;
}

}  // namespace

int32_t VerifySign(TCryptoAPI20_DLL& dll, const void* aBuffer, uint32_t aBufSize, const void* aSign,
                   uint32_t aSignSize, const TPubKeyIdentifiers& ident, int32_t aOutType, std::u16string& aSignerName,
                   bool& aSignWOCert) {
  aSignWOCert = false;
  if (!MessageHasCertificates(dll, aSign, aSignSize)) {
    if (!ident.aVerifyCert) return kSignWithoutCert;
    aSignWOCert = true;
    return VerifySignWOSignerCert(dll, aBuffer, aBufSize, aSign, aSignSize, ident, aOutType, aSignerName);
  }
  if (ident.aUIDLocation.empty()) return 20;
  CRYPT_VERIFY_MESSAGE_PARA para = VerifyPara(dll);
  const BYTE* parts[] = {static_cast<const BYTE*>(aBuffer)};
  DWORD sizes[] = {aBufSize};
  PCCERT_CONTEXT signer = nullptr;
  if (!dll.Crypt()->CryptVerifyDetachedMessageSignature(&para, 0, static_cast<const BYTE*>(aSign), aSignSize, 1, parts,
                                                        sizes, &signer))
    return LastCryptoError(u"VerifySign - CryptVerifyDetachedMessageSignature", kCapiZeroError);
  if (!signer) {
    CryptDebugOut(u"Signer Context is Null");
    return kCapiCertCheckFailed;
  }
  int32_t result = CheckSigner(dll, signer, ident);
  if (result == 0) result = SignerNameByOutType(dll, signer, ident, aOutType, aSignerName);
  dll.Crypt()->CertFreeCertificateContext(signer);
  return result;
}

int32_t RemoveSign(TCryptoAPI20_DLL& dll, void* aBuffer, uint32_t& aBufSize, const TPubKeyIdentifiers& ident,
                   std::u16string& aSignerName) {
  if (!MessageHasCertificates(dll, aBuffer, aBufSize)) return RemoveSignWOSignerCert(dll, aBuffer, aBufSize, ident, aSignerName);
  if (ident.aUIDLocation.empty()) return 20;
  CRYPT_VERIFY_MESSAGE_PARA para = VerifyPara(dll);
  std::vector<uint8_t> content(aBufSize);
  DWORD size = aBufSize;
  PCCERT_CONTEXT signer = nullptr;
  if (!dll.Crypt()->CryptVerifyMessageSignature(&para, 0, static_cast<const BYTE*>(aBuffer), aBufSize, content.data(),
                                                &size, &signer))
    return LastCryptoError(u"RemoveSign - CryptVerifyMessageSignature", kCapiZeroError);
  if (!signer) return kCapiCertCheckFailed;
  int32_t result = CheckSigner(dll, signer, ident);
  aSignerName = GetUIDFromCertContext(dll, signer, ident.aUIDLocation);
  if (result == 0) {
    std::memmove(aBuffer, content.data(), size);
    aBufSize = size;
  }
  dll.Crypt()->CertFreeCertificateContext(signer);
  return result;
}

}  // namespace zrs
