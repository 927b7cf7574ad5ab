// messages: PKCS#7/CMS messages over OpenSSL's CMS: signing, verifying, encrypting, decrypting
// and hashing whole messages, and the low-level decoding message (CryptMsg*) with its
// parameters and controls.
#pragma once
#include "capi_common.h"
#include "certstore.h"

namespace capi {

// The data is read as it is hashed: a large document is never copied.
Bytes SignMessage(const CRYPT_SIGN_MESSAGE_PARA& para, bool detached, const uint8_t* data, size_t n);
// Verifies signer `index`; content (embedded or the given detached one) and the signer's
// certificate (a new context) come back.
Bytes VerifyMessage(const CRYPT_VERIFY_MESSAGE_PARA& para, DWORD index, const uint8_t* msg, size_t n,
                    const Bytes* detachedContent, CertCtx** signer);
Bytes EncryptMessage(const CRYPT_ENCRYPT_MESSAGE_PARA& para, DWORD count, PCCERT_CONTEXT* recipients, const Bytes& data);
Bytes DecryptMessage(const CRYPT_DECRYPT_MESSAGE_PARA& para, const uint8_t* msg, size_t n, CertCtx** recipient);
Bytes DigestOf(LPCSTR hashOid, const Bytes& data);
Bytes HashedMessage(LPCSTR hashOid, bool detached, const Bytes& data);

// Low-level decoding message.
struct Msg;
Msg* OpenToDecode(DWORD flags, DWORD type);
Msg* MsgOf(HCRYPTMSG h);
void MsgUpdate(Msg& m, const uint8_t* p, size_t n, bool final);
void MsgGetParam(Msg& m, DWORD param, DWORD index, void* data, DWORD* cb);
void MsgControl(Msg& m, DWORD flags, DWORD type, const void* para);
void MsgClose(Msg* m);

}  // namespace capi
