// provider_names: the installed providers with their types, for the engine's lists.
#include "provider_names.h"

#include "provider_list.h"

namespace zrs {

int32_t EnumInstalledProviders(TCryptoAPI20_DLL& dll, TProviderList& list) {
  TProviderEntries providers;
  int32_t r = FillProviderList(dll, providers);
  for (const TProviderEntry& p : providers) list.emplace_back(p.name, p.type);
  return r;
}

}  // namespace zrs
