// avest_extensions: the private extensions of the Avest providers' requests (two validity
// periods and the card form) and the report lines that read them back.
#include "avest_extensions.h"

#include <ctime>

#include "capi_codec.h"
#include "framework/debug_log.h"
#include "framework/text_trim.h"
#include "platform/library.h"
#include "platform/text.h"
#include "request_content.h"
#include "request_oids.h"
#include "signing_context.h"

namespace zrs {

namespace {

// "dd-mm-yy hh:nn:ss" with any one separator character between the parts; two-digit years
// below 50 are of this century.
bool ParsePeriodTime(std::u16string_view text, FILETIME& ft) {
  // Six groups of two digits and five separators make 17 characters.
  if (text.size() != 17) return false;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    // Group i starts at character 3 * i, so the year, group 2, is read from characters 6 and 7.
    // The separators between the groups are not looked at.
    char16_t a = text[i * 3], b = text[i * 3 + 1];
    if (a < u'0' || a > u'9' || b < u'0' || b > u'9') return false;
    v[i] = (a - u'0') * 10 + (b - u'0');
  }
  std::tm t{};
  t.tm_mday = v[0];
  t.tm_mon = v[1] - 1;
  // tm_year counts from 1900: "24" gives 2024 and so 124, "75" gives 1975 and so 75.
  t.tm_year = (v[2] < 50 ? 2000 + v[2] : 1900 + v[2]) - 1900;
  t.tm_hour = v[3];
  t.tm_min = v[4];
  t.tm_sec = v[5];
  // These ranges are tested first because timegm would accept hour 25 and carry it into the next
  // day.
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 59)
    return false;
  // timegm normalizes its argument in place, hence the copy: 31-02-23 comes back as 3 March, and
  // the comparison with t rejects it.
  std::tm check = t;
  const time_t secs = timegm(&check);
  if (check.tm_mday != t.tm_mday || check.tm_mon != t.tm_mon) return false;  // 31-02 and the like
  // A FILETIME counts units of 100 ns from 1601, which is 11644473600 seconds before the Unix
  // epoch; second 0 becomes 116444736000000000. The text is taken as UTC, since timegm knows no
  // time zone.
  const uint64_t value = (uint64_t(int64_t(secs) + 11644473600LL)) * 10000000ULL;
  ft = {static_cast<DWORD>(value & 0xFFFFFFFF), static_cast<DWORD>(value >> 32)};
  return true;
}

// Destroys a hash object on every path.
struct THashHolder {
  TCapiAdvapi32& a;
  HCRYPTHASH h = 0;
  ~THashHolder() {
    if (h) a.CryptDestroyHash(h);
  }
};

}  // namespace

const BYTE kAvestSkiInitVector[32] = {0x5A, 0x52, 0x53, 0x2D, 0x41, 0x56, 0x45, 0x53, 0x54, 0x2D, 0x53,
                                      0x4B, 0x49, 0x2D, 0x49, 0x56, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                      0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

int32_t CreateAvestSKIAttrib(TCryptoAPI20_DLL& dll, HCRYPTPROV Prov, DWORD KeySpec, TBytes& Value) {
  TCapiCrypt32& c = *dll.Crypt();
  TCapiAdvapi32& a = *dll.Advapi();
  if (!c.CryptHashPublicKeyInfo) return -1;
  if (!Prov) {
    Value.assign(kAvestSkiMaxSize, 0);
    return 0;
  }
  DWORD n = 0;
  if (!c.CryptExportPublicKeyInfo(Prov, KeySpec, kCapiEncoding, nullptr, &n))
    return LastCryptoError(u"CreateAvestSKIAttrib - FCryptExportPublicKeyInfo");
  // 64-bit elements align the buffer for the structure, and the division plus one rounds up: 100
  // bytes take 13 elements. n is then set to the real capacity, here 104.
  std::vector<uint64_t> buf(n / 8 + 1);
  n = static_cast<DWORD>(buf.size() * 8);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
  if (!c.CryptExportPublicKeyInfo(Prov, KeySpec, kCapiEncoding, info, &n))
    return LastCryptoError(u"CreateAvestSKIAttrib - FCryptExportPublicKeyInfo");
  // The hashed bytes: the public key as a DER BIT STRING.
  DWORD bitsLen = 0;
  if (!c.CryptEncodeObject(kCapiEncoding, X509_BITS, &info->PublicKey, nullptr, &bitsLen))
    return LastCryptoError(u"GetAvestSKI - CryptDecodeObject1");
  TBytes bits(bitsLen);
  if (!c.CryptEncodeObject(kCapiEncoding, X509_BITS, &info->PublicKey, bits.data(), &bitsLen))
    return LastCryptoError(u"GetAvestSKI - CryptDecodeObject2");
  // The size query may ask for more than is written, and the hash must cover the encoded bytes
  // alone.
  bits.resize(bitsLen);
  if (!a.CryptSetHashParam || !a.CryptGetHashParam) return kCapiNoHashParams;
  // Created before the hash, so each return below destroys whatever handle it holds.
  THashHolder hash{a};
  // The hash belongs to the wrapper's own provider handle; Prov serves just to export the public
  // key.
  if (!a.CryptCreateHash(dll.FProviderHandle, CALG_AVEST_HASH, 0, 0, &hash.h)) {
    // Cleared so that the holder does not destroy a handle that was not created.
    hash.h = 0;
    return LastCryptoError(u"GetAvestSKI - CryptCreateHash(");
  }
  // The starting vector and the length are set before the data goes in, because the vector shapes
  // the hashing from its first byte.
  if (!a.CryptSetHashParam(hash.h, HP_AVEST_INIT_VECTOR, kAvestSkiInitVector, 0))
    return LastCryptoError(u"GetAvestSKI - CryptSetHashParam HP_INIT_VECTOR");
  // 160 bits give an identifier of 20 bytes.
  const DWORD length = kAvestSkiBits;
  if (!a.CryptSetHashParam(hash.h, HP_AVEST_HASH_BITS, reinterpret_cast<const BYTE*>(&length), 0))
    return LastCryptoError(u"GetAvestSKI - CryptSetHashParam L");
  if (!a.CryptHashData(hash.h, bits.data(), static_cast<DWORD>(bits.size()), 0))
    return LastCryptoError(u"GetAvestSKI - CryptHashData");
  DWORD size = 0;
  if (!a.CryptGetHashParam(hash.h, HP_HASHVAL, nullptr, &size, 0))
    return LastCryptoError(u"GetAvestSKI - CryptGetHashParam Length");
  TBytes id(size);
  if (!a.CryptGetHashParam(hash.h, HP_HASHVAL, id.data(), &size, 0)) return LastCryptoError(u"GetAvestSKI - CryptGetHashParam");
  id.resize(size);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(id.size()), id.data()};
  if (!CapiEncode(dll, szOID_SUBJECT_KEY_IDENTIFIER, &blob, Value)) return LastCryptoError(u"EncodeExtension - CryptEncodeObject");
  return 0;
}

