// crtinfo_report: the certificate and request reports of TIntelProvider (lines of a key, "=" and a
// value). Every value taken from a certificate passes through ReportValue, so that no value can
// begin a line of its own.
#include <cstring>
#include <functional>

#include "framework/crtinfo.h"
#include "framework/rgen_util.h"
#include "platform/text.h"

namespace zrs {

namespace {

constexpr char16_t kCrLf[] = u"\r\n";
constexpr char kSubjectSignToolOid[] = "1.2.643.100.111";

std::u16string U16(std::string_view s) { return plat::Cp1251ToUtf16(s); }
std::u16string Hex(const void* p, size_t n, int32_t lineLen) { return BufferToHexStr(p, n, 2, lineLen); }
std::u16string Hex(const CRYPT_DATA_BLOB& b, int32_t lineLen) { return Hex(b.pbData, b.cbData, lineLen); }

// Keeps the last two decimal digits and pads with a zero: 7 gives "07", 2024 gives "24".
// ReportDate relies on this to cut a year down.
std::u16string Two(int v) {
  std::u16string s;
  s += static_cast<char16_t>(u'0' + v / 10 % 10);
  s += static_cast<char16_t>(u'0' + v % 10);
  return s;
}

// Fields of a name in report order, with their keys.
struct TNameLine {
  const char16_t* key;
  // A pointer to member, so that one table drives both NameToText and NameOnOneLine; a field added
  // to kNameLines appears in both forms.
  std::u16string TCertInfoName::*field;
};
// The array order is the order of the lines in the report. Each key carries its own "=", so a
// prefix can simply be put in front: "I" turns "CN=" into "ICN=".
const TNameLine kNameLines[] = {
    {u"CN=", &TCertInfoName::CN},       {u"C=", &TCertInfoName::C},         {u"S=", &TCertInfoName::S},
    {u"L=", &TCertInfoName::L},         {u"O=", &TCertInfoName::O},         {u"OU=", &TCertInfoName::OU},
    {u"E=", &TCertInfoName::E},         {u"T=", &TCertInfoName::T},         {u"OGRN=", &TCertInfoName::OGRN},
    {u"OGRNIP=", &TCertInfoName::OGRNIP}, {u"SNILS=", &TCertInfoName::SNILS}, {u"INN=", &TCertInfoName::INN},
    {u"INNLE=", &TCertInfoName::INNLE}, {u"DC=", &TCertInfoName::DC},       {u"ST=", &TCertInfoName::STREET},
};

// Writes a line for every table entry, empty fields included, so a name takes fifteen lines
// whatever it contains. NameOnOneLine differs in leaving the empty ones out.
std::u16string NameToText(const TCertInfoName& name, std::u16string_view prefix) {
  std::u16string r;
  for (auto& l : kNameLines) r += std::u16string(prefix) + l.key + ReportValue(name.*l.field) + kCrLf;
  return r;
}

// A directory name on one line: the non-empty fields as "key=value", joined by ", ".
std::u16string NameOnOneLine(const TCertInfoName& name) {
  std::u16string r;
  for (auto& l : kNameLines) {
    if ((name.*l.field).empty()) continue;
    if (!r.empty()) r += u", ";
    r += l.key + ReportValue(name.*l.field);
  }
  return r;
}

std::u16string IpText(const CRYPT_DATA_BLOB& ip) {
  std::u16string r;
  for (DWORD i = 0; i < ip.cbData; ++i) r += (i ? u"." : u"") + plat::DecimalText(ip.pbData[i]);
  return r;
}

// The first (or last) extension of that OID.
const CERT_EXTENSION* FindExt(DWORD count, const CERT_EXTENSION* list, const char* oid, bool last = false) {
  const CERT_EXTENSION* found = nullptr;
  for (DWORD i = 0; list && i < count; ++i) {
    if (!list[i].pszObjId || std::strcmp(list[i].pszObjId, oid) != 0) continue;
    found = &list[i];
    if (!last) break;
  }
  return found;
}

// The first content byte of a key-usage bit string, read from its DER without decoding.
uint8_t KeyUsageByte(const CRYPT_OBJID_BLOB& v) {
  return v.pbData && v.cbData >= 4 && v.pbData[1] >= 2 && v.pbData[1] < 0x80 ? v.pbData[3] : 0;
}

// A zero time stands for a date that is not there; PublicKeyToText then leaves out both validity
// lines.
bool IsZero(const FILETIME& t) { return t.dwLowDateTime == 0 && t.dwHighDateTime == 0; }

}  // namespace

// Maps the OID of an "other name" to its report key. The table is built on the first call, since
// some OIDs come from PrivateAttrOid at run time, and the returned reference stays valid
// afterwards. An OID that is not listed gets no line from AltNameLines.
const std::vector<TOtherNameKey>& OtherNameKeys() {
  static const std::vector<TOtherNameKey> keys = {
      {"2.5.4.12", u"AltT="},          {"2.5.4.10", u"AltO="},           {"2.5.4.4", u"AltSName="},
      {"2.5.4.26", u"AltRegAdr="},     {"2.5.4.15", u"AltBCat="},        {"2.5.4.20", u"AltPhone="},
      {"2.5.4.13", u"AltDescr="},      {"2.5.4.19", u"AltPost="},        {PrivateAttrOid(10), u"AltAcNum="},
      {PrivateAttrOid(11), u"AltBic="}, {PrivateAttrOid(21), u"AltExchAddr="}, {PrivateAttrOid(28), u"AltNotesAddr="},
      {PrivateAttrOid(29), u"AltPassp="},
  };
  return keys;
}

namespace {

// A decoded structure is used only when everything it points to lies inside its own block: a
// decoder that mishandles crafted input must not send the report into other memory.
template <class Ch>
bool HoldsText(const TDecoded& d, const Ch* s) {
  if (!s) return true;
  // Holds is asked about each character before the body reads it, so the scan itself stays inside
  // the block.
  for (const Ch* q = s; d.Holds(q, sizeof(Ch)); ++q)
    if (*q == 0) return true;
  return false;
}
bool HoldsBlob(const TDecoded& d, const CRYPT_DATA_BLOB& b) { return d.Holds(b.pbData, b.cbData); }

// Checks the array before any entry, because the loop reads the entries themselves. A null
// pOtherName or string passes as absent.
bool HoldsAltNames(const TDecoded& d, const CERT_ALT_NAME_INFO& a) {
  if (!d.Holds(a.rgAltEntry, size_t(a.cAltEntry) * sizeof(CERT_ALT_NAME_ENTRY))) return false;
  for (DWORD i = 0; i < a.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = a.rgAltEntry[i];
    // The entry is a union, so dwAltNameChoice decides whether its bytes are a pointer to a
    // structure, a string or a blob. Checking it as the wrong kind would prove nothing about the
    // member read later.
    switch (e.dwAltNameChoice) {
      case CERT_ALT_NAME_OTHER_NAME:
        if (!e.pOtherName) break;
        // The order matters: the CERT_OTHER_NAME structure must be known to lie in the block
        // before its pszObjId and Value are read.
        if (!d.Holds(e.pOtherName, sizeof(CERT_OTHER_NAME)) || !HoldsText(d, e.pOtherName->pszObjId) ||
            !HoldsBlob(d, e.pOtherName->Value))
          return false;
        break;
      case CERT_ALT_NAME_RFC822_NAME:
      case CERT_ALT_NAME_DNS_NAME:
      case CERT_ALT_NAME_URL:
        // E-mail, DNS name and URL are all wide-string pointers in the same place of the union, so
        // pwszURL serves for the three.
        if (!HoldsText(d, e.pwszURL)) return false;
        break;
      case CERT_ALT_NAME_REGISTERED_ID:
        // The registered ID is a narrow string, unlike the three kinds above, so it is walked byte
        // by byte.
        if (!HoldsText(d, e.pszRegisteredID)) return false;
        break;
      default:
        if (!HoldsBlob(d, e.IPAddress)) return false;  // the blob of the other kinds
    }
  }
  return true;
}

bool HoldsAki(const TDecoded& d) {
  const auto* a = d.As<CERT_AUTHORITY_KEY_ID2_INFO>();
  return HoldsBlob(d, a->KeyId) && HoldsBlob(d, a->AuthorityCertSerialNumber) && HoldsAltNames(d, a->AuthorityCertIssuer);
}

// IntendedKeyUsage is a bit blob, a different type from the data blob HoldsBlob takes, so its
// pointer and size are passed on directly. The private key period is optional and may be null.
bool HoldsKeyAttributes(const TDecoded& d) {
  const auto* k = d.As<CERT_KEY_ATTRIBUTES_INFO>();
  return HoldsBlob(d, k->KeyId) && d.Holds(k->IntendedKeyUsage.pbData, k->IntendedKeyUsage.cbData) &&
         (!k->pPrivateKeyUsagePeriod || d.Holds(k->pPrivateKeyUsagePeriod, sizeof(CERT_PRIVATE_KEY_VALIDITY)));
}

// Goes through the names of full-name points only, as CrlDistPointLines reads no others. The
// CRLIssuer of a point is not covered here; code that starts to read it needs a check added first.
bool HoldsDistPoints(const TDecoded& d) {
  const auto* p = d.As<CRL_DIST_POINTS_INFO>();
  if (!d.Holds(p->rgDistPoint, size_t(p->cDistPoint) * sizeof(CRL_DIST_POINT))) return false;
  for (DWORD i = 0; i < p->cDistPoint; ++i) {
    const CRL_DIST_POINT& dp = p->rgDistPoint[i];
    if (dp.DistPointName.dwDistPointNameChoice == CRL_DIST_POINT_FULL_NAME && !HoldsAltNames(d, dp.DistPointName.FullName))
      return false;
  }
  return true;
}

bool HoldsAltNameInfo(const TDecoded& d) { return HoldsAltNames(d, *d.As<CERT_ALT_NAME_INFO>()); }
// Two levels are checked: the array of string pointers, then each string. A null entry passes here
// and is skipped by ExtKeyUsageToText.
bool HoldsEku(const TDecoded& d) {
  const auto* u = d.As<CERT_ENHKEY_USAGE>();
  if (!d.Holds(u->rgpszUsageIdentifier, size_t(u->cUsageIdentifier) * sizeof(LPSTR))) return false;
  for (DWORD i = 0; i < u->cUsageIdentifier; ++i)
    if (!HoldsText(d, u->rgpszUsageIdentifier[i])) return false;
  return true;
}
bool HoldsSequence(const TDecoded& d) {
  const auto* q = d.As<CRYPT_SEQUENCE_OF_ANY>();
  if (!d.Holds(q->rgValue, size_t(q->cValue) * sizeof(CRYPT_DER_BLOB))) return false;
  for (DWORD i = 0; i < q->cValue; ++i)
    if (!HoldsBlob(d, q->rgValue[i])) return false;
  return true;
}

// The check for what an extension decodes to, by its structure type.
bool HoldsDecoded(LPCSTR type, const TDecoded& d) {
  // CryptoAPI passes a structure type either as a small integer cast to a pointer or as the
  // address of an OID string. Values up to 0xFFFF are integers, and building a string_view from
  // one would read an invalid address, so they have to be dealt with first.
  if (reinterpret_cast<uintptr_t>(type) <= 0xFFFF) return type != X509_SEQUENCE_OF_ANY || HoldsSequence(d);
  const std::string_view oid(type);
  // The comparisons go by characters, not addresses, so an OID string from elsewhere with the same
  // text takes the same branch.
  if (oid == szOID_AUTHORITY_KEY_IDENTIFIER2) return HoldsAki(d);
  if (oid == szOID_KEY_ATTRIBUTES) return HoldsKeyAttributes(d);
  if (oid == szOID_CRL_DIST_POINTS) return HoldsDistPoints(d);
  if (oid == szOID_SUBJECT_ALT_NAME2 || oid == szOID_ISSUER_ALT_NAME2) return HoldsAltNameInfo(d);
  if (oid == szOID_ENHANCED_KEY_USAGE) return HoldsEku(d);
  return true;
}

}  // namespace

bool DecodedHoldsItself(LPCSTR type, const TDecoded& d) { return HoldsDecoded(type, d); }

// ---- Value forms ----

std::u16string KeyUsageToText(uint8_t v) {
  static const struct {
    uint8_t bit;
    const char16_t* names;
  } kBits[] = {{0x80, u"DigitalSignature"}, {0x40, u"NonRepudiation"}, {0x20, u"KeyEncipherment"},
               {0x10, u"DataEncipherment"}, {0x08, u"KeyAgreement"},   {0x04, u"KeyCertSign"},
               {0x02, u"OffLineCrlSign;CrlSign"}, {0x01, u"EncipherOnly"}};
  std::u16string r;
  for (auto& b : kBits) {
    if (!(v & b.bit)) continue;
    if (!r.empty()) r += u";";
    r += b.names;
  }
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  r += u"(";
  // The high digit is written only when it is not zero, so 6 appears as "(6)" and not "(06)".
  if (v >= 16) r += kDigits[v >> 4];
  r += kDigits[v & 15];
  return r + u")";
}

// Prints the fields as they come, without any time zone conversion, so the caller must pass GMT. 7
// March 2024, 09:05:00 gives "07-03-24 09:05:00 (GMT)", or "07-03-2024 ..." with a four-digit
// year.
std::u16string ReportDate(const TSystemTime& t, bool fourDigitYear) {
  std::u16string year = fourDigitYear ? Two(t.wYear / 100) + Two(t.wYear % 100) : Two(t.wYear % 100);
  return Two(t.wDay) + u"-" + Two(t.wMonth) + u"-" + year + u" " + Two(t.wHour) + u":" + Two(t.wMinute) + u":" +
         Two(t.wSecond) + u" (GMT)";
}

// Replaces control characters, including CR, LF and U+0085, and the Unicode line and paragraph
// separators with one space each, so the length does not change. A value "a", CR, LF, "SN=1"
// becomes "a  SN=1" and stays on the line of its own key.
std::u16string ReportValue(std::u16string_view value) {
  std::u16string r(value);
  for (char16_t& c : r)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) c = u' ';
  return r;
}

