// request_encoders: encoders of request extension values.
#include "request_encoders.h"

#include <cstdlib>
#include <cwchar>

#include "capi_codec.h"
#include "capi_texts.h"
#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"
#include "signing_context.h"
#include "framework/base64.h"
#include "framework/rgen_util.h"
#include "request_oids.h"

namespace zrs {

namespace {

std::vector<std::u16string> SplitList(std::u16string_view text) {
  std::vector<std::u16string> items;
  DecodeUIDsList(text, items);
  return items;
}

int32_t EncodeExtension(TCryptoAPI20_DLL& dll, LPCSTR type, const void* info, TBytes& out) {
  return CapiEncodeStep(dll, type, info, out, u"EncodeExtension - CryptEncodeObject");
}

// A whole decimal number, or hexadecimal after "$".
bool ParseInteger(std::u16string_view text, int64_t& v) {
  std::string s = plat::Utf16ToUtf8(text);
  int base = 10;
  // "$A0" loses its first character and is read in base 16, giving 160; "160" gives the same value
  // in base 10.
  if (!s.empty() && s[0] == '$') {
    base = 16;
    s.erase(0, 1);
  }
  // An empty text or a lone "$" must be refused here: strtoll would consume nothing, leave end on
  // the terminator, and so pass the check below with the value 0.
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtoll(s.c_str(), &end, base);
  // The number counts only when strtoll stopped at the terminator, so "12x" is refused rather than
  // read as 12.
  return end && *end == '\0';
}

std::u16string KeyPeriodTime(const FILETIME& ft) {
  const uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // A FILETIME counts 100-nanosecond steps from 1601, so dividing by 10000000 gives seconds, and
  // 11644473600 is the number of seconds from 1601 to 1970. A t of 116444736000000000 therefore
  // gives Unix time 0, printed as 01-01-1970 00:00:00.
  const int64_t unix = int64_t(t / 10000000ULL) - 11644473600LL;
  time_t tt = static_cast<time_t>(unix);
  struct tm tmv {};
  // The text is in UTC. gmtime_r counts months from 0 and years from 1900, hence the additions
  // below.
  gmtime_r(&tt, &tmv);
  return TwoDigits(tmv.tm_mday) + u"-" + TwoDigits(tmv.tm_mon + 1) + u"-" + plat::DecimalText(tmv.tm_year + 1900) +
         u" " + TwoDigits(tmv.tm_hour) + u":" + TwoDigits(tmv.tm_min) + u":" + TwoDigits(tmv.tm_sec);
}

}  // namespace

// ORs the flags of all items together, so order and duplicates do not matter:
// "digitalSignature;$20" gives 0x80 | 0x20 = 0xA0. Names are tried first, in upper case, and only
// an item that matches none is read as a number. On 44, Flags keeps what the items before the bad
// one set, so callers must look at the result first.
int32_t ParseKeyUsageNames(std::u16string_view Text, uint8_t& Flags) {
  static const struct {
    const char16_t* name;
    uint8_t flag;
  } kNames[] = {
      {u"DIGITALSIGNATURE", 0x80}, {u"NONREPUDIATION", 0x40}, {u"KEYENCIPHERMENT", 0x20},
      {u"DATAENCIPHERMENT", 0x10}, {u"KEYAGREEMENT", 0x08},   {u"KEYCERTSIGN", 0x04},
      {u"OFFLINECRLSIGN", 0x02},   {u"CRLSIGN", 0x02},        {u"ENCIPHERONLY", 0x01},
  };
  Flags = 0;
  std::vector<std::u16string> items = SplitList(Text);
  if (items.empty()) return kCapiEmptyList;
  for (const std::u16string& item : items) {
    const std::u16string upper = plat::UpperCase16(item);
    bool known = false;
    for (const auto& n : kNames)
      if (upper == n.name) {
        Flags |= n.flag;
        known = true;
      }
    if (known) continue;
    int64_t v = 0;
    // An empty item ends here too: it matches no name, and ParseInteger refuses an empty text.
    if (!ParseInteger(item, v)) return kCapiBadKeyUsage;
    // Only the low byte of a number is kept, as the usage is one byte wide: 384 (0x180) adds 0x80.
    Flags |= static_cast<uint8_t>(v & 0xFF);
  }
  return 0;
}

int32_t CreateSecretKeyUsageExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value) {
  uint8_t flags = 0;
  if (int32_t r = ParseKeyUsageNames(Text, flags)) return r;
  // One byte with no unused bits. The blob points at the local flags, so it has to be encoded
  // before this method returns.
  CRYPT_BIT_BLOB bits{1, &flags, 0};
  return EncodeExtension(dll, szOID_KEY_USAGE, &bits, Value);
}

int32_t CreateEnhKeyUsageExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value) {
  std::vector<std::u16string> items = SplitList(Text);
  if (items.empty()) return kCapiEmptyList;
  std::vector<std::string> oids;
  for (const std::u16string& i : items) oids.push_back(plat::Utf16ToCp1251(i));
  std::vector<LPSTR> ptrs;
  // The pointers are taken in a second loop, once oids is complete: a push_back that reallocates
  // would move the strings and leave earlier pointers dangling. oids must also stay alive until
  // the encoding is done.
  for (std::string& o : oids) ptrs.push_back(o.data());
  CERT_ENHKEY_USAGE usage{static_cast<DWORD>(ptrs.size()), ptrs.data()};
  return EncodeExtension(dll, szOID_ENHANCED_KEY_USAGE, &usage, Value);
}

int32_t CreateSMIMECapabilitiesAttribute(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value,
                                         bool SizeOnly) {
  Value.clear();
  // Empty items name no capability: ";" is a list with no item, not a malformed OID.
  std::vector<std::u16string> items = SplitList(Text);
  std::erase_if(items, [](const std::u16string& i) { return i.empty(); });
  // The size-only caller takes an empty Value as size 0, while a caller that wants the attribute
  // itself gets 88.
  if (items.empty()) return SizeOnly ? 0 : kCapiBadSMIME;
  std::vector<std::string> oids;
  for (const std::u16string& i : items) oids.push_back(plat::Utf16ToCp1251(i));
  std::vector<CRYPT_SMIME_CAPABILITY> caps;
  // Each capability borrows its OID from oids, which is no longer changed, and has no parameters.
  for (std::string& o : oids) caps.push_back({o.data(), {0, nullptr}});
  CRYPT_SMIME_CAPABILITIES all{static_cast<DWORD>(caps.size()), caps.data()};
  return EncodeExtension(dll, kOidSMIMECapabilities, &all, Value);
}

