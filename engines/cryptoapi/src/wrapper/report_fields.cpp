// report_fields: name lines, key usages, key identifiers, CRL distribution points, policies,
// key attributes and the other single values of the reports.
#include "report_fields.h"

#include <cstring>

#include "cert_loading.h"
#include "signing_context.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "framework/text_trim.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Turns single values of certificates and requests into report text through CryptoAPI. Data comes
// in as an encoded blob or an extension list: FindExtension picks the raw value by OID, CapiDecode
// decodes it into a TDecoded block and checks its inner pointers, and the field function formats
// what it needs. That block owns the memory the decoded structure points into, so it has to
// outlive every pointer taken from it. Most functions clear their output text first and return 0,
// kFieldAbsent or an error code, so a missing extension can be told from a broken one.
std::u16string Ascii(std::string_view s) { return plat::Cp1251ToUtf16(s); }

struct TNameKeyword {
  const char* oid;
  const char16_t* key;
};
// The order of this table is the order of the lines GetNameKeyLines writes. A name attribute whose
// OID is not listed here gives no line at all.
constexpr TNameKeyword kNameKeywords[] = {
    {"2.5.4.3", u"CN"},           {"2.5.4.6", u"C"},           {"2.5.4.8", u"S"},
    {"2.5.4.7", u"L"},            {"2.5.4.10", u"O"},          {"2.5.4.11", u"OU"},
    {"1.2.840.113549.1.9.1", u"E"}, {"2.5.4.12", u"T"},        {"1.2.643.100.1", u"OGRN"},
    {"1.2.643.100.5", u"OGRNIP"}, {"1.2.643.100.3", u"SNILS"}, {"1.2.643.3.131.1.1", u"INN"},
    {"1.2.643.100.4", u"INNLE"},  {"0.9.2342.19200300.100.1.25", u"DC"}, {"2.5.4.9", u"ST"},
    {"2.5.4.41", u"FIO"},         {"2.5.4.4", u"SNAME"},       {"2.5.4.42", u"GN"},
};

// Works from the outside in: the RDN array is tested before its elements are read, and each
// attribute array before its values, so the check itself does not follow a pointer that leaves the
// block.
bool HoldsName(const TDecoded& d) {
  const auto* n = d.As<CERT_NAME_INFO>();
  if (!d.Holds(n->rgRDN, size_t(n->cRDN) * sizeof(CERT_RDN))) return false;
  for (DWORD i = 0; i < n->cRDN; ++i) {
    const CERT_RDN& r = n->rgRDN[i];
    if (!d.Holds(r.rgRDNAttr, size_t(r.cRDNAttr) * sizeof(CERT_RDN_ATTR))) return false;
    for (DWORD j = 0; j < r.cRDNAttr; ++j)
      if (!d.Holds(r.rgRDNAttr[j].Value.pbData, r.rgRDNAttr[j].Value.cbData)) return false;
  }
  return true;
}

// A null pointer passes as an absent text. Otherwise the terminator has to lie inside the block
// too, so a later read up to the zero stays within it.
template <class Ch>
bool HoldsText(const TDecoded& d, const Ch* s) {
  if (!s) return true;
  // Each character is tested before it is read, in steps of one byte for char and two for a UTF-16
  // character. Reaching the end of the block without a zero ends the loop and fails the text.
  for (const Ch* q = s; d.Holds(q, sizeof(Ch)); ++q)
    if (*q == 0) return true;
  return false;
}

// Same order as HoldsName: the policy array, then each policy's OID and qualifier array, then each
// qualifier's OID and encoded bytes. GetPoliciesText indexes these arrays with no bounds test of
// its own.
bool HoldsPolicies(const TDecoded& d) {
  const auto* p = d.As<CERT_POLICIES_INFO>();
  if (!d.Holds(p->rgPolicyInfo, size_t(p->cPolicyInfo) * sizeof(CERT_POLICY_INFO))) return false;
  for (DWORD i = 0; i < p->cPolicyInfo; ++i) {
    const CERT_POLICY_INFO& pi = p->rgPolicyInfo[i];
    if (!HoldsText(d, pi.pszPolicyIdentifier) ||
        !d.Holds(pi.rgPolicyQualifier, size_t(pi.cPolicyQualifier) * sizeof(CERT_POLICY_QUALIFIER_INFO)))
      return false;
    for (DWORD j = 0; j < pi.cPolicyQualifier; ++j)
      if (!HoldsText(d, pi.rgPolicyQualifier[j].pszPolicyQualifierId) ||
          !d.Holds(pi.rgPolicyQualifier[j].Qualifier.pbData, pi.rgPolicyQualifier[j].Qualifier.cbData))
        return false;
  }
  return true;
}

