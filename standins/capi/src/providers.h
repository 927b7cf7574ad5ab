// providers: the installed cryptographic service providers (built-in names plus those of the
// stand-in's configuration file), their algorithm families, and the state folder.
//
// <home>/capi.ini (UTF-8):
//   [Providers]  Name=type   a further provider name of type 1, 24, 75, 80 or 81, or of a vendor
//                            type: 25 (Tumar CSP) or 420 to 423 (Avest)
//   [Readers]    Name        a reader that fully qualified container names ("\\.\Name\x") may carry
//                Name=MEDIA  ... holding a medium: unique container names there are "SCARD\MEDIA\..."
//   [Consent]    Root=yes    adding to or deleting from the ROOT store is allowed (default: refused)
#pragma once
#include <string>
#include <vector>

#include "capi_common.h"

namespace capi {

enum class Family { Rsa, Gost2001, Gost2012_256, Gost2012_512 };

// The vendors' own algorithms (the Kazakh GOST 34.310 of Tumar CSP, the Belarusian STB 34.101
// of Avest) are not available on this machine. Their provider types use the nearest family the
// GOST engine has: type 25 makes GOST R 34.10-2001 keys (the Kazakh standard derives from it),
// types 420 to 423 GOST R 34.10-2012 (256-bit) keys. See vendor_providers.h for what these
// types add (the Avest keyed hash, the Tumar key parameter).

struct ProviderDef {
  std::u16string name;
  DWORD type = 0;
};

Family FamilyOfType(DWORD type);  // throws NTE_BAD_PROV_TYPE for an unknown type
bool KnownType(DWORD type);

// Installed providers in enumeration order.
std::vector<ProviderDef> InstalledProviders();
// The provider of that name (compared without case); nullptr-like empty result when absent.
bool FindProvider(std::u16string_view name, ProviderDef& out);
// The default provider name of a type.
std::u16string DefaultProviderName(DWORD type);
// True for the Microsoft Base provider (40-bit default session keys).
bool IsBaseProvider(std::u16string_view name);

// Reader names that fully qualified container names may carry (configuration).
std::vector<std::u16string> ConfiguredReaders();
// The medium configured for a reader (empty when none).
std::u16string ReaderMedium(std::u16string_view reader);
// Whether adding to the ROOT store is consented to (configuration, default no).
bool RootConsent();

// $ZRS_CAPI_HOME, default $XDG_DATA_HOME/zrs/capi (~/.local/share/zrs/capi); created 0700.
std::u16string HomeDir();
// "<home>/<sub>", created 0700.
std::u16string HomeSubDir(std::u16string_view sub);
// Values of one section of <home>/capi.ini, in file order ("key=value" lines).
std::vector<std::pair<std::u16string, std::u16string>> ConfigSection(std::u16string_view section);

}  // namespace capi
