#pragma once
// key_containers: opening the key container that holds the current user's private key, by the
// container-name location: the container the certificate's key-provider property names
// ("SYS_REF"), password-protected key files on disk loaded into an ephemeral context
// ("DISK:"), or a container named from the certificate. Every container opened must hold the
// certificate's public key.
#include <cstdint>
#include <string>
#include <vector>

#include "capi2_h.h"
#include "platform/secure_wipe.h"

namespace zrs {

using TWipedText = plat::TWiped<std::u16string>;

int32_t AcquireContextForSign(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const std::u16string& ContainerNameLocation,
                              const std::u16string& Dir, std::u16string& ContainerName, HCRYPTPROV& hProv,
                              DWORD& KeySpec, bool bForPasswordChange, bool bInstallCert);
int32_t CheckAndAcquireContext(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const std::u16string& ContainerName,
                               DWORD& KeySpec, HCRYPTPROV& hProv);
int32_t AcquireContextSysRef(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, bool bInstallCert, DWORD& KeySpec,
                             DWORD& ProvType, std::u16string& ProvName, std::u16string& ContainerName,
                             HCRYPTPROV& hProv);
// Disk keys: the files <SHA-1 of the key>.key (and .mk) of the directory, imported into an
// ephemeral context that is released on every failure; 91 when no key file exists.
int32_t CheckAndAcquireContextDisk(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const std::u16string& Dir,
                                   bool bForPasswordChange, DWORD& KeySpec, HCRYPTPROV& hProv,
                                   std::u16string& ContainerName);
// 0 when the context's key is the certificate's (87 when it is another).
int32_t CertMatchKey(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, PCCERT_CONTEXT Cert, DWORD& KeySpec);
int32_t GetPublicKeyFromPrivateKey(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, BYTE* Buffer, const std::string& AlgOID,
                                   DWORD& KeySpec, std::string& AlgOIDOut, std::vector<uint8_t>& Params,
                                   DWORD& Size);
int32_t GetPublicKeyFromPrivateKeyEx(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, DWORD KeySpec, const std::string& AlgOID,
                                     std::string& AlgOIDOut, std::vector<uint8_t>& Params, DWORD& Size, BYTE* Buffer);
// The algorithm parameters of an exported key info lie inside the block that holds it.
bool CheckPubKeyInfo(const CERT_PUBLIC_KEY_INFO* Info, size_t BlockSize);
int32_t GetDerPublicKeyForCCERTSign(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, DWORD KeySpec, DWORD& Size, BYTE* Buffer);
int32_t GetCertPublicKeyBits(PCCERT_CONTEXT Cert, BYTE* Buffer, DWORD& Size);
// The hexadecimal SHA-1 of the certificate's public key bits (the name of its key files).
int32_t HashBufferSHA1Hex(TCryptoAPI20_DLL& dll, const BYTE* data, size_t size, std::u16string& Hex);

// Password prompts through the operation's callbacks or the on-screen keyboard: the length of
// the password, or -1 when nothing was entered.
int32_t GetPasswordEx(TWipedText& Password, const std::u16string& Caption, const std::u16string& Prompt, bool NewKey,
                      const std::u16string& Hint);
int32_t GetKeyPassword(TWipedText& Password, const std::u16string& KeyName, const std::u16string& CN, bool bRetry,
                       bool bExisting, bool bNewKey);
int32_t GetPFXPassword(TWipedText& Password);

}  // namespace zrs
