#pragma once
// oid_info: display names registered for OIDs.
#include <cstdint>
#include <string>

#include "capi2_h.h"

namespace zrs {

struct TCapiOIDinfo {
  std::string aOID;
  std::u16string aOID_name;
};

// Registers the name for the OID in the extended-key-usage group.
int32_t RegisterOIDInfo(TCryptoAPI20_DLL& dll, const TCapiOIDinfo& OIDInfo);

}  // namespace zrs
