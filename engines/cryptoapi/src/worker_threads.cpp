// worker_threads: signing calls (run on the caller's thread in this build).
#include "worker_threads.h"

#include "signing_context.h"

namespace zrs {

int32_t CryptSignMessageInThread(TCryptoAPI20_DLL& dll, CRYPT_SIGN_MESSAGE_PARA& para, bool fDetached,
                                 const BYTE* data, DWORD size, BYTE* aOut, DWORD& aOutSize) {
  const BYTE* parts[] = {data};
  DWORD sizes[] = {size};
  if (!dll.Crypt()->CryptSignMessage(&para, fDetached, 1, parts, sizes, aOut, &aOutSize))
    return LastCryptoError(u"CryptSignMessageInThread - CryptSignMessage", 81);
  return 0;
}

}  // namespace zrs