bool HoldsUserNotice(const TDecoded& d) {
  const auto* n = d.As<CERT_POLICY_QUALIFIER_USER_NOTICE>();
  if (!HoldsText(d, n->pszDisplayText)) return false;
  // The reference is optional. When present, the structure must lie in the block before its
  // organization pointer is read, which the order of the && operands ensures.
  if (!n->pNoticeReference) return true;
  return d.Holds(n->pNoticeReference, sizeof(CERT_POLICY_QUALIFIER_NOTICE_REFERENCE)) &&
         HoldsText(d, n->pNoticeReference->pszOrganization);
}

bool HoldsStructure(LPCSTR type, const TDecoded& d) {
  if (type == X509_UNICODE_NAME) return HoldsName(d);
  // CryptoAPI passes a structure type either as a small number in the pointer or as a pointer to
  // an OID string. Values up to 0xFFFF are numbers and must not be read as text, hence the test
  // before the string_view is built.
  if (reinterpret_cast<uintptr_t>(type) > 0xFFFF) {
    std::string_view oid(type);
    if (oid == szOID_CERT_POLICIES) return HoldsPolicies(d);
    if (oid == szOID_PKIX_POLICY_QUALIFIER_USERNOTICE) return HoldsUserNotice(d);
  }
  return DecodedHoldsItself(type, d);
}

// The key usage byte: the first content byte of the bit string, the fourth byte of the value.
uint8_t KeyUsageFlags(const CRYPT_OBJID_BLOB& v) {
  // DER of a bit string is tag 03, length, count of unused bits, then content: 03 02 05 A0 gives
  // A0. The length must be at least 2 to cover the count and one content byte, and below 0x80 to
  // be a one-byte length. Anything else gives 0, the same as a usage with no bits set.
  return v.pbData && v.cbData >= 4 && v.pbData[0] == 0x03 && v.pbData[1] >= 2 && v.pbData[1] < 0x80 ? v.pbData[3] : 0;
}

// Group 0 makes CryptFindOIDInfo search every OID group. The entry it returns belongs to the
// system and is not freed; an unregistered OID gives an empty name.
std::u16string OidName(TCryptoAPI20_DLL& dll, const char* oid) {
  PCCRYPT_OID_INFO info = dll.Crypt()->CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid, 0);
  return info && info->pwszName ? plat::FromPtr16(info->pwszName) : std::u16string();
}

// Rejoins the lines of GetNameKeyLines with commas: "CN=A", CR LF, "O=B", CR LF becomes "CN=A,
// O=B". The result code is not needed, because a name that fails to decode leaves the lines empty
// and so the result too.
std::u16string NameOnOneLine(TCryptoAPI20_DLL& dll, const CERT_NAME_BLOB& name) {
  std::u16string lines;
  GetNameKeyLines(dll, name, u"", lines);
  std::u16string r;
  for (size_t pos = 0; pos < lines.size();) {
    size_t end = lines.find(kCrLf, pos);
    if (end == std::u16string::npos) end = lines.size();
    if (!r.empty()) r += u", ";
    r += lines.substr(pos, end - pos);
    // Steps over CR LF. In the example the first line ends at 4 and the next starts at 6, ends at
    // 9 and moves pos to 11, the size, which stops the loop.
    pos = end + 2;
  }
  return r;
}

}  // namespace

std::u16string HexDump(const void* data, size_t size, int32_t lineLen) { return BufferToHexStr(data, size, 2, lineLen); }

std::u16string FileTimeText(const FILETIME& ft, bool fourDigitYear) {
  return ReportDate(FileTimeToSystemTime(ft), fourDigitYear);
}

// Both ends belong to the range: 420 and 423 match, 419 and 424 do not. GetPublicKeyParamText asks
// the provider for its key text only when this holds.
bool IsAvestProvider(const TCryptoAPI20_DLL& dll) { return dll.FProviderType >= 420 && dll.FProviderType <= 423; }

