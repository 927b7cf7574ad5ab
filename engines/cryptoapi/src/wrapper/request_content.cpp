// request_content: subjects, title entries, extension lists and attributes of key requests.
#include "request_content.h"

#include <algorithm>

#include "capi_codec.h"
#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"
#include "signing_context.h"
#include "request_oids.h"

namespace zrs {

// Builds the encoded parts of a key request: the subject name, the title as an alternative name,
// the extensions and the attributes. The two lists own OIDs and encoded values and hand CryptoAPI
// structures that merely point into them, so a list must not change while such a structure is in
// use. Extensions are gathered in a TExtensionList first; BuildRequestAttributes then encodes that
// list as one attribute value. Functions that can fail return 0 or an error code, and their
// callers here pass an error on at once.
void TExtensionList::Add(std::string oid, bool critical, TBytes value) {
  items_.push_back({std::move(oid), critical, std::move(value)});
  // The OID has been moved into the list by now, so the log reads it from the stored item.
  if (!logName_.empty())
    CryptDebugOut(logName_ + u" - AddOneExtension: pszObjId=" + plat::Utf8ToUtf16(items_.back().oid) +
                  u", ExtCount=" + plat::DecimalText(items_.size()));
}

// Counts the items whose OID differs from the given one: with OIDs A, B, A, asking for A gives 1.
// Duplicates are counted singly.
size_t TExtensionList::CountWithout(std::string_view oid) const {
  return size_t(std::count_if(items_.begin(), items_.end(), [&](const TItem& i) { return i.oid != oid; }));
}

int32_t TExtensionList::Encode(TCryptoAPI20_DLL& dll, TBytes& out) const {
  std::vector<CERT_EXTENSION> exts;
  // The records borrow the OIDs and values of items_ for the length of this call. The casts are
  // there because CERT_EXTENSION has non-const pointers.
  for (const TItem& i : items_)
    exts.push_back({const_cast<LPSTR>(i.oid.c_str()), i.critical ? 1 : 0,
                    {static_cast<DWORD>(i.value.size()), const_cast<BYTE*>(i.value.data())}});
  CERT_EXTENSIONS all{static_cast<DWORD>(exts.size()), exts.data()};
  return CapiEncodeStep(dll, CAPI_X509_EXTENSIONS, &all, out, u"EncodeExtension - CryptEncodeObject");
}

void TAttributeList::Add(std::string oid, TBytes value) {
  items_.push_back({std::move(oid), std::move(value)});
  if (!logName_.empty())
    CryptDebugOut(logName_ + u" - AddOneAttr: pszObjId=" + plat::Utf8ToUtf16(items_.back().oid) + u", AttribCount=" +
                  plat::DecimalText(items_.size()));
}

void TAttributeList::Replace(size_t index, std::string oid, TBytes value) {
  // at() throws std::out_of_range for an index past the end, so Replace cannot add an item.
  items_.at(index) = {std::move(oid), std::move(value)};
}

// The array points into blobs_ and items_, so it is valid until the next call of Data() or a
// change to the list. Each attribute carries exactly one value.
CRYPT_ATTRIBUTE* TAttributeList::Data() {
  blobs_.clear();
  attrs_.clear();
  // attrs_ keeps the addresses of elements of blobs_. Without the reservation, growth would move
  // the blobs and leave the earlier addresses dangling.
  blobs_.reserve(items_.size());
  for (TItem& i : items_) {
    blobs_.push_back({static_cast<DWORD>(i.value.size()), i.value.data()});
    attrs_.push_back({i.oid.data(), 1, &blobs_.back()});
  }
  return attrs_.data();
}

int32_t FCreateEncodedSubject(TCryptoAPI20_DLL& dll, const TKeyGenParameters& KG, std::u16string_view DeviceText,
                              TBytes& Subject) {
  // The e-mail is an 8-bit string: it must survive the ANSI code page.
  if (plat::Cp1251ToUtf16(plat::Utf16ToCp1251(KG.E)) != KG.E) {
    CryptDebugOut(u"FCreateEncodedSubject - Передан некорректный e-mail");
    return kCapiBadEmail;
  }
  struct TRow {
    const char* oid;
    const std::u16string* value;
    DWORD type;
  };
  // A device text of "0" means no device and becomes empty, which leaves its row out of the
  // subject.
  const std::u16string device(DeviceText == u"0" ? u"" : DeviceText);
  // The rows give the order of the attributes in the subject, and empty ones are skipped. The type
  // limits the characters: CryptEncodeObject refuses a letter in a numeric string, for example,
  // and the whole subject then fails.
  const TRow rows[] = {
      {"1.2.840.113549.1.9.1", &KG.E, CERT_RDN_IA5_STRING},   {"2.5.4.6", &KG.C, CERT_RDN_PRINTABLE_STRING},
      {"2.5.4.8", &KG.S, CERT_RDN_UTF8_STRING},                {"2.5.4.7", &KG.L, CERT_RDN_UTF8_STRING},
      {"2.5.4.10", &KG.O, CERT_RDN_UTF8_STRING},               {"2.5.4.11", &KG.OU, CERT_RDN_UTF8_STRING},
      {"1.2.840.113549.1.9.2", &device, CERT_RDN_UTF8_STRING}, {"2.5.4.12", &KG.T, CERT_RDN_UTF8_STRING},
      {"1.2.643.100.1", &KG.OGRN, CERT_RDN_NUMERIC_STRING},    {"1.2.643.100.3", &KG.SNILS, CERT_RDN_NUMERIC_STRING},
      {"1.2.643.3.131.1.1", &KG.INN, CERT_RDN_NUMERIC_STRING}, {"1.2.643.100.4", &KG.INNLE, CERT_RDN_NUMERIC_STRING},
      {"1.2.643.100.5", &KG.OGRNIP, CERT_RDN_NUMERIC_STRING},  {"2.5.4.9", &KG.ST, CERT_RDN_UTF8_STRING},
      {"2.5.4.41", &KG.FIO, CERT_RDN_UTF8_STRING},             {"2.5.4.4", &KG.SurName, CERT_RDN_UTF8_STRING},
      {"2.5.4.42", &KG.GivenName, CERT_RDN_UTF8_STRING},
  };
  std::vector<CERT_RDN_ATTR> attrs;
  attrs.reserve(std::size(rows) + 1);
  auto add = [&](const char* oid, const std::u16string& v, DWORD type) {
    // The length is in bytes of UTF-16, as X509_UNICODE_NAME expects: "RU" is passed as 4. The
    // text itself is not copied, so KG and `device` must live until the encoding is done.
    attrs.push_back({const_cast<LPSTR>(oid), type,
                     {static_cast<DWORD>(v.size() * 2), reinterpret_cast<BYTE*>(const_cast<char16_t*>(v.data()))}});
  };
  for (const TRow& r : rows)
    if (!r.value->empty()) add(r.oid, *r.value, r.type);
  // The common name is always there, last, even when empty.
  add("2.5.4.3", KG.CN, CERT_RDN_UTF8_STRING);
  std::vector<CERT_RDN> rdns;
  // Every attribute becomes an RDN of its own. The RDNs point at elements of attrs, so attrs must
  // be complete before this loop.
  for (CERT_RDN_ATTR& a : attrs) rdns.push_back({1, &a});
  CERT_NAME_INFO name{static_cast<DWORD>(rdns.size()), rdns.data()};
  return CapiEncodeStep(dll, X509_UNICODE_NAME, &name, Subject, u"FCreateEncodedSubject - CryptEncodeObject");
}

int32_t CreateEncodeContainerNameValue(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value) {
  // X509_ANY_STRING takes 8-bit characters, so the text is converted first. The local copy has to
  // live until the encoding is done.
  std::string text = plat::Utf16ToCp1251(Text);
  CERT_NAME_VALUE v{CERT_RDN_PRINTABLE_STRING, {static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(text.data())}};
  return CapiEncodeStep(dll, X509_ANY_STRING, &v, Value, u"CreateEncodeContainerNameValue - CryptEncodeObject");
}

// Writes the DER of a name with one RDN and one attribute by hand, from the inside out, because
// each length can only be written once its content is known.
int32_t EncodeKtrDirectoryName(std::u16string_view Text, TBytes& Name) {
  Name.clear();
  if (Text.empty() || Text.size() > 1022) return kCapiEmptyList;
  static const uint8_t kOid[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x04, 0x0E, 0x03, 0x01, 0x02};
  // Tag 1E is a BMPString: two bytes per character, high byte first, and a length in bytes. "АБ"
  // becomes 1E 04 04 10 04 11.
  TBytes bmp{0x1E};
  AppendDerLength(bmp, Text.size() * 2);
  for (char16_t ch : Text) {
    bmp.push_back(static_cast<uint8_t>(ch >> 8));
    bmp.push_back(static_cast<uint8_t>(ch));
  }
  auto wrap = [](uint8_t tag, const TBytes& content) {
    TBytes out{tag};
    AppendDerLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
  };
  TBytes attr(std::begin(kOid), std::end(kOid));
  attr.insert(attr.end(), bmp.begin(), bmp.end());
  // The nesting is SEQUENCE, SET, SEQUENCE. For a two-character text the attribute has 10 + 6 = 16
  // bytes, so the lengths from the inside out are 16, 18 and 20, and the name takes 22 bytes.
  Name = wrap(0x30, wrap(0x31, wrap(0x30, attr)));
  return 0;
}

// Title.entry points into Title.value and, for the other-name form, at Title.other. The object
// therefore has to stay in place, unmoved and unchanged, until the entry has been encoded.
int32_t MakeTitleEntry(TCryptoAPI20_DLL& dll, std::u16string_view Text, bool DirectoryName, TTitleEntry& Title) {
  if (DirectoryName) {
    if (int32_t r = EncodeKtrDirectoryName(Text, Title.value)) return r;
    Title.entry.dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
    Title.entry.DirectoryName = {static_cast<DWORD>(Title.value.size()), Title.value.data()};
    return 0;
  }
  if (int32_t r = CreateEncodeContainerNameValue(dll, Text, Title.value)) return r;
  Title.other = {const_cast<LPSTR>(kOidTitle), {static_cast<DWORD>(Title.value.size()), Title.value.data()}};
  Title.entry.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
  Title.entry.pOtherName = &Title.other;
  return 0;
}

int32_t EncodeTitleAltName(TCryptoAPI20_DLL& dll, std::u16string_view Text, bool DirectoryName, TBytes& Value) {
  TTitleEntry title;
  if (int32_t r = MakeTitleEntry(dll, Text, DirectoryName, title)) return r;
  // The title is a local that outlives the encoding call, which keeps the pointers in its entry
  // valid.
  CERT_ALT_NAME_INFO info{1, &title.entry};
  return CapiEncodeStep(dll, X509_ALTERNATE_NAME, &info, Value, u"EncodeExtension - CryptEncodeObject");
}

int32_t AddSecretKeyUsageExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TExtensionList& List) {
  // Without usages there is nothing to add, and that counts as success. When added, the extension
  // is marked critical.
  if (Text.empty()) return 0;
  TBytes v;
  if (int32_t r = CreateSecretKeyUsageExtension(dll, Text, v)) return r;
  List.Add(szOID_KEY_USAGE, true, v);
  return 0;
}

