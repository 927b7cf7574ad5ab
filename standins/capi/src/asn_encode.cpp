// asn_encode: CryptoAPI structures to DER.
#include <algorithm>

#include "asn.h"
#include "platform/text.h"

namespace capi {

namespace {

using der::Wrap;

// Copies the blob's bytes; a zero count yields an empty vector without reading pbData, so a null
// pointer is fine there. Callers use it to splice in fields that are already DER, or as the
// content of a wrapper.
Bytes B(const CRYPT_DATA_BLOB& b) { return b.cbData ? Bytes(b.pbData, b.pbData + b.cbData) : Bytes(); }
// Turns a dotted OID string into a complete OBJECT IDENTIFIER element, failing on null before the
// text is read.
Bytes OidOf(LPCSTR s) {
  Check(s != nullptr, CRYPT_E_OID_FORMAT);
  return der::Oid(s);
}
Bytes Seq(const Bytes& c) { return Wrap(der::kSequence, c); }
// The content of a BIT STRING starts with one octet giving the number of unused low bits in the
// last byte, hence the extra byte. An empty blob still produces that octet. The bytes are kept in
// the order given, so a caller holding little-endian data must reverse it first.
Bytes BitString(const CRYPT_BIT_BLOB& b) {
  Bytes c(1 + b.cbData);
  c[0] = static_cast<uint8_t>(b.cUnusedBits);
  if (b.cbData) std::memcpy(c.data() + 1, b.pbData, b.cbData);
  return Wrap(der::kBitString, c);
}
// Minimal two's complement INTEGER. Bytes are taken from the low end until the rest is pure sign
// (0 or -1). A do loop is used so that 0 still gives one content byte.
Bytes SmallInteger(int64_t v) {
  Bytes be;
  do {
    be.insert(be.begin(), static_cast<uint8_t>(v & 0xFF));
    v >>= 8;
  } while (v != 0 && v != -1);
  // The top bit of the first byte carries the sign, so a padding byte is added when it disagrees.
  // 128 leaves 80 with v at 0 and becomes 00 80; -129 leaves 7F with v at -1 and becomes FF 7F.
  if ((v == 0 && (be[0] & 0x80)) ) be.insert(be.begin(), 0);
  if (v == -1 && !(be[0] & 0x80)) be.insert(be.begin(), 0xFF);
  return Wrap(der::kInteger, be);
}
// DER allows only FF for true, although BER accepts any non-zero byte.
Bytes Boolean(bool v) { return Bytes{0x01, 0x01, static_cast<uint8_t>(v ? 0xFF : 0x00)}; }

// Tests against the PrintableString alphabet, which has no '@', '*', '&' or '_'. Empty text
// passes, so an empty value of ANY_TYPE becomes a PrintableString unless its OID selects
// IA5String.
bool IsPrintable(std::u16string_view s) {
  for (char16_t c : s) {
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
              std::u16string_view(u" '()+,-./:=?").find(c) != std::u16string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool IsNumeric(std::u16string_view s) {
  return std::all_of(s.begin(), s.end(), [](char16_t c) { return (c >= u'0' && c <= u'9') || c == u' '; });
}

// Maps a CERT_RDN_* value type to its universal ASN.1 tag. ANY_TYPE and ENCODED_BLOB have no tag
// and end in Fail, so callers must resolve them beforehand.
uint8_t TagOfRdnType(DWORD type) {
  switch (type) {
    case CERT_RDN_OCTET_STRING: return 0x04;
    case CERT_RDN_NUMERIC_STRING: return 0x12;
    case CERT_RDN_PRINTABLE_STRING: return 0x13;
    case CERT_RDN_TELETEX_STRING: return 0x14;
    case CERT_RDN_VIDEOTEX_STRING: return 0x15;
    case CERT_RDN_IA5_STRING: return 0x16;
    case CERT_RDN_GRAPHIC_STRING: return 0x19;
    case CERT_RDN_VISIBLE_STRING: return 0x1A;
    case CERT_RDN_GENERAL_STRING: return 0x1B;
    case CERT_RDN_UNIVERSAL_STRING: return 0x1C;
    case CERT_RDN_BMP_STRING: return 0x1E;
    case CERT_RDN_UTF8_STRING: return 0x0C;
  }
  Fail(CRYPT_E_INVALID_MSG_TYPE);
}

}  // namespace

// A string value of an attribute from UTF-16 text; ANY_TYPE picks PrintableString when the
// text allows it (IA5String for e-mail and domain components), UTF8String otherwise.
Bytes EncodeTextValue(std::string_view oid, DWORD type, std::u16string_view text) {
  // The choice is settled before the switch, so an automatically chosen type goes through the same
  // alphabet checks as one the caller named. An e-mail value with a non-ASCII character therefore
  // fails instead of falling back to UTF8String.
  if (type == CERT_RDN_ANY_TYPE) {
    if (oid == "1.2.840.113549.1.9.1" || oid == "0.9.2342.19200300.100.1.25")
      type = CERT_RDN_IA5_STRING;
    else
      type = IsPrintable(text) ? CERT_RDN_PRINTABLE_STRING : CERT_RDN_UTF8_STRING;
  }
  Bytes c;
  switch (type) {
    case CERT_RDN_UTF8_STRING: {
      std::string u = plat::Utf16ToUtf8(text);
      c.assign(u.begin(), u.end());
      break;
    }
    // BMPString holds two bytes per character, high byte first, whatever the byte order of the
    // host.
    case CERT_RDN_BMP_STRING:
      for (char16_t ch : text) {
        c.push_back(static_cast<uint8_t>(ch >> 8));
        c.push_back(static_cast<uint8_t>(ch));
      }
      break;
    // UniversalString uses four big-endian bytes per character; a UTF-16 unit fills the low two,
    // so 'A' becomes 00 00 00 41.
    case CERT_RDN_UNIVERSAL_STRING:
      for (char16_t ch : text) c.insert(c.end(), {0, 0, static_cast<uint8_t>(ch >> 8), static_cast<uint8_t>(ch)});
      break;
    // The remaining types write one byte per character and accept ASCII only. Types without a
    // dedicated error code report CRYPT_E_INVALID_MSG_TYPE.
    default:
      // Each restricted string type refuses a character outside its alphabet with its own code.
      if (type == CERT_RDN_NUMERIC_STRING) Check(IsNumeric(text), CRYPT_E_INVALID_NUMERIC_STRING);
      if (type == CERT_RDN_PRINTABLE_STRING) Check(IsPrintable(text), CRYPT_E_INVALID_PRINTABLE_STRING);
      for (char16_t ch : text) {
        Check(ch < 0x80, type == CERT_RDN_IA5_STRING ? CRYPT_E_INVALID_IA5_STRING : CRYPT_E_INVALID_MSG_TYPE);
        c.push_back(static_cast<uint8_t>(ch));
      }
  }
  return Wrap(TagOfRdnType(type), c);
}

namespace {

// Encodes one attribute value from either the wide or the narrow form of a structure. An
// ENCODED_BLOB is already a full element and passes through untouched in both forms.
Bytes ValueOf(std::string_view oid, DWORD type, const CRYPT_DATA_BLOB& v, bool unicode) {
  if (type == CERT_RDN_ENCODED_BLOB) return B(v);
  if (unicode) {
    // cbData counts bytes, so it is halved to get UTF-16 units. Trailing terminators are stripped
    // to keep them out of the encoded string.
    std::u16string text(reinterpret_cast<const char16_t*>(v.pbData), v.cbData / 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return EncodeTextValue(oid, type, text);
  }
  // Narrow bytes come with no known character set, so nothing can be picked for ANY_TYPE and the
  // caller must name a concrete type.
  Check(type != CERT_RDN_ANY_TYPE, CRYPT_E_INVALID_MSG_TYPE);
  return Wrap(TagOfRdnType(type), B(v));
}

// Builds a Name: a SEQUENCE of SETs, each holding SEQUENCEs of OID and value. RDNs keep their
// array order, which is significant in a Name, and zero RDNs give the valid empty name 30 00.
Bytes EncodeName(const CERT_NAME_INFO& n, bool unicode) {
  Bytes rdns;
  for (DWORD i = 0; i < n.cRDN; ++i) {
    Bytes set;
    const CERT_RDN& r = n.rgRDN[i];
    for (DWORD j = 0; j < r.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& a = r.rgRDNAttr[j];
      // A braced list is evaluated left to right, so OidOf rejects a null OID before ValueOf
      // builds a string_view from the same pointer.
      der::Append(set, Seq(der::Concat({OidOf(a.pszObjId), ValueOf(a.pszObjId, a.dwValueType, a.Value, unicode)})));
    }
    der::Append(rdns, Wrap(der::kSet, set));
  }
  return Seq(rdns);
}

// Encodes one GeneralName, whose context tag is the number of the alternative: 0x80 plus the
// number for primitive content, 0xA0 plus the number for constructed content. An unlisted choice
// ends in Fail.
Bytes EncodeGeneralName(const CERT_ALT_NAME_ENTRY& e) {
  auto ia5 = [](uint8_t tag, LPCWSTR s) {
    std::string u = plat::Utf16ToUtf8(U16(s));
    return Wrap(tag, reinterpret_cast<const uint8_t*>(u.data()), u.size());
  };
  switch (e.dwAltNameChoice) {
    case CERT_ALT_NAME_OTHER_NAME: {
      Check(e.pOtherName != nullptr, CAPI_E_INVALIDARG);
      Bytes oid = OidOf(e.pOtherName->pszObjId);
      // The two A0 tags mean different things: the inner one is the explicit [0] around the value,
      // the outer one is the otherName alternative, replacing the SEQUENCE tag.
      Bytes c = der::Concat({Bytes(oid), Wrap(0xA0, B(e.pOtherName->Value))});
      return Wrap(0xA0, c);
    }
    case CERT_ALT_NAME_RFC822_NAME: return ia5(0x81, e.pwszRfc822Name);
    case CERT_ALT_NAME_DNS_NAME: return ia5(0x82, e.pwszDNSName);
    case CERT_ALT_NAME_URL: return ia5(0x86, e.pwszURL);
    // Name is itself a CHOICE, so its tag must be explicit: the encoded name keeps its own
    // SEQUENCE header inside A4.
    case CERT_ALT_NAME_DIRECTORY_NAME: return Wrap(0xA4, B(e.DirectoryName));
    case CERT_ALT_NAME_IP_ADDRESS: return Wrap(0x87, B(e.IPAddress));
    case CERT_ALT_NAME_REGISTERED_ID: {
      Bytes c;
      // The implicit tag 88 replaces the OBJECT IDENTIFIER tag, so only the bare OID content is
      // wanted here, not the full element OidOf returns.
      Check(e.pszRegisteredID && der::OidFromText(e.pszRegisteredID, c), CRYPT_E_OID_FORMAT);
      return Wrap(0x88, c);
    }
  }
  Fail(CAPI_E_INVALIDARG);
}

// Returns the entries concatenated without an outer header, because callers put them under
// different tags: a plain SEQUENCE for alternative names, implicit context tags elsewhere.
Bytes GeneralNames(const CERT_ALT_NAME_INFO& n) {
  Bytes c;
  for (DWORD i = 0; i < n.cAltEntry; ++i) der::Append(c, EncodeGeneralName(n.rgAltEntry[i]));
  return c;
}

// CryptoAPI integers are stored least significant byte first. An empty blob is refused, since an
// INTEGER needs at least one content byte.
Bytes IntegerOfBlob(const CRYPT_INTEGER_BLOB& b) {
  Check(b.cbData > 0, CAPI_E_INVALIDARG);
  return der::IntegerTlvFromLittleEndian(b.pbData, b.cbData);
}

}  // namespace

// Parameters must already be DER. An empty blob leaves the field out altogether, so an algorithm
// that needs an explicit NULL must supply 05 00.
Bytes EncodeAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& a) {
  Bytes c = OidOf(a.pszObjId);
  der::Append(c, B(a.Parameters));
  return Seq(c);
}

Bytes EncodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO& k) {
  return Seq(der::Concat({EncodeAlgorithm(k.Algorithm), BitString(k.PublicKey)}));
}

Bytes EncodeTime(const FILETIME& ft) {
  time_t t = static_cast<time_t>(UnixOfFileTime(ft));
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  int year = tm.tm_year + 1900;
  // X.509 dates from 1950 through 2049 are UTCTime with a two-digit year, others GeneralizedTime
  // with four. 2049 is written as "49...", while 2050 starts "2050...".
  if (year >= 1950 && year < 2050) {
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    return Wrap(der::kUtcTime, reinterpret_cast<const uint8_t*>(buf), std::strlen(buf));
  }
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return Wrap(der::kGenTime, reinterpret_cast<const uint8_t*>(buf), std::strlen(buf));
}

// Each value must already be a complete DER element; the values are sorted here, so the caller's
// order does not matter.
Bytes EncodeAttribute(const CRYPT_ATTRIBUTE& a) {
  Bytes set;
  // DER: the values of a SET OF in ascending order of their encodings.
  std::vector<Bytes> values;
  for (DWORD i = 0; i < a.cValue; ++i) values.push_back(B(a.rgValue[i]));
  std::sort(values.begin(), values.end());
  for (auto& v : values) der::Append(set, v);
  return Seq(der::Concat({OidOf(a.pszObjId), Wrap(der::kSet, set)}));
}

Bytes EncodeExtensions(DWORD count, const CERT_EXTENSION* ext) {
  Bytes c;
  for (DWORD i = 0; i < count; ++i) {
    Bytes e = OidOf(ext[i].pszObjId);
    // The critical flag defaults to FALSE, and DER forbids writing a default value, so it appears
    // only when true.
    if (ext[i].fCritical) der::Append(e, Boolean(true));
    der::Append(e, Wrap(der::kOctetString, B(ext[i].Value)));
    der::Append(c, Seq(e));
  }
  return Seq(c);
}

// Picks the encoder from the numeric structure type. The number alone decides how info is cast, so
// a mismatched pair reads the wrong memory layout. Nested fields held as blobs are inserted as
// they stand, and an unlisted type ends in Fail.
Bytes EncodeStruct(uintptr_t type, const void* info) {
  Check(info != nullptr, CAPI_E_INVALIDARG);
  switch (type) {
    case 1: {
      auto* s = static_cast<const CERT_SIGNED_CONTENT_INFO*>(info);
      CRYPT_BIT_BLOB sig = s->Signature;
      // CryptoAPI holds the signature little-endian while the BIT STRING needs it big-endian. Only
      // the local copy of the blob is redirected, leaving the caller's structure unchanged, and
      // rev has to live until BitString has copied it.
      Bytes rev = sig.cbData ? Reversed(sig.pbData, sig.cbData) : Bytes();
      sig.pbData = rev.data();
      return Seq(der::Concat({B(s->ToBeSigned), EncodeAlgorithm(s->SignatureAlgorithm), BitString(sig)}));
    }
    case 2: {
      auto* c = static_cast<const CERT_INFO*>(info);
      Bytes tbs;
      // Version 1 is the default and must be omitted. Version 3 is stored as 2 and gives A0 03 02
      // 01 02.
      if (c->dwVersion != CERT_V1) der::Append(tbs, Wrap(0xA0, SmallInteger(c->dwVersion)));
      der::Append(tbs, IntegerOfBlob(c->SerialNumber));
      der::Append(tbs, EncodeAlgorithm(c->SignatureAlgorithm));
      der::Append(tbs, B(c->Issuer));
      der::Append(tbs, Seq(der::Concat({EncodeTime(c->NotBefore), EncodeTime(c->NotAfter)})));
      der::Append(tbs, B(c->Subject));
      der::Append(tbs, EncodePublicKeyInfo(c->SubjectPublicKeyInfo));
      if (c->IssuerUniqueId.cbData) {
        Bytes b = BitString(c->IssuerUniqueId);
        // An implicit tag replaces the universal one. Overwriting the first byte is enough,
        // because both tags take one byte and the length and content stay the same.
        b[0] = 0x81;
        der::Append(tbs, b);
      }
      if (c->SubjectUniqueId.cbData) {
        Bytes b = BitString(c->SubjectUniqueId);
        b[0] = 0x82;
        der::Append(tbs, b);
      }
      if (c->cExtension) der::Append(tbs, Wrap(0xA3, EncodeExtensions(c->cExtension, c->rgExtension)));
      return Seq(tbs);
    }
    case 4: {
      auto* r = static_cast<const CERT_REQUEST_INFO*>(info);
      Bytes attrs;
      std::vector<Bytes> sorted;
      for (DWORD i = 0; i < r->cAttribute; ++i) sorted.push_back(EncodeAttribute(r->rgAttribute[i]));
      // The attributes form a SET OF, so they are sorted by their encodings. Tag A0 stands in for
      // the SET tag and is written even with no attributes, as A0 00.
      std::sort(sorted.begin(), sorted.end());
      for (auto& a : sorted) der::Append(attrs, a);
      return Seq(der::Concat({SmallInteger(r->dwVersion), B(r->Subject), EncodePublicKeyInfo(r->SubjectPublicKeyInfo),
                              Wrap(0xA0, attrs)}));
    }
    case 5: {
      auto* e = static_cast<const CERT_EXTENSIONS*>(info);
      return EncodeExtensions(e->cExtension, e->rgExtension);
    }
    case 6:
    case 24: {
      auto* v = static_cast<const CERT_NAME_VALUE*>(info);
      // Type 24 treats the value as UTF-16 text, type 6 as raw bytes.
      return ValueOf("", v->dwValueType, v->Value, type == 24);
    }
    case 7:
    case 20: return EncodeName(*static_cast<const CERT_NAME_INFO*>(info), type == 20);
    case 8: return EncodePublicKeyInfo(*static_cast<const CERT_PUBLIC_KEY_INFO*>(info));
    case 10: {
      auto* k = static_cast<const CERT_KEY_ATTRIBUTES_INFO*>(info);
      Bytes c;
      if (k->KeyId.cbData) der::Append(c, Wrap(der::kOctetString, B(k->KeyId)));
      if (k->IntendedKeyUsage.cbData) der::Append(c, BitString(k->IntendedKeyUsage));
      if (k->pPrivateKeyUsagePeriod) {
        Bytes nb = EncodeTime(k->pPrivateKeyUsagePeriod->NotBefore), na = EncodeTime(k->pPrivateKeyUsagePeriod->NotAfter);
        auto gen = [](Bytes t, uint8_t tag) {
          // The period uses GeneralizedTime: widen UTCTime's two-digit year.
          if (t[0] == der::kUtcTime) {
            // The content starts at index 2 because a UTCTime is 13 characters long and its length
            // fits one byte. The pivot matches EncodeTime: 49 becomes 2049 and 50 becomes 1950.
            int yy = (t[2] - '0') * 10 + (t[3] - '0');
            std::string s = (yy < 50 ? "20" : "19") + std::string(t.begin() + 2, t.end());
            t = Wrap(der::kGenTime, reinterpret_cast<const uint8_t*>(s.data()), s.size());
          }
          t[0] = tag;
          return t;
        };
        der::Append(c, Seq(der::Concat({gen(nb, 0x80), gen(na, 0x81)})));
      }
      return Seq(c);
    }
    case 12: return Seq(GeneralNames(*static_cast<const CERT_ALT_NAME_INFO*>(info)));
    case 14:
    case 26: {
      // Trailing zero bits are dropped from a named bit list (DER).
      auto* b = static_cast<const CRYPT_BIT_BLOB*>(info);
      Bytes v = b->cbData ? Bytes(b->pbData, b->pbData + b->cbData) : Bytes();
      DWORD unused = b->cUnusedBits;
      // Type 14 recomputes the unused count from the data and ignores the one supplied; type 26
      // keeps bytes and count as given. For A0 00 the zero byte goes, the lowest set bit of A0 is
      // bit 5, and the content is 05 A0. All-zero input ends as an empty bit string with content
      // 00.
      if (type == 14) {
        while (!v.empty() && v.back() == 0) v.pop_back();
        unused = 0;
        if (!v.empty())
          while (unused < 7 && !(v.back() & (1u << unused))) ++unused;
      }
      CRYPT_BIT_BLOB bb{static_cast<DWORD>(v.size()), v.data(), unused};
      return BitString(bb);
    }
    case 15: {
      auto* bc = static_cast<const CERT_BASIC_CONSTRAINTS2_INFO*>(info);
      Bytes c;
      // A false CA flag is the default and is left out, so an end-entity certificate without a
      // path length encodes as 30 00.
      if (bc->fCA) der::Append(c, Boolean(true));
      if (bc->fPathLenConstraint) der::Append(c, SmallInteger(bc->dwPathLenConstraint));
      return Seq(c);
    }
    case 16: {
      auto* p = static_cast<const CERT_POLICIES_INFO*>(info);
      Bytes c;
      for (DWORD i = 0; i < p->cPolicyInfo; ++i) {
        const CERT_POLICY_INFO& pi = p->rgPolicyInfo[i];
        Bytes e = OidOf(pi.pszPolicyIdentifier);
        // The qualifier list is optional but may not be empty when present, so no SEQUENCE is
        // written for a count of zero.
        if (pi.cPolicyQualifier) {
          Bytes qs;
          for (DWORD j = 0; j < pi.cPolicyQualifier; ++j)
            der::Append(qs, Seq(der::Concat({OidOf(pi.rgPolicyQualifier[j].pszPolicyQualifierId),
                                             B(pi.rgPolicyQualifier[j].Qualifier)})));
          der::Append(e, Seq(qs));
        }
        der::Append(c, Seq(e));
      }
      return Seq(c);
    }
    case 25: return Wrap(der::kOctetString, B(*static_cast<const CRYPT_DATA_BLOB*>(info)));
    case 27: return SmallInteger(*static_cast<const int32_t*>(info));
    case 28: return IntegerOfBlob(*static_cast<const CRYPT_INTEGER_BLOB*>(info));
    case 29: {
      Bytes i = SmallInteger(*static_cast<const int32_t*>(info));
      // ENUMERATED has the same content rules as INTEGER, so only the tag byte changes.
      i[0] = 0x0A;
      return i;
    }
    case 30: return EncodeTime(*static_cast<const FILETIME*>(info));
    case 31: {
      auto* a = static_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(info);
      Bytes c;
      if (a->KeyId.cbData) der::Append(c, Wrap(0x80, B(a->KeyId)));
      // The issuer names sit directly under the implicit tag A1, with no SEQUENCE header of their
      // own. Each of the three fields is optional and is skipped when empty.
      if (a->AuthorityCertIssuer.cAltEntry) der::Append(c, Wrap(0xA1, GeneralNames(a->AuthorityCertIssuer)));
      if (a->AuthorityCertSerialNumber.cbData) {
        Bytes i = IntegerOfBlob(a->AuthorityCertSerialNumber);
        i[0] = 0x82;
        der::Append(c, i);
      }
      return Seq(c);
    }
    case 33: {
      auto* ci = static_cast<const CRYPT_CONTENT_INFO*>(info);
      Bytes c = OidOf(ci->pszObjId);
      // The content is explicitly tagged, so its own header stays inside A0; an empty blob omits
      // the field.
      if (ci->Content.cbData) der::Append(c, Wrap(0xA0, B(ci->Content)));
      return Seq(c);
    }
    case 34: {
      auto* s = static_cast<const CRYPT_SEQUENCE_OF_ANY*>(info);
      Bytes c;
      for (DWORD i = 0; i < s->cValue; ++i) der::Append(c, B(s->rgValue[i]));
      return Seq(c);
    }
    case 35: {
      auto* d = static_cast<const CRL_DIST_POINTS_INFO*>(info);
      Bytes c;
      for (DWORD i = 0; i < d->cDistPoint; ++i) {
        const CRL_DIST_POINT& p = d->rgDistPoint[i];
        Bytes e;
        // The doubled A0 is intended: the outer tag is the distributionPoint field, explicit
        // because its type is a CHOICE, and the inner one is the fullName alternative. Other name
        // choices write nothing for this field.
        if (p.DistPointName.dwDistPointNameChoice == CRL_DIST_POINT_FULL_NAME)
          der::Append(e, Wrap(0xA0, Wrap(0xA0, GeneralNames(p.DistPointName.FullName))));
        if (p.ReasonFlags.cbData) {
          Bytes r = BitString(p.ReasonFlags);
          r[0] = 0x81;
          der::Append(e, r);
        }
        if (p.CRLIssuer.cAltEntry) der::Append(e, Wrap(0xA2, GeneralNames(p.CRLIssuer)));
        der::Append(c, Seq(e));
      }
      return Seq(c);
    }
    case 36: {
      auto* u = static_cast<const CERT_ENHKEY_USAGE*>(info);
      Bytes c;
      for (DWORD i = 0; i < u->cUsageIdentifier; ++i) der::Append(c, OidOf(u->rgpszUsageIdentifier[i]));
      return Seq(c);
    }
    case 42: {
      auto* s = static_cast<const CRYPT_SMIME_CAPABILITIES*>(info);
      Bytes c;
      for (DWORD i = 0; i < s->cCapability; ++i) {
        // A capability has the same shape as an algorithm identifier, an OID with optional
        // parameters, so it is repacked to reuse EncodeAlgorithm. The blob still points to the
        // caller's bytes.
        CRYPT_ALGORITHM_IDENTIFIER a{s->rgCapability[i].pszObjId, s->rgCapability[i].Parameters};
        der::Append(c, EncodeAlgorithm(a));
      }
      return Seq(c);
    }
    case 64: {
      auto* t = static_cast<const CERT_TEMPLATE_EXT*>(info);
      Bytes c = OidOf(t->pszObjId);
      der::Append(c, SmallInteger(t->dwMajorVersion));
      // The flag decides, not the value, so a minor version of 0 is written when it is marked
      // present.
      if (t->fMinorVersion) der::Append(c, SmallInteger(t->dwMinorVersion));
      return Seq(c);
    }
    case 22: return EncodeAttribute(*static_cast<const CRYPT_ATTRIBUTE*>(info));
    case 102: {
      auto* a = static_cast<const CRYPT_ATTRIBUTES*>(info);
      std::vector<Bytes> all;
      for (DWORD i = 0; i < a->cAttr; ++i) all.push_back(EncodeAttribute(a->rgAttr[i]));
      // Sorting compares whole encoded attributes, header included, as DER requires for a SET OF.
      // EncodeAttribute has already ordered the values inside each one.
      std::sort(all.begin(), all.end());
      Bytes c;
      for (auto& x : all) der::Append(c, x);
      return Wrap(der::kSet, c);
    }
  }
  Fail(CAPI_ERROR_FILE_NOT_FOUND);
}

}  // namespace capi