// CryptDecodeObject puts the structure and the data it points to into one buffer, so the first
// call asks for the size and the second fills it. Callers have to go by the result: after a failed
// pointer check `out` still holds the rejected structure.
int32_t CapiDecode(TCryptoAPI20_DLL& dll, LPCSTR type, const void* data, DWORD size, TDecoded& out,
                   std::u16string_view lenStep, std::u16string_view step) {
  TCapiCrypt32& c = *dll.Crypt();
  DWORD need = 0;
  // Null or empty input is refused before the API is called, and nothing is logged for it.
  if (!data || !size) return kFieldNoWindowsError;
  if (!c.CryptDecodeObject(kCapiEncoding, type, static_cast<const BYTE*>(data), size, 0, nullptr, &need))
    return LastCryptoError(lenStep, kFieldNoWindowsError);
  out.Resize(need);
  if (!c.CryptDecodeObject(kCapiEncoding, type, static_cast<const BYTE*>(data), size, 0, out.Data(), &need))
    return LastCryptoError(step, kFieldNoWindowsError);
  // The second call sets `need` to the bytes really used, which can be fewer than the first call
  // asked for. The cut comes before the pointer check, so that the check works with the real end
  // of the data.
  out.Trim(need);
  if (!HoldsStructure(type, out)) {
    CryptDebugOut(std::u16string(step) + u" - decoded structure points outside itself");
    return kFieldNoWindowsError;
  }
  return 0;
}

// The result points into the caller's array and lives no longer than the certificate or request
// behind it. With duplicates the first one wins, and entries without an OID are passed over.
const CERT_EXTENSION* FindExtension(TExtensions exts, std::string_view oid) {
  for (const CERT_EXTENSION& e : exts)
    if (e.pszObjId && oid == e.pszObjId) return &e;
  return nullptr;
}

// Runs in two passes: decode every matching attribute into lists_, then collect the extensions.
// Collecting waits until lists_ has stopped growing.
TRequestExtensions::TRequestExtensions(TCryptoAPI20_DLL& dll, const CERT_REQUEST_INFO& ri) {
  for (DWORD i = 0; ri.rgAttribute && i < ri.cAttribute; ++i) {
    const CRYPT_ATTRIBUTE& a = ri.rgAttribute[i];
    // An attribute with another OID, or with no value or several, is passed over and the rest are
    // still read.
    if (!a.pszObjId || a.cValue != 1 || !a.rgValue ||
        (std::strcmp(a.pszObjId, szOID_RSA_certExtensions) != 0 && std::strcmp(a.pszObjId, szOID_CERT_EXTENSIONS) != 0))
      continue;
    TDecoded d;
    // A list that does not decode is dropped without failing the constructor, so Items() can be
    // shorter than what the request holds.
    if (CapiDecode(dll, CAPI_X509_EXTENSIONS, a.rgValue[0].pbData, a.rgValue[0].cbData, d,
                   u"GetAttribFromExtension - CryptDecodeObject", u"GetAttribFromExtension - CryptDecodeObject2") != 0)
      continue;
    lists_.push_back(std::move(d));
  }
  // The blocks of lists_ stay where they are once the vector is complete.
  for (const TDecoded& d : lists_) {
    const auto* exts = d.As<CERT_EXTENSIONS>();
    // This copies the CERT_EXTENSION records but not the OIDs and values they point to. Those stay
    // in the blocks of lists_, which therefore have to live as long as items_.
    for (DWORD i = 0; i < exts->cExtension; ++i) items_.push_back(exts->rgExtension[i]);
  }
}

int32_t GetNameKeyLines(TCryptoAPI20_DLL& dll, const CERT_NAME_BLOB& name, std::u16string_view prefix,
                        std::u16string& text) {
  text.clear();
  TDecoded d;
  if (int32_t r = CapiDecode(dll, X509_UNICODE_NAME, name.pbData, name.cbData, d, u"GetNameKeyLines - CryptDecodeObject",
                             u"GetNameKeyLines - CryptDecodeObject1"))
    return r;
  const auto* info = d.As<CERT_NAME_INFO>();
  // The keyword loop is the outer one, so lines follow the table and not the name: a name holding
  // O=B before CN=A is reported as CN=A, then O=B. Several attributes with the same OID each get a
  // line, in the order of the name.
  for (const TNameKeyword& k : kNameKeywords)
    for (DWORD i = 0; i < info->cRDN; ++i)
      for (DWORD j = 0; j < info->rgRDN[i].cRDNAttr; ++j) {
        const CERT_RDN_ATTR& a = info->rgRDN[i].rgRDNAttr[j];
        if (!a.pszObjId || std::strcmp(a.pszObjId, k.oid) != 0) continue;
        // X509_UNICODE_NAME yields UTF-16 values with their length in bytes, so cbData 6 means
        // three characters. Trailing zeros are removed so that they do not end up in the report.
        std::u16string value(reinterpret_cast<const char16_t*>(a.Value.pbData), a.Value.cbData / sizeof(char16_t));
        while (!value.empty() && value.back() == u'\0') value.pop_back();
        // The prefix is joined directly to the keyword: "AkiSubject" and CN give "AkiSubjectCN=".
        text += std::u16string(prefix) + k.key + u"=" + ReportValue(value) + kCrLf;
      }
  return 0;
}