int32_t CreateContainerNameAndExpirePeriodAttrib(TCryptoAPI20_DLL& dll, bool DirectoryName, std::u16string_view UID,
                                                 const TKeyGenParameters& KG, const FILETIME& ValidTo,
                                                 const FILETIME& ValidFrom, std::u16string_view NameText,
                                                 TExtensionList& List) {
  TBytes v;
  // A name text of "0" means no alternative name, but only in the other-name form: with
  // DirectoryName set, the text is encoded whatever it says. If a later step fails, the extensions
  // added before it remain in List.
  if (DirectoryName || NameText != u"0") {
    if (int32_t r = EncodeTitleAltName(dll, NameText, DirectoryName, v)) return r;
    List.Add(szOID_SUBJECT_ALT_NAME2, false, v);
  }
  if (int32_t r = CreateKeyUsageExtension(dll, UID, NameText, ValidFrom, ValidTo, KG.Period, KG.aSecretKeyUsages, v))
    return r;
  // The key attributes extension is added only when the call produced a value.
  if (!v.empty()) List.Add(szOID_KEY_ATTRIBUTES, false, v);
  if (int32_t r = AddSecretKeyUsageExtension(dll, KG.aSecretKeyUsages, List)) return r;
  if (!KG.aSMIMECapabilities.empty()) {
    if (int32_t r = CreateSMIMECapabilitiesAttribute(dll, KG.aSMIMECapabilities, v)) return r;
    List.Add(kOidSMIMECapabilities, false, v);
  }
  if (!KG.aCertificateTemplate.empty()) {
    CryptDebugOut(u"CreateContainerNameAndExpirePeriodAttrib - fill OID_CERTIFICATE_TEMPLATE");
    bool critical = false;
    // Here the called function also decides whether the extension is critical, while the other
    // flags are fixed in this file.
    if (int32_t r = CreateCertTemplateExtension(dll, KG.aCertificateTemplate, v, critical)) return r;
    List.Add(szOID_CERTIFICATE_TEMPLATE, critical, v);
  } else {
    CryptDebugOut(u"CreateContainerNameAndExpirePeriodAttrib - NO OID_CERTIFICATE_TEMPLATE");
  }
  return 0;
}

