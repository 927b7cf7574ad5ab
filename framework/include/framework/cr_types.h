#pragma once
// Signature-algorithm OIDs that need special handling (exact comparison of 8-bit OID texts).
#include <string_view>

namespace zrs {

// GOST signature algorithms of Message-PRO.
bool IsMProGostAlgOID(std::string_view oid);
// GOST signature algorithms of CryptoPro.
bool IsCProGostAlgOID(std::string_view oid);

}  // namespace zrs