int32_t GetAttribFromExtension(TCryptoAPI20_DLL& dll, TExtensions exts, const char* oid, void* buffer, DWORD& size) {
  const CERT_EXTENSION* e = FindExtension(exts, oid);
  if (!e) {
    // Absence is a success with size 0 here, while DecodeExtension reports kFieldAbsent for it.
    size = 0;
    return 0;
  }
  // Decoding into a block of its own gives the needed size and runs the pointer check before the
  // caller's buffer is touched.
  TDecoded d;
  if (int32_t r = CapiDecode(dll, oid, e->Value.pbData, e->Value.cbData, d, u"GetAttribFromExtension - CryptDecodeObject",
                             u"GetAttribFromExtension - CryptDecodeObject2"))
    return r;
  // The block is copied whole: its pointers are relocated by decoding once more into the caller's buffer.
  DWORD need = d.Size();
  if (!buffer) {
    size = need;
    return 0;
  }
  if (size < need) {
    size = need;
    return kFieldBufferSmall;
  }
  // A plain copy of the bytes would keep pointers into `d`, which is freed on return.
  if (!dll.Crypt()->CryptDecodeObject(kCapiEncoding, oid, e->Value.pbData, e->Value.cbData, 0, buffer, &size))
    return LastCryptoError(u"GetAttribFromExtension - CryptDecodeObject2", kFieldNoWindowsError);
  return 0;
}

int32_t DecodeExtension(TCryptoAPI20_DLL& dll, TExtensions exts, const char* oid, TDecoded& out) {
  const CERT_EXTENSION* e = FindExtension(exts, oid);
  if (!e) return kFieldAbsent;
  // The OID doubles as the structure type, so the caller must cast `out` to the structure
  // CryptoAPI defines for that OID, such as CRL_DIST_POINTS_INFO for szOID_CRL_DIST_POINTS.
  return CapiDecode(dll, oid, e->Value.pbData, e->Value.cbData, out, u"GetAttribFromExtension - CryptDecodeObject",
                    u"GetAttribFromExtension - CryptDecodeObject2");
}

int32_t GetKeyUsageText(TExtensions exts, std::u16string& text) {
  text.clear();
  const CERT_EXTENSION* e = FindExtension(exts, szOID_KEY_USAGE);
  if (!e) return kFieldAbsent;
  // The encoded value is read directly, without CryptoAPI. A malformed extension counts as present
  // with no usage bits, and the result is still 0.
  text = KeyUsageToText(KeyUsageFlags(e->Value));
  return 0;
}

int32_t GetEnhKeyUsageText(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text) {
  text.clear();
  TDecoded d;
  if (int32_t r = DecodeExtension(dll, exts, szOID_ENHANCED_KEY_USAGE, d)) return r;
  const auto* u = d.As<CERT_ENHKEY_USAGE>();
  for (DWORD i = 0; i < u->cUsageIdentifier; ++i) {
    const char* oid = u->rgpszUsageIdentifier[i];
    if (!oid) continue;
    if (!text.empty()) text += u";";
    // An OID without a registered name still shows, as "(1.2.3)" with nothing before the bracket.
    text += OidName(dll, oid) + u"(" + Ascii(oid) + u")";
  }
  // An extension that lists no usable identifier is reported like a missing one.
  return text.empty() ? kFieldAbsent : 0;
}

int32_t GetKeySPKId(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text) {
  text.clear();
  const CERT_EXTENSION* e = FindExtension(exts, szOID_SUBJECT_KEY_IDENTIFIER);
  if (!e) return kFieldAbsent;
  TDecoded d;
  if (int32_t r = CapiDecode(dll, X509_OCTET_STRING, e->Value.pbData, e->Value.cbData, d, u"GetKeySPKId - CryptDecodeObject",
                             u"GetKeySPKId - CryptDecodeObject1"))
    return r;
  const auto* b = d.As<CRYPT_DATA_BLOB>();
  // The octet string's pointer and length are tested here before the dump reads them.
  if (!d.Holds(b->pbData, b->cbData)) return kFieldNoWindowsError;
  // At 200 bytes to a line, a common 20-byte identifier stays on one line.
  text = HexDump(b->pbData, b->cbData, 200);
  return 0;
}

