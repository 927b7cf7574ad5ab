// asn_decode: DER to CryptoAPI structures.
#include <algorithm>
#include <ctime>

#include "asn.h"
#include "platform/text.h"

namespace capi {

namespace {

using der::Tlv;

// Reads one element that must span the input exactly: 05 00 is accepted with n = 2, but 05 00 00
// with n = 3 is refused for its trailing byte.
Tlv Whole(const uint8_t* p, size_t n) {
  Tlv t;
  Check(p != nullptr && der::Read(p, n, t), CRYPT_E_ASN1_ERROR);
  Check(t.total == n, CRYPT_E_ASN1_ERROR);
  return t;
}

// The optional elements of a SEQUENCE, from `from` on, come in their defined order (`tags`)
// and each at most once: DER that repeats or reorders them is malformed, and would fill one
// field twice. Elements of other tags are left to the caller.
void CheckOrder(const std::vector<Tlv>& items, size_t from, std::initializer_list<uint8_t> tags) {
  size_t next = 0;
  for (size_t i = from; i < items.size(); ++i) {
    auto it = std::find(tags.begin(), tags.end(), items[i].tag);
    if (it == tags.end()) continue;
    size_t pos = static_cast<size_t>(it - tags.begin());
    // `next` is the lowest position in `tags` that is still allowed. With tags 81, 82, A3, the
    // items 81 and A3 move it to 1 and then 3. A later 82 has position 1 and fails, as a second 81
    // would with position 0.
    Check(pos >= next, CRYPT_E_ASN1_ERROR);
    next = pos + 1;
  }
}

// Returns the element so that the tag check can be nested in a call such as Items(Need(...)). A
// wrong tag has its own error code, distinct from the one for malformed content.
Tlv Need(const Tlv& t, uint8_t tag) {
  Check(t.tag == tag, CRYPT_E_ASN1_BADTAG);
  return t;
}

std::string OidText(const Tlv& t) {
  Need(t, der::kOid);
  std::string s;
  Check(der::OidToText(t.content, t.len, s), CRYPT_E_ASN1_ERROR);
  return s;
}

// INTEGER content to CryptoAPI's little-endian blob.
void IntegerBlob(const Tlv& t, Flat& f, size_t blob) {
  Need(t, der::kInteger);
  // The content is reversed whole, so a leading zero that keeps the number positive ends up last:
  // 00 FF becomes FF 00. Dropping it would make the value read as negative.
  Bytes le = Reversed(t.content, t.len);
  f.Blob(blob, le);
}

// Days from 1970-01-01 to a civil date, negative for earlier ones. Years are counted from March,
// which puts the leap day at the end of the year, and are grouped into 400-year eras of 146097
// days. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down and keep
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months are renumbered from March = 0 to February = 11, and (153 * m + 2) / 5 then gives the
  // days before the month: 31 for April (155 / 5) and 61 for May (308 / 5).
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A GeneralName list (SEQUENCE content or implicit [x] content) into CERT_ALT_NAME_INFO at `at`.
void DecodeAltNames(const uint8_t* p, size_t n, Flat& f, size_t at);

void DecodeNameBlobInto(const Tlv& t, Flat& f, size_t blob) { f.Blob(blob, t.start, t.total); }

// Fills one entry at offset `e`. The mask drops the class and constructed bits of the tag, and the
// choice is the tag number plus one: a DNS name, tag 82, gives choice 3, and a directory name, tag
// A4, gives 5.
void DecodeGeneralName(const Tlv& g, Flat& f, size_t e) {
  uint8_t kind = g.tag & 0x1F;
  DWORD choice = kind + 1;
  f.SetDword(CAPI_OFF(e, CERT_ALT_NAME_ENTRY, dwAltNameChoice), choice);
  // The alternatives form a union, so this one offset serves for the pointer, string and blob
  // forms alike.
  size_t u = e + offsetof(CERT_ALT_NAME_ENTRY, pOtherName);
  switch (choice) {
    case CERT_ALT_NAME_OTHER_NAME: {
      // [0] { type-id OID, [0] EXPLICIT value }
      std::vector<Tlv> parts;
      Check(der::ReadAll(g.content, g.len, parts) && parts.size() == 2, CRYPT_E_ASN1_ERROR);
      size_t on = f.New<CERT_OTHER_NAME>();
      f.Ptr(u, on);
      f.Str(CAPI_OFF(on, CERT_OTHER_NAME, pszObjId), OidText(parts[0]));
      Check(parts[1].tag == 0xA0, CRYPT_E_ASN1_BADTAG);
      // Only the content of the explicit [0] wrapper is stored, so the blob begins with the header
      // of the inner value and can be decoded by itself.
      f.Blob(CAPI_OFF(on, CERT_OTHER_NAME, Value), parts[1].content, parts[1].len);
      return;
    }
    case CERT_ALT_NAME_RFC822_NAME:
    case CERT_ALT_NAME_DNS_NAME:
    case CERT_ALT_NAME_URL:
      f.WStr(u, plat::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(g.content), g.len)));
      return;
    case CERT_ALT_NAME_DIRECTORY_NAME: {
      Tlv name;
      // A Name is a CHOICE, so its [4] tag is an explicit wrapper. The element inside is read and
      // stored with its header, the form in which issuer and subject names are kept elsewhere.
      Check(der::Read(g.content, g.len, name), CRYPT_E_ASN1_ERROR);
      DecodeNameBlobInto(name, f, u);
      return;
    }
    case CERT_ALT_NAME_IP_ADDRESS: f.Blob(u, g.content, g.len); return;
    case CERT_ALT_NAME_REGISTERED_ID: {
      std::string s;
      Check(der::OidToText(g.content, g.len, s), CRYPT_E_ASN1_ERROR);
      f.Str(u, s);
      return;
    }
    default: f.Blob(u, g.start, g.total); return;  // X.400 and EDI names: as encoded
  }
}

// Takes list content without its header, so it serves a plain SEQUENCE and an implicitly tagged
// list equally. An empty list gets a count of 0 and no array.
void DecodeAltNames(const uint8_t* p, size_t n, Flat& f, size_t at) {
  std::vector<Tlv> names;
  Check(der::ReadAll(p, n, names), CRYPT_E_ASN1_ERROR);
  f.SetDword(CAPI_OFF(at, CERT_ALT_NAME_INFO, cAltEntry), static_cast<DWORD>(names.size()));
  if (names.empty()) return;
  size_t arr = f.Alloc(sizeof(CERT_ALT_NAME_ENTRY) * names.size());
  f.Ptr(CAPI_OFF(at, CERT_ALT_NAME_INFO, rgAltEntry), arr);
  for (size_t i = 0; i < names.size(); ++i) DecodeGeneralName(names[i], f, arr + i * sizeof(CERT_ALT_NAME_ENTRY));
}

// Decodes an extension list into a count field and a pointer field given by offset, which lets
// certificates, CRLs, CRL entries and bare extension lists share it. The fields of each element
// are addressed as offsets from the start of the array.
void DecodeExtensionsInto(const Tlv& seq, Flat& f, size_t countField, size_t arrayField) {
  auto exts = Items(Need(seq, der::kSequence));
  f.SetDword(countField, static_cast<DWORD>(exts.size()));
  if (exts.empty()) return;
  size_t arr = f.Alloc(sizeof(CERT_EXTENSION) * exts.size());
  f.Ptr(arrayField, arr);
  for (size_t i = 0; i < exts.size(); ++i) {
    size_t e = arr + i * sizeof(CERT_EXTENSION);
    auto parts = Items(Need(exts[i], der::kSequence));
    Check(parts.size() == 2 || parts.size() == 3, CRYPT_E_ASN1_ERROR);
    f.Str(CAPI_OFF(e, CERT_EXTENSION, pszObjId), OidText(parts[0]));
    size_t vi = 1;
    // The critical flag defaults to false and is normally left out, so the value is the second
    // element of two or the third of three. Any nonzero byte counts as true.
    if (parts.size() == 3) {
      Check(parts[1].tag == 0x01 && parts[1].len == 1, CRYPT_E_ASN1_BADTAG);
      f.SetDword(CAPI_OFF(e, CERT_EXTENSION, fCritical), parts[1].content[0] ? 1 : 0);
      vi = 2;
    }
    Need(parts[vi], der::kOctetString);
    // The blob holds what is inside the OCTET STRING, that is, the extension's own DER, ready to
    // be passed to DecodeStruct.
    f.Blob(CAPI_OFF(e, CERT_EXTENSION, Value), parts[vi].content, parts[vi].len);
  }
}

