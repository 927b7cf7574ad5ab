// provider_names: provider enumeration through CryptEnumProviders, or the known providers.
#include "provider_names.h"

#include "platform/text.h"

namespace zrs {

// Appends provider names with their types to the caller's list without clearing it first. The
// entries come from the Windows enumeration, or from the built-in table when that function is
// unavailable; the table then tells which providers are known, not which are installed.
int32_t EnumInstalledProviders(TCryptoAPI20_DLL& dll, TProviderList& list) {
  static const std::pair<const char16_t*, uint32_t> kKnownProviders[] = {
      {u"Crypto-Pro Cryptographic Service Provider", 2},
      {u"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider", 71},
      {u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75},
      {u"Crypto-Pro GOST R 34.10-94 KC1 CSP", 71},
      {u"Crypto-Pro GOST R 34.10-2001 KC1 CSP", 75},
      {u"Microsoft Base Cryptographic Provider v1.0", 1},
      {u"Microsoft Enhanced Cryptographic Provider v1.0", 1},
      {u"Microsoft Strong Cryptographic Provider", 1},
      {u"Dekart RSA Cryptographic Provider v1.0", 1},
      {u"Avest CSP", 420},
      {u"Avest CSP Base", 421},
      {u"Avest CSP Base Demo", 24},
      {u"Avest CSP Bel", 422},
      {u"Avest CSP Bel Pro", 423},
      {u"Crypto Soft Gost3410-94 and ElGamal Cryptographic Provider", 72},
      {u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80},
      {u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", 81}};
  TCapiAdvapi32* a = dll.Advapi();
  if (!a || !a->CryptEnumProviders) {
    for (const auto& [name, type] : kKnownProviders) list.emplace_back(name, type);
    return 0;
  }
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, size = 0;
    // The enumeration has no count, so a failed size query is taken as its end and returns
    // success.
    if (!a->CryptEnumProviders(i, nullptr, 0, &type, nullptr, &size)) return 0;
    if (size == 0) continue;
    // The size is in bytes: 20 bytes give 10 characters, plus one that stays zero as a terminator.
    std::u16string name(size / sizeof(char16_t) + 1, u'\0');
    if (!a->CryptEnumProviders(i, nullptr, 0, &type, name.data(), &size)) {
      // Providers appended before this failure remain in the list.
      int32_t code = TCryptoAPI20_DLL::LogLastError(u"GetProviderList - FCryptEnumProviders");
      return code ? code : 81;
    }
    list.emplace_back(plat::FromPtr16(name.c_str()), type);
  }
}

}  // namespace zrs