int32_t GetOtherNameValueHex(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text) {
  text.clear();
  TDecoded d;
  if (int32_t r = DecodeExtension(dll, exts, szOID_SUBJECT_ALT_NAME2, d)) return r;
  const auto* names = d.As<CERT_ALT_NAME_INFO>();
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    // The choice is tested first because the entry is a union: pOtherName has a meaning only for
    // CERT_ALT_NAME_OTHER_NAME. The search ends at the first match.
    if (e.dwAltNameChoice == CERT_ALT_NAME_OTHER_NAME && e.pOtherName && e.pOtherName->pszObjId &&
        std::strcmp(e.pOtherName->pszObjId, "2.5.4.12") == 0) {
      // The value of an other name is still encoded, so the dump begins with its ASN.1 tag and
      // length.
      text = HexDump(e.pOtherName->Value.pbData, e.pOtherName->Value.cbData, 200);
      return 0;
    }
  }
  return kFieldAbsent;
}

int32_t GetAuthorityKeyIdLines(TCryptoAPI20_DLL& dll, const CERT_AUTHORITY_KEY_ID2_INFO& aki,
                               std::u16string_view prefix, std::u16string& text) {
  text.clear();
  const std::u16string p(prefix);
  // CryptoAPI holds serial numbers with the lowest byte first, so the bytes are reversed for
  // reading: 0x0102 is stored as 02 01.
  if (aki.AuthorityCertSerialNumber.cbData)
    text += p + u"AkiSN=" +
            ReversedBufferToHex(aki.AuthorityCertSerialNumber.pbData, size_t(aki.AuthorityCertSerialNumber.cbData)) + kCrLf;
  if (aki.KeyId.cbData) text += p + u"AkiKId=" + HexDump(aki.KeyId.pbData, aki.KeyId.cbData, 200) + kCrLf;
  for (DWORD i = 0; i < aki.AuthorityCertIssuer.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = aki.AuthorityCertIssuer.rgAltEntry[i];
    // Other kinds of issuer name, such as a URL, give no line. A directory name that does not
    // decode is left out as well, and the result stays 0.
    if (e.dwAltNameChoice != CERT_ALT_NAME_DIRECTORY_NAME) continue;
    std::u16string lines;
    if (GetNameKeyLines(dll, e.DirectoryName, p + u"AkiSubject", lines) == 0) text += lines;
  }
  return 0;
}

std::u16string GetAuthorityKeyIdBlock(TCryptoAPI20_DLL& dll, TExtensions exts, const char* oid,
                                      std::u16string_view prefix) {
  const CERT_EXTENSION* e = FindExtension(exts, oid);
  TDecoded d;
  std::u16string text;
  // `oid` only selects the extension, while the structure type is fixed, so an extension under
  // another OID but with the same layout can be read. Absence and a decoding error both end in
  // empty text.
  if (e && CapiDecode(dll, szOID_AUTHORITY_KEY_IDENTIFIER2, e->Value.pbData, e->Value.cbData, d,
                      u"GetAttribFromExtension - CryptDecodeObject", u"GetAttribFromExtension - CryptDecodeObject2") == 0)
    GetAuthorityKeyIdLines(dll, *d.As<CERT_AUTHORITY_KEY_ID2_INFO>(), prefix, text);
  return text;
}

std::u16string GetSignToolText(TCryptoAPI20_DLL& dll, TExtensions exts) {
  std::u16string text;
  // There is no break, so every match replaces the text of the one before, even with an empty text
  // when the later one does not decode.
  for (const CERT_EXTENSION& e : exts)
    if (e.pszObjId && std::strcmp(e.pszObjId, kSignToolOid) == 0) text = GetASN1ObjAsString(dll, e.Value.pbData, e.Value.cbData);
  return ReportValue(text);
}

int32_t GetASN1ObjAsInteger(TCryptoAPI20_DLL& dll, const BYTE* data, DWORD size, int32_t& value) {
  TDecoded d;
  if (int32_t r = CapiDecode(dll, X509_INTEGER, data, size, d, u"GetASN1ObjAsInteger", u"GetASN1ObjAsInteger")) return r;
  // The size is tested before four bytes are copied out. On any failure `value` is left as the
  // caller set it.
  if (d.Size() < sizeof(int32_t)) return kFieldNoWindowsError;
  std::memcpy(&value, d.Data(), sizeof value);
  return 0;
}

