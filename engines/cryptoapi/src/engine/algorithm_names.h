#pragma once
// algorithm_names: the engine's algorithm parameters (keywords, provider display names or OIDs)
// turned into the OID texts the wrapper takes, and the OID lists GetParamInfo shows.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capi2_h.h"

namespace zrs {

class TCryptoAPI20Engine;

// One OID information pair: the OID (8-bit) and the provider's display name for it.
struct TOIDNamePair {
  std::string FSource;
  std::u16string FTarget;
};
using TOIDNameList = std::vector<TOIDNamePair>;

// The CryptoAPI OID groups the engine asks for.
enum : uint32_t {
  kOIDGroupHash = CRYPT_HASH_ALG_OID_GROUP_ID,
  kOIDGroupEncrypt = CRYPT_ENCRYPT_ALG_OID_GROUP_ID,
  kOIDGroupSign = CRYPT_SIGN_ALG_OID_GROUP_ID,
  kOIDGroupEnhKeyUsage = CRYPT_ENHKEY_USAGE_OID_GROUP_ID,
};

// Fills an empty list with the provider's OID information of the group; a list that holds
// entries stays as it is. Nothing happens when the provider cannot be opened.
void LoadOIDInfoList(TCryptoAPI20Engine& engine, uint32_t group, TOIDNameList& list);
// "Name (OID)" gives the OID; a display name of the list gives its OID; anything else stays.
std::string ResolveOIDByName(const TOIDNameList& list, std::u16string_view name);

std::string GetHashAlgOID(TCryptoAPI20Engine& engine);
std::string GetEncryptAlgOID(TCryptoAPI20Engine& engine);
std::string GetRequestSignAlgOID(TCryptoAPI20Engine& engine);
// The ";"-joined OIDs of "Key Usage OIDs".
std::string GetKeyUsageOIDs(TCryptoAPI20Engine& engine);
// "Name (OID)" items joined by CR LF; false when the provider gives the group no entries.
bool GetOIDInfoListText(TCryptoAPI20Engine& engine, uint32_t group, std::u16string& text);

// Empties the process-wide lists (for tests that change the provider between cases).
void ClearOIDInfoLists();

}  // namespace zrs
