#pragma once
// worker_threads: CryptoAPI calls that may run off the caller's thread.
#include <cstdint>

#include "capi2_h.h"

namespace zrs {

// CryptSignMessage into aOut (aOutSize in: capacity, out: length): 0 or the CryptoAPI error.
int32_t CryptSignMessageInThread(TCryptoAPI20_DLL& dll, CRYPT_SIGN_MESSAGE_PARA& para, bool fDetached,
                                 const BYTE* data, DWORD size, BYTE* aOut, DWORD& aOutSize);

}  // namespace zrs