int32_t GetIdentKind(TCryptoAPI20_DLL& dll, TExtensions exts) {
  int32_t kind = -1;
  for (const CERT_EXTENSION& e : exts) {
    if (!e.pszObjId || std::strcmp(e.pszObjId, kIdentKindOid) != 0) continue;
    // The last matching extension decides. A kind of 2 followed by one that does not decode gives
    // -1, not 2.
    if (GetASN1ObjAsInteger(dll, e.Value.pbData, e.Value.cbData, kind) != 0) kind = -1;
  }
  return kind;
}

int32_t GetCRLDistPointsText(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text) {
  text.clear();
  TDecoded d;
  if (int32_t r = DecodeExtension(dll, exts, szOID_CRL_DIST_POINTS, d)) return r;
  // The callback turns each directory name into a single line, so it can stand inside a line of
  // the result. The text is complete before `d` is released.
  text = CrlDistPointLines(*d.As<CRL_DIST_POINTS_INFO>(),
                           [&](const CERT_NAME_BLOB& name) { return NameOnOneLine(dll, name); });
  return 0;
}

int32_t GetPoliciesText(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text) {
  text.clear();
  TDecoded d;
  if (int32_t r = DecodeExtension(dll, exts, szOID_CERT_POLICIES, d)) return r;
  const auto* pols = d.As<CERT_POLICIES_INFO>();
  for (DWORD i = 0; i < pols->cPolicyInfo; ++i) {
    const CERT_POLICY_INFO& p = pols->rgPolicyInfo[i];
    // Each policy takes one line, with its qualifiers following the PID on that same line and CR
    // LF only after the last of them.
    text += u" PID=" + Ascii(p.pszPolicyIdentifier ? p.pszPolicyIdentifier : "");
    for (DWORD j = 0; j < p.cPolicyQualifier; ++j) {
      const CERT_POLICY_QUALIFIER_INFO& q = p.rgPolicyQualifier[j];
      const std::string_view qid = q.pszPolicyQualifierId ? q.pszPolicyQualifierId : "";
      text += u" QualifierID=" + Ascii(qid);
      // A qualifier of two bytes or fewer has no content after the header. It falls through to the
      // last branch and is written as unknown.
      if (qid == szOID_PKIX_POLICY_QUALIFIER_CPS && q.Qualifier.cbData > 2) {
        // The IA5String's content after its two-byte header.
        std::u16string cps = ReportValue(
            Ascii(std::string_view(reinterpret_cast<const char*>(q.Qualifier.pbData) + 2, q.Qualifier.cbData - 2)));
        if (!cps.empty()) text += u" QualifierCSP=" + cps;
      } else if (qid == szOID_PKIX_POLICY_QUALIFIER_USERNOTICE) {
        TDecoded n;
        // When the notice does not decode, its QualifierID is already in the text. `continue`
        // moves on to the next qualifier of the same policy.
        if (CapiDecode(dll, szOID_PKIX_POLICY_QUALIFIER_USERNOTICE, q.Qualifier.pbData, q.Qualifier.cbData, n,
                       u"GetPoliciesText - CryptDecodeObject", u"GetPoliciesText - CryptDecodeObject1") != 0)
          continue;
        const auto* un = n.As<CERT_POLICY_QUALIFIER_USER_NOTICE>();
        std::u16string shown = ReportValue(plat::FromPtr16(un->pszDisplayText));
        // Trimming serves the test only: a notice of nothing but blanks is left out, and any other
        // is written untrimmed.
        if (!Trim16(shown).empty()) text += u"QualifierUserNoticeReference=" + shown + u" ";
        // The organization is an 8-bit string in this structure, unlike the UTF-16 display text,
        // so it needs a conversion.
        if (un->pNoticeReference && un->pNoticeReference->pszOrganization && *un->pNoticeReference->pszOrganization)
          text += u"QualifierUserNoticeOrganization=" + ReportValue(plat::Utf8ToUtf16(un->pNoticeReference->pszOrganization));
      } else {
        text += u" QualifierUnknown";
      }
    }
    text += kCrLf;
  }
  return 0;
}

