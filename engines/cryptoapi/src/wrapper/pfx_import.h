#pragma once
// pfx_import: a PFX/PKCS#12 image moved to disk in the engine's own forms, the disk-key name of
// a certificate, and the provider's version.
#include <cstdint>
#include <string>

#include "capi2_h.h"

namespace zrs {

enum : int32_t {
  kNoPfxPassword = 2,
  kNoPfxFunctions = 95,
  kNotAPfx = 96,
  kNoPfxKey = 97,
};

// Keys to AKeyPath (thumbprint.key / .mk), the key's certificate to ACertPath and every other
// certificate to AChainPath\cert_<n>.cer; ProvName is the provider of the last imported key.
int32_t ExportFromPFX(TCryptoAPI20_DLL& dll, const CRYPT_DATA_BLOB& AData, const std::u16string& AKeyPath,
                      const std::u16string& ACertPath, const std::u16string& AChainPath, std::u16string& ProvName);
// The thumbprint (SHA-1 of the public-key bits, upper-case hex) that names a certificate's disk key.
int32_t ExportKeyName(TCryptoAPI20_DLL& dll, const void* CertBuf, int32_t CertLen, std::u16string& KeyName);
int32_t GetPkeyThumbprint(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, std::u16string& thumbprint);
// PP_VERSION of the provider context (a null pVersion asks for the size).
int32_t GetProvVersionEx(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, void* pVersion, int32_t& len);
int32_t GetProvVersion(TCryptoAPI20_DLL& dll, void* pVersion, int32_t& len);

}  // namespace zrs
