// oidinfo: built-in OID information and per-user registrations.
#include "oidinfo.h"

#include <deque>
#include <memory>
#include <mutex>

#include "platform/files.h"
#include "platform/text.h"
#include "der.h"
#include "oid_registry.h"
#include "providers.h"

namespace capi {

namespace {

struct Entry {
  std::string oid;
  std::u16string name;
  DWORD group;
  DWORD value;
  std::vector<DWORD> extra;  // sign algorithms: the public-key ALG_ID
  CRYPT_OID_INFO info{};
};

struct Builtin {
  const char* oid;
  const char16_t* name;
  DWORD group;
  DWORD value;
  DWORD extra;
};

const Builtin kBuiltin[] = {
    {szOID_RSA_MD5, u"md5", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD5, 0},
    {szOID_OIWSEC_sha1, u"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1, 0},
    {szOID_NIST_sha256, u"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256, 0},
    {"2.16.840.1.101.3.4.2.2", u"sha384", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_384, 0},
    {"2.16.840.1.101.3.4.2.3", u"sha512", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_512, 0},
    {szOID_CP_GOST_R3411, u"ГОСТ Р 34.11-94", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411, 0},
    {szOID_CP_GOST_R3411_12_256, u"ГОСТ Р 34.11-2012 256 бит", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411_2012_256, 0},
    {szOID_CP_GOST_R3411_12_512, u"ГОСТ Р 34.11-2012 512 бит", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411_2012_512, 0},
    {szOID_RSA_RC4, u"rc4", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_RC4, 0},
    {szOID_RSA_DES_EDE3_CBC, u"3des", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_3DES, 0},
    {"2.16.840.1.101.3.4.1.2", u"aes128", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_128, 0},
    {szOID_NIST_AES256_CBC, u"aes256", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_256, 0},
    {szOID_CP_GOST_28147, u"ГОСТ 28147-89", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_G28147, 0},
    {szOID_RSA_RSA, u"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_KEYX, 0},
    {szOID_CP_GOST_R3410EL, u"ГОСТ Р 34.10-2001", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410EL, 0},
    {szOID_CP_GOST_R3410_12_256, u"ГОСТ Р 34.10-2012 256 бит", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410_12_256, 0},
    {szOID_CP_GOST_R3410_12_512, u"ГОСТ Р 34.10-2012 512 бит", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410_12_512, 0},
    {szOID_RSA_MD5RSA, u"md5RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_MD5, CALG_RSA_SIGN},
    {szOID_RSA_SHA1RSA, u"sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1, CALG_RSA_SIGN},
    {szOID_RSA_SHA256RSA, u"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256, CALG_RSA_SIGN},
    {szOID_CP_GOST_R3411_R3410EL, u"ГОСТ Р 34.11/34.10-2001", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3411, CALG_GR3410EL},
    {szOID_CP_GOST_R3411_12_256_R3410, u"ГОСТ Р 34.11-2012/34.10-2012 256 бит", CRYPT_SIGN_ALG_OID_GROUP_ID,
     CALG_GR3411_2012_256, CALG_GR3410_12_256},
    {szOID_CP_GOST_R3411_12_512_R3410, u"ГОСТ Р 34.11-2012/34.10-2012 512 бит", CRYPT_SIGN_ALG_OID_GROUP_ID,
     CALG_GR3411_2012_512, CALG_GR3410_12_512},
    {"2.5.4.3", u"CN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.7", u"L", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.10", u"O", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.11", u"OU", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"1.2.840.113549.1.9.1", u"E", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.6", u"C", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.8", u"S", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.9", u"STREET", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.12", u"T", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.42", u"G", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.43", u"I", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.4", u"SN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.5", u"SERIALNUMBER", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"0.9.2342.19200300.100.1.25", u"DC", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.13", u"Description", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.17", u"PostalCode", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"2.5.4.20", u"Phone", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"1.2.643.100.1", u"OGRN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"1.2.643.100.5", u"OGRNIP", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"1.2.643.100.3", u"SNILS", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"1.2.643.3.131.1.1", u"INN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"1.2.643.100.4", u"INNLE", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, 0},
    {"1.3.6.1.5.5.7.3.1", u"Server Authentication", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0, 0},
    {"1.3.6.1.5.5.7.3.2", u"Client Authentication", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0, 0},
    {"1.3.6.1.5.5.7.3.3", u"Code Signing", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0, 0},
    {"1.3.6.1.5.5.7.3.4", u"Secure Email", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0, 0},
    {"1.3.6.1.5.5.7.3.8", u"Time Stamping", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0, 0},
    {"1.3.6.1.5.5.7.3.9", u"OCSP Signing", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0, 0},
    {szOID_KEY_USAGE, u"Key Usage", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0},
    {szOID_ENHANCED_KEY_USAGE, u"Enhanced Key Usage", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0},
    {szOID_SUBJECT_ALT_NAME2, u"Subject Alternative Name", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0},
    {szOID_SUBJECT_KEY_IDENTIFIER, u"Subject Key Identifier", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0},
    {szOID_AUTHORITY_KEY_IDENTIFIER2, u"Authority Key Identifier", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0},
    {szOID_BASIC_CONSTRAINTS2, u"Basic Constraints", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0},
    {szOID_CRL_DIST_POINTS, u"CRL Distribution Points", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0},
    {szOID_CERT_POLICIES, u"Certificate Policies", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0},
};

std::mutex gMutex;
// Entries never move: callers keep pointers to them. Owned, so that unloading frees it.
std::unique_ptr<std::deque<Entry>> gTable;

void Fill(Entry& e) {
  e.info.cbSize = sizeof(CRYPT_OID_INFO);
  e.info.pszOID = e.oid.c_str();
  e.info.pwszName = e.name.c_str();
  e.info.dwGroupId = e.group;
  e.info.dwValue = e.value;
  if (!e.extra.empty()) {
    e.info.ExtraInfo.cbData = static_cast<DWORD>(e.extra.size() * sizeof(DWORD));
    e.info.ExtraInfo.pbData = reinterpret_cast<BYTE*>(e.extra.data());
  }
}

std::u16string RegistryFile() { return HomeDir() + u"/oidinfo.txt"; }

std::deque<Entry>& Table() {
  if (gTable) return *gTable;
  gTable = std::make_unique<std::deque<Entry>>();
  // Registrations first, so that they override the built-in names.
  std::string raw;
  if (plat::ReadFileBytes(RegistryFile(), raw))
    for (auto& r : ParseOidRegistrations(raw))
      gTable->push_back(Entry{std::move(r.oid), std::move(r.name), r.group, r.value, {}, {}});
  for (auto& b : kBuiltin) {
    Entry e{b.oid, b.name, b.group, b.value, {}, {}};
    if (b.extra) e.extra = {b.extra, 0};
    gTable->push_back(std::move(e));
  }
  for (auto& e : *gTable) Fill(e);
  return *gTable;
}

}  // namespace

PCCRYPT_OID_INFO FindOidInfo(DWORD keyType, const void* key, DWORD group) {
  if (!key) return nullptr;
  std::lock_guard<std::mutex> g(gMutex);
  for (auto& e : Table()) {
    if (group && e.group != group) continue;
    switch (keyType) {
      case CRYPT_OID_INFO_OID_KEY:
        if (e.oid == static_cast<const char*>(key)) return &e.info;
        break;
      case CRYPT_OID_INFO_NAME_KEY:
        if (plat::SameText16(e.name, static_cast<const char16_t*>(key))) return &e.info;
        break;
      case CRYPT_OID_INFO_ALGID_KEY:
        if (e.value && e.group != CRYPT_SIGN_ALG_OID_GROUP_ID && e.value == *static_cast<const ALG_ID*>(key))
          return &e.info;
        break;
      case CRYPT_OID_INFO_SIGN_KEY: {
        auto* pair = static_cast<const ALG_ID*>(key);
        if (e.group == CRYPT_SIGN_ALG_OID_GROUP_ID && e.value == pair[0] && !e.extra.empty() && e.extra[0] == pair[1])
          return &e.info;
        break;
      }
    }
  }
  return nullptr;
}

bool EnumOidInfo(DWORD group, void* arg, PFN_CRYPT_ENUM_OID_INFO fn) {
  std::vector<const CRYPT_OID_INFO*> all;
  {
    std::lock_guard<std::mutex> g(gMutex);
    for (auto& e : Table())
      if (!group || e.group == group) all.push_back(&e.info);
  }
  for (auto* i : all)
    if (!fn(i, arg)) return false;
  return true;
}

void RegisterOidInfo(const CRYPT_OID_INFO& info, DWORD) {
  Check(info.pszOID != nullptr && info.cbSize >= sizeof(CRYPT_OID_INFO) - sizeof(CRYPT_DATA_BLOB), CAPI_E_INVALIDARG);
  std::string oid = info.pszOID;
  std::u16string name = U16(info.pwszName);
  Check(oid.find_first_of("\t\n") == std::string::npos && name.find_first_of(u"\t\n") == std::u16string::npos,
        CAPI_E_INVALIDARG);
  std::lock_guard<std::mutex> g(gMutex);
  auto& t = Table();
  Entry e{oid, name, info.dwGroupId, info.dwValue, {}, {}};
  t.push_front(std::move(e));
  Fill(t.front());
  // Appended under the state folder's lock to the file as it is now: an entry that another
  // process registered meanwhile stays.
  plat::FileLock lock(HomeDir());
  Check(lock.Held(), NTE_FAIL);
  std::string raw;
  plat::ReadFileBytes(RegistryFile(), raw);
  raw += OidRegistrationLine({oid, name, info.dwGroupId, info.dwValue});
  Check(plat::WriteFileAtomic(RegistryFile(), raw, 0600), NTE_FAIL);
}

std::u16string X500KeyOfOid(std::string_view oid) {
  std::lock_guard<std::mutex> g(gMutex);
  for (auto& e : Table())
    if (e.group == CRYPT_RDN_ATTR_OID_GROUP_ID && e.oid == oid) return e.name;
  return {};
}

std::string OidOfX500Key(std::u16string_view key) {
  std::u16string k(key);
  if (k.size() > 4 && plat::SameText16(k.substr(0, 4), u"OID.")) k = k.substr(4);
  if (!k.empty() && k[0] >= u'0' && k[0] <= u'9') {
    Bytes tmp;
    std::string o = plat::Utf16ToUtf8(k);
    return der::OidFromText(o, tmp) ? o : std::string();
  }
  if (plat::SameText16(k, u"Email")) return "1.2.840.113549.1.9.1";
  std::lock_guard<std::mutex> g(gMutex);
  for (auto& e : Table())
    if (e.group == CRYPT_RDN_ATTR_OID_GROUP_ID && plat::SameText16(e.name, k)) return e.oid;
  return {};
}

}  // namespace capi