int32_t CreateAvestExtensions(TCryptoAPI20_DLL& dll, HCRYPTPROV Prov, DWORD KeySpec, const TKeyGenParameters& KG,
                              uint32_t DeviceSerialNumber, TBytes& Value) {
  // Value is written by the final Encode alone; an encoder that fails before it ends the method
  // with its own code.
  TExtensionList list;
  TBytes v;
  if (int32_t r = EncodeTitleAltName(dll, plat::DecimalText(DeviceSerialNumber), false, v)) return r;
  list.Add(szOID_SUBJECT_ALT_NAME2, false, v);
  if (int32_t r = CreateEnhKeyUsageExtension(dll, plat::Utf8ToUtf16(KG.aKeyUsageOIDs), v)) return r;
  list.Add(szOID_ENHANCED_KEY_USAGE, false, v);
  if (int32_t r = AddSecretKeyUsageExtension(dll, KG.aSecretKeyUsages, list)) return r;
  if (int32_t r = CreateAvestSKIAttrib(dll, Prov, KeySpec, v)) return r;
  list.Add(szOID_SUBJECT_KEY_IDENTIFIER, false, v);
  // A row ties a text to its OID and encoder. Both periods share one encoder and differ by OID.
  // The rows refer to the strings inside KG without copying them.
  const struct {
    const std::u16string& text;
    const char* oid;
    int32_t (*encode)(TCryptoAPI20_DLL&, std::u16string_view, TBytes&);
  } kPrivate[] = {{KG.PKPeriod, kOidAvestPeriod1Ext, CreateAvestPeriodExtension},
                  {KG.PPKPeriod, kOidAvestPeriod2Ext, CreateAvestPeriodExtension},
                  {KG.BKart, kOidAvestCardExt, CreateAvestCardExtension}};
  for (const auto& p : kPrivate) {
    // The trimmed text is what gets encoded. This matters for the periods, whose parser counts
    // positions from the start: one leading space would shift each digit.
    const std::u16string text = Trim16(p.text);
    if (text.empty()) continue;
    if (int32_t r = p.encode(dll, text, v)) return r;
    list.Add(p.oid, false, v);
  }
  return list.Encode(dll, Value);
}

int32_t CreateAvestPeriodExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value) {
  FILETIME from{}, to{};
  // The first time fills characters 0 to 16, " - " takes 17 to 19 and the second time starts at
  // 20, so 20 + 17 = 37 is the least length. Text after that is ignored.
  if (Text.size() < 37 || !ParsePeriodTime(Text.substr(0, 17), from) || !ParsePeriodTime(Text.substr(20, 17), to))
    return kCapiBadAvestPeriod;
  CERT_PRIVATE_KEY_VALIDITY period{from, to};
  // The zeroed fields leave out the key identifier and the usage bits, so the value carries the
  // period alone. period must live until the encoding is done, as info just points to it.
  CERT_KEY_ATTRIBUTES_INFO info{};
  info.pPrivateKeyUsagePeriod = &period;
  if (!CapiEncode(dll, X509_KEY_ATTRIBUTES, &info, Value)) return LastCryptoError(u"EncodeExtension - CryptEncodeObject");
  return 0;
}

int32_t CreateAvestCardExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value) {
  // A copy, because the blob wants a non-const pointer. Its length is in bytes without a
  // terminator: "AB" gives 4.
  std::u16string text(Text);
  CERT_NAME_VALUE v{CERT_RDN_BMP_STRING, {static_cast<DWORD>(text.size() * 2), reinterpret_cast<BYTE*>(text.data())}};
  if (!CapiEncode(dll, X509_UNICODE_NAME_VALUE, &v, Value)) return LastCryptoError(u"EncodeExtension - CryptEncodeObject");
  return 0;
}

}  // namespace zrs
