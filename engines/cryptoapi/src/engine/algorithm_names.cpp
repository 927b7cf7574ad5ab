// algorithm_names: keyword tables, OID lookup by provider display name and the OID list texts.
#include "algorithm_names.h"

#include <array>
#include <mutex>

#include "ce_capi2.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "framework/text_trim.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Turns the engine's algorithm settings into OID texts. A getter reads its parameter and tries a
// fixed keyword table; a miss goes to the process-wide list of the group, which is filled from the
// provider while it is empty, and ResolveOIDByName picks the OID from it. One lock covers both
// filling and reading, so it is held while GetCryptoAPI looks for a wrapper. When no provider
// opens, the lists stay empty and a plain name comes back as written, converted to CP1251.
struct TKeyword {
  const char16_t* keyword;
  const char* oid;
};

constexpr TKeyword kHashKeywords[] = {{u"GOST_R3411", "1.2.643.2.2.9"},
                                      {u"SHA1", "1.3.14.3.2.26"},
                                      {u"MD2", "1.2.840.113549.2.2"},
                                      {u"MD5", "1.2.840.113549.2.5"}};
constexpr TKeyword kEncryptKeywords[] = {{u"GOST_28147", "1.2.643.2.2.21"},
                                         {u"RC2CBC", "1.2.840.113549.3.2"},
                                         {u"RC4", "1.2.840.113549.3.4"},
                                         {u"DESCBC", "1.3.14.3.2.7"}};
constexpr TKeyword kRequestKeywords[] = {{u"CP_GOST_R3411_R3410", "1.2.643.2.2.4"},
                                         {u"RSA_MD5RSA", "1.2.840.113549.1.1.4"},
                                         {u"RSA_SHA1RSA", "1.2.840.113549.1.1.5"},
                                         {u"X957_SHA1DSA", "1.2.840.10040.4.3"}};

// The four lists live as long as the library; filling is serialised, reading a filled list is
// not (a filled list never changes).
std::mutex gOIDListLock;
std::array<TOIDNameList, 4> gOIDLists;

// Null means that the group has no shared list; GetOIDInfoListText relies on this to switch to a
// list of its own.
TOIDNameList* ProcessList(uint32_t group) {
  switch (group) {
    case kOIDGroupHash: return &gOIDLists[0];
    case kOIDGroupEncrypt: return &gOIDLists[1];
    case kOIDGroupSign: return &gOIDLists[2];
    case kOIDGroupEnhKeyUsage: return &gOIDLists[3];
  }
  return nullptr;
}

// The match is exact, letter case included: "SHA1" gives 1.3.14.3.2.26, while "sha1" gives null
// and goes on to the provider's names.
template <size_t N>
const char* FindKeyword(const TKeyword (&table)[N], std::u16string_view value) {
  for (const TKeyword& k : table)
    if (value == k.keyword) return k.oid;
  return nullptr;
}

BOOL CAPI_CALL AddOIDInfo(PCCRYPT_OID_INFO info, void* arg) {
  if (info && info->pszOID)
    static_cast<TOIDNameList*>(arg)->push_back(
        {info->pszOID, info->pwszName ? plat::FromPtr16(info->pwszName) : std::u16string()});
  // A nonzero answer keeps the enumeration going, so an entry without an OID is skipped and does
  // not end it.
  return 1;
}

// The wrapper's enumeration of one OID group; pairs are appended to what the list holds.
// Without CryptEnumOIDInfo the list is emptied and that is no failure.
int32_t FillOIDInfoList(TCryptoAPI20_DLL& dll, uint32_t group, TOIDNameList& list) {
  TCapiCrypt32* c = dll.Crypt();
  if (!c || !c->CryptEnumOIDInfo) {
    list.clear();
    return 0;
  }
  if (!c->CryptEnumOIDInfo(group, 0, &list, AddOIDInfo)) {
    int32_t code = TCryptoAPI20_DLL::LogLastError(u"FillOIDInfoList - FCryptEnumOIDInfo");
    // A failed call may leave no error code; 81 then keeps the failure from reading as success.
    return code ? code : 81;
  }
  return 0;
}

// Parameter numbers read here (internal numbering).
constexpr int32_t kParamRequestType = 19;
constexpr int32_t kParamKeyUsageOIDs = 24;

void LoadOIDInfoListLocked(TCryptoAPI20Engine& engine, uint32_t group, TOIDNameList& list);

// A list that failed to fill stays empty and is filled again by a later caller, so lists are
// only read under the lock.
template <class Fn>
auto WithProcessList(TCryptoAPI20Engine& engine, uint32_t group, Fn fn) {
  std::lock_guard<std::mutex> g(gOIDListLock);
  // The group must be one of the four that ProcessList knows, because the result is dereferenced
  // below. The mutex is not recursive, so fn must not call LoadOIDInfoList or ClearOIDInfoLists.
  TOIDNameList* list = ProcessList(group);
  LoadOIDInfoListLocked(engine, group, *list);
  return fn(*list);
}

