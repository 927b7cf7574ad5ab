#pragma once
// token_id: which token and which reader hold a key: the token ID from the token's serial
// number or the provider's device name, the reader slot and name from the fully qualified
// container name, the SafeTouch reader check and the request hash a SafeTouch device shows.
#include <cstdint>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// Engine codes of this unit.
enum : int32_t {
  kCapiNotSafeTouchReader = 75,
  kCapiTokenSerialNotRead = 84,
};

// The provider parameter as 8-bit text (size query, then the value); false when it fails.
bool ReadProvParamText(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, DWORD param, std::string& value);

// An 8-bit text of a provider: UTF-8 where it is valid UTF-8, else the ANSI code page.
std::u16string ProvText(std::string_view text);

// The token providers whose keys sit on tokens (exact names).
bool IsTokenProviderName(std::u16string_view ProvName);
// The token number inside a device name that begins with the prefix (any case): the part up to
// the first "\" after the prefix, after its last "_", without leading "0"; empty otherwise.
std::string GetTokenIDFromReaderName(std::string_view Prefix, std::string_view DeviceName);
// The slot number that ends the reader name of the context's fully qualified container name;
// -1 when it cannot be read.
int32_t GetSignerSecretKeyReaderSlot(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv);
// The reader of the context's fully qualified container name; empty when it has none.
std::string GetContextReaderName(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv);
// 0 or 84: the token ID of the key's device, with the serial reading's error code.
int32_t IGetTokenID(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, std::u16string_view ProvName, std::string_view DeviceName,
                    int32_t& TokenErrorCode, std::string& sID);
// The token ID of the current user's signing key: its certificate and key are loaded (and
// given back); 0 or the code of the step that failed.
int32_t GetTokenID(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                   int32_t& TokenErrorCode, std::string& sID);
// 0 when the key of the context sits on a SafeTouch reader of a token provider, else 75.
int32_t CheckSignerKeyReader(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv);
// Hashes the request's to-be-signed part as the SafeTouch device does while it shows it.
int32_t CalculateRequestHashForSafeTouch(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, const CERT_REQUEST_INFO& CertReqInfo);

}  // namespace zrs