void DecodePublicKeyInfo(const Tlv& t, Flat& f, size_t at) {
  auto parts = Items(Need(t, der::kSequence));
  Check(parts.size() == 2, CRYPT_E_ASN1_ERROR);
  DecodeAlgorithm(parts[0], f, CAPI_OFF(at, CERT_PUBLIC_KEY_INFO, Algorithm));
  Need(parts[1], der::kBitString);
  // The first content byte of a BIT STRING is the number of unused bits in its last byte, and the
  // key follows it. Without this check an empty string would make len - 1 wrap around to a huge
  // size.
  Check(parts[1].len >= 1, CRYPT_E_ASN1_ERROR);
  f.Bits(CAPI_OFF(at, CERT_PUBLIC_KEY_INFO, PublicKey), parts[1].content + 1, parts[1].len - 1, parts[1].content[0]);
}

// Walks three levels: the SEQUENCE of RDNs, the SET of attributes in each, and the OID and value
// pair of each attribute. Every level sets its count before allocating its array; an RDN with no
// attributes keeps a count of 0 and the loop moves on.
void DecodeName(const Tlv& name, bool unicode, Flat& f, size_t at) {
  auto rdns = Items(Need(name, der::kSequence));
  f.SetDword(CAPI_OFF(at, CERT_NAME_INFO, cRDN), static_cast<DWORD>(rdns.size()));
  if (rdns.empty()) return;
  size_t arr = f.Alloc(sizeof(CERT_RDN) * rdns.size());
  f.Ptr(CAPI_OFF(at, CERT_NAME_INFO, rgRDN), arr);
  for (size_t i = 0; i < rdns.size(); ++i) {
    size_t r = arr + i * sizeof(CERT_RDN);
    auto attrs = Items(Need(rdns[i], der::kSet));
    f.SetDword(CAPI_OFF(r, CERT_RDN, cRDNAttr), static_cast<DWORD>(attrs.size()));
    if (attrs.empty()) continue;
    size_t aa = f.Alloc(sizeof(CERT_RDN_ATTR) * attrs.size());
    f.Ptr(CAPI_OFF(r, CERT_RDN, rgRDNAttr), aa);
    for (size_t j = 0; j < attrs.size(); ++j) {
      size_t a = aa + j * sizeof(CERT_RDN_ATTR);
      auto tv = Items(Need(attrs[j], der::kSequence));
      Check(tv.size() == 2, CRYPT_E_ASN1_ERROR);
      f.Str(CAPI_OFF(a, CERT_RDN_ATTR, pszObjId), OidText(tv[0]));
      DWORD type = RdnTypeOfTag(tv[1].tag);
      f.SetDword(CAPI_OFF(a, CERT_RDN_ATTR, dwValueType), type);
      size_t blob = CAPI_OFF(a, CERT_RDN_ATTR, Value);
      if (type == CERT_RDN_ENCODED_BLOB) {
        // A value whose tag is not a known string type is kept with its header, since its bytes
        // mean nothing without the tag. String values lose the header because dwValueType already
        // records their type.
        f.Blob(blob, tv[1].start, tv[1].total);
      } else if (unicode) {
        std::u16string w = StringValueToUtf16(tv[1]);
        // WStr fills only the pointer half of the blob, so the length is set separately. It is in
        // bytes and leaves out the terminator: two UTF-16 units give 4.
        f.WStr(blob + offsetof(CRYPT_DATA_BLOB, pbData), w);
        f.SetDword(blob, static_cast<DWORD>(w.size() * 2));
      } else {
        f.Blob(blob, tv[1].content, tv[1].len);
      }
    }
  }
}

// Handles a single value by the same three rules as an attribute in DecodeName; a change to one
// belongs in the other too. `unicode` separates types 6 and 24 in DecodeStruct.
void DecodeNameValue(const Tlv& v, bool unicode, Flat& f, size_t at) {
  DWORD type = RdnTypeOfTag(v.tag);
  f.SetDword(CAPI_OFF(at, CERT_NAME_VALUE, dwValueType), type);
  size_t blob = CAPI_OFF(at, CERT_NAME_VALUE, Value);
  if (type == CERT_RDN_ENCODED_BLOB) {
    f.Blob(blob, v.start, v.total);
  } else if (unicode) {
    std::u16string w = StringValueToUtf16(v);
    f.WStr(blob + offsetof(CRYPT_DATA_BLOB, pbData), w);
    f.SetDword(blob, static_cast<DWORD>(w.size() * 2));
  } else {
    f.Blob(blob, v.content, v.len);
  }
}

void DecodeSignedContent(const Tlv& t, DWORD flags, Flat& f, size_t at) {
  auto parts = Items(Need(t, der::kSequence));
  Check(parts.size() == 3, CRYPT_E_ASN1_ERROR);
  // The signature is computed over the complete encoding of this element, header included, so the
  // blob must hold those exact bytes for a later check.
  f.Blob(CAPI_OFF(at, CERT_SIGNED_CONTENT_INFO, ToBeSigned), parts[0].start, parts[0].total);
  DecodeAlgorithm(parts[1], f, CAPI_OFF(at, CERT_SIGNED_CONTENT_INFO, SignatureAlgorithm));
  Need(parts[2], der::kBitString);
  Check(parts[2].len >= 1, CRYPT_E_ASN1_ERROR);
  Bytes sig(parts[2].content + 1, parts[2].content + parts[2].len);
  // The bytes are turned into CryptoAPI order unless the caller asks for the encoded order. The
  // unused-bit count was left out of `sig` beforehand, so it does not get mixed into the reversed
  // data.
  if (!(flags & CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG)) std::reverse(sig.begin(), sig.end());
  f.Bits(CAPI_OFF(at, CERT_SIGNED_CONTENT_INFO, Signature), sig.data(), sig.size(), parts[2].content[0]);
}

// The to-be-signed part: the first element of a signed blob, or the input itself with
// CRYPT_DECODE_TO_BE_SIGNED_FLAG.
Tlv ToBeSigned(const Tlv& whole, DWORD flags) {
  if (flags & CRYPT_DECODE_TO_BE_SIGNED_FLAG) return whole;
  auto parts = Items(Need(whole, der::kSequence));
  // Certificates, CRLs and requests share one outer form: the signed part, the algorithm and the
  // signature. Only the first is needed here.
  Check(parts.size() == 3, CRYPT_E_ASN1_ERROR);
  return parts[0];
}

// Fills a certificate request from its version, subject, public key and optional [0] attributes.
// The subject stays encoded; name types 7 and 20 decode it on demand.
void DecodeRequestInfo(const Tlv& tbs, Flat& f, size_t at) {
  auto parts = Items(Need(tbs, der::kSequence));
  Check(parts.size() >= 3, CRYPT_E_ASN1_ERROR);
  Need(parts[0], der::kInteger);
  DWORD version = 0;
  for (size_t i = 0; i < parts[0].len; ++i) version = (version << 8) | parts[0].content[i];
  f.SetDword(CAPI_OFF(at, CERT_REQUEST_INFO, dwVersion), version);
  f.Blob(CAPI_OFF(at, CERT_REQUEST_INFO, Subject), parts[1].start, parts[1].total);
  DecodePublicKeyInfo(parts[2], f, CAPI_OFF(at, CERT_REQUEST_INFO, SubjectPublicKeyInfo));
  if (parts.size() > 3) {
    Check(parts[3].tag == 0xA0, CRYPT_E_ASN1_BADTAG);
    DecodeAttributes(parts[3].content, parts[3].len, f, CAPI_OFF(at, CERT_REQUEST_INFO, cAttribute),
                     CAPI_OFF(at, CERT_REQUEST_INFO, rgAttribute));
  }
}

}  // namespace

