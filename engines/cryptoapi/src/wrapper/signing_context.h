#pragma once
// signing_context: the bookkeeping around each use of a cached signing context (taking it,
// giving it back, counting its references, removing the temporary container of disk keys) and
// LastCryptoError, the one rule by which a failed CryptoAPI call becomes a result code.
#include <cstdint>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// The code a CryptoAPI call that failed with a zero last error is answered with.
constexpr int32_t kCapiZeroError = 81;

// The thread's last Windows error, logged with the text; the fallback (logged too) when it is 0.
// Runs on the thread of the failed call: the last error is kept per thread.
int32_t LastCryptoError(std::u16string_view text, int32_t fallback = kCapiZeroError);

// The signing certificate and its key, carried through one operation.
struct TSignCertParam {
  PCCERT_CONTEXT aSignCert = nullptr;
  // A copy of aSignCert of this operation's own that carries the key context; FinishSignParam
  // frees it.
  PCCERT_CONTEXT aKeyCert = nullptr;
  HCRYPTPROV aSignProv = 0;
  CERT_KEY_CONTEXT aSignKeyContext{};
  std::string aDeviceInfo;
  std::u16string aDir;
  std::u16string ContainerName;
  bool KeysOnDisk = false;
};

// Loads (or reuses) the key of Param.aSignCert and stamps the key-request time.
int32_t InitSignParam(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, int32_t InLastReq, int32_t InLastLoad,
                      TSignCertParam& Param, bool bInstallCert, bool& bLoaded, bool bShowInfo = false,
                      int32_t aInfoType = 0);
// Gives the context back and stamps the load and request times as asked.
void FinishSignParam(TCryptoAPI20_DLL& dll, TSignCertParam& Param, bool bKeyLoaded, bool bKeyRequested);

// One more reference to a cached context; CryptContextAddRef where advapi32 has it, else the
// wrapper's own count.
int32_t CashCryptContextAddRef(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv);
// Drops one reference and sets the handle to 0; nothing for 0.
int32_t CashCryptReleaseContext(TCryptoAPI20_DLL& dll, HCRYPTPROV& hProv);
// The same inside the key-operation lock, so that no signature loses its context midway.
int32_t CashCryptReleaseContextInKeySection(TCryptoAPI20_DLL& dll, HCRYPTPROV& hProv);
// Disk keys live in verification contexts, in memory only, and go with their last reference:
// no temporary container is left to delete.
void DeleteDiskKeyCache(TCryptoAPI20_DLL& dll);

}  // namespace zrs