// Splits the text into list items and then the first item into OID and version. "1.2.3(5.7);1"
// gives the OID 1.2.3, major version 5, minor version 7 and a critical extension. Value is cleared
// first, so it is empty on each refusal made here, but Critical may already be set by then.
int32_t CreateCertTemplateExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value, bool& Critical) {
  Value.clear();
  Critical = false;
  if (Text.empty()) return 0;
  std::vector<std::u16string> parts = SplitList(Text);
  if (parts.empty() || parts.size() > 3) return kCapiBadTemplate;
  // Exactly "1" makes the extension critical; a missing second item or another text leaves it
  // non-critical.
  Critical = parts.size() > 1 && parts[1] == u"1";
  // "OID(major.minor)": the OID, then the version between the parentheses.
  std::vector<std::u16string> pieces;
  std::u16string cur;
  for (char16_t ch : parts[0]) {
    if (ch == u'(' || ch == u')') {
      pieces.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  // The rest after the last parenthesis is a piece as well: "1.2.3(5.7)" gives "1.2.3", "5.7" and
  // an empty one, while a plain OID gives a single piece. More than three pieces means more than
  // two parentheses.
  pieces.push_back(cur);
  if (pieces.size() > 3) return kCapiBadTemplate;
  std::string oid = plat::Utf16ToCp1251(pieces[0]);
  // Without a version in the text the template gets version 1.0: major 1, minor present and 0.
  // Empty parentheses keep this default too.
  CERT_TEMPLATE_EXT ext{oid.data(), 1, 1, 0};
  if (pieces.size() > 1 && !pieces[1].empty()) {
    std::u16string_view version = pieces[1];
    size_t dot = version.find(u'.');
    int64_t major = 0, minor = 0;
    // With no dot, find returns npos and substr takes the whole text, so "(5)" is major version 5.
    if (!ParseInteger(version.substr(0, dot), major) || major < 0) return kCapiBadTemplate;
    ext.dwMajorVersion = static_cast<DWORD>(major);
    // A given version replaces the default completely: the minor part is encoded only if the text
    // has a dot.
    ext.fMinorVersion = 0;
    if (dot != std::u16string_view::npos) {
      // A dot must be followed by a number: "(5.)" leaves an empty text, which ParseInteger
      // refuses.
      if (!ParseInteger(version.substr(dot + 1), minor) || minor < 0) return kCapiBadTemplate;
      ext.fMinorVersion = 1;
      ext.dwMinorVersion = static_cast<DWORD>(minor);
    }
  }
  return EncodeExtension(dll, szOID_CERTIFICATE_TEMPLATE, &ext, Value);
}

// Gathers up to three parts into one structure: the key identifier is present whenever a value is
// made, the usage only with a text, and the period only when Period is positive. The structure
// merely points at keyId, flags and period, so all three are locals of the whole method and
// outlive the encoding call.
int32_t CreateKeyUsageExtension(TCryptoAPI20_DLL& dll, std::u16string_view UID, std::u16string_view Suffix,
                                const FILETIME& NotBefore, const FILETIME& NotAfter, int32_t Period,
                                std::u16string_view KeyUsageText, TBytes& Value) {
  Value.clear();
  CryptDebugOut(u"CreateKeyUsageExtension - Period=" + plat::DecimalText(Period) + u", KUAttr=" +
                std::u16string(KeyUsageText));
  if (Period <= 0 && KeyUsageText.empty()) return 0;
  std::u16string keyId = MakeKeyIdText(UID, Suffix, false);
  CERT_KEY_ATTRIBUTES_INFO info{};
  // The identifier is the UTF-16 text as raw bytes, two per character and without a terminator:
  // "AB" takes 4 bytes.
  info.KeyId = {static_cast<DWORD>(keyId.size() * 2), reinterpret_cast<BYTE*>(keyId.data())};
  uint8_t flags = 0;
  if (!KeyUsageText.empty()) {
    if (int32_t r = ParseKeyUsageNames(KeyUsageText, flags)) return r;
    info.IntendedKeyUsage = {1, &flags, 0};
  }
  // Declared outside the condition because info keeps its address until the encoding at the end.
  CERT_PRIVATE_KEY_VALIDITY period{NotBefore, NotAfter};
  if (Period > 0) {
    info.pPrivateKeyUsagePeriod = &period;
    CryptDebugOut(u"CreateKeyUsageExtension - NotBefore=" + KeyPeriodTime(NotBefore) + u", NotAfter=" +
                  KeyPeriodTime(NotAfter));
  }
  return EncodeExtension(dll, szOID_KEY_ATTRIBUTES, &info, Value);
}

std::u16string MakeKeyIdText(std::u16string_view UID, std::u16string_view Suffix, bool Encode) {
  std::u16string text(UID);
  // Only the first character of the suffix is tested: with the UID "AB", "2" gives "AB 2", but
  // both "0" and "05" give plain "AB".
  if (!Suffix.empty() && Suffix[0] != u'0') text += u" " + std::u16string(Suffix);
  return Encode ? EncodeString(text) : text;
}

int32_t InsertNewUIDInEncodedSubject(TCryptoAPI20_DLL& dll, std::u16string_view NewUID, std::string_view LocationOID,
                                     const TBytes& Subject, TBytes& NewSubject) {
  TCapiDecoded decoded;
  if (!CapiDecode(dll, X509_UNICODE_NAME, Subject.data(), static_cast<DWORD>(Subject.size()), decoded))
    return LastCryptoError(u"InsertNewUIDInEncodedSubject - FCryptDecodeObject");
  // The decoded name is copied so that its values can point at the new UID.
  const CERT_NAME_INFO& name = decoded.As<CERT_NAME_INFO>();
  // The UID is cut to 1024 characters. All replaced attributes point at this one buffer, so it
  // must stay unchanged until the name is encoded.
  std::u16string uid(NewUID.substr(0, 1024));
  std::vector<std::vector<CERT_RDN_ATTR>> rdns(name.cRDN);
  std::vector<CERT_RDN> rdnList(name.cRDN);
  bool replaced = false;
  for (DWORD i = 0; i < name.cRDN; ++i) {
    // This copies the attribute records but not what they point to. OIDs and untouched values
    // still lie in decoded, which therefore has to live until the encoding.
    rdns[i].assign(name.rgRDN[i].rgRDNAttr, name.rgRDN[i].rgRDNAttr + name.rgRDN[i].cRDNAttr);
    for (CERT_RDN_ATTR& a : rdns[i]) {
      if (!a.pszObjId || LocationOID != a.pszObjId) continue;
      // A Unicode value becomes a BMPString of the UID, without a terminating zero.
      if (a.dwValueType == CERT_RDN_BMP_STRING || a.dwValueType == CERT_RDN_UTF8_STRING)
        a.dwValueType = CERT_RDN_BMP_STRING;
      a.Value = {static_cast<DWORD>(uid.size() * 2), reinterpret_cast<BYTE*>(uid.data())};
      replaced = true;
      // Ends the search in this RDN only; the following RDNs are still searched and may have their
      // own match replaced.
      break;
    }
    // rdns got its full size before the loop and this RDN's attributes are final, so the stored
    // pointer stays valid.
    rdnList[i] = {static_cast<DWORD>(rdns[i].size()), rdns[i].data()};
  }
  if (!replaced) return 31;
  CERT_NAME_INFO out{name.cRDN, rdnList.data()};
  if (!CapiEncode(dll, X509_UNICODE_NAME, &out, NewSubject)) return LastCryptoError(u"InternalEncodeSubject - FCryptEncodeObject");
  return 0;
}

int32_t CreateCCertExtensionValue(std::u16string_view Name, TBytes& Value) {
  Value.clear();
  // The length has to be checked first because the lengths in the head are fixed: 0x1D is 29, made
  // of 11 bytes for the OID element and 18 for the octet string with its 16 bytes of content.
  if (Name.size() != 16) return kCapiBadContainerName;
  // SEQUENCE (29) { OID (9 content bytes), OCTET STRING (16) }.
  static const uint8_t kHead[] = {0x30, 0x1D, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x04,
                                  0x01, 0x81, 0xFD, 0x59, 0x07, 0x04, 0x10};
  static_assert(sizeof kHead == 15);
  Value.assign(std::begin(kHead), std::end(kHead));
  std::string name = plat::Utf16ToCp1251(Name);
  Value.insert(Value.end(), name.begin(), name.end());
  return 0;
}

// Identifies the certificate by issuer and serial number and leaves the key identifier empty. Both
// blobs are borrowed from Info, so its data must stay valid during the call.
int32_t CreatePreviousCertAuthorityKeyId(TCryptoAPI20_DLL& dll, const CERT_INFO& Info, TBytes& Value) {
  CERT_ALT_NAME_ENTRY issuer{};
  issuer.dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
  issuer.DirectoryName = Info.Issuer;
  CERT_AUTHORITY_KEY_ID2_INFO id{};
  id.AuthorityCertIssuer = {1, &issuer};
  id.AuthorityCertSerialNumber = Info.SerialNumber;
  return EncodeExtension(dll, szOID_AUTHORITY_KEY_IDENTIFIER2, &id, Value);
}

}  // namespace zrs
