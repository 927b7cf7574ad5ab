// alt_name_texts: the alternative-name lines and the private-key usage period of the reports.
#include <cstring>

#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"
#include "report_fields.h"

namespace zrs {

// Turns the alternative names and the private-key usage period of a certificate into report text.
// The extension is found, decoded into a TDecoded and then formatted as lines. GetCertAltNamesText
// leaves out what it cannot decode and still returns 0, while GetPrivateKeyPeriodText passes the
// error on.
std::u16string BytesToDottedText(const BYTE* data, size_t count) {
  std::u16string r;
  for (size_t i = 0; data && i < count; ++i) r += (i ? u"." : u"") + plat::DecimalText(data[i]);
  return r;
}

std::u16string GetASN1ObjAsString(TCryptoAPI20_DLL& dll, const BYTE* data, DWORD size) {
  TDecoded d;
  if (CapiDecode(dll, X509_UNICODE_ANY_STRING, data, size, d, u"GetASN1ObjAsString (len)", u"GetASN1ObjAsString") != 0)
    return {};
  const auto* v = d.As<CERT_NAME_VALUE>();
  if (!d.Holds(v->Value.pbData, v->Value.cbData)) return {};
  // cbData counts bytes, so 10 bytes make 5 characters. Trailing zero characters are then removed.
  std::u16string text(reinterpret_cast<const char16_t*>(v->Value.pbData), v->Value.cbData / sizeof(char16_t));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

std::u16string GetAltNamesText(TCryptoAPI20_DLL& dll, const CERT_ALT_NAME_INFO& names, std::u16string_view prefix) {
  return AltNameLines(names, prefix,
                      [&](const CRYPT_OBJID_BLOB& v) { return GetASN1ObjAsString(dll, v.pbData, v.cbData); });
}

int32_t GetCertAltNamesText(TCryptoAPI20_DLL& dll, const CERT_INFO& ci, std::u16string& text) {
  text.clear();
  // This order is the order of the text: subject names without a prefix, then issuer names marked
  // "I".
  const std::pair<const char*, const char16_t*> kParts[] = {{szOID_SUBJECT_ALT_NAME2, u""}, {szOID_ISSUER_ALT_NAME2, u"I"}};
  for (const auto& [oid, prefix] : kParts) {
    TDecoded d;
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
  // Absence has its own code, apart from a failed decode. The text is already empty on both paths.
  if (!e) return kFieldAbsent;
  TDecoded d;
  if (int32_t r = CapiDecode(dll, X509_SEQUENCE_OF_ANY, e->Value.pbData, e->Value.cbData, d,
                             u"GetPrivateKeyPeriodText - CryptDecodeObject", u"GetPrivateKeyPeriodText - CryptDecodeObject1"))
    return r;
  text = KeyPeriodLines(*d.As<CRYPT_SEQUENCE_OF_ANY>());
  return 0;
}

}  // namespace zrs