int32_t GetKeyAttributesText(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text) {
  text.clear();
  TDecoded d;
  if (int32_t r = DecodeExtension(dll, exts, szOID_KEY_ATTRIBUTES, d)) return r;
  const auto* ka = d.As<CERT_KEY_ATTRIBUTES_INFO>();
  if (ka->KeyId.cbData) text += u"KAKeyID=" + HexDump(ka->KeyId.pbData, ka->KeyId.cbData, 255);
  // CryptoAPI has already removed the bit string header here, so the flags are byte 0, where
  // KeyUsageFlags has to take byte 3 of the encoded value. Any length other than one byte gives no
  // KASKU line.
  if (ka->IntendedKeyUsage.cbData == 1) {
    std::u16string sku = KeyUsageToText(ka->IntendedKeyUsage.pbData[0]);
    if (!text.empty()) text += kCrLf;
    text += u"KASKU=" + sku;
  }
  return 0;
}

// The returned pointer leads into `out`, so it is valid only while `out` lives and is not filled
// again. With periods in the first and third of three matching extensions, lastOne false gives the
// first and true the third.
const CERT_KEY_ATTRIBUTES_INFO* FindUsagePeriod(TCryptoAPI20_DLL& dll, TExtensions exts, const char* oid, bool lastOne,
                                                TDecoded& out) {
  const CERT_KEY_ATTRIBUTES_INFO* found = nullptr;
  for (const CERT_EXTENSION& e : exts) {
    if (!e.pszObjId || std::strcmp(e.pszObjId, oid) != 0) continue;
    TDecoded d;
    if (CapiDecode(dll, szOID_KEY_ATTRIBUTES, e.Value.pbData, e.Value.cbData, d, u"GetAttribFromExtension - CryptDecodeObject",
                   u"GetAttribFromExtension - CryptDecodeObject2") != 0 ||
        !d.As<CERT_KEY_ATTRIBUTES_INFO>()->pPrivateKeyUsagePeriod)
      continue;
    // Decoding goes to a local block first, so a later candidate that fails leaves the earlier
    // find intact. After the move `found` is taken from `out` again, because the block it pointed
    // to before has been replaced.
    out = std::move(d);
    found = out.As<CERT_KEY_ATTRIBUTES_INFO>();
    if (!lastOne) break;
  }
  return found;
}

std::u16string UsagePeriodLines(const CERT_PRIVATE_KEY_VALIDITY& period, std::u16string_view prefix) {
  const std::u16string p(prefix);
  // No line break follows the last date, so a caller that appends more has to add its own, as
  // GetRequestKeyAttributesText does.
  return p + u"NotAfter=" + FileTimeText(period.NotAfter) + kCrLf + p + u"NotBefore=" + FileTimeText(period.NotBefore);
}

int32_t GetRequestKeyAttributesText(TCryptoAPI20_DLL& dll, TExtensions exts, std::u16string& text) {
  text.clear();
  TDecoded d;
  const CERT_KEY_ATTRIBUTES_INFO* ka = FindUsagePeriod(dll, exts, szOID_KEY_ATTRIBUTES, false, d);
  // Key attributes without a usage period count as absent, so their key identifier is not reported
  // either.
  if (!ka) return kFieldAbsent;
  text = UsagePeriodLines(*ka->pPrivateKeyUsagePeriod, u"");
  if (ka->KeyId.cbData) text += kCrLf + (u"KAKeyID=" + HexDump(ka->KeyId.pbData, ka->KeyId.cbData, 255));
  return 0;
}

int32_t GetPublicKeyParamText(TCryptoAPI20_DLL& dll, const CERT_PUBLIC_KEY_INFO& spki, std::u16string& text) {
  text.clear();
  TCapiCrypt32& c = *dll.Crypt();
  TCapiAdvapi32& a = *dll.Advapi();
  // The import function is tested because its pointer can be null; both conditions give "absent",
  // not an error.
  if (!c.CryptImportPublicKeyInfo || !IsAvestProvider(dll)) return kFieldAbsent;
  HCRYPTPROV prov = 0;
  // CRYPT_VERIFYCONTEXT opens the provider without a key container, which is enough for importing
  // a public key.
  if (!a.CryptAcquireContext(&prov, nullptr, dll.ProviderNameOrNil(), dll.FProviderType, CRYPT_VERIFYCONTEXT))
    return LastCryptoError(u"GetPublicKeyParamText - CryptAcquireContext", kFieldNoWindowsError);
  HCRYPTKEY key = 0;
  // Once the context is open, a failed import or parameter query is not an error: the result stays
  // kFieldAbsent until the text has been read.
  int32_t result = kFieldAbsent;
  if (c.CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, const_cast<CERT_PUBLIC_KEY_INFO*>(&spki), &key)) {
    DWORD size = 0;
    if (a.CryptGetKeyParam(key, 1001, nullptr, &size, 0) && size > 0) {
      std::string value(size, '\0');
      if (a.CryptGetKeyParam(key, 1001, reinterpret_cast<BYTE*>(value.data()), &size, 0)) {
        // The second call may report a different size; the minimum keeps the string from growing
        // past what was filled.
        value.resize(std::min<size_t>(size, value.size()));
        // Cuts at the first zero. Without one, find gives npos and substr keeps the whole value.
        value = value.substr(0, value.find('\0'));
        text = u"PkeyParam=" + ReportValue(Ascii(value));
        result = 0;
      }
    }
    // The key is destroyed before its provider context is released. No return stands between
    // opening the context and releasing it.
    a.CryptDestroyKey(key);
  }
  a.CryptReleaseContext(prov, 0);
  return result;
}