// ---- Lines shared with the engines' reports ----

std::u16string AltNameLines(const CERT_ALT_NAME_INFO& names, std::u16string_view prefix,
                            const std::function<std::u16string(const CRYPT_OBJID_BLOB&)>& otherNameText) {
  std::u16string r;
  auto line = [&](std::u16string_view key, std::u16string_view value) {
    r += std::u16string(prefix) + std::u16string(key) + ReportValue(value) + kCrLf;
  };
  for (DWORD i = 0; i < names.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names.rgAltEntry[i];
    // There is no default branch: kinds not listed, such as directory names, add no line.
    switch (e.dwAltNameChoice) {
      case CERT_ALT_NAME_OTHER_NAME:
        if (!e.pOtherName || !e.pOtherName->pszObjId) break;
        for (auto& k : OtherNameKeys())
          if (k.oid == e.pOtherName->pszObjId) {
            line(k.key, otherNameText(e.pOtherName->Value));
            // Leaves only the search through the keys, so an OID gives at most one line per entry;
            // the break after it leaves the switch.
            break;
          }
        break;
      case CERT_ALT_NAME_RFC822_NAME: line(u"AltE=", plat::FromPtr16(e.pwszRfc822Name)); break;
      case CERT_ALT_NAME_DNS_NAME: line(u"AltDNS=", plat::FromPtr16(e.pwszDNSName)); break;
      case CERT_ALT_NAME_URL: line(u"AltURL=", plat::FromPtr16(e.pwszURL)); break;
      case CERT_ALT_NAME_IP_ADDRESS:
        if (e.IPAddress.cbData) line(u"AltIP=", IpText(e.IPAddress));
        break;
      case CERT_ALT_NAME_REGISTERED_ID:
        if (e.pszRegisteredID) line(u"AltREGID=", U16(e.pszRegisteredID));
        break;
    }
  }
  return r;
}

