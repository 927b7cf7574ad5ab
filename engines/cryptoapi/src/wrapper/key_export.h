#pragma once
// key_export: disk keys (the private key exported into a ".key" file wrapped with a random RC4
// key, which the ".mk" file holds wrapped with a key derived from the password), and the
// password that the operation's callbacks give.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "framework/co_types.h"
#include "pubkey_identifiers.h"

namespace zrs {

enum : int32_t {
  kCapiKeyFileNotWritten = 89,
};

// An RC4 key from the MD5 hash of the password's ANSI bytes: 0, 23 (empty password) or the
// CryptoAPI error.
int32_t DeriveKeyFromPassword(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, const std::u16string& Password, HCRYPTKEY& Key);
// The password key and a random export key; 92 when the prompt is cancelled, 23 when the
// password is empty (a disk key is never written without one).
int32_t GetExportMasterKeys(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, const std::u16string& Dir, bool Prompt,
                            HCRYPTKEY& PswKey, HCRYPTKEY& ExpKey, const std::u16string& Name);
// CryptExportKey of the key under the wrap key into the file: 0, 89 or the CryptoAPI error.
int32_t ExportOneKey(TCryptoAPI20_DLL& dll, HCRYPTKEY Key, HCRYPTKEY WrapKey, const std::u16string& FileName,
                     DWORD BlobType);
// Dir + BaseName + ".key" and ".mk"; 0x8009000F when the ".key" file exists already.
int32_t ExportKeysInDir(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, HCRYPTKEY UserKey, const std::u16string& Dir,
                        const std::u16string& BaseName, const std::u16string& KeyName, bool Prompt);

// Copies the private key of that spec into a new in-memory context named by the base name, the
// object and the time; the old context is released and replaced.
int32_t CreateVerContextWithSKey(TCryptoAPI20_DLL& dll, HCRYPTPROV& hProv, DWORD KeySpec, const std::u16string& BaseName);

// A renewed certificate is matched against the key in its container (67 when the keys differ)
// and, but for the Avest providers, stored with the key.
int32_t CheckNewKeyReady(TCryptoAPI20_DLL& dll, const void* CertBuffer, uint32_t CertBufferSize,
                         const TPubKeyIdentifiers& PubKeyIdent, bool bInstallCert);

}  // namespace zrs
