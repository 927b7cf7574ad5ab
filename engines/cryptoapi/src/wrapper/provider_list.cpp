// provider_list: enumeration of the installed providers and the table of known ones.
#include "provider_list.h"

#include "platform/library.h"
#include "platform/text.h"
#include "signing_context.h"

namespace zrs {

namespace {

// Lists cryptographic providers with their types. When advapi32 offers CryptEnumProviders the list
// comes from the system; otherwise FillProviderList appends this table, which says nothing about
// what is installed. Both routes add to the caller's list without clearing it.
const TProviderEntry kKnownProviders[] = {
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
    {u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", 81},
};

}  // namespace

int32_t GetProviderList(TCryptoAPI20_DLL& dll, TProviderEntries& list) {
  TCapiAdvapi32* a = dll.Advapi();
  if (!a || !a->CryptEnumProviders) return 0;
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, size = 0;
    // The first call that fails marks the end of the list.
    if (!a->CryptEnumProviders(i, nullptr, 0, &type, nullptr, &size)) return 0;
    // An entry without a name is passed over, and the walk goes on with the next index.
    if (size == 0) continue;
    // The size is in bytes, closing zero included: a name of 4 characters reports 10, which gives
    // 10 / 2 + 1 = 6 units.
    std::u16string name(size / sizeof(char16_t) + 1, u'\0');
    if (!a->CryptEnumProviders(i, nullptr, 0, &type, name.data(), &size))
      return LastCryptoError(u"GetProviderList - FCryptEnumProviders");
    list.push_back({plat::FromPtr16(name.c_str()), type});
  }
}

int32_t FillProviderList(TCryptoAPI20_DLL& dll, TProviderEntries& list) {
  if (dll.Advapi() && dll.Advapi()->CryptEnumProviders) {
    int32_t r = GetProviderList(dll, list);
    // A successful enumeration that leaves the list empty also resets the wrapper's provider type
    // to 0, so this call can change dll.
    if (r == 0 && list.empty()) dll.FProviderType = 0;
    return r;
  }
  list.insert(list.end(), std::begin(kKnownProviders), std::end(kKnownProviders));
  return 0;
}

}  // namespace zrs
