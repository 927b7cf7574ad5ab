#pragma once
// container_name_sources: container names read from the places of a certificate that the
// container-name location points to, random container names, the GOST hash of a key, and the
// proof of possession of a key for "CCERT" requests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capi2_h.h"

namespace zrs {

// The public-key algorithm OID of the context's key (exchange key, else signature key);
// false when the context has no key.
bool GetContextKeyAlgOID(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, std::string& oid);
// 0x8021, 0x8022 or 0x801E for the key of the context (0: none), else for the OID given, else
// for the provider type.
ALG_ID GetHashAlgIdForKey(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, std::string_view KeyAlgOID);
// 16 characters of 0-9 and A-Z from the provider's random source: 0 or the CryptoAPI error.
int32_t GetRandom16ContainerName(TCryptoAPI20_DLL& dll, std::u16string& Name);
// The random bytes mapped to the container-name alphabet.
std::u16string RandomBytesToContainerName(const uint8_t* bytes, size_t n);

// "Ovl_SN": the UTF-16 subject key identifier, cut before "-K".
std::u16string GetContainerNameFromSKI(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert);
// "CCERT": the last 16 bytes of the container-name extension.
std::u16string GetCCertContainerName(const CERT_INFO& info);
// "TITLE": the other name 2.5.4.12 of the subject alternative name (empty with 0 when absent).
int32_t GetKeyContainerNameStr(TCryptoAPI20_DLL& dll, const CERT_INFO& info, std::u16string& Name);
// "Ktr_NAME": the 1.2.643.4.14.3.1.2 attribute of the first directory name; 32 without an
// alternative name.
int32_t GetKtrContainerName(TCryptoAPI20_DLL& dll, const CERT_INFO& info, std::u16string& Name);

// The DER public key (BIT STRING) of the new key, hashed and signed with the previous key:
// 04, length, the signature reversed. Size query as PutSized.
int32_t SignPublicKeyForCCert(TCryptoAPI20_DLL& dll, HCRYPTPROV hPrevProv, HCRYPTPROV hNewProv, DWORD KeySpec,
                              BYTE* Buffer, DWORD& Size);

// The public-key bit string of the context's key of that spec, DER encoded.
int32_t GetDerPublicKeyForCCERTSign(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, DWORD KeySpec, std::vector<uint8_t>& der);

}  // namespace zrs
