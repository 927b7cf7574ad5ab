// providers: built-in provider names, the configuration file and the state folder.
#include "providers.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/text.h"

namespace capi {

namespace {

// Answers which providers are installed, which algorithm family a type uses and where the state
// folder lies. Names come from the table below, then from capi.ini, which ConfigSection reads anew
// for each query, so an edit takes effect at the next call. HomeDir lies under all file access, so
// even a plain configuration lookup creates the folder. Table order matters: it is the enumeration
// order, and DefaultProviderName returns the first entry of a type, so of the two
// PROV_GOST_2001_DH names the upper one is the default.
const ProviderDef kBuiltIn[] = {
    {u"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL},
    {u"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL},
    {u"Microsoft Strong Cryptographic Provider", PROV_RSA_FULL},
    {u"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES},
    {u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", PROV_GOST_2001_DH},
    // The fixed provider of the "CryptoPro CSP/1.1" engine type, under the name CryptoPro installs.
    {u"Crypto-Pro Cryptographic Service Provider", PROV_GOST_2001_DH},
    {u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", PROV_GOST_2012_256},
    {u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", PROV_GOST_2012_512},
};

std::u16string Trim(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == u' ' || s[b] == u'\t' || s[b] == u'\r')) ++b;
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t' || s[e - 1] == u'\r')) --e;
  return std::u16string(s.substr(b, e - b));
}

}  // namespace

bool KnownType(DWORD type) {
  return type == PROV_RSA_FULL || type == PROV_RSA_AES || type == PROV_GOST_2001_DH || type == PROV_GOST_2012_256 ||
         type == PROV_GOST_2012_512 || type == PROV_TUMAR_CSP || (type >= PROV_AVEST_FIRST && type <= PROV_AVEST_LAST);
}

// Must cover the same types as KnownType: one accepted there but not here would be listed as
// installed and then throw when its family is asked for.
Family FamilyOfType(DWORD type) {
  switch (type) {
    case PROV_RSA_FULL:
    case PROV_RSA_AES: return Family::Rsa;
    case PROV_GOST_2001_DH: return Family::Gost2001;
    case PROV_GOST_2012_256: return Family::Gost2012_256;
    case PROV_GOST_2012_512: return Family::Gost2012_512;
    case PROV_TUMAR_CSP: return Family::Gost2001;
  }
  if (type >= PROV_AVEST_FIRST && type <= PROV_AVEST_LAST) return Family::Gost2012_256;
  Fail(NTE_BAD_PROV_TYPE);
}

std::u16string HomeDir() {
  std::u16string home = plat::GetEnvVar(u"ZRS_CAPI_HOME");
  if (home.empty()) {
    std::u16string data = plat::GetEnvVar(u"XDG_DATA_HOME");
    if (data.empty()) data = plat::GetHomeDir() + u"/.local/share";
    home = data + u"/zrs/capi";
  }
  // The chmod that follows runs on each call, so a folder that already existed with wider
  // permissions is narrowed to its owner.
  if (!plat::DirectoryExists(home)) plat::ForceDirectories(home, 0700);
  ::chmod(plat::MapPath(home).c_str(), 0700);
  return home;
}

std::u16string HomeSubDir(std::u16string_view sub) {
  std::u16string d = HomeDir() + u"/" + std::u16string(sub);
  if (!plat::DirectoryExists(d)) plat::ForceDirectories(d, 0700);
  return d;
}

// A missing file gives an empty result, the same as a missing section. Repeated keys are kept, and
// a section that appears twice contributes both parts.
std::vector<std::pair<std::u16string, std::u16string>> ConfigSection(std::u16string_view section) {
  std::vector<std::pair<std::u16string, std::u16string>> out;
  std::string raw;
  if (!plat::ReadFileBytes(HomeDir() + u"/capi.ini", raw)) return out;
  std::u16string text = plat::Utf8ToUtf16(raw);
  bool in = false;
  size_t pos = 0;
  // With "a\n" the last round starts at pos == size, reads an empty line and sets pos past the
  // end, which stops the loop.
  while (pos <= text.size()) {
    size_t nl = text.find(u'\n', pos);
    if (nl == std::u16string::npos) nl = text.size();
    std::u16string line = Trim(std::u16string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == u';' || line[0] == u'#') continue;
    if (line.front() == u'[' && line.back() == u']') {
      in = plat::SameText16(line.substr(1, line.size() - 2), section);
      continue;
    }
    if (!in) continue;
    // The first '=' splits the line, so "A = b=c" gives the name "A" and the value "b=c".
    size_t eq = line.find(u'=');
    if (eq == std::u16string::npos)
      out.emplace_back(line, u"");
    else
      out.emplace_back(Trim(std::u16string_view(line).substr(0, eq)), Trim(std::u16string_view(line).substr(eq + 1)));
  }
  return out;
}

std::vector<ProviderDef> InstalledProviders() {
  std::vector<ProviderDef> all(std::begin(kBuiltIn), std::end(kBuiltIn));
  // [Providers] Name=type installs further names (a type this stand-in implements).
  for (auto& [name, value] : ConfigSection(u"Providers")) {
    // A value without leading digits becomes 0, which KnownType rejects, so the line is ignored.
    DWORD type = static_cast<DWORD>(std::strtoul(plat::Utf16ToUtf8(value).c_str(), nullptr, 10));
    if (name.empty() || !KnownType(type)) continue;
    bool dup = false;
    // The first holder of a name wins, so the configuration cannot change the type of a built-in
    // provider.
    for (auto& p : all)
      if (plat::SameText16(p.name, name)) dup = true;
    if (!dup) all.push_back({name, type});
  }
  return all;
}

bool FindProvider(std::u16string_view name, ProviderDef& out) {
  for (auto& p : InstalledProviders())
    if (plat::SameText16(p.name, name)) {
      out = p;
      return true;
    }
  return false;
}

// A type without a built-in entry, such as PROV_TUMAR_CSP, has a default only if the configuration
// names a provider for it.
std::u16string DefaultProviderName(DWORD type) {
  for (auto& p : kBuiltIn)
    if (p.type == type) return p.name;
  // A type that only the configuration installs: its first provider there.
  for (auto& p : InstalledProviders())
    if (p.type == type) return p.name;
  Fail(NTE_PROV_TYPE_NOT_DEF);
}

bool IsBaseProvider(std::u16string_view name) {
  return plat::SameText16(name, u"Microsoft Base Cryptographic Provider v1.0");
}

std::vector<std::u16string> ConfiguredReaders() {
  std::vector<std::u16string> r;
  for (auto& [name, value] : ConfigSection(u"Readers"))
    if (!name.empty()) r.push_back(name);
  return r;
}

// The result is also empty for a reader that is listed without a medium.
std::u16string ReaderMedium(std::u16string_view reader) {
  for (auto& [name, value] : ConfigSection(u"Readers"))
    if (plat::SameText16(name, reader)) return value;
  return {};
}

// The first Root line decides, and later ones are not looked at.
bool RootConsent() {
  for (auto& [name, value] : ConfigSection(u"Consent"))
    if (plat::SameText16(name, u"Root")) return plat::SameText16(value, u"yes") || value == u"1";
  return false;
}

}  // namespace capi