// Splits one level only; nested elements need another call. It does not look at the tag of `t`,
// which is why callers usually wrap the argument in Need.
std::vector<der::Tlv> Items(const der::Tlv& t) {
  std::vector<der::Tlv> v;
  Check(der::ReadAll(t.content, t.len, v), CRYPT_E_ASN1_ERROR);
  return v;
}
}  // namespace capi

namespace capi {

using der::Tlv;

DWORD RdnTypeOfTag(uint8_t tag) {
  switch (tag) {
    case 0x04: return CERT_RDN_OCTET_STRING;
    case 0x12: return CERT_RDN_NUMERIC_STRING;
    case 0x13: return CERT_RDN_PRINTABLE_STRING;
    case 0x14: return CERT_RDN_TELETEX_STRING;
    case 0x15: return CERT_RDN_VIDEOTEX_STRING;
    case 0x16: return CERT_RDN_IA5_STRING;
    case 0x19: return CERT_RDN_GRAPHIC_STRING;
    case 0x1A: return CERT_RDN_VISIBLE_STRING;
    case 0x1B: return CERT_RDN_GENERAL_STRING;
    case 0x1C: return CERT_RDN_UNIVERSAL_STRING;
    case 0x1E: return CERT_RDN_BMP_STRING;
    case 0x0C: return CERT_RDN_UTF8_STRING;
  }
  // The fallback tells DecodeName and DecodeNameValue to keep the element as encoded.
  return CERT_RDN_ENCODED_BLOB;
}

// Converts by tag, and tags without a case of their own are widened byte by byte at the end.
// Callers that accept only certain string types must check the tag themselves.
std::u16string StringValueToUtf16(const Tlv& t) {
  const uint8_t* p = t.content;
  std::u16string out;
  switch (t.tag) {
    case 0x0C: return plat::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(p), t.len));
    case 0x1E:
      // Code units are stored high byte first, so 04 16 becomes U+0416. The bound i + 1 < len
      // keeps the second read inside the content.
      for (size_t i = 0; i + 1 < t.len; i += 2) out += static_cast<char16_t>((p[i] << 8) | p[i + 1]);
      return out;
    case 0x1C:
      for (size_t i = 0; i + 3 < t.len; i += 4) {
        uint32_t c = (uint32_t(p[i]) << 24) | (p[i + 1] << 16) | (p[i + 2] << 8) | p[i + 3];
        if (c >= 0x10000) {
          // Characters above the 16-bit range become a surrogate pair. U+1F600 leaves F600 after
          // the subtraction; its upper ten bits, 3D, give D83D, and its lower ten, 200, give DE00.
          c -= 0x10000;
          out += static_cast<char16_t>(0xD800 + (c >> 10));
          out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
          out += static_cast<char16_t>(c);
        }
      }
      return out;
  }
  for (size_t i = 0; i < t.len; ++i) out += static_cast<char16_t>(p[i]);  // 8-bit strings as Latin-1
  return out;
}

// A FILETIME counts 100-nanosecond steps from 1601, and 11644473600 is the number of seconds from
// there to 1970. The division drops fractions of a second, so a round trip through FileTimeOfUnix
// keeps whole seconds only.
int64_t UnixOfFileTime(const FILETIME& ft) {
  uint64_t v = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(v / 10000000ULL) - 11644473600LL;
}

