// alt_name_texts: the alternative-name lines and the private-key usage period of the reports.
#include <cstring>

#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"
#include "report_fields.h"

namespace zrs {

namespace {

constexpr char16_t kCrLf[] = u"\r\n";

}  // namespace

std::u16string BytesToDottedText(const BYTE* data, size_t count) {
  std::u16string r;
  for (size_t i = 0; data && i < count; ++i) r += (i ? u"." : u"") + plat::Utf8ToUtf16(std::to_string(data[i]));
  return r;
}

// A failed decode and a rejected value both give an empty string, so the caller cannot tell them
// from an empty name.
std::u16string GetASN1ObjAsString(TCryptoAPI20_DLL& dll, const BYTE* data, DWORD size) {
  TDecoded d;
  if (CapiDecode(dll, X509_UNICODE_ANY_STRING, data, size, d, u"GetASN1ObjAsString (len)", u"GetASN1ObjAsString") != 0)
    return {};
  const auto* v = d.As<CERT_NAME_VALUE>();
  if (!d.Holds(v->Value.pbData, v->Value.cbData)) return {};
  // cbData counts bytes, so it is halved to get UTF-16 units. Terminating zeros counted in the
  // length are stripped below.
  std::u16string text(reinterpret_cast<const char16_t*>(v->Value.pbData), v->Value.cbData / sizeof(char16_t));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

// Entries keep the order of the certificate, one line each. Kinds without a case, and entries
// lacking the data their case tests for, add nothing.
std::u16string GetAltNamesText(TCryptoAPI20_DLL& dll, const CERT_ALT_NAME_INFO& names, std::u16string_view prefix) {
  std::u16string r;
  auto line = [&](std::u16string_view key, std::u16string_view value) {
    r += std::u16string(prefix) + std::u16string(key) + ReportValue(value) + kCrLf;
  };
  for (DWORD i = 0; i < names.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names.rgAltEntry[i];
    switch (e.dwAltNameChoice) {
      case CERT_ALT_NAME_OTHER_NAME:
        if (!e.pOtherName || !e.pOtherName->pszObjId) break;
        // Only object identifiers listed in OtherNameKeys get a line. The break inside the loop
        // ends the search at the first match; the one after it leaves the switch.
        for (const TOtherNameKey& k : OtherNameKeys())
          if (k.oid == e.pOtherName->pszObjId) {
            line(k.key, GetASN1ObjAsString(dll, e.pOtherName->Value.pbData, e.pOtherName->Value.cbData));
            break;
          }
        break;
      case CERT_ALT_NAME_RFC822_NAME: line(u"AltE=", plat::FromPtr16(e.pwszRfc822Name)); break;
      case CERT_ALT_NAME_DNS_NAME: line(u"AltDNS=", plat::FromPtr16(e.pwszDNSName)); break;
      case CERT_ALT_NAME_URL: line(u"AltURL=", plat::FromPtr16(e.pwszURL)); break;
      case CERT_ALT_NAME_IP_ADDRESS:
        if (e.IPAddress.cbData) line(u"AltIP=", BytesToDottedText(e.IPAddress.pbData, e.IPAddress.cbData));
        break;
      case CERT_ALT_NAME_REGISTERED_ID:
        if (e.pszRegisteredID) line(u"AltREGID=", plat::Cp1251ToUtf16(e.pszRegisteredID));
        break;
      default: break;
    }
  }
  return r;
}

int32_t GetCertAltNamesText(TCryptoAPI20_DLL& dll, const CERT_INFO& ci, std::u16string& text) {
  text.clear();
  // The prefix tells the two sources apart: a subject e-mail is written as "AltE=", an issuer one
  // as "IAltE=".
  const std::pair<const char*, const char16_t*> kParts[] = {{szOID_SUBJECT_ALT_NAME2, u""}, {szOID_ISSUER_ALT_NAME2, u"I"}};
  for (const auto& [oid, prefix] : kParts) {
    TDecoded d;
    // An extension that is missing or does not decode is passed over, and the function still
    // returns 0. Empty text is therefore a normal result.
    if (DecodeExtension(dll, CertExtensions(ci), oid, d) == 0)
      text += GetAltNamesText(dll, *d.As<CERT_ALT_NAME_INFO>(), prefix);
  }
  return 0;
}

int32_t GetCertAltNames(TCryptoAPI20_DLL& dll, const CERT_INFO& ci, void* buffer, DWORD& size) {
  return GetAttribFromExtension(dll, CertExtensions(ci), szOID_SUBJECT_ALT_NAME2, buffer, size);
}

int32_t GetPrivateKeyPeriodText(TCryptoAPI20_DLL& dll, const CERT_INFO& ci, std::u16string& text) {
  text.clear();
  const CERT_EXTENSION* e = FindExtension(CertExtensions(ci), szOID_PRIVATEKEY_USAGE_PERIOD);
  // Absence has its own code, distinct from a decoding error, which is returned as it came, and
  // from success.
  if (!e) return kFieldAbsent;
  TDecoded d;
  if (int32_t r = CapiDecode(dll, X509_SEQUENCE_OF_ANY, e->Value.pbData, e->Value.cbData, d,
                             u"GetPrivateKeyPeriodText - CryptDecodeObject", u"GetPrivateKeyPeriodText - CryptDecodeObject1"))
    return r;
  const auto* seq = d.As<CRYPT_SEQUENCE_OF_ANY>();
  for (DWORD i = 0; i < seq->cValue; ++i) {
    const CRYPT_DER_BLOB& item = seq->rgValue[i];
    // [0] or [1] GeneralizedTime YYYYMMDDHHMMSSZ; anything else voids the whole text.
    if (item.cbData != 17) {
      // The expected 17 bytes are a tag, a length and 15 characters. An item of another size also
      // discards the lines already built from earlier items, yet the call succeeds.
      text.clear();
      return 0;
    }
    const BYTE* p = item.pbData;
    // 0x80 and 0x81 are the context tags [0] and [1]. An item of the right length with a different
    // tag is merely skipped, and earlier lines stay.
    const char16_t* key = p[0] == 0x80 ? u"SecNotBefore=" : p[0] == 0x81 ? u"SecNotAfter=" : nullptr;
    if (!key) continue;
    // Index k counts from the first digit of the year, past the tag and length bytes.
    auto c = [&](int k) { return std::u16string(1, static_cast<char16_t>(p[2 + k])); };
    // The century is dropped and the closing Z is not read: 20250131093000Z becomes "31-01-25
    // 09:30:00 (GMT)". The characters are copied without checking that they are digits.
    std::u16string date = c(6) + c(7) + u"-" + c(4) + c(5) + u"-" + c(2) + c(3) + u" " + c(8) + c(9) + u":" + c(10) +
                          c(11) + u":" + c(12) + c(13) + u" (GMT)";
    text += key + ReportValue(date) + kCrLf;
  }
  return 0;
}

}  // namespace zrs