std::string ResolveInGroup(TCryptoAPI20Engine& engine, uint32_t group, std::u16string_view value) {
  return WithProcessList(engine, group, [&](const TOIDNameList& list) { return ResolveOIDByName(list, value); });
}

void LoadOIDInfoListLocked(TCryptoAPI20Engine& engine, uint32_t group, TOIDNameList& list) {
  if (!list.empty()) return;
  try {
    TCryptoAPI20_DLL* dll = nullptr;
    // GetCryptoAPI takes the wrapper cache lock while the list lock is held; code that holds the
    // cache lock must not ask for these lists, or the two orders could deadlock.
    if (engine.GetCryptoAPI(false, dll, true) != 0 || !dll) return;
    // Result 0 does not promise an open provider context, so the handle is tested too; leaving
    // here keeps the list empty for a later try.
    if (!dll->FIsLibraryLoaded || !dll->FIsAllFunctionInited || !dll->FProviderHandle) return;
    // Entries added before a failure are dropped, since a partly filled list would count as filled
    // and not be completed.
    if (FillOIDInfoList(*dll, group, list) != 0) list.clear();
  } catch (const std::exception&) {
    // The list stays as it was: callers fall back to the keyword or the text as written.
  }
}

}  // namespace

void LoadOIDInfoList(TCryptoAPI20Engine& engine, uint32_t group, TOIDNameList& list) {
  std::lock_guard<std::mutex> g(gOIDListLock);
  LoadOIDInfoListLocked(engine, group, list);
}

std::string ResolveOIDByName(const TOIDNameList& list, std::u16string_view name) {
  std::string result = plat::Utf16ToCp1251(name);
  if (!name.empty() && name.back() == u')') {
    // The last opening bracket counts. In "SHA1 (1.3.14.3.2.26)" it is at 5 of 20 characters, so
    // 20 - 5 - 2 = 13 characters from position 6 are the OID. A text that ends in a bracket is not
    // looked up in the list.
    size_t open = name.rfind(u'(', name.size() - 1);
    if (open != std::u16string_view::npos)
      result = plat::Utf16ToCp1251(name.substr(open + 1, name.size() - open - 2));
    return result;
  }
  // Names are compared exactly, and the first of several equal names wins.
  for (const TOIDNamePair& p : list)
    if (p.FTarget == name) return p.FSource;
  return result;
}

std::string GetHashAlgOID(TCryptoAPI20Engine& engine) {
  std::u16string v = engine.EngineParam(cpHashAlg);
  // Keywords come first, so the default "GOST_R3411" resolves without the list lock or a provider.
  if (const char* oid = FindKeyword(kHashKeywords, v)) return oid;
  return ResolveInGroup(engine, kOIDGroupHash, v);
}

std::string GetEncryptAlgOID(TCryptoAPI20Engine& engine) {
  std::u16string v = engine.EngineParam(cpEncryptAlg);
  if (const char* oid = FindKeyword(kEncryptKeywords, v)) return oid;
  return ResolveInGroup(engine, kOIDGroupEncrypt, v);
}

std::string GetRequestSignAlgOID(TCryptoAPI20Engine& engine) {
  std::u16string v = engine.EngineParam(kParamRequestType);
  if (const char* oid = FindKeyword(kRequestKeywords, Trim16(v))) return oid;
  return ResolveInGroup(engine, kOIDGroupSign, v);
}

std::string GetKeyUsageOIDs(TCryptoAPI20Engine& engine) {
  std::u16string value = Trim16(engine.EngineParam(kParamKeyUsageOIDs));
  std::string result = plat::Utf16ToCp1251(value);
  // An empty setting returns before the lock is taken or a provider opened.
  if (value.empty()) return result;
  return WithProcessList(engine, kOIDGroupEnhKeyUsage, [&](const TOIDNameList& list) {
    std::vector<std::u16string> items;
    // Without provider names, or when the text yields no items, the whole setting is returned
    // unsplit.
    if (list.empty() || DecodeUIDsList(value, items) <= 0) return result;
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) joined += ';';
      joined += ResolveOIDByName(list, items[i]);
    }
    return joined;
  });
}

bool GetOIDInfoListText(TCryptoAPI20Engine& engine, uint32_t group, std::u16string& text) {
  text.clear();
  auto write = [&](const TOIDNameList& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) text += u"\r\n";
      text += list[i].FTarget + u" (" + plat::Cp1251ToUtf16(list[i].FSource) + u")";
    }
    return !list.empty();
  };
  // The text is built under the lock for a shared list; the list below is local, so writing it
  // needs none.
  if (ProcessList(group)) return WithProcessList(engine, group, write);
  TOIDNameList own;
  LoadOIDInfoList(engine, group, own);
  return write(own);
}

void ClearOIDInfoLists() {
  std::lock_guard<std::mutex> g(gOIDListLock);
  // An emptied list is filled again at its next use, from whatever provider the engine then has.
  for (TOIDNameList& l : gOIDLists) l.clear();
}

}  // namespace zrs
