// crypt32_msg: the message entry points of the CryptoAPI stand-in.
#include "export_macros.h"
#include "messages.h"

using namespace capi;

namespace {

Bytes Joined(DWORD count, const BYTE* const* parts, const DWORD* sizes) {
  Check(count == 0 || (parts != nullptr && sizes != nullptr), CAPI_E_INVALIDARG);
  Bytes all;
  for (DWORD i = 0; i < count; ++i) {
    Check(parts[i] != nullptr || sizes[i] == 0, CAPI_E_INVALIDARG);
    all.insert(all.end(), parts[i], parts[i] + sizes[i]);
  }
  return all;
}

void GiveCert(CertCtx* c, PCCERT_CONTEXT* out) {
  if (!c) return;
  if (out)
    *out = &c->pub;
  else
    FreeCert(c);
}

}  // namespace

#ifndef ZRS_CAPI_OMIT_CryptSignMessage
CAPI_EXPORT BOOL CAPI_CALL CryptSignMessage(CRYPT_SIGN_MESSAGE_PARA* pSignPara, BOOL fDetachedSignature,
                                            DWORD cToBeSigned, const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                                            BYTE* pbSignedBlob, DWORD* pcbSignedBlob) {
  return CAPI_GUARD_BOOL("CryptSignMessage", {
    Check(pSignPara != nullptr && pcbSignedBlob != nullptr, CAPI_E_INVALIDARG);
    // One part, the usual case, is signed where it lies; several are joined first.
    if (cToBeSigned == 1) {
      Check(rgpbToBeSigned != nullptr && rgcbToBeSigned != nullptr, CAPI_E_INVALIDARG);
      Check(rgpbToBeSigned[0] != nullptr || rgcbToBeSigned[0] == 0, CAPI_E_INVALIDARG);
      PutBytes(pbSignedBlob, pcbSignedBlob,
               SignMessage(*pSignPara, fDetachedSignature != 0, rgpbToBeSigned[0], rgcbToBeSigned[0]));
    } else {
      Bytes data = Joined(cToBeSigned, rgpbToBeSigned, rgcbToBeSigned);
      PutBytes(pbSignedBlob, pcbSignedBlob, SignMessage(*pSignPara, fDetachedSignature != 0, data.data(), data.size()));
    }
  });
}
#endif

#ifndef ZRS_CAPI_OMIT_CryptVerifyMessageSignature
CAPI_EXPORT BOOL CAPI_CALL CryptVerifyMessageSignature(CRYPT_VERIFY_MESSAGE_PARA* pVerifyPara, DWORD dwSignerIndex,
                                                       const BYTE* pbSignedBlob, DWORD cbSignedBlob, BYTE* pbDecoded,
                                                       DWORD* pcbDecoded, PCCERT_CONTEXT* ppSignerCert) {
  return CAPI_GUARD_BOOL("CryptVerifyMessageSignature", {
    if (ppSignerCert) *ppSignerCert = nullptr;
    Check(pVerifyPara != nullptr, CAPI_E_INVALIDARG);
    CertCtx* signer = nullptr;
    Bytes content = VerifyMessage(*pVerifyPara, dwSignerIndex, pbSignedBlob, cbSignedBlob, nullptr, &signer);
    if (pcbDecoded) {
      try {
        PutBytes(pbDecoded, pcbDecoded, content);
      } catch (...) {
        FreeCert(signer);
        throw;
      }
    }
    GiveCert(signer, ppSignerCert);
  });
}
#endif

#ifndef ZRS_CAPI_OMIT_CryptVerifyDetachedMessageSignature
CAPI_EXPORT BOOL CAPI_CALL CryptVerifyDetachedMessageSignature(CRYPT_VERIFY_MESSAGE_PARA* pVerifyPara,
                                                               DWORD dwSignerIndex, const BYTE* pbDetachedSignBlob,
                                                               DWORD cbDetachedSignBlob, DWORD cToBeSigned,
                                                               const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                                                               PCCERT_CONTEXT* ppSignerCert) {
  return CAPI_GUARD_BOOL("CryptVerifyDetachedMessageSignature", {
    if (ppSignerCert) *ppSignerCert = nullptr;
    Check(pVerifyPara != nullptr, CAPI_E_INVALIDARG);
    Bytes data = Joined(cToBeSigned, rgpbToBeSigned, rgcbToBeSigned);
    CertCtx* signer = nullptr;
    VerifyMessage(*pVerifyPara, dwSignerIndex, pbDetachedSignBlob, cbDetachedSignBlob, &data, &signer);
    GiveCert(signer, ppSignerCert);
  });
}
#endif

#ifndef ZRS_CAPI_OMIT_CryptEncryptMessage
CAPI_EXPORT BOOL CAPI_CALL CryptEncryptMessage(CRYPT_ENCRYPT_MESSAGE_PARA* pEncryptPara, DWORD cRecipientCert,
                                               PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted,
                                               DWORD cbToBeEncrypted, BYTE* pbEncryptedBlob, DWORD* pcbEncryptedBlob) {
  return CAPI_GUARD_BOOL("CryptEncryptMessage", {
    Check(pEncryptPara != nullptr && pcbEncryptedBlob != nullptr, CAPI_E_INVALIDARG);
    Check(pbToBeEncrypted != nullptr || cbToBeEncrypted == 0, CAPI_E_INVALIDARG);
    Bytes data(pbToBeEncrypted, pbToBeEncrypted + cbToBeEncrypted);
    for (DWORD i = 0; i < cRecipientCert; ++i) CertOf(rgpRecipientCert[i]);
    PutBytes(pbEncryptedBlob, pcbEncryptedBlob, EncryptMessage(*pEncryptPara, cRecipientCert, rgpRecipientCert, data));
  });
}
#endif