FILETIME FileTimeOfUnix(int64_t secs) {
  uint64_t v = static_cast<uint64_t>(secs + 11644473600LL) * 10000000ULL;
  // The first cast deliberately keeps just the low 32 bits; the shift supplies the rest.
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Reads the fields by position after the tag has settled the width of the year, then goes through
// days and seconds to a FILETIME.
FILETIME DecodeTime(const Tlv& t) {
  std::string s(reinterpret_cast<const char*>(t.content), t.len);
  auto num = [&](size_t pos, size_t n) {
    // The length is checked before any digit is read, so a truncated time fails instead of reading
    // past the text.
    Check(pos + n <= s.size(), CRYPT_E_ASN1_ERROR);
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      Check(s[i] >= '0' && s[i] <= '9', CRYPT_E_ASN1_ERROR);
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int year, pos;
  if (t.tag == der::kUtcTime) {
    year = num(0, 2);
    // A two-digit year covers 1950 to 2049: 49 means 2049 and 50 means 1950.
    year += year < 50 ? 2000 : 1900;
    // `pos` is where the month starts, 2 or 4, and everything after it is read relative to that,
    // so both time forms share the code below.
    pos = 2;
  } else {
    Check(t.tag == der::kGenTime, CRYPT_E_ASN1_BADTAG);
    year = num(0, 4);
    pos = 4;
  }
  int mon = num(pos, 2), day = num(pos + 2, 2), hh = num(pos + 4, 2), mm = num(pos + 6, 2);
  // Seconds may be absent. In 2401311200Z the character at index 10 is Z, not a digit, so they
  // count as 0.
  int ss = s.size() > static_cast<size_t>(pos + 8) && s[pos + 8] >= '0' && s[pos + 8] <= '9' ? num(pos + 8, 2) : 0;
  // The month must be in range before DaysFromCivil, whose month formula relies on it. A second of
  // 60 is let through for leap seconds and carries over: 23:59:60 becomes 00:00:00 of the next
  // day.
  Check(mon >= 1 && mon <= 12 && day >= 1 && day <= 31 && hh < 24 && mm < 60 && ss < 61, CRYPT_E_ASN1_ERROR);
  int64_t secs = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hh * 3600 +
                 mm * 60 + ss;
  return FileTimeOfUnix(secs);
}

void DecodeAlgorithm(const Tlv& t, Flat& f, size_t at) {
  auto parts = Items(Need(t, der::kSequence));
  Check(!parts.empty() && parts.size() <= 2, CRYPT_E_ASN1_ERROR);
  f.Str(CAPI_OFF(at, CRYPT_ALGORITHM_IDENTIFIER, pszObjId), OidText(parts[0]));
  // Absent parameters and NULL parameters stay distinguishable: the first leaves the blob
  // untouched, the second stores 05 00.
  if (parts.size() == 2) f.Blob(CAPI_OFF(at, CRYPT_ALGORITHM_IDENTIFIER, Parameters), parts[1].start, parts[1].total);
}

// Takes the content of the set without its header, so a SET and the implicitly tagged attribute
// lists of requests and signers go through the same code.
void DecodeAttributes(const uint8_t* p, size_t n, Flat& f, size_t countField, size_t arrayField) {
  std::vector<Tlv> attrs;
  Check(der::ReadAll(p, n, attrs), CRYPT_E_ASN1_ERROR);
  f.SetDword(countField, static_cast<DWORD>(attrs.size()));
  if (attrs.empty()) return;
  size_t arr = f.Alloc(sizeof(CRYPT_ATTRIBUTE) * attrs.size());
  f.Ptr(arrayField, arr);
  for (size_t i = 0; i < attrs.size(); ++i) {
    size_t a = arr + i * sizeof(CRYPT_ATTRIBUTE);
    auto parts = Items(Need(attrs[i], der::kSequence));
    Check(parts.size() == 2, CRYPT_E_ASN1_ERROR);
    f.Str(CAPI_OFF(a, CRYPT_ATTRIBUTE, pszObjId), OidText(parts[0]));
    auto values = Items(Need(parts[1], der::kSet));
    f.SetDword(CAPI_OFF(a, CRYPT_ATTRIBUTE, cValue), static_cast<DWORD>(values.size()));
    if (values.empty()) continue;
    size_t va = f.Alloc(sizeof(CRYPT_ATTR_BLOB) * values.size());
    f.Ptr(CAPI_OFF(a, CRYPT_ATTRIBUTE, rgValue), va);
    // Each value keeps its own header, because its type depends on the attribute and is left for a
    // later decode.
    for (size_t j = 0; j < values.size(); ++j) f.Blob(va + j * sizeof(CRYPT_ATTR_BLOB), values[j].start, values[j].total);
  }
}

// Reads the to-be-signed part of a certificate. The optional version in front shifts all later
// fields, so they are addressed from `i`: the serial number is parts[1] when a version is given
// and parts[0] otherwise.
void DecodeCertInfo(const Tlv& tbs, Flat& f, size_t at) {
  auto parts = Items(Need(tbs, der::kSequence));
  size_t i = 0;
  // Version 1 is the default and is left out of DER. The encoded number is one less than the
  // version's name, so a content byte of 2 means version 3.
  DWORD version = CERT_V1;
  if (i < parts.size() && parts[i].tag == 0xA0) {
    Tlv v;
    Check(der::Read(parts[i].content, parts[i].len, v) && v.tag == der::kInteger && v.len == 1, CRYPT_E_ASN1_ERROR);
    version = v.content[0];
    ++i;
  }
  // Six fields are mandatory after the version: serial number, algorithm, issuer, validity,
  // subject and public key. This check covers all the fixed indexes below.
  Check(parts.size() >= i + 6, CRYPT_E_ASN1_ERROR);
  f.SetDword(CAPI_OFF(at, CERT_INFO, dwVersion), version);
  IntegerBlob(parts[i], f, CAPI_OFF(at, CERT_INFO, SerialNumber));
  DecodeAlgorithm(parts[i + 1], f, CAPI_OFF(at, CERT_INFO, SignatureAlgorithm));
  f.Blob(CAPI_OFF(at, CERT_INFO, Issuer), parts[i + 2].start, parts[i + 2].total);
  auto validity = Items(Need(parts[i + 3], der::kSequence));
  Check(validity.size() == 2, CRYPT_E_ASN1_ERROR);
  f.Set(CAPI_OFF(at, CERT_INFO, NotBefore), DecodeTime(validity[0]));
  f.Set(CAPI_OFF(at, CERT_INFO, NotAfter), DecodeTime(validity[1]));
  f.Blob(CAPI_OFF(at, CERT_INFO, Subject), parts[i + 4].start, parts[i + 4].total);
  DecodePublicKeyInfo(parts[i + 5], f, CAPI_OFF(at, CERT_INFO, SubjectPublicKeyInfo));
  // The optional tail is two unique identifiers and then the extensions. Checking the order first
  // means that the loop cannot write the same field twice.
  CheckOrder(parts, i + 6, {0x81, 0x82, 0xA3});
  for (size_t k = i + 6; k < parts.size(); ++k) {
    const Tlv& x = parts[k];
    if (x.tag == 0x81 || x.tag == 0x82) {
      Check(x.len >= 1, CRYPT_E_ASN1_ERROR);
      size_t b = x.tag == 0x81 ? CAPI_OFF(at, CERT_INFO, IssuerUniqueId) : CAPI_OFF(at, CERT_INFO, SubjectUniqueId);
      // The identifiers are implicitly tagged BIT STRINGs, so their content also starts with the
      // unused-bit count.
      f.Bits(b, x.content + 1, x.len - 1, x.content[0]);
    } else if (x.tag == 0xA3) {
      Tlv seq;
      // The [3] tag is an explicit wrapper, so the SEQUENCE of extensions has to be read from
      // inside it.
      Check(der::Read(x.content, x.len, seq), CRYPT_E_ASN1_ERROR);
      DecodeExtensionsInto(seq, f, CAPI_OFF(at, CERT_INFO, cExtension), CAPI_OFF(at, CERT_INFO, rgExtension));
    }
  }
}

// Reads the to-be-signed part of a revocation list. Unlike in a certificate, the optional version
// is a bare INTEGER, recognised by its tag alone, since the algorithm that otherwise comes first
// is a SEQUENCE.
void DecodeCrlInfo(const Tlv& tbs, Flat& f, size_t at) {
  auto parts = Items(Need(tbs, der::kSequence));
  size_t i = 0;
  DWORD version = 0;
  if (i < parts.size() && parts[i].tag == der::kInteger) {
    version = parts[i].len == 1 ? parts[i].content[0] : 0;
    ++i;
  }
  Check(parts.size() >= i + 3, CRYPT_E_ASN1_ERROR);
  f.SetDword(CAPI_OFF(at, CRL_INFO, dwVersion), version);
  DecodeAlgorithm(parts[i], f, CAPI_OFF(at, CRL_INFO, SignatureAlgorithm));
  f.Blob(CAPI_OFF(at, CRL_INFO, Issuer), parts[i + 1].start, parts[i + 1].total);
  f.Set(CAPI_OFF(at, CRL_INFO, ThisUpdate), DecodeTime(parts[i + 2]));
  // From here `k` walks the optional tail, and each part is recognised by its tag: a time is the
  // next update, a SEQUENCE the revoked entries, and [0] the extensions. A part that is absent
  // leaves `k` in place for the next test.
  size_t k = i + 3;
  if (k < parts.size() && (parts[k].tag == der::kUtcTime || parts[k].tag == der::kGenTime))
    f.Set(CAPI_OFF(at, CRL_INFO, NextUpdate), DecodeTime(parts[k++]));
  if (k < parts.size() && parts[k].tag == der::kSequence) {
    auto entries = Items(parts[k++]);
    f.SetDword(CAPI_OFF(at, CRL_INFO, cCRLEntry), static_cast<DWORD>(entries.size()));
    if (!entries.empty()) {
      size_t arr = f.Alloc(sizeof(CRL_ENTRY) * entries.size());
      f.Ptr(CAPI_OFF(at, CRL_INFO, rgCRLEntry), arr);
      for (size_t j = 0; j < entries.size(); ++j) {
        size_t e = arr + j * sizeof(CRL_ENTRY);
        auto ep = Items(Need(entries[j], der::kSequence));
        Check(ep.size() >= 2, CRYPT_E_ASN1_ERROR);
        IntegerBlob(ep[0], f, CAPI_OFF(e, CRL_ENTRY, SerialNumber));
        f.Set(CAPI_OFF(e, CRL_ENTRY, RevocationDate), DecodeTime(ep[1]));
        // An entry has a serial number and a date, with extensions such as the reason only as an
        // optional third element.
        if (ep.size() > 2)
          DecodeExtensionsInto(ep[2], f, CAPI_OFF(e, CRL_ENTRY, cExtension), CAPI_OFF(e, CRL_ENTRY, rgExtension));
      }
    }
  }
  if (k < parts.size() && parts[k].tag == 0xA0) {
    Tlv seq;
    Check(der::Read(parts[k].content, parts[k].len, seq), CRYPT_E_ASN1_ERROR);
    DecodeExtensionsInto(seq, f, CAPI_OFF(at, CRL_INFO, cExtension), CAPI_OFF(at, CRL_INFO, rgExtension));
  }
}

uintptr_t StructTypeOf(LPCSTR type) {
  auto v = reinterpret_cast<uintptr_t>(type);
  if (v == 0) return 0;
  // Values up to FFFF are type numbers passed in place of a pointer. This test must come before
  // the string view, which would otherwise read memory at that small address.
  if (v <= 0xFFFF) return v;
  std::string_view oid(type);
  struct Map {
    const char* oid;
    uintptr_t type;
  } static const kMap[] = {
      {szOID_SUBJECT_ALT_NAME2, 12}, {szOID_ISSUER_ALT_NAME2, 12},  {"2.5.29.7", 12},
      {"2.5.29.8", 12},              {szOID_KEY_USAGE, 14},         {szOID_SUBJECT_KEY_IDENTIFIER, 25},
      {szOID_KEY_ATTRIBUTES, 10},    {szOID_BASIC_CONSTRAINTS2, 15}, {szOID_CERT_POLICIES, 16},
      {szOID_AUTHORITY_KEY_IDENTIFIER2, 31}, {szOID_ENHANCED_KEY_USAGE, 36}, {szOID_CRL_DIST_POINTS, 35},
      {szOID_CERTIFICATE_TEMPLATE, 64},      {"1.2.840.113549.1.9.15", 42},  {"2.5.29.20", 28},
      {"2.5.29.21", 29},                     {szOID_RSA_certExtensions, 5},  {szOID_CERT_EXTENSIONS, 5},
      {szOID_PKIX_POLICY_QUALIFIER_USERNOTICE, 46},
      {"1.2.840.113549.1.9.5", 30},  // signing time: a UTCTime or GeneralizedTime into a FILETIME
  };
  // Several OIDs share one layout, for example the subject and issuer alternative names, so the
  // mapping goes one way only.
  for (auto& m : kMap)
    if (oid == m.oid) return m.type;
  return 0;
}

// Checks that the input is one complete element and then decodes it by type number. In each case
// the result structure is allocated before the data it points to, which keeps it at the front of
// the block where the caller looks for it. Malformed input is reported before an unknown type is.
void DecodeStruct(uintptr_t type, const uint8_t* p, size_t n, DWORD flags, Flat& f) {
  Check(p != nullptr && n > 0, CRYPT_E_ASN1_ERROR);
  Tlv t = Whole(p, n);
  switch (type) {
    case 1: DecodeSignedContent(t, flags, f, f.New<CERT_SIGNED_CONTENT_INFO>()); return;
    case 2: DecodeCertInfo(ToBeSigned(t, flags), f, f.New<CERT_INFO>()); return;
    case 3: DecodeCrlInfo(ToBeSigned(t, flags), f, f.New<CRL_INFO>()); return;
    case 4: DecodeRequestInfo(ToBeSigned(t, flags), f, f.New<CERT_REQUEST_INFO>()); return;
    case 5: {
      size_t at = f.New<CERT_EXTENSIONS>();
      DecodeExtensionsInto(t, f, CAPI_OFF(at, CERT_EXTENSIONS, cExtension), CAPI_OFF(at, CERT_EXTENSIONS, rgExtension));
      return;
    }
    case 6: DecodeNameValue(t, false, f, f.New<CERT_NAME_VALUE>()); return;
    case 24: DecodeNameValue(t, true, f, f.New<CERT_NAME_VALUE>()); return;
    case 7: DecodeName(t, false, f, f.New<CERT_NAME_INFO>()); return;
    case 20: DecodeName(t, true, f, f.New<CERT_NAME_INFO>()); return;
    case 8: DecodePublicKeyInfo(t, f, f.New<CERT_PUBLIC_KEY_INFO>()); return;
    case 10: {  // key attributes: { keyId OCTET STRING OPTIONAL, usage BIT STRING OPTIONAL, period OPTIONAL }
      size_t at = f.New<CERT_KEY_ATTRIBUTES_INFO>();
      auto items = Items(Need(t, der::kSequence));
      // Three different tags identify the three optional fields, so the loop can go by tag alone
      // once the order has been checked.
      CheckOrder(items, 0, {der::kOctetString, der::kBitString, der::kSequence});
      for (auto& x : items) {
        if (x.tag == der::kOctetString) {
          f.Blob(CAPI_OFF(at, CERT_KEY_ATTRIBUTES_INFO, KeyId), x.content, x.len);
        } else if (x.tag == der::kBitString && x.len >= 1) {
          f.Bits(CAPI_OFF(at, CERT_KEY_ATTRIBUTES_INFO, IntendedKeyUsage), x.content + 1, x.len - 1, x.content[0]);
        } else if (x.tag == der::kSequence) {
          size_t v = f.New<CERT_PRIVATE_KEY_VALIDITY>();
          f.Ptr(CAPI_OFF(at, CERT_KEY_ATTRIBUTES_INFO, pPrivateKeyUsagePeriod), v);
          auto times = Items(x);
          CheckOrder(times, 0, {0x80, 0x81});
          for (auto& tm : times) {
            Tlv g = tm;
            // The implicit tags [0] and [1] hide the time type, so a copy is relabelled as
            // GeneralizedTime. DecodeTime would refuse the original tag, and this one selects the
            // four-digit year.
            g.tag = der::kGenTime;
            f.Set(tm.tag == 0x80 ? CAPI_OFF(v, CERT_PRIVATE_KEY_VALIDITY, NotBefore)
                                 : CAPI_OFF(v, CERT_PRIVATE_KEY_VALIDITY, NotAfter),
                  DecodeTime(g));
          }
        }
      }
      return;
    }
    case 12: {
      size_t at = f.New<CERT_ALT_NAME_INFO>();
      DecodeAltNames(Need(t, der::kSequence).content, t.len, f, at);
      return;
    }
    case 14:
    case 26: {
      Need(t, der::kBitString);
      Check(t.len >= 1, CRYPT_E_ASN1_ERROR);
      // Key usage and plain bit strings have the same layout. The content 05 A0 gives the single
      // byte A0 with 5 unused bits, that is, the bits 101.
      f.Bits(f.New<CRYPT_BIT_BLOB>(), t.content + 1, t.len - 1, t.content[0]);
      return;
    }
    case 15: {
      size_t at = f.New<CERT_BASIC_CONSTRAINTS2_INFO>();
      auto items = Items(Need(t, der::kSequence));
      CheckOrder(items, 0, {0x01, der::kInteger});
      for (auto& x : items) {
        if (x.tag == 0x01 && x.len == 1) f.SetDword(CAPI_OFF(at, CERT_BASIC_CONSTRAINTS2_INFO, fCA), x.content[0] ? 1 : 0);
        if (x.tag == der::kInteger) {
          // A path length is a count: a negative one, or one beyond 32 bits, has no value here
          // (reading only its first bytes gave another number).
          size_t skip = 0;
          while (skip + 1 < x.len && x.content[skip] == 0) ++skip;
          // The sign is taken from the first byte, before zeros are skipped. 00 80 skips one byte
          // and gives 128, while 01 00 00 00 00 still has five significant bytes and is refused.
          Check(x.len >= 1 && !(x.content[0] & 0x80) && x.len - skip <= 4, CRYPT_E_ASN1_ERROR);
          DWORD v = 0;
          for (size_t i = skip; i < x.len; ++i) v = (v << 8) | x.content[i];
          // This flag separates a path length of 0, which is a real limit, from no limit at all.
          f.SetDword(CAPI_OFF(at, CERT_BASIC_CONSTRAINTS2_INFO, fPathLenConstraint), 1);
          f.SetDword(CAPI_OFF(at, CERT_BASIC_CONSTRAINTS2_INFO, dwPathLenConstraint), v);
        }
      }
      return;
    }
    case 16: {
      size_t at = f.New<CERT_POLICIES_INFO>();
      auto pols = Items(Need(t, der::kSequence));
      f.SetDword(CAPI_OFF(at, CERT_POLICIES_INFO, cPolicyInfo), static_cast<DWORD>(pols.size()));
      if (pols.empty()) return;
      size_t arr = f.Alloc(sizeof(CERT_POLICY_INFO) * pols.size());
      f.Ptr(CAPI_OFF(at, CERT_POLICIES_INFO, rgPolicyInfo), arr);
      for (size_t i = 0; i < pols.size(); ++i) {
        size_t pi = arr + i * sizeof(CERT_POLICY_INFO);
        auto pp = Items(Need(pols[i], der::kSequence));
        Check(!pp.empty(), CRYPT_E_ASN1_ERROR);
        f.Str(CAPI_OFF(pi, CERT_POLICY_INFO, pszPolicyIdentifier), OidText(pp[0]));
        // Qualifiers are optional, so a policy may consist of its identifier alone.
        if (pp.size() < 2) continue;
        auto qs = Items(Need(pp[1], der::kSequence));
        f.SetDword(CAPI_OFF(pi, CERT_POLICY_INFO, cPolicyQualifier), static_cast<DWORD>(qs.size()));
        if (qs.empty()) continue;
        size_t qa = f.Alloc(sizeof(CERT_POLICY_QUALIFIER_INFO) * qs.size());
        f.Ptr(CAPI_OFF(pi, CERT_POLICY_INFO, rgPolicyQualifier), qa);
        for (size_t j = 0; j < qs.size(); ++j) {
          size_t q = qa + j * sizeof(CERT_POLICY_QUALIFIER_INFO);
          auto qp = Items(Need(qs[j], der::kSequence));
          Check(!qp.empty(), CRYPT_E_ASN1_ERROR);
          f.Str(CAPI_OFF(q, CERT_POLICY_QUALIFIER_INFO, pszPolicyQualifierId), OidText(qp[0]));
          // The form of a qualifier depends on its identifier, so it is stored as encoded; a user
          // notice can then be decoded as type 46.
          if (qp.size() > 1) f.Blob(CAPI_OFF(q, CERT_POLICY_QUALIFIER_INFO, Qualifier), qp[1].start, qp[1].total);
        }
      }
      return;
    }
    case 25: f.Blob(f.New<CRYPT_DATA_BLOB>(), Need(t, der::kOctetString).content, t.len); return;
    case 27: {  // a signed 32-bit integer
      Need(t, der::kInteger);
      Check(t.len >= 1 && t.len <= 4, CRYPT_E_ASN1_ERROR);
      // Starting from -1 or 0 extends the sign of a short integer: FF gives -1, 80 gives -128 and
      // 00 80 gives 128. The shift is done on an unsigned value to avoid shifting a negative one.
      int32_t v = (t.content[0] & 0x80) ? -1 : 0;
      for (size_t i = 0; i < t.len; ++i) v = static_cast<int32_t>((static_cast<uint32_t>(v) << 8) | t.content[i]);
      f.Set(f.New<int32_t>(), v);
      return;
    }
    case 28: IntegerBlob(t, f, f.New<CRYPT_INTEGER_BLOB>()); return;
    case 29: {  // a signed 32-bit integer, as the encoder writes it
      // Tag 0A is ENUMERATED, the type of a CRL reason code; the bytes are otherwise read as in
      // the integer case above.
      Check(t.tag == 0x0A && t.len >= 1 && t.len <= 4, CRYPT_E_ASN1_BADTAG);
      int32_t v = (t.content[0] & 0x80) ? -1 : 0;
      for (size_t i = 0; i < t.len; ++i) v = static_cast<int32_t>((static_cast<uint32_t>(v) << 8) | t.content[i]);
      f.Set(f.New<int32_t>(), v);
      return;
    }
    case 30: f.Set(f.New<FILETIME>(), DecodeTime(t)); return;
    case 31: {
      size_t at = f.New<CERT_AUTHORITY_KEY_ID2_INFO>();
      auto items = Items(Need(t, der::kSequence));
      CheckOrder(items, 0, {0x80, 0xA1, 0x82});
      for (auto& x : items) {
        if (x.tag == 0x80) f.Blob(CAPI_OFF(at, CERT_AUTHORITY_KEY_ID2_INFO, KeyId), x.content, x.len);
        if (x.tag == 0xA1) DecodeAltNames(x.content, x.len, f, CAPI_OFF(at, CERT_AUTHORITY_KEY_ID2_INFO, AuthorityCertIssuer));
        if (x.tag == 0x82) {
          // The serial number carries an implicit [2] tag, which IntegerBlob would refuse as not
          // being an INTEGER, so the same reversal is done here directly.
          Bytes le = Reversed(x.content, x.len);
          f.Blob(CAPI_OFF(at, CERT_AUTHORITY_KEY_ID2_INFO, AuthorityCertSerialNumber), le);
        }
      }
      return;
    }
    case 33: {
      size_t at = f.New<CRYPT_CONTENT_INFO>();
      auto parts = Items(Need(t, der::kSequence));
      Check(!parts.empty(), CRYPT_E_ASN1_ERROR);
      f.Str(CAPI_OFF(at, CRYPT_CONTENT_INFO, pszObjId), OidText(parts[0]));
      if (parts.size() > 1) {
        Check(parts[1].tag == 0xA0, CRYPT_E_ASN1_BADTAG);
        // The [0] wrapper is removed, so the blob starts with the header of the content. Content
        // may be absent, and the blob is then not written.
        f.Blob(CAPI_OFF(at, CRYPT_CONTENT_INFO, Content), parts[1].content, parts[1].len);
      }
      return;
    }
    case 23: {  // ContentInfo whose content is a SEQUENCE: its elements as blobs
      size_t at = f.New<CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY>();
      auto parts = Items(Need(t, der::kSequence));
      Check(!parts.empty(), CRYPT_E_ASN1_ERROR);
      f.Str(CAPI_OFF(at, CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY, pszObjId), OidText(parts[0]));
      if (parts.size() < 2) return;
      Check(parts[1].tag == 0xA0, CRYPT_E_ASN1_BADTAG);
      Tlv seq;
      // Two layers are opened here, the [0] wrapper and the SEQUENCE in it, because the caller
      // wants the elements and not the sequence as a whole.
      Check(der::Read(parts[1].content, parts[1].len, seq) && seq.tag == der::kSequence, CRYPT_E_ASN1_BADTAG);
      auto items = Items(seq);
      f.SetDword(CAPI_OFF(at, CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY, cValue), static_cast<DWORD>(items.size()));
      if (items.empty()) return;
      size_t arr = f.Alloc(sizeof(CRYPT_DER_BLOB) * items.size());
      f.Ptr(CAPI_OFF(at, CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY, rgValue), arr);
      for (size_t i = 0; i < items.size(); ++i) f.Blob(arr + i * sizeof(CRYPT_DER_BLOB), items[i].start, items[i].total);
      return;
    }
    case 34: {
      size_t at = f.New<CRYPT_SEQUENCE_OF_ANY>();
      auto items = Items(Need(t, der::kSequence));
      f.SetDword(CAPI_OFF(at, CRYPT_SEQUENCE_OF_ANY, cValue), static_cast<DWORD>(items.size()));
      if (items.empty()) return;
      size_t arr = f.Alloc(sizeof(CRYPT_DER_BLOB) * items.size());
      f.Ptr(CAPI_OFF(at, CRYPT_SEQUENCE_OF_ANY, rgValue), arr);
      // Elements of any type are accepted, so each keeps its header for the caller to tell what it
      // is.
      for (size_t i = 0; i < items.size(); ++i) f.Blob(arr + i * sizeof(CRYPT_DER_BLOB), items[i].start, items[i].total);
      return;
    }
    case 35: {
      size_t at = f.New<CRL_DIST_POINTS_INFO>();
      auto pts = Items(Need(t, der::kSequence));
      f.SetDword(CAPI_OFF(at, CRL_DIST_POINTS_INFO, cDistPoint), static_cast<DWORD>(pts.size()));
      if (pts.empty()) return;
      size_t arr = f.Alloc(sizeof(CRL_DIST_POINT) * pts.size());
      f.Ptr(CAPI_OFF(at, CRL_DIST_POINTS_INFO, rgDistPoint), arr);
      for (size_t i = 0; i < pts.size(); ++i) {
        size_t d = arr + i * sizeof(CRL_DIST_POINT);
        auto items = Items(Need(pts[i], der::kSequence));
        // All three parts of a distribution point are optional: the name, the reasons and the
        // issuer of the list.
        CheckOrder(items, 0, {0xA0, 0x81, 0xA2});
        for (auto& x : items) {
          if (x.tag == 0xA0) {
            Tlv name;
            Check(der::Read(x.content, x.len, name), CRYPT_E_ASN1_ERROR);
            size_t dpn = CAPI_OFF(d, CRL_DIST_POINT, DistPointName);
            // The outer [0] wraps a choice, and the inner tag tells which one. A second A0 is the
            // full name, whose content is a list of general names.
            if (name.tag == 0xA0) {
              f.SetDword(CAPI_OFF(dpn, CRL_DIST_POINT_NAME, dwDistPointNameChoice), CRL_DIST_POINT_FULL_NAME);
              DecodeAltNames(name.content, name.len, f, dpn + offsetof(CRL_DIST_POINT_NAME, FullName));
            } else {
              f.SetDword(CAPI_OFF(dpn, CRL_DIST_POINT_NAME, dwDistPointNameChoice), CRL_DIST_POINT_ISSUER_RDN_NAME);
            }
          } else if (x.tag == 0x81 && x.len >= 1) {
            f.Bits(CAPI_OFF(d, CRL_DIST_POINT, ReasonFlags), x.content + 1, x.len - 1, x.content[0]);
          } else if (x.tag == 0xA2) {
            DecodeAltNames(x.content, x.len, f, CAPI_OFF(d, CRL_DIST_POINT, CRLIssuer));
          }
        }
      }
      return;
    }
    case 36: {
      size_t at = f.New<CERT_ENHKEY_USAGE>();
      auto oids = Items(Need(t, der::kSequence));
      f.SetDword(CAPI_OFF(at, CERT_ENHKEY_USAGE, cUsageIdentifier), static_cast<DWORD>(oids.size()));
      if (oids.empty()) return;
      size_t arr = f.Alloc(sizeof(LPSTR) * oids.size());
      f.Ptr(CAPI_OFF(at, CERT_ENHKEY_USAGE, rgpszUsageIdentifier), arr);
      // The array consists of string pointers, and Str fills one slot per OID, hence the step of
      // sizeof(LPSTR).
      for (size_t i = 0; i < oids.size(); ++i) f.Str(arr + i * sizeof(LPSTR), OidText(oids[i]));
      return;
    }
    case 42: {
      size_t at = f.New<CRYPT_SMIME_CAPABILITIES>();
      auto caps = Items(Need(t, der::kSequence));
      f.SetDword(CAPI_OFF(at, CRYPT_SMIME_CAPABILITIES, cCapability), static_cast<DWORD>(caps.size()));
      if (caps.empty()) return;
      size_t arr = f.Alloc(sizeof(CRYPT_SMIME_CAPABILITY) * caps.size());
      f.Ptr(CAPI_OFF(at, CRYPT_SMIME_CAPABILITIES, rgCapability), arr);
      // A capability has the layout of an algorithm identifier, an OID string followed by a
      // parameter blob, so the same decoder fills it. This holds only as long as the two
      // structures match.
      for (size_t i = 0; i < caps.size(); ++i) DecodeAlgorithm(caps[i], f, arr + i * sizeof(CRYPT_SMIME_CAPABILITY));
      return;
    }
    case 46: {  // UserNotice { noticeRef { organization, noticeNumbers } OPTIONAL, explicitText OPTIONAL }
      size_t at = f.New<CERT_POLICY_QUALIFIER_USER_NOTICE>();
      auto items = Items(Need(t, der::kSequence));
      Check(items.size() <= 2, CRYPT_E_ASN1_ERROR);
      for (size_t i = 0; i < items.size(); ++i) {
        const Tlv& x = items[i];
        if (x.tag == der::kSequence) {
          // A notice reference may only come first, and the text below may only come last. With
          // two items, a text at index 0 fails because 0 + 1 is not 2, so neither kind can appear
          // twice.
          Check(i == 0, CRYPT_E_ASN1_ERROR);
          auto ref = Items(x);
          Check(ref.size() == 2, CRYPT_E_ASN1_ERROR);
          size_t r = f.New<CERT_POLICY_QUALIFIER_NOTICE_REFERENCE>();
          f.Ptr(CAPI_OFF(at, CERT_POLICY_QUALIFIER_USER_NOTICE, pNoticeReference), r);
          // The organization may use several string types, so it goes through UTF-16 first and
          // then into the narrow string that the field takes.
          f.Str(CAPI_OFF(r, CERT_POLICY_QUALIFIER_NOTICE_REFERENCE, pszOrganization),
                plat::Utf16ToUtf8(StringValueToUtf16(ref[0])));
          auto nums = Items(Need(ref[1], der::kSequence));
          f.SetDword(CAPI_OFF(r, CERT_POLICY_QUALIFIER_NOTICE_REFERENCE, cNoticeNumbers), static_cast<DWORD>(nums.size()));
          if (nums.empty()) continue;
          size_t arr = f.Alloc(sizeof(int) * nums.size());
          f.Ptr(CAPI_OFF(r, CERT_POLICY_QUALIFIER_NOTICE_REFERENCE, rgNoticeNumbers), arr);
          for (size_t j = 0; j < nums.size(); ++j) {
            Need(nums[j], der::kInteger);
            Check(nums[j].len >= 1 && nums[j].len <= 4, CRYPT_E_ASN1_ERROR);
            // Notice numbers are signed, so a short one is sign-extended before its bytes are
            // shifted in, as for type 27.
            int32_t v = (nums[j].content[0] & 0x80) ? -1 : 0;
            for (size_t k = 0; k < nums[j].len; ++k)
              v = static_cast<int32_t>((static_cast<uint32_t>(v) << 8) | nums[j].content[k]);
            f.Set(arr + j * sizeof(int), v);
          }
        } else {
          Check(i + 1 == items.size(), CRYPT_E_ASN1_ERROR);
          Check(x.tag == 0x16 || x.tag == 0x1A || x.tag == 0x1E || x.tag == 0x0C, CRYPT_E_ASN1_BADTAG);
          f.WStr(CAPI_OFF(at, CERT_POLICY_QUALIFIER_USER_NOTICE, pszDisplayText), StringValueToUtf16(x));
        }
      }
      return;
    }
    case 64: {
      size_t at = f.New<CERT_TEMPLATE_EXT>();
      auto parts = Items(Need(t, der::kSequence));
      Check(!parts.empty(), CRYPT_E_ASN1_ERROR);
      f.Str(CAPI_OFF(at, CERT_TEMPLATE_EXT, pszObjId), OidText(parts[0]));
      auto intOf = [](const Tlv& x) {
        DWORD v = 0;
        for (size_t i = 0; i < x.len && i < 5; ++i) v = (v << 8) | x.content[i];
        return v;
      };
      if (parts.size() > 1) f.SetDword(CAPI_OFF(at, CERT_TEMPLATE_EXT, dwMajorVersion), intOf(Need(parts[1], der::kInteger)));
      if (parts.size() > 2) {
        // The flag records that a minor version was given, which sets an explicit 0 apart from an
        // absent one.
        f.SetDword(CAPI_OFF(at, CERT_TEMPLATE_EXT, fMinorVersion), 1);
        f.SetDword(CAPI_OFF(at, CERT_TEMPLATE_EXT, dwMinorVersion), intOf(Need(parts[2], der::kInteger)));
      }
      return;
    }
    case 22: {
      size_t at = f.New<CRYPT_ATTRIBUTE>();
      // One attribute: reuse the SET OF decoder on the single element.
      Flat tmp;
      (void)tmp;
      auto parts = Items(Need(t, der::kSequence));
      Check(parts.size() == 2, CRYPT_E_ASN1_ERROR);
      f.Str(CAPI_OFF(at, CRYPT_ATTRIBUTE, pszObjId), OidText(parts[0]));
      auto values = Items(Need(parts[1], der::kSet));
      f.SetDword(CAPI_OFF(at, CRYPT_ATTRIBUTE, cValue), static_cast<DWORD>(values.size()));
      if (values.empty()) return;
      size_t va = f.Alloc(sizeof(CRYPT_ATTR_BLOB) * values.size());
      f.Ptr(CAPI_OFF(at, CRYPT_ATTRIBUTE, rgValue), va);
      for (size_t j = 0; j < values.size(); ++j) f.Blob(va + j * sizeof(CRYPT_ATTR_BLOB), values[j].start, values[j].total);
      return;
    }
    case 102: {
      size_t at = f.New<CRYPT_ATTRIBUTES>();
      // Signer attributes travel under the implicit tags [0] and [1] in place of the SET tag.
      // Their content is the same, so all three are accepted.
      Check(t.tag == der::kSet || t.tag == 0xA0 || t.tag == 0xA1, CRYPT_E_ASN1_BADTAG);
      DecodeAttributes(t.content, t.len, f, CAPI_OFF(at, CRYPT_ATTRIBUTES, cAttr), CAPI_OFF(at, CRYPT_ATTRIBUTES, rgAttr));
      return;
    }
    case 500: {  // SignerInfo
      size_t at = f.New<CMSG_SIGNER_INFO>();
      auto parts = Items(Need(t, der::kSequence));
      Check(parts.size() >= 5, CRYPT_E_ASN1_ERROR);
      f.SetDword(CAPI_OFF(at, CMSG_SIGNER_INFO, dwVersion), parts[0].len == 1 ? parts[0].content[0] : 0);
      auto sid = Items(Need(parts[1], der::kSequence));
      Check(sid.size() == 2, CRYPT_E_ASN1_ERROR);
      f.Blob(CAPI_OFF(at, CMSG_SIGNER_INFO, Issuer), sid[0].start, sid[0].total);
      IntegerBlob(sid[1], f, CAPI_OFF(at, CMSG_SIGNER_INFO, SerialNumber));
      DecodeAlgorithm(parts[2], f, CAPI_OFF(at, CMSG_SIGNER_INFO, HashAlgorithm));
      // `k` points at the first element after the hash algorithm. Authenticated attributes are
      // optional there and move the signature algorithm from index 3 to index 4.
      size_t k = 3;
      if (parts[k].tag == 0xA0) {
        DecodeAttributes(parts[k].content, parts[k].len, f, CAPI_OFF(at, CMSG_SIGNER_INFO, AuthAttrs.cAttr),
                         CAPI_OFF(at, CMSG_SIGNER_INFO, AuthAttrs.rgAttr));
        ++k;
      }
      // The earlier minimum of five elements covers a signer without authenticated attributes.
      // When they are present `k` is 4, and this check requires the sixth element that holds the
      // signature.
      Check(parts.size() >= k + 2, CRYPT_E_ASN1_ERROR);
      DecodeAlgorithm(parts[k], f, CAPI_OFF(at, CMSG_SIGNER_INFO, HashEncryptionAlgorithm));
      Need(parts[k + 1], der::kOctetString);
      // The signature is turned into CryptoAPI byte order here regardless of the decoding flags,
      // which only type 1 applies to its signature.
      Bytes sig = Reversed(parts[k + 1].content, parts[k + 1].len);
      f.Blob(CAPI_OFF(at, CMSG_SIGNER_INFO, EncryptedHash), sig);
      if (parts.size() > k + 2 && parts[k + 2].tag == 0xA1)
        DecodeAttributes(parts[k + 2].content, parts[k + 2].len, f, CAPI_OFF(at, CMSG_SIGNER_INFO, UnauthAttrs.cAttr),
                         CAPI_OFF(at, CMSG_SIGNER_INFO, UnauthAttrs.rgAttr));
      return;
    }
    case 59: {  // CMC PKIData: { controlSequence, reqSequence, cmsSequence, otherMsgSequence }
      size_t at = f.New<CMC_DATA_INFO>();
      auto parts = Items(Need(t, der::kSequence));
      Check(parts.size() == 4, CRYPT_E_ASN1_ERROR);
      auto reqs = Items(Need(parts[1], der::kSequence));
      size_t n10 = 0;
      // The first pass counts the requests to size the array, and the second fills it. Both must
      // use the same tag test, or the second would write past the end.
      for (auto& r : reqs)
        if (r.tag == 0xA0) ++n10;
      f.SetDword(CAPI_OFF(at, CMC_DATA_INFO, cTaggedRequest), static_cast<DWORD>(n10));
      if (n10 == 0) return;
      size_t arr = f.Alloc(sizeof(CMC_TAGGED_REQUEST) * n10);
      f.Ptr(CAPI_OFF(at, CMC_DATA_INFO, rgTaggedRequest), arr);
      size_t i = 0;
      for (auto& r : reqs) {
        if (r.tag != 0xA0) continue;  // only tagged PKCS#10 requests ([0] TaggedCertificationRequest)
        // The index advances only for accepted requests, so skipped ones leave no gaps in the
        // array.
        size_t e = arr + (i++) * sizeof(CMC_TAGGED_REQUEST);
        f.SetDword(CAPI_OFF(e, CMC_TAGGED_REQUEST, dwTaggedRequestChoice), CMC_TAGGED_CERT_REQUEST_CHOICE);
        std::vector<Tlv> tr;
        Check(der::ReadAll(r.content, r.len, tr) && tr.size() == 2, CRYPT_E_ASN1_ERROR);
        size_t tcr = f.New<CMC_TAGGED_CERT_REQUEST>();
        f.Ptr(e + offsetof(CMC_TAGGED_REQUEST, pTaggedCertRequest), tcr);
        DWORD id = 0;
        for (size_t b = 0; b < tr[0].len && b < 4; ++b) id = (id << 8) | tr[0].content[b];
        f.SetDword(CAPI_OFF(tcr, CMC_TAGGED_CERT_REQUEST, dwBodyPartID), id);
        f.Blob(CAPI_OFF(tcr, CMC_TAGGED_CERT_REQUEST, SignedCertRequest), tr[1].start, tr[1].total);
      }
      return;
    }
    case 19: {  // RSA public key as a PUBLICKEYBLOB
      auto parts = Items(Need(t, der::kSequence));
      Check(parts.size() == 2, CRYPT_E_ASN1_ERROR);
      Need(parts[0], der::kInteger);
      Need(parts[1], der::kInteger);
      size_t ml = parts[0].len, off = 0;
      // The modulus loses its leading zeros because the bit length below is derived from its size.
      // A 2048-bit modulus is usually encoded in 257 bytes with a 00 in front; unstripped it would
      // count as 2056 bits. At least one byte is kept.
      while (ml > 1 && parts[0].content[off] == 0) {
        ++off;
        --ml;
      }
      DWORD e = 0;
      // The exponent is built from big-endian bytes: 01 00 01 gives 65537.
      for (size_t i = 0; i < parts[1].len && i < 4; ++i) e = (e << 8) | parts[1].content[i];
      // The blob is one contiguous run of header, RSA header and modulus with no pointers: 8 + 12
      // + 256 = 276 bytes for a 2048-bit key.
      size_t at = f.Alloc(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + ml, 4);
      BLOBHEADER h{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_KEYX};
      RSAPUBKEY r{RSA1_MAGIC, static_cast<DWORD>(ml * 8), e};
      f.Set(at, h);
      f.Set(at + sizeof h, r);
      // A PUBLICKEYBLOB stores the modulus with its lowest byte first, the reverse of DER.
      Bytes le = Reversed(parts[0].content + off, ml);
      for (size_t i = 0; i < ml; ++i) f.Set(at + sizeof h + sizeof r + i, le[i]);
      return;
    }
  }
  // Reached for a type number without a case, including the 0 that StructTypeOf returns for an
  // unknown OID.
  Fail(CAPI_ERROR_FILE_NOT_FOUND);
}

}  // namespace capi