// Writes the full names of each point, one to a line that begins with a space; the "CRLDp="
// heading is the caller's job. Points named in another way are skipped.
std::u16string CrlDistPointLines(const CRL_DIST_POINTS_INFO& dps,
                                 const std::function<std::u16string(const CERT_NAME_BLOB&)>& directoryNameText) {
  std::u16string r;
  for (DWORD i = 0; i < dps.cDistPoint; ++i) {
    const CRL_DIST_POINT_NAME& n = dps.rgDistPoint[i].DistPointName;
    if (n.dwDistPointNameChoice != CRL_DIST_POINT_FULL_NAME) continue;
    for (DWORD j = 0; j < n.FullName.cAltEntry; ++j) {
      const CERT_ALT_NAME_ENTRY& e = n.FullName.rgAltEntry[j];
      std::u16string item;
      switch (e.dwAltNameChoice) {
        case CERT_ALT_NAME_RFC822_NAME: item = u"Rfc822Name=" + ReportValue(plat::FromPtr16(e.pwszRfc822Name)); break;
        case CERT_ALT_NAME_DNS_NAME: item = u"DNSName=" + ReportValue(plat::FromPtr16(e.pwszDNSName)); break;
        case CERT_ALT_NAME_URL: item = u"URL=" + ReportValue(plat::FromPtr16(e.pwszURL)); break;
        case CERT_ALT_NAME_IP_ADDRESS: item = u"IPAddress=" + IpText(e.IPAddress); break;
        // The callback's text goes in unchanged, so the callback itself must keep it on one line
        // and clean its values, as NameOnOneLine does.
        case CERT_ALT_NAME_DIRECTORY_NAME: item = u"DirectoryName=" + directoryNameText(e.DirectoryName); break;
        case CERT_ALT_NAME_REGISTERED_ID:
          if (e.pszRegisteredID) item = U16(e.pszRegisteredID);
          break;
        // This continues the loop over the names, passing over the append below, so an unsupported
        // kind does not leave a blank line.
        default: continue;
      }
      r += u" " + item + kCrLf;
    }
  }
  return r;
}

