#pragma once
// wrapper_cert_ops: the wrapper's operations on the current user's certificate.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "pubkey_identifiers.h"
#include "sign_key_cache.h"

namespace zrs {

// The name (UID) of the current user's certificate: its serial number for the locations "SN"
// and "Ovl_SN", else the subject value at the UID location. 24 when there is no certificate.
int32_t GetCurrentCertName(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, std::u16string& CertName);

// The current user's decryption key in a store of its own, ready for CryptDecryptMessage.
struct TDecryptKeyParam {
  TSignCertParam aKeyParam;
  HCERTSTORE aDecrStore = nullptr;
  CRYPT_DECRYPT_MESSAGE_PARA aDecrParam{};
  bool bLoaded = false;
};
int32_t InitDecryptParam(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                         int32_t InLastLoad, TDecryptKeyParam& aDecryptParams, const std::string& EncryptAlgOID);
// Closes the store, gives the key back and frees the certificate.
void FinishDecryptParam(TCryptoAPI20_DLL& dll, TDecryptKeyParam& aDecryptParams, bool bRequested);

// Drops the wrapper's global certificate objects and its cached signing key.
void ClearGlobalObjects(TCryptoAPI20_DLL& dll);

}  // namespace zrs
