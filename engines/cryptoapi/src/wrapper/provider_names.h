#pragma once
// provider_names: the installed CryptoAPI providers with their types, as the wrapper's bound
// advapi32 enumerates them (a built-in table when it cannot).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "capi2_h.h"

namespace zrs {

using TProviderList = std::vector<std::pair<std::u16string, uint32_t>>;

// 0, or the Windows code (81 when there is none) of a name that could not be read.
int32_t EnumInstalledProviders(TCryptoAPI20_DLL& dll, TProviderList& list);

}  // namespace zrs