// ---- Algorithm and signature lines ----

void GetAlgorithmIdentifierText(const CRYPT_ALGORITHM_IDENTIFIER& alg, std::string& oid, std::u16string& params) {
  oid = alg.pszObjId ? alg.pszObjId : "";
  params.clear();
  // Parameters are shown whole or not at all: the two bytes 05 00 of an ASN.1 NULL appear, while
  // 201 bytes leave the text empty.
  if (alg.Parameters.cbData >= 1 && alg.Parameters.cbData <= 200)
    params = HexDump(alg.Parameters.pbData, alg.Parameters.cbData, 200);
}

void FormatAlgorithmLine(TCryptoAPI20_DLL& dll, std::u16string_view prefix, const std::string& oid,
                         std::u16string& line, const std::u16string& params) {
  std::u16string name = ReportValue(OidName(dll, oid.c_str()));
  // A known OID gives a line such as "CertSignAlg=sha256RSA(1.2.840.113549.1.1.11)"; without a
  // name the OID stands alone, with no brackets. The line is overwritten, not extended.
  line = std::u16string(prefix) + (name.empty() ? Ascii(oid) : name + u"(" + Ascii(oid) + u")");
  if (!params.empty()) line += u", Parameters: " + params;
}

std::u16string AlgorithmLine(TCryptoAPI20_DLL& dll, std::u16string_view prefix, const CRYPT_ALGORITHM_IDENTIFIER& alg) {
  std::string oid;
  std::u16string params, line;
  GetAlgorithmIdentifierText(alg, oid, params);
  FormatAlgorithmLine(dll, prefix, oid, line, params);
  return line;
}

int32_t GetCertSignatureReport(TCryptoAPI20_DLL& dll, const void* der, DWORD size, std::u16string& report) {
  TDecoded d;
  if (int32_t r = CapiDecode(dll, X509_CERT, der, size, d, u" - CryptDecodeObject", u" - CryptDecodeObject1")) return r;
  const auto* sc = d.As<CERT_SIGNED_CONTENT_INFO>();
  // These pointers are tested before the first line is appended, so a failure leaves `report`
  // unchanged. GetCertSignatureReportAny relies on that when it tries a second time.
  if (!d.Holds(sc->Signature.pbData, sc->Signature.cbData) || !HoldsText(d, sc->SignatureAlgorithm.pszObjId) ||
      !d.Holds(sc->SignatureAlgorithm.Parameters.pbData, sc->SignatureAlgorithm.Parameters.cbData))
    return kFieldNoWindowsError;
  report += AlgorithmLine(dll, u"CertSignAlg=", sc->SignatureAlgorithm) + kCrLf;
  report += u"CertSign=" + std::u16string(kCrLf) + HexDump(sc->Signature.pbData, sc->Signature.cbData, 16) + kCrLf;
  return 0;
}

int32_t GetCertSignatureReportAny(TCryptoAPI20_DLL& dll, const void* data, DWORD size, std::u16string& report) {
  int32_t r = GetCertSignatureReport(dll, data, size, report);
  if (r == 0) return 0;
  std::vector<uint8_t> der;
  // The data is taken as DER first and as PEM only after that fails. If it is not PEM either, the
  // error of the first attempt is returned.
  if (!data || !DecodePemBuffer(data, size, der)) return r;
  return GetCertSignatureReport(dll, der.data(), DWORD(der.size()), report);
}

}  // namespace zrs
