// raw_signature: VerifyPureSign with a verify-only context of the wrapper's provider.
#include "raw_signature.h"

#include <algorithm>
#include <vector>

#include "cert_loading.h"
#include "cert_verification.h"
#include "chain_engines.h"
#include "capi_texts.h"
#include "signing_context.h"
#include "local_stores.h"
#include "platform/text.h"

namespace zrs {

namespace {
// Checks a raw signature over a data buffer against a given certificate and returns the signer's
// name. VerifyPureSign runs acquire, key import, hash and signature check as one chain in which
// the first failure sets the result and skips the rest. The certificate itself is verified only
// after the signature matches, and the name is read last.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
}

// Text of one to nine digits is used as the algorithm number, so "32801" gives 0x8021; the length
// limit keeps it within 32 bits. Other text is ignored and the certificate's key OID decides.
ALG_ID GetHashAlgIDByOID(PCCERT_CONTEXT SignerCert, const std::u16string& aHashAlgorithm) {
  if (!aHashAlgorithm.empty() && std::all_of(aHashAlgorithm.begin(), aHashAlgorithm.end(),
                                             [](char16_t c) { return c >= u'0' && c <= u'9'; }) &&
      aHashAlgorithm.size() <= 9)
    return ALG_ID(std::stoul(plat::Utf16ToUtf8(aHashAlgorithm)));
  const char* oid = SignerCert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  std::string key = oid ? oid : "";
  if (key == "1.2.643.7.1.1.1.1") return 0x8021;
  if (key == "1.2.643.7.1.1.1.2") return 0x8022;
  return 0x801E;
}

int32_t VerifyPureSign(TCryptoAPI20_DLL& dll, const void* pCert, int32_t cCert, const void* pData, int32_t cData,
                       const void* pSign, int32_t cSign, const TPubKeyIdentifiers& ident,
                       const std::u16string& aHashAlgorithm, bool bInvertSign, std::u16string& aSignerName) {
  aSignerName.clear();
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(dll, pCert, size_t(cCert), cert)) return r;
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0;
  int32_t result = 0;
  // Working on a copy keeps the caller's buffer unchanged when the bytes are reversed, as in 01 02
  // 03 becoming 03 02 01.
  std::vector<uint8_t> sign(static_cast<const uint8_t*>(pSign), static_cast<const uint8_t*>(pSign) + cSign);
  if (bInvertSign) std::reverse(sign.begin(), sign.end());
  // A verify-only context needs no key container, so none is named.
  if (!a.CryptAcquireContext(&prov, nullptr, dll.ProviderNameOrNil(), dll.FProviderType, CRYPT_VERIFYCONTEXT)) {
    prov = 0;
    result = LastCryptoError(u"VerifyPureSign - FCryptAcquireContext", kCapiZeroError);
  } else if (!dll.Crypt()->CryptImportPublicKeyInfo ||
             !dll.Crypt()->CryptImportPublicKeyInfo(prov, kEncoding, &cert->pCertInfo->SubjectPublicKeyInfo, &key)) {
    key = 0;
    result = LastCryptoError(u"VerifyPureSign - CryptImportKey", kCapiZeroError);
  } else if (!a.CryptCreateHash(prov, GetHashAlgIDByOID(cert, aHashAlgorithm), 0, 0, &hash)) {
    hash = 0;
    result = LastCryptoError(u"VerifyPureSign - FCryptCreateHash", kCapiZeroError);
  } else if (!a.CryptHashData(hash, static_cast<const BYTE*>(pData), DWORD(cData), 0)) {
    result = LastCryptoError(u"VerifyPureSign - FCryptHashData", kCapiZeroError);
  } else if (!a.CryptVerifySignature(hash, sign.data(), DWORD(sign.size()), key, nullptr, 0)) {
    result = LastCryptoError(u"VerifyPureSign - FCryptVerifySignature", kCapiZeroError);
  }
  // Nonzero handles mark what was created. The hash and key go before the context they belong to.
  if (hash) a.CryptDestroyHash(hash);
  if (key) a.CryptDestroyKey(key);
  if (prov) a.CryptReleaseContext(prov, 0);
  if (result == 0) result = VerifyCertIfRequiredLocked(dll, cert, ident);
  if (result == 0) {
    aSignerName = GetUIDFromCertContext(dll, cert, ident.aUIDLocation);
    // A matching signature still fails when the certificate has no name at the configured
    // location.
    if (aSignerName.empty()) result = LastCryptoError(u"VerifyPureSign - GetUIDFromCertContext", 31);
  }
  dll.Crypt()->CertFreeCertificateContext(cert);
  return result;
}

}  // namespace zrs
