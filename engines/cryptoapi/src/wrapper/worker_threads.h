#pragma once
// worker_threads: CryptoAPI calls of token providers run on a short-lived worker thread while
// the calling thread waits in steps of 500 ms and lets the host's messages through, and the
// search for a free container name.
#include <cstdint>
#include <functional>
#include <string>

#include "capi2_h.h"
#include "keygen_params.h"

namespace zrs {

// Called between the waiting steps; on Linux nothing waits for messages unless a host installs
// a pump.
void SetCapiMessagePump(void (*pump)());

// 0; the engine's import key 16.
int32_t ImportNeedThreadFlag(TCryptoAPI20_DLL& dll, bool aFlag);
// The flag is set and the provider's name contains "TOKEN" (any case).
bool NeedThread(const TCryptoAPI20_DLL& dll);
// Runs the work on a worker thread when NeedThread says so, else on the calling thread. The
// worker is joined before this returns; an exception of the work goes on in the caller.
void RunCapiWork(const TCryptoAPI20_DLL& dll, const std::function<void()>& work);

BOOL CryptSignMessageInThread(TCryptoAPI20_DLL& dll, CRYPT_SIGN_MESSAGE_PARA* pSignPara, BOOL fDetachedSignature,
                              DWORD cToBeSigned, const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                              BYTE* pbSignedBlob, DWORD* pcbSignedBlob, int32_t& LastError);
BOOL CryptImportKeyInThread(TCryptoAPI20_DLL& dll, HCRYPTPROV phProv, const BYTE* pbData, DWORD dwDataLen,
                            HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey);
int32_t HashRequestOnGenerateKeyForSafeTouchInThread(TCryptoAPI20_DLL& dll, HCRYPTPROV Crypto,
                                                     const CERT_REQUEST_INFO& CertReqInfo);

// 0 when the base container name of the new key is free, else the smallest n >= 1 for which
// the base name, a blank and n is free. Only providers of types 75, 80 and 81 are searched.
int32_t GetFreeContainerNameIterator(TCryptoAPI20_DLL& dll, const TKeyGenParameters& aKGParam,
                                     const std::u16string& aContainerNameLocation);
int32_t GetFreeContainerNameIteratorInThread(TCryptoAPI20_DLL& dll, const TKeyGenParameters& aKGParam,
                                             const std::u16string& aContainerNameLocation);

// CryptSignMessage of one buffer into aOut (aOutSize in: capacity, out: length): 0 or the
// CryptoAPI error.
int32_t CryptSignMessageInThread(TCryptoAPI20_DLL& dll, CRYPT_SIGN_MESSAGE_PARA& para, bool fDetached,
                                 const BYTE* data, DWORD size, BYTE* aOut, DWORD& aOutSize);

// The provider's container names (a verification context's enumeration): 0 or the error.
int32_t ListProviderContainerNames(TCryptoAPI20_DLL& dll, std::vector<std::u16string>& names);

}  // namespace zrs