// Reads the raw elements of a private key usage period. Each must be 17 bytes: a tag, a length and
// the fifteen characters of "YYYYMMDDHHMMSSZ". One element of another size makes the whole result
// empty, and this first pass is what allows the fixed offsets in the second.
std::u16string KeyPeriodLines(const CRYPT_SEQUENCE_OF_ANY& seq) {
  for (DWORD i = 0; i < seq.cValue; ++i)
    if (seq.rgValue[i].cbData != 17) return {};
  std::u16string r;
  for (DWORD i = 0; i < seq.cValue; ++i) {
    const uint8_t* p = seq.rgValue[i].pbData;
    // 0x80 and 0x81 are the context tags [0] and [1], the start and the end of the period; an
    // element with another tag is skipped.
    const char16_t* key = p[0] == 0x80 ? u"SecNotBefore=" : p[0] == 0x81 ? u"SecNotAfter=" : nullptr;
    if (!key) continue;
    // Picks character k of the date, after the tag and length bytes. From "20240307090500Z", c(6)
    // and c(7) give "07", c(4) and c(5) "03", c(2) and c(3) "24", so the line reads "07-03-24
    // 09:05:00 (GMT)". The century digits and the final Z are not used.
    auto c = [&](int k) { return std::u16string(1, static_cast<char16_t>(p[2 + k])); };
    std::u16string date = c(6) + c(7) + u"-" + c(4) + c(5) + u"-" + c(2) + c(3) + u" " + c(8) + c(9) + u":" + c(10) +
                          c(11) + u":" + c(12) + c(13) + u" (GMT)";
    // The characters were copied without checking that they are digits, so the date needs
    // ReportValue like any other value.
    r += key + ReportValue(date) + kCrLf;
  }
  return r;
}

// ---- The report writer ----

class TCrtReport {
 public:
  // Keeps a reference to the provider, which must outlive the writer.
  explicit TCrtReport(TIntelProvider& p) : p_(p) {}

  // Succeeds only when the extension exists, decodes, and has its pointers checked by
  // HoldsDecoded. A null e is simply false, without a log entry here, which lets callers chain it
  // to FindExt. After false, out must not be used, since it may hold a structure that was
  // rejected.
  bool DecodeExt(const CERT_EXTENSION* e, LPCSTR type, TDecoded& out) {
    if (!e || p_.Decode(type, e->Value.pbData, e->Value.cbData, out, "GetAttribFromExtension - CryptDecodeObject",
                        "GetAttribFromExtension - CryptDecodeObject2") != 0)
      return false;
    if (HoldsDecoded(type, out)) return true;
    // A rejected structure is logged and from then on treated like a missing extension: the report
    // goes on without its lines.
    LogErrorCode("GetAttribFromExtension - decoded structure points outside itself", CRYPT_E_ASN1_ERROR);
    return false;
  }

  // Gives "label", then "name(OID)", or the bare OID when no friendly name is known. No line break
  // is added; callers append it.
  std::u16string AlgorithmLine(std::u16string_view label, const TCryptAlgorithm& alg) {
    std::u16string name = p_.FriendlyOidName(alg.OID.c_str());
    std::u16string r = std::u16string(label) + (name.empty() ? U16(alg.OID) : name + u"(" + U16(alg.OID) + u")");
    if (!alg.Parameters.empty()) r += u", Parameters: " + alg.Parameters;
    return r;
  }

  // Joins the usages with ";". An OID without a friendly name still gets its brackets, as in
  // "(1.2.3)", unlike in AlgorithmLine.
  std::u16string ExtKeyUsageToText(const CERT_ENHKEY_USAGE& u) {
    std::u16string r;
    for (DWORD i = 0; i < u.cUsageIdentifier; ++i) {
      const char* oid = u.rgpszUsageIdentifier[i];
      if (!oid) continue;
      if (!r.empty()) r += u";";
      r += p_.FriendlyOidName(oid) + u"(" + U16(oid) + u")";
    }
    return r;
  }