int32_t CreateCCertExtensionList(TCryptoAPI20_DLL& dll, std::u16string_view Name, std::u16string_view SecretKeyUsages,
                                 TExtensionList& List) {
  TBytes v;
  // The key usage goes into the list before the container name; with empty usages the container
  // name is the only extension added.
  if (int32_t r = AddSecretKeyUsageExtension(dll, SecretKeyUsages, List)) return r;
  if (int32_t r = CreateCCertExtensionValue(Name, v)) return r;
  List.Add(kOidCCertContainerNameExt, false, v);
  return 0;
}

int32_t BuildRequestAttributes(TCryptoAPI20_DLL& dll, const TExtensionList& List, std::u16string_view KeyUsageOIDs,
                               TAttributeList& Attributes) {
  // Extensions ::= SEQUENCE SIZE (1..MAX): an empty list leaves the extension request out.
  if (List.Count() > 0) {
    TBytes exts;
    if (int32_t r = List.Encode(dll, exts)) return r;
    Attributes.Add(kOidExtensionRequest, exts);
  }
  if (!KeyUsageOIDs.empty()) {
    TBytes eku;
    if (int32_t r = CreateEnhKeyUsageExtension(dll, KeyUsageOIDs, eku)) return r;
    // The enhanced key usage is put in a separate list of one and encoded under its own attribute.
    // It is thus not part of List, and a request can carry it even when List is empty.
    TExtensionList one;
    one.Add(szOID_ENHANCED_KEY_USAGE, false, eku);
    TBytes encoded;
    if (int32_t r = one.Encode(dll, encoded)) return r;
    Attributes.Add(kOidMsCertExtensions, encoded);
  }
  return 0;
}

}  // namespace zrs