#ifndef ZRS_CAPI_OMIT_CryptDecryptMessage
CAPI_EXPORT BOOL CAPI_CALL CryptDecryptMessage(CRYPT_DECRYPT_MESSAGE_PARA* pDecryptPara, const BYTE* pbEncryptedBlob,
                                               DWORD cbEncryptedBlob, BYTE* pbDecrypted, DWORD* pcbDecrypted,
                                               PCCERT_CONTEXT* ppXchgCert) {
  return CAPI_GUARD_BOOL("CryptDecryptMessage", {
    if (ppXchgCert) *ppXchgCert = nullptr;
    Check(pDecryptPara != nullptr, CAPI_E_INVALIDARG);
    CertCtx* recipient = nullptr;
    SecureBytes plain{DecryptMessage(*pDecryptPara, pbEncryptedBlob, cbEncryptedBlob, &recipient)};
    if (pcbDecrypted) {
      try {
        PutBytes(pbDecrypted, pcbDecrypted, plain.b);
      } catch (...) {
        FreeCert(recipient);
        throw;
      }
    }
    GiveCert(recipient, ppXchgCert);
  });
}
#endif

#ifndef ZRS_CAPI_OMIT_CryptHashMessage
CAPI_EXPORT BOOL CAPI_CALL CryptHashMessage(CRYPT_HASH_MESSAGE_PARA* pHashPara, BOOL fDetachedHash, DWORD cToBeHashed,
                                            const BYTE* rgpbToBeHashed[], DWORD rgcbToBeHashed[], BYTE* pbHashedBlob,
                                            DWORD* pcbHashedBlob, BYTE* pbComputedHash, DWORD* pcbComputedHash) {
  return CAPI_GUARD_BOOL("CryptHashMessage", {
    Check(pHashPara != nullptr, CAPI_E_INVALIDARG);
    Bytes data = Joined(cToBeHashed, rgpbToBeHashed, rgcbToBeHashed);
    LPCSTR oid = pHashPara->HashAlgorithm.pszObjId;
    if (pcbComputedHash) PutBytes(pbComputedHash, pcbComputedHash, DigestOf(oid, data));
    if (pcbHashedBlob) PutBytes(pbHashedBlob, pcbHashedBlob, HashedMessage(oid, fDetachedHash != 0, data));
  });
}
#endif

#ifndef ZRS_CAPI_OMIT_CryptGetMessageCertificates
CAPI_EXPORT HCERTSTORE CAPI_CALL CryptGetMessageCertificates(DWORD, HCRYPTPROV_LEGACY, DWORD, const BYTE* pbSignedBlob,
                                                             DWORD cbSignedBlob) {
  return Guard<HCERTSTORE>("CryptGetMessageCertificates", nullptr,
                           [&]() -> HCERTSTORE { return StoreFromPkcs7(pbSignedBlob, cbSignedBlob); });
}
#endif

#ifndef ZRS_CAPI_OMIT_CryptMsgOpenToDecode
CAPI_EXPORT HCRYPTMSG CAPI_CALL CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                                     HCRYPTPROV_LEGACY, CERT_INFO*, CMSG_STREAM_INFO* pStreamInfo) {
  return Guard<HCRYPTMSG>("CryptMsgOpenToDecode", nullptr, [&]() -> HCRYPTMSG {
    Check((dwMsgEncodingType & PKCS_7_ASN_ENCODING) != 0, CRYPT_E_ASN1_ERROR);
    Check(pStreamInfo == nullptr, CAPI_ERROR_CALL_NOT_IMPLEMENTED);  // streaming is not offered
    return OpenToDecode(dwFlags, dwMsgType);
  });
}
#endif

#ifndef ZRS_CAPI_OMIT_CryptMsgUpdate
CAPI_EXPORT BOOL CAPI_CALL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
  return CAPI_GUARD_BOOL("CryptMsgUpdate", MsgUpdate(*MsgOf(hCryptMsg), pbData, cbData, fFinal != 0));
}
#endif

#ifndef ZRS_CAPI_OMIT_CryptMsgGetParam
CAPI_EXPORT BOOL CAPI_CALL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                                            DWORD* pcbData) {
  return CAPI_GUARD_BOOL("CryptMsgGetParam", MsgGetParam(*MsgOf(hCryptMsg), dwParamType, dwIndex, pvData, pcbData));
}
#endif

#ifndef ZRS_CAPI_OMIT_CryptMsgControl
CAPI_EXPORT BOOL CAPI_CALL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara) {
  return CAPI_GUARD_BOOL("CryptMsgControl", MsgControl(*MsgOf(hCryptMsg), dwFlags, dwCtrlType, pvCtrlPara));
}
#endif

#ifndef ZRS_CAPI_OMIT_CryptMsgClose
CAPI_EXPORT BOOL CAPI_CALL CryptMsgClose(HCRYPTMSG hCryptMsg) {
  return CAPI_GUARD_BOOL("CryptMsgClose", {
    if (hCryptMsg) MsgClose(MsgOf(hCryptMsg));
  });
}
#endif
