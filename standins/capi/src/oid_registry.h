// oid_registry: the per-user file of registered OID information, one line per registration:
// OID, group, value and name, separated by tabs.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "capi/cryptoapi.h"

namespace capi {

struct OidRegistration {
  std::string oid;
  std::u16string name;
  DWORD group = 0;
  DWORD value = 0;
  bool operator==(const OidRegistration&) const = default;
};

// Lines without the three separators are skipped: a damaged line costs only itself.
std::vector<OidRegistration> ParseOidRegistrations(std::string_view file);
// One line of the file, with its line end.
std::string OidRegistrationLine(const OidRegistration& r);

}  // namespace capi
