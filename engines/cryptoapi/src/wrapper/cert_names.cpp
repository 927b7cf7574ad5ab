// cert_names: certificate names as text, algorithm support of a provider and raw signature checks.
#include "cert_names.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cert_loading.h"
#include "chain_engines.h"
#include "local_stores.h"
#include "capi_common.h"
#include "signing_context.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "platform/text.h"

namespace zrs {

namespace {

// The name text of a blob, with the zero-character count CertNameToStr reports (0 on failure).
std::u16string NameToText(TCapiCrypt32& c, uint32_t strType, const CERT_NAME_BLOB& name, DWORD& size) {
  // CertNameToStr takes a non-const blob pointer, so a local copy of the structure is passed. The
  // copy is shallow: the name bytes still belong to the caller and must outlive the call.
  CERT_NAME_BLOB blob = name;
  size = c.CertNameToStr(kCapiEncoding, &blob, strType, nullptr, 0);
  if (size == 0) return {};
  // The reported size already counts the terminating zero, and one more unit keeps the text
  // terminated in any case. For "CN=A" the size is 5 and the buffer holds 6 units.
  std::u16string text(size_t(size) + 1, u'\0');
  c.CertNameToStr(kCapiEncoding, &blob, strType, text.data(), size + 1);
  // Cutting at the first zero drops the terminator and the spare unit, so the text of "CN=A" has 4
  // characters while size stays 5.
  return plat::FromPtr16(text.c_str());
}

// Common body of GetCertIssuerName and GetCertName; issuer picks both the name field and the log
// prefix. The name is formed in full even when the caller asks just for the size.
int32_t CertNameText(TCryptoAPI20_DLL& dll, bool issuer, uint32_t strType, const void* buf, uint32_t len,
                     char16_t* aData, int32_t& aDataSize) {
  const std::u16string op = issuer ? u"GetCertIssuerName" : u"GetCertName";
  TCapiCrypt32& c = *dll.Crypt();
  if (!c.CertNameToStr) return kCapiMissingFunctions;
  if (!buf) return kCapiNullPointer;
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = FCreateCertContextByBuffer(dll, buf, len, cert);
  CryptDebugOut(op + u" - FCreateCertContextByBuffer Result=" + plat::DecimalText(r));
  if (r) return r;
  DWORD size = 0;
  std::u16string text = NameToText(c, strType, issuer ? cert->pCertInfo->Issuer : cert->pCertInfo->Subject, size);
  // The name fields point into the context, so it is freed only after NameToText has made its own
  // string.
  c.CertFreeCertificateContext(cert);
  CryptDebugOut(op + u" - DataSize=" + plat::DecimalText(size));
  r = CopyTextToOutBuffer(kCapiBufferTooSmall, std::u16string_view(text), aData, aDataSize, TOutUnit::Chars,
                          TOutZero::Counted);
  // A size query has no output buffer and logs the size alone.
  if (r == 0 && aData) CryptDebugOut(op + u" - Data=" + text);
  return r;
}

}  // namespace

int32_t GetCertIssuerName(TCryptoAPI20_DLL& dll, uint32_t dwStrType, const void* CertBuffer, uint32_t CertBufferSize,
                          char16_t* aData, int32_t& aDataSize) {
  return CertNameText(dll, true, dwStrType, CertBuffer, CertBufferSize, aData, aDataSize);
}

int32_t GetCertName(TCryptoAPI20_DLL& dll, uint32_t dwStrType, const void* CertBuffer, uint32_t CertBufferSize,
                    char16_t* aData, int32_t& aDataSize) {
  return CertNameText(dll, false, dwStrType, CertBuffer, CertBufferSize, aData, aDataSize);
}

std::u16string GetCertNameBySubject(TCryptoAPI20_DLL& dll, uint32_t dwStrType, const CERT_NAME_BLOB& Subject) {
  // This function has no result code, so a missing library object or function gives an empty text,
  // just as a failed conversion does.
  TCapiCrypt32* c = dll.Crypt();
  if (!c || !c->CertNameToStr) return {};
  DWORD size = 0;
  std::u16string text = NameToText(*c, dwStrType, Subject, size);
  CryptDebugOut(u"GetCertNameBySubject - DataSize=" + plat::DecimalText(size));
  if (size == 0) return {};
  CryptDebugOut(u"GetCertNameBySubject - Data=" + text);
  return text;
}

int32_t CheckAlgSupportEx(TCryptoAPI20_DLL& dll, std::string_view aAlgOID, bool& bSupport,
                          const char16_t* pszProvider, uint32_t dwProvType) {
  // Cleared before anything can fail, so an error return leaves false here.
  bSupport = false;
  TCapiAdvapi32& a = *dll.Advapi();
  TCapiCrypt32& c = *dll.Crypt();
  HCRYPTPROV prov = 0;
  // CRYPT_VERIFYCONTEXT with a null container name opens the provider without any key container,
  // which is enough to list its algorithms.
  if (!a.CryptAcquireContext(&prov, nullptr, pszProvider, dwProvType, CRYPT_VERIFYCONTEXT))
    return LastCryptoError(u"CheckAlgSupport - FCryptAcquireContext");
  std::u16string oid16 = plat::Utf8ToUtf16(aAlgOID);
  // A string_view need not end in a zero, while CryptFindOIDInfo reads a C string, hence the copy.
  std::string oid(aAlgOID);
  int32_t result = 0;
  // Group 0 searches all OID groups. The returned entry belongs to the system and must not be
  // freed.
  PCCRYPT_OID_INFO info = c.CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid.c_str(), 0);
  if (!info) {
    CryptDebugOut(u"CheckAlgSupport - OID=" + oid16 + u" not found");
  } else {
    CryptDebugOut(u"CheckAlgSupport - OID=" + oid16 + u", AlgID=" + plat::DecimalText(info->Algid) + u" (" +
                  (info->pwszName ? plat::FromPtr16(info->pwszName) : u"") + u")");
    PROV_ENUMALGS e{};
    DWORD len = sizeof e;
    if (!a.CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&e), &len, CRYPT_FIRST)) {
      result = LastCryptoError(u"CheckAlgSupport - FCryptGetProvParam (FIRST)");
    } else {
      do {
        // szName is a fixed array, so the length scan is bounded by its size instead of relying on
        // a terminator.
        std::string name(e.szName, strnlen(e.szName, sizeof e.szName));
        CryptDebugOut(u"CheckAlgSupport - Read AlgID=" + plat::DecimalText(e.aiAlgid) + u" (" +
                      plat::Cp1251ToUtf16(name) + u")");
        // Plain assignment is enough because the loop stops at the first match. If the second of
        // three algorithms matches, the third is not read and cannot reset the flag. A failed
        // CRYPT_NEXT call ends the list with result 0.
        bSupport = e.aiAlgid == info->Algid;
        // CryptGetProvParam overwrites len with the size it returned, so the full capacity is set
        // again before each further call.
        len = sizeof e;
      } while (!bSupport && a.CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&e), &len, CRYPT_NEXT));
    }
  }
  a.CryptReleaseContext(prov, 0);
  return result;
}

