// oid_services: OID registration and enumeration, DER certificates and provider random bytes.
#include "oid_services.h"


#include "capi_common.h"
#include "cert_loading.h"
#include "framework/out_buffer.h"
#include "platform/text.h"
#include "signing_context.h"

namespace zrs {

namespace {

// Small wrappers over CryptoAPI that return 0 on success and an error code otherwise. Enumeration
// goes through AppendOID: CryptEnumOIDInfo calls it once for each OID, with the caller's list
// passed through pvArg, and its return of 1 asks for the next one. A null OID or name is stored as
// empty text, so the pair is still added.
BOOL CAPI_CALL AppendOID(PCCRYPT_OID_INFO pInfo, void* pvArg) {
  auto* list = static_cast<TStringPairList*>(pvArg);
  list->AddPair(plat::Utf8ToUtf16(pInfo->pszOID ? pInfo->pszOID : ""),
                pInfo->pwszName ? std::u16string_view(pInfo->pwszName) : std::u16string_view());
  return 1;
}

}  // namespace

// The structure only borrows the two strings, so OIDInfo must stay alive until the call returns.
int32_t RegisterOIDInfo(TCryptoAPI20_DLL& dll, const TCapiOIDinfo& OIDInfo) {
  CRYPT_OID_INFO info{};
  info.cbSize = sizeof(info);
  info.pszOID = OIDInfo.aOID.c_str();
  info.pwszName = OIDInfo.aOID_name.c_str();
  info.dwGroupId = CRYPT_ENHKEY_USAGE_OID_GROUP_ID;
  if (!dll.Crypt()->CryptRegisterOIDInfo(&info, 0)) return LastCryptoError(u"RegisterOIDInfo - FCryptRegisterOIDInfo ");
  return 0;
}

// Without the entry point the list is cleared and the result is still 0; otherwise new pairs go
// behind those already there.
int32_t FillOIDInfoList(TCryptoAPI20_DLL& dll, DWORD GroupId, TStringPairList& ListOfOID) {
  TCapiCrypt32& c = *dll.Crypt();
  if (!c.CryptEnumOIDInfo) {
    ListOfOID.Clear();
    return 0;
  }
  if (!c.CryptEnumOIDInfo(GroupId, 0, &ListOfOID, AppendOID)) return LastCryptoError(u"FillOIDInfoList - FCryptEnumOIDInfo");
  return 0;
}

int32_t GetDerCertificateByBuffer(TCryptoAPI20_DLL& dll, const void* CertBuffer, uint32_t CertBufferSize,
                                  void* DerBuffer, int32_t& DerBufferSize) {
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(dll, CertBuffer, CertBufferSize, cert)) return r;
  // The encoded bytes belong to the context, so they are copied out before it is freed.
  int32_t r = CopyToOutBuffer(kCapiBufferTooSmall, cert->pbCertEncoded, cert->cbCertEncoded, DerBuffer, &DerBufferSize);
  dll.Crypt()->CertFreeCertificateContext(cert);
  return r;
}

int32_t GetRandomFromMsDRV(TCryptoAPI20_DLL& dll, void* Buffer, uint32_t BufLen) {
  if (!Buffer || BufLen == 0) return kCapiNullPointer;
  if (!dll.Advapi()->CryptGenRandom(dll.FProviderHandle, BufLen, static_cast<BYTE*>(Buffer)))
    return LastCryptoError(u"GetRandomFromMsDRV - FCryptGenRandom");
  return 0;
}

}  // namespace zrs
