#pragma once
// sign_alg_compat: whether the current user's key makes signatures that a partner's engine type
// accepts, judged from the public-key algorithms of both certificates.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

// The decision alone, from the two public-key algorithm OIDs.
bool SignAlgCompatible(std::u16string_view EngineName, std::string_view Self, std::string_view Dest);

int32_t CheckSignAlgCompatible(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& Identifier,
                               const std::u16string& EngineName, const std::u16string& UID, bool& bCompatible);
int32_t GetSelfPKeyAlgOID(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& Identifier, std::string& PKeyAlgOID);
int32_t GetPKeyAlgOIDByUID(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& Identifier, const std::u16string& UID,
                           std::string& PKeyAlgOID);
int32_t GetPKeyAlgOIDByCert(TCryptoAPI20_DLL& dll, const void* CertBuff, size_t CertSize, std::string& PKeyAlgOID);

}  // namespace zrs