int32_t CheckAlgSupport(TCryptoAPI20_DLL& dll, std::string_view aAlgOID, bool& bSupport) {
  return CheckAlgSupportEx(dll, aAlgOID, bSupport, dll.ProviderNameOrNil(), dll.FProviderType);
}

uint32_t GetHashAlgIDByOID(PCCERT_CONTEXT SignerCert, std::u16string_view aHashAlgorithm) {
  // Ten digits are enough for the largest 32-bit value, 4294967295, and cannot overflow the 64-bit
  // sum. "32798" gives 0x801E at once; "4294967296" is all digits but too large, so it falls
  // through to the key algorithm.
  if (!aHashAlgorithm.empty() && aHashAlgorithm.size() <= 10) {
    uint64_t v = 0;
    bool digits = true;
    for (char16_t ch : aHashAlgorithm) {
      if (ch < u'0' || ch > u'9') {
        digits = false;
        break;
      }
      v = v * 10 + uint64_t(ch - u'0');
    }
    if (digits && v <= 0xFFFFFFFFu) return uint32_t(v);
  }
  // A null certificate or a missing algorithm OID becomes an empty text, which matches neither OID
  // below and ends in the default 0x801E.
  std::string oid = SignerCert && SignerCert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                        ? SignerCert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                        : "";
  if (plat::SameTextCp1251(oid, "1.2.643.7.1.1.1.1")) return 0x8021;
  if (plat::SameTextCp1251(oid, "1.2.643.7.1.1.1.2")) return 0x8022;
  return 0x801E;
}

