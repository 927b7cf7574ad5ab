#pragma once
// algorithm_names: the engine's algorithm parameters as OIDs.
#include <string>

namespace zrs {

// "Hash Algorithm" and "Encrypt Algorithm": a keyword, a name with its OID in parentheses, or
// the OID itself.
std::string HashAlgNameToOID(const std::u16string& aName);
std::string EncryptAlgNameToOID(const std::u16string& aName);

}  // namespace zrs