  // PrintableString, IA5String, BMPString and UTF8String values; anything else is empty.
  std::u16string DecodeAnyString(const CRYPT_OBJID_BLOB& v) {
    TDecoded d;
    if (!v.pbData || p_.Decode(X509_NAME_VALUE, v.pbData, v.cbData, d, "DecodeAnyString - CryptDecodeObject",
                               "DecodeAnyString - CryptDecodeObject1") != 0)
      return {};
    const auto* nv = d.As<CERT_NAME_VALUE>();
    std::string_view bytes(reinterpret_cast<const char*>(nv->Value.pbData), nv->Value.cbData);
    switch (nv->dwValueType) {
      case CERT_RDN_PRINTABLE_STRING:
      case CERT_RDN_IA5_STRING: return U16(bytes);
      case CERT_RDN_UTF8_STRING: return plat::Utf8ToUtf16(bytes);
      case CERT_RDN_BMP_STRING:
        // A BMPString has two bytes to a character, so an odd length cannot be whole and gives
        // empty text.
        return bytes.size() % 2 ? std::u16string()
                                : GetStringFromInverseUnicode(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    return {};
  }

  std::u16string AltNamesToText(const CERT_ALT_NAME_INFO& names, std::u16string_view prefix) {
    return AltNameLines(names, prefix, [this](const CRYPT_OBJID_BLOB& v) { return DecodeAnyString(v); });
  }

  // Serves three uses that differ by prefix: none for the certificate's own issuer key, "CR" and
  // "PreviousCert" for the linked ones. The prefix reaches the name lines too, as in
  // "CRAkiSubjectCN=". Empty parts give no line.
  std::u16string AuthorityKeyIdToText(const CERT_AUTHORITY_KEY_ID2_INFO& aki, std::u16string_view prefix) {
    std::u16string r, p(prefix);
    // CryptoAPI holds serial numbers with the lowest byte first, so the bytes are reversed to give
    // the usual reading order.
    if (aki.AuthorityCertSerialNumber.cbData)
      r += p + u"AkiSN=" + ReversedBufferToHex(aki.AuthorityCertSerialNumber.pbData, aki.AuthorityCertSerialNumber.cbData) +
           kCrLf;
    if (aki.KeyId.cbData) r += p + u"AkiKId=" + Hex(aki.KeyId, 200) + kCrLf;
    for (DWORD i = 0; i < aki.AuthorityCertIssuer.cAltEntry; ++i) {
      const CERT_ALT_NAME_ENTRY& e = aki.AuthorityCertIssuer.rgAltEntry[i];
      if (e.dwAltNameChoice == CERT_ALT_NAME_DIRECTORY_NAME)
        r += NameToText(p_.GetCertInfoName(e.DirectoryName), p + u"AkiSubject");
    }
    return r;
  }

  // Each distribution point takes one line, hence NameOnOneLine here and not NameToText.
  std::u16string GetCRLDistPoints(const CRL_DIST_POINTS_INFO& dps) {
    return CrlDistPointLines(dps, [this](const CERT_NAME_BLOB& n) { return NameOnOneLine(p_.GetCertInfoName(n)); });
  }

  // Returns its lines without a final line break, and an empty string when there is nothing to
  // show; Header adds the break only to text that is not empty. The usage is shown only if it is
  // exactly one byte long.
  std::u16string GetKeyAttributesText(const CERT_KEY_ATTRIBUTES_INFO& ka) {
    std::u16string r;
    if (ka.KeyId.cbData) r += u"KAKeyID=" + Hex(ka.KeyId, 255);
    if (ka.IntendedKeyUsage.cbData == 1) {
      if (!r.empty()) r += kCrLf;
      r += u"KASKU=" + KeyUsageToText(ka.IntendedKeyUsage.pbData[0]);
    }
    return r;
  }

  // Decodes to a plain sequence because KeyPeriodLines works on the encoded bytes of each element.
  // A missing extension gives empty text.
  std::u16string GetPrivateKeyPeriodText(const CERT_EXTENSION* e) {
    TDecoded d;
    return DecodeExt(e, X509_SEQUENCE_OF_ANY, d) ? KeyPeriodLines(*d.As<CRYPT_SEQUENCE_OF_ANY>()) : std::u16string();
  }

  // Looks for two extensions that have OIDs of their own but the content of an authority key
  // identifier. That is why DecodeExt gets the key identifier's OID as type and not e.pszObjId:
  // the type selects both the decoder and the pointer check. Lines follow the order of the
  // extensions.
  std::u16string GetLinkedCertText(const CERT_INFO* ci) {
    const std::string cr = PrivateAttrOid(15), previous = RequestAttrOid(6);
    std::u16string r;
    for (DWORD i = 0; i < ci->cExtension; ++i) {
      const CERT_EXTENSION& e = ci->rgExtension[i];
      if (!e.pszObjId) continue;
      const char16_t* prefix = cr == e.pszObjId ? u"CR" : previous == e.pszObjId ? u"PreviousCert" : nullptr;
      TDecoded d;
      if (prefix && DecodeExt(&e, szOID_AUTHORITY_KEY_IDENTIFIER2, d))
        r += AuthorityKeyIdToText(*d.As<CERT_AUTHORITY_KEY_ID2_INFO>(), prefix);
    }
    return r;
  }

  // The dates are optional: a null or zero value in either one drops both lines. RequestBody
  // passes null, as a request has no validity period.
  std::u16string PublicKeyToText(const CRYPT_BIT_BLOB& key, const FILETIME* notAfter, const FILETIME* notBefore,
                                 const TCryptAlgorithm& alg) {
    std::u16string r = AlgorithmLine(u"PKeyAlg=", alg) + kCrLf;
    if (notAfter && notBefore && !IsZero(*notAfter) && !IsZero(*notBefore)) {
      const TSystemTime na = FileTimeToSystemTime(*notAfter), nb = FileTimeToSystemTime(*notBefore);
      // Two digits of the year are written up to 2079 and four from 2080 on: 2079 gives "79", 2080
      // gives "2080". NotBefore stays at two digits.
      r += u"NotAfter=" + ReportDate(na, na.wYear >= 2080) + kCrLf;
      r += u"NotBefore=" + ReportDate(nb, false) + kCrLf;
    }
    // "PKey=" stands alone on its line with the hex below it, and a blank line closes the block.
    return r + u"PKey=" + kCrLf + Hex(key.pbData, key.cbData, 18) + kCrLf + kCrLf;
  }

  // The signature algorithm and signature of a signed blob; false when it does not decode.
  bool GetCertSignText(const void* blob, DWORD size, std::u16string& text) {
    TDecoded d;
    if (p_.Decode(X509_CERT, blob, size, d, " - CryptDecodeObject", " - CryptDecodeObject1") != 0) return false;
    const auto* sc = d.As<CERT_SIGNED_CONTENT_INFO>();
    TCryptAlgorithm alg;
    p_.FillCryptAlgorithm(sc->SignatureAlgorithm, alg);
    text = AlgorithmLine(u"CertSignAlg=", alg) + kCrLf;
    if (sc->Signature.cbData) text += u"CertSign=" + std::u16string(kCrLf) + Hex(sc->Signature.pbData, sc->Signature.cbData, 16) + kCrLf;
    return true;
  }

  // Builds the first part of the certificate report; the order of the appends is the order of its
  // lines. Missing extensions usually just leave out their lines, but "STOOL=" is always written,
  // with an empty value if need be. Subject lines have no prefix, issuer lines have "I".
  std::u16string Header(PCCERT_CONTEXT ctx) {
    const CERT_INFO* ci = ctx->pCertInfo;
    const DWORD n = ci->cExtension;
    const CERT_EXTENSION* exts = ci->rgExtension;
    TCertInfo info;
    p_.GetCertInfoByContext(ci, info);
    std::u16string r = NameToText(info.Subject, u"") + u"SN=" + info.UID + kCrLf + NameToText(info.Issuer, u"I");
    if (auto* ku = FindExt(n, exts, szOID_KEY_USAGE)) r += u"SKU=" + KeyUsageToText(KeyUsageByte(ku->Value)) + kCrLf;
    TDecoded eku;
    // cUsageIdentifier may be read only after DecodeExt has succeeded, so the order of the two
    // conditions must stay.
    if (DecodeExt(FindExt(n, exts, szOID_ENHANCED_KEY_USAGE), szOID_ENHANCED_KEY_USAGE, eku) &&
        eku.As<CERT_ENHKEY_USAGE>()->cUsageIdentifier > 0)
      r += u"PKU=" + ExtKeyUsageToText(*eku.As<CERT_ENHKEY_USAGE>()) + kCrLf;
    if (auto* ski = FindExt(n, exts, szOID_SUBJECT_KEY_IDENTIFIER)) {
      TDecoded d;
      if (p_.Decode(X509_OCTET_STRING, ski->Value.pbData, ski->Value.cbData, d, "GetKeySPKId - CryptDecodeObject",
                    "GetKeySPKId - CryptDecodeObject1") == 0)
        r += u"SPKId=" + Hex(*d.As<CRYPT_DATA_BLOB>(), 200) + kCrLf;
    }
    TDecoded san;
    if (DecodeExt(FindExt(n, exts, szOID_SUBJECT_ALT_NAME2), szOID_SUBJECT_ALT_NAME2, san)) {
      const auto* names = san.As<CERT_ALT_NAME_INFO>();
      for (DWORD i = 0; i < names->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
        if (e.dwAltNameChoice == CERT_ALT_NAME_OTHER_NAME && e.pOtherName && e.pOtherName->pszObjId &&
            std::strcmp(e.pOtherName->pszObjId, "2.5.4.12") == 0) {
          // Writes the raw encoded value as hex, and only for the first such name. CertBody shows
          // the same OID again, decoded to text, as "AltT=".
          r += u"RGKeyNum=" + Hex(e.pOtherName->Value, 200) + kCrLf;
          break;
        }
      }
    }
    TDecoded aki;
    if (DecodeExt(FindExt(n, exts, szOID_AUTHORITY_KEY_IDENTIFIER2), szOID_AUTHORITY_KEY_IDENTIFIER2, aki))
      r += AuthorityKeyIdToText(*aki.As<CERT_AUTHORITY_KEY_ID2_INFO>(), u"");
    // Here the last extension with the OID counts, while the other lookups in this method take the
    // first.
    const CERT_EXTENSION* tool = FindExt(n, exts, kSubjectSignToolOid, true);
    r += u"STOOL=" + (tool ? ReportValue(DecodeAnyString(tool->Value)) : std::u16string()) + kCrLf;
    // A negative kind means there is nothing to report, so the line is left out.
    const int32_t kind = p_.GetIdentificationKind(ci);
    if (kind >= 0) r += u"IdentKind=" + plat::DecimalText(kind) + kCrLf;
    TDecoded dp;
    if (DecodeExt(FindExt(n, exts, szOID_CRL_DIST_POINTS), szOID_CRL_DIST_POINTS, dp))
      r += u"CRLDp=" + std::u16string(kCrLf) + GetCRLDistPoints(*dp.As<CRL_DIST_POINTS_INFO>()) + kCrLf;
    std::u16string signText;
    // Decoded here but written at the end, after the key attributes. If it fails, the algorithm
    // from info is written at this point instead, without a signature; the two cases therefore
    // place "CertSignAlg=" differently.
    const bool signedOk = GetCertSignText(ctx->pbCertEncoded, ctx->cbCertEncoded, signText);
    if (!signedOk) r += AlgorithmLine(u"CertSignAlg=", info.SignAlg) + kCrLf;
    TDecoded ka;
    if (DecodeExt(FindExt(n, exts, szOID_KEY_ATTRIBUTES), szOID_KEY_ATTRIBUTES, ka)) {
      std::u16string t = GetKeyAttributesText(*ka.As<CERT_KEY_ATTRIBUTES_INFO>());
      if (!t.empty()) r += t + kCrLf;
    }
    if (signedOk) r += signText + kCrLf;
    return r;
  }

  std::u16string CertBody(PCCERT_CONTEXT ctx) {
    const CERT_INFO* ci = ctx->pCertInfo;
    // Versions are stored from zero, so a stored 2 is printed as 3. Widening first keeps the
    // addition from wrapping at the largest DWORD.
    std::u16string r = u"CertVer=" + plat::DecimalText(int64_t(ci->dwVersion) + 1) + kCrLf;
    TDecoded san, ian;
    if (DecodeExt(FindExt(ci->cExtension, ci->rgExtension, szOID_SUBJECT_ALT_NAME2), szOID_SUBJECT_ALT_NAME2, san))
      r += AltNamesToText(*san.As<CERT_ALT_NAME_INFO>(), u"");
    if (DecodeExt(FindExt(ci->cExtension, ci->rgExtension, szOID_ISSUER_ALT_NAME2), szOID_ISSUER_ALT_NAME2, ian))
      r += AltNamesToText(*ian.As<CERT_ALT_NAME_INFO>(), u"I");
    r += GetPrivateKeyPeriodText(FindExt(ci->cExtension, ci->rgExtension, szOID_PRIVATEKEY_USAGE_PERIOD));
    return r + GetLinkedCertText(ci);
  }

  // Starts with the public key block, puts usages in front of it and appends the rest. The result
  // runs: PKU, SKU, public key, signature, alternative names, SPKId, key period. der must be the
  // whole signed request, because the signature lies outside CERT_REQUEST_INFO.
  std::u16string RequestBody(const CERT_REQUEST_INFO& ri, const TBytes& der) {
    // Extensions of the request: those of every extension-request attribute with exactly one value.
    std::vector<TDecoded> lists;
    for (DWORD i = 0; i < ri.cAttribute; ++i) {
      const CRYPT_ATTRIBUTE& a = ri.rgAttribute[i];
      if (!a.pszObjId || a.cValue != 1 ||
          (std::strcmp(a.pszObjId, szOID_RSA_certExtensions) != 0 && std::strcmp(a.pszObjId, szOID_CERT_EXTENSIONS) != 0))
        continue;
      TDecoded d;
      if (p_.Decode(CAPI_X509_EXTENSIONS, a.rgValue[0].pbData, a.rgValue[0].cbData, d,
                    "GetAttribFromExtension - CryptDecodeObject", "GetAttribFromExtension - CryptDecodeObject2") == 0)
        lists.push_back(std::move(d));
    }
    // Calls fn for each extension with that OID, across all the lists, until fn returns false,
    // which ends the whole walk. The references it hands out lead into lists, so lists must not
    // change while san, ski or period are in use.
    auto each = [&](const char* oid, auto&& fn) {
      for (auto& l : lists) {
        const auto* exts = l.As<CERT_EXTENSIONS>();
        for (DWORD i = 0; i < exts->cExtension; ++i)
          if (exts->rgExtension[i].pszObjId && std::strcmp(exts->rgExtension[i].pszObjId, oid) == 0)
            if (!fn(exts->rgExtension[i])) return;
      }
    };
    TCryptAlgorithm alg;
    p_.FillCryptAlgorithm(ri.SubjectPublicKeyInfo.Algorithm, alg);
    std::u16string body = PublicKeyToText(ri.SubjectPublicKeyInfo.PublicKey, nullptr, nullptr, alg);
    // Returning false makes the first key usage the only one. The line is put in front of the
    // body.
    each(szOID_KEY_USAGE, [&](const CERT_EXTENSION& e) {
      body = u"SKU=" + KeyUsageToText(KeyUsageByte(e.Value)) + kCrLf + body;
      return false;
    });
    std::u16string eku;
    // Returns true to collect the usages of all matching extensions into one "PKU=" line. As it is
    // put in front after SKU, it ends up first.
    each(szOID_ENHANCED_KEY_USAGE, [&](const CERT_EXTENSION& e) {
      TDecoded d;
      if (DecodeExt(&e, szOID_ENHANCED_KEY_USAGE, d)) eku += ExtKeyUsageToText(*d.As<CERT_ENHKEY_USAGE>());
      return true;
    });
    if (!eku.empty()) body = u"PKU=" + eku + kCrLf + body;
    std::u16string signText;
    if (GetCertSignText(der.data(), static_cast<DWORD>(der.size()), signText)) body += signText;
    const CERT_EXTENSION* san = nullptr;
    const CERT_EXTENSION* ski = nullptr;
    const CERT_EXTENSION* period = nullptr;
    // Stores the address and returns true, so the walk goes on and the last match wins; the next
    // line does the same for ski.
    each(szOID_SUBJECT_ALT_NAME2, [&](const CERT_EXTENSION& e) { return san = &e, true; });
    each(szOID_SUBJECT_KEY_IDENTIFIER, [&](const CERT_EXTENSION& e) { return ski = &e, true; });
    TDecoded ka;
    // Stops at the first key attributes that hold a private key period. Each try decodes into the
    // same ka, so stopping there is what keeps ka matched to period; going on would overwrite it.
    each(szOID_KEY_ATTRIBUTES, [&](const CERT_EXTENSION& e) {
      if (!DecodeExt(&e, szOID_KEY_ATTRIBUTES, ka) || !ka.As<CERT_KEY_ATTRIBUTES_INFO>()->pPrivateKeyUsagePeriod)
        return true;
      period = &e;
      return false;
    });
    TDecoded d;
    if (DecodeExt(san, szOID_SUBJECT_ALT_NAME2, d)) {
      std::u16string lines = AltNamesToText(*d.As<CERT_ALT_NAME_INFO>(), u"");
      if (!lines.empty()) body += lines + kCrLf;
    }
    // Reuses d, which is possible because the alternative names have already been turned into
    // text.
    if (ski && p_.Decode(X509_OCTET_STRING, ski->Value.pbData, ski->Value.cbData, d, "GetKeySPKId - CryptDecodeObject",
                         "GetKeySPKId - CryptDecodeObject1") == 0)
      body += u"SPKId=" + Hex(*d.As<CRYPT_DATA_BLOB>(), 200) + kCrLf;
    if (period) {
      const auto* k = ka.As<CERT_KEY_ATTRIBUTES_INFO>();
      // These dates are the private key's usage period. They use the same keys as the validity
      // lines of PublicKeyToText, which wrote none for a request.
      body += u"NotAfter=" + ReportDate(FileTimeToSystemTime(k->pPrivateKeyUsagePeriod->NotAfter), false) + kCrLf +
              u"NotBefore=" + ReportDate(FileTimeToSystemTime(k->pPrivateKeyUsagePeriod->NotBefore), false);
      // The NotBefore line is still open here, so the break comes before the key ID and the final
      // one follows for either case.
      if (k->KeyId.cbData) body += kCrLf + (u"KAKeyID=" + Hex(k->KeyId, 255));
      body += kCrLf;
    }
    return body;
  }

 private:
  TIntelProvider& p_;
};

// ---- TIntelProvider's reports ----

int32_t TIntelProvider::GetPublicKeyReportHeaderByContext(PCCERT_CONTEXT UserCert, std::u16string& aReport) {
  if (!UserCert || !UserCert->pCertInfo || !FInitialize) return kCrtNotBound;
  aReport = TCrtReport(*this).Header(UserCert);
  return 0;
}

int32_t TIntelProvider::GetPublicKeyReportByContext(PCCERT_CONTEXT pUserCert, std::u16string& aReport) {
  if (!pUserCert || !pUserCert->pCertInfo || !FInitialize) return kCrtNotBound;
  const CERT_INFO* ci = pUserCert->pCertInfo;
  uint32_t size = 0;
  // The first call, with a null buffer, asks for the size; the second fills a buffer of that size.
  if (int32_t rc = GetPublicKeyFromCertificate(pUserCert, nullptr, size)) return rc;
  TBytes key(size);
  if (int32_t rc = GetPublicKeyFromCertificate(pUserCert, key.data(), size)) return rc;
  TCryptAlgorithm alg;
  FillCryptAlgorithm(ci->SubjectPublicKeyInfo.Algorithm, alg);
  // The blob only points into key, so key must stay alive and keep its size until the text is
  // built. The zero means no unused bits.
  CRYPT_BIT_BLOB keyBlob{size, key.data(), 0};
  aReport = TCrtReport(*this).PublicKeyToText(keyBlob, &ci->NotAfter, &ci->NotBefore, alg);
  char thumb[40];
  int32_t thumbSize = sizeof thumb;
  // A failed hash costs only the "Thmb=" line; the report still counts as successful. The text is
  // bounded by thumbSize, not by a terminating zero.
  if (HashDataByOID(pUserCert->pbCertEncoded, pUserCert->cbCertEncoded, thumbSize, thumb, 2, szOID_OIWSEC_sha1) == 0)
    aReport += u"Thmb=" + U16(std::string_view(thumb, static_cast<size_t>(thumbSize)));
  return 0;
}

// Joins header, body and public key. The text is built in a local string, so aReport changes only
// on success.
int32_t TIntelProvider::GetReportByCert(const TBytes& Cert, std::u16string& aReport) {
  TBytes copy = Cert;
  PCCERT_CONTEXT ctx = nullptr;
  if (int32_t rc = CreateCertContextByBuffer(copy, ctx)) return rc;
  std::u16string report;
  try {
    TCrtReport writer(*this);
    report = writer.Header(ctx) + writer.CertBody(ctx);
    std::u16string keyPart;
    // A public key that cannot be read does not fail the report; its part is left out.
    if (GetPublicKeyReportByContext(ctx, keyPart) == 0) report += keyPart;
  } catch (...) {
    // The context is a raw handle, so it is freed on both paths, here before rethrowing and below
    // after normal use. A return added inside the try block would have to free it as well.
    FreeCertContext(ctx);
    throw;
  }
  FreeCertContext(ctx);
  aReport = std::move(report);
  return 0;
}

int32_t TIntelProvider::GetReportByReq(const TBytes& Req, std::u16string& aReport) {
  TBytes der = Req;
  uint32_t size = 0;
  if (int32_t rc = DecodeRequestBuffer(der, nullptr, size)) return rc;
  // Serves as the owner of the decoded request: ri points into it, so info must live until
  // RequestBody is done.
  TDecoded info;
  info.Resize(size);
  if (int32_t rc = DecodeRequestBuffer(der, info.Data(), size)) return rc;
  const auto* ri = info.As<CERT_REQUEST_INFO>();
  TCrtReport writer(*this);
  // The buffer that was decoded is also handed to RequestBody, which takes the signature from it.
  aReport = NameToText(GetCertInfoName(ri->Subject), u"") + writer.RequestBody(*ri, der);
  return 0;
}

int32_t IntelGetReportByCert(const TBytes& Cert, std::u16string& aReport) {
  return IntelProvider().GetReportByCert(Cert, aReport);
}

int32_t IntelGetReportByReq(const TBytes& Req, std::u16string& aReport) {
  return IntelProvider().GetReportByReq(Req, aReport);
}

}  // namespace zrs