int32_t VerifyPureSign(TCryptoAPI20_DLL& dll, const void* pCert, int32_t cCert, const void* pData, int32_t cData,
                       const void* pSign, int32_t cSign, const TPubKeyIdentifiers& PubKeyIdent,
                       std::u16string_view aHashAlgorithm, bool bInvertSign, std::u16string& aSignerName) {
  aSignerName.clear();
  // Empty data is allowed, and pData may then be null, but the certificate and the signature must
  // have bytes. Refusing negative sizes here keeps the later unsigned casts from turning them into
  // huge lengths.
  if (!pCert || cCert <= 0 || (!pData && cData > 0) || cData < 0 || !pSign || cSign <= 0) return kCapiBadParams;
  TCapiAdvapi32& a = *dll.Advapi();
  TCapiCrypt32& c = *dll.Crypt();
  if (!c.CryptImportPublicKeyInfo) return kCapiMissingFunctions;
  PCCERT_CONTEXT cert = nullptr;
  // From here on the function owns cert, so later failures set result and run on to the release at
  // the end instead of returning.
  if (int32_t r = FCreateCertContextByBuffer(dll, pCert, size_t(cCert), cert)) return r;
  int32_t result = 0;
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0;
  // Each step of this chain needs the handles of the steps before it. The first failure stores its
  // code and skips the rest, and its handle is set to 0 so that the cleanup leaves it alone.
  if (!a.CryptAcquireContext(&prov, nullptr, dll.ProviderNameOrNil(), dll.FProviderType, CRYPT_VERIFYCONTEXT)) {
    prov = 0;
    result = LastCryptoError(u"VerifyPureSign - FCryptAcquireContext");
  } else if (!c.CryptImportPublicKeyInfo(prov, kCapiEncoding, &cert->pCertInfo->SubjectPublicKeyInfo, &key)) {
    key = 0;
    result = LastCryptoError(u"VerifyPureSign - CryptImportKey");
  } else if (!a.CryptCreateHash(prov, GetHashAlgIDByOID(cert, aHashAlgorithm), 0, 0, &hash)) {
    hash = 0;
    result = LastCryptoError(u"VerifyPureSign - FCryptCreateHash");
  } else if (!a.CryptHashData(hash, static_cast<const BYTE*>(pData), DWORD(cData), 0)) {
    result = LastCryptoError(u"VerifyPureSign - FCryptHashData");
  } else {
    // The signature is copied because the inversion works in place and the caller's bytes are
    // const. With bInvertSign the bytes 01 02 03 are verified as 03 02 01.
    std::vector<BYTE> sign(static_cast<const BYTE*>(pSign), static_cast<const BYTE*>(pSign) + cSign);
    if (bInvertSign) std::reverse(sign.begin(), sign.end());
    if (!a.CryptVerifySignature(hash, sign.data(), DWORD(sign.size()), key, nullptr, 0))
      result = LastCryptoError(u"VerifyPureSign - FCryptVerifySignature");
  }
  // The hash and the key belong to the provider context, so they are destroyed before it is
  // released.
  if (hash) a.CryptDestroyHash(hash);
  if (key) a.CryptDestroyKey(key);
  if (prov) a.CryptReleaseContext(prov, 0);
  // The certificate is checked only once the signature has verified, so a bad signature is
  // reported ahead of a bad certificate. Both this check and the UID lookup still need cert.
  if (result == 0) result = VerifyCertOverLocalStores(dll, cert, PubKeyIdent);
  if (result == 0) {
    aSignerName = GetUIDFromCertContext(dll, cert, PubKeyIdent.aUIDLocation);
    if (aSignerName.empty()) result = LastCryptoError(u"VerifyPureSign - GetUIDFromCertContext", kCapiUIDNotRead);
  }
  c.CertFreeCertificateContext(cert);
  return result;
}

}  // namespace zrs
