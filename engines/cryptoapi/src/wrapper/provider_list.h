#pragma once
// provider_list: the cryptographic service providers installed on the machine, each with its
// type; a built-in table of known providers where advapi32 cannot enumerate them.
#include <cstdint>
#include <string>
#include <vector>

#include "capi2_h.h"

namespace zrs {

struct TProviderEntry {
  std::u16string name;
  uint32_t type = 0;
};
using TProviderEntries = std::vector<TProviderEntry>;

// The providers CryptEnumProviders names, in its order: 0, or the Windows code (81 when none)
// of a name that could not be read.
int32_t GetProviderList(TCryptoAPI20_DLL& dll, TProviderEntries& list);
// GetProviderList, or the built-in table when the enumeration is not bound.
int32_t FillProviderList(TCryptoAPI20_DLL& dll, TProviderEntries& list);

}  // namespace zrs
