// cert_keygen_params: subject attributes to "Key gen - ..." settings, and the signature report.
#include "cert_keygen_params.h"

#include <ctime>
#include <vector>

#include "capi_common.h"
#include "capi_texts.h"
#include "cert_loading.h"
#include "framework/crtinfo.h"
#include "framework/rgen_util.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Turns a certificate's subject into key-generation settings and draws the signing times out of a
// PKCS#7 signature. GetCertKeyGenParams decodes the subject as a Unicode name, looks its
// attributes up in kSubjectParams and appends a line for each one found. GetSignReport opens the
// message, fetches the authenticated attributes of signer 0 and formats the signing times with
// SignTimeText. Both ask for a size first and then fill a vector of 64-bit words; the structures
// read from it point into that same vector, so it has to outlive them.
constexpr int32_t kNoWindowsError = 81;

struct TAttrParam {
  const char* oid;
  const char* param;
};

constexpr TAttrParam kSubjectParams[] = {
    {"2.5.4.3", "Key gen - Common name"},       {"1.2.840.113549.1.9.1", "Key gen - e-mail"},
    {"2.5.4.10", "Key gen - Company"},          {"2.5.4.11", "Key gen - Department"},
    {"2.5.4.7", "Key gen - City"},              {"2.5.4.8", "Key gen - State"},
    {"2.5.4.6", "Key gen - Country/Region"},    {"2.5.4.12", "Key gen - Title"},
    {"1.2.643.100.1", "Key gen - OGRN"},        {"1.2.643.100.3", "Key gen - SNILS"},
    {"1.2.643.3.131.1.1", "Key gen - INN"},     {"1.2.643.100.5", "Key gen - OGRNIP"},
    {"2.5.4.9", "Key gen - Street"},            {"2.5.4.41", "Key gen - FIO"},
    {"2.5.4.4", "Key gen - SurName"},           {"2.5.4.42", "Key gen - GivenName"},
    {"1.2.643.100.4", "Key gen - INNLE"},
};

// A FILETIME as "dd-mm-yy hh:nn:ss" (UTC as stored).
std::u16string SignTimeText(const FILETIME& ft) {
  // A FILETIME counts 100-nanosecond steps from 1601. Dividing by 10000000 gives seconds, and
  // 11644473600 seconds separate 1601 from 1970, so 116444736000000000 becomes Unix time 0.
  const uint64_t v = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const int64_t unixSeconds = int64_t(v / 10000000ull) - 11644473600ll;
  std::time_t tt = std::time_t(unixSeconds);
  std::tm t{};
  gmtime_r(&tt, &t);
  // tm_year counts from 1900, so the remainder turns 124 into 24 for the year 2024.
  return TwoDigits(t.tm_mday) + u"-" + TwoDigits(t.tm_mon + 1) + u"-" + TwoDigits(t.tm_year % 100) + u" " +
         TwoDigits(t.tm_hour) + u":" + TwoDigits(t.tm_min) + u":" + TwoDigits(t.tm_sec);
}

}  // namespace

int32_t GetCertKeyGenParams(TCryptoAPI20_DLL& dll, const void* CertBuf, int32_t CertLen,
                            const TPubKeyIdentifiers& Identifier, std::string& sInfo) {
  if (!CertBuf || CertLen <= 0) return kCapiBadParams;
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(dll, CertBuf, size_t(CertLen), cert)) return r;
  TCapiCrypt32& c = *dll.Crypt();
  const CERT_NAME_BLOB& subject = cert->pCertInfo->Subject;
  DWORD size = 0;
  std::vector<uint64_t> info;
  bool ok = c.CryptDecodeObject(kCapiEncoding, X509_UNICODE_NAME, subject.pbData, subject.cbData, 0, nullptr, &size);
  if (ok) {
    info.resize(size / sizeof(uint64_t) + 1);
    ok = c.CryptDecodeObject(kCapiEncoding, X509_UNICODE_NAME, subject.pbData, subject.cbData, 0, info.data(), &size);
  }
  if (!ok) {
    // The last error is read before the context is freed, because that call could replace it.
    int32_t code = TCryptoAPI20_DLL::LogLastError(u"GetSelfKeyGenParams - FCryptDecodeObject");
    c.CertFreeCertificateContext(cert);
    // A failed decode must not answer 0, which means success, so 81 is returned when no last error
    // was recorded.
    return code ? code : kNoWindowsError;
  }
  // Cleared only once decoding has succeeded: after an error the caller's text is as it was.
  sInfo.clear();
  const auto* name = reinterpret_cast<const CERT_NAME_INFO*>(info.data());
  for (DWORD i = 0; i < name->cRDN; ++i) {
    const CERT_RDN& rdn = name->rgRDN[i];
    for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[j];
      if (!attr.pszObjId) continue;
      std::string_view oid(attr.pszObjId);
      const TAttrParam* p = nullptr;
      for (const TAttrParam& t : kSubjectParams)
        if (oid == t.oid) p = &t;
      // An attribute that no parameter covers gives no line and is not an error.
      if (!p) continue;
      // cbData counts bytes, hence the halving to UTF-16 units. Closing NULs are then removed so
      // that they do not end up in the setting.
      std::u16string value(reinterpret_cast<const char16_t*>(attr.Value.pbData), attr.Value.cbData / 2);
      while (!value.empty() && value.back() == u'\0') value.pop_back();
      // The location is compared in its OID form. The old stamp is stripped before the new one is
      // added, otherwise stamps would pile up with each renewal.
      if (oid == "2.5.4.3" && Identifier.aUIDLocation == u"2.5.4.3")
        value = StripTimeStampSuffix(value) + KeyDateSuffix(std::time(nullptr));
      // Through the report-value writer: a value holding a line break cannot add a setting.
      sInfo += std::string(p->param) + "=" + plat::Utf16ToUtf8(ReportValue(value)) + "\r\n";
    }
  }
  c.CertFreeCertificateContext(cert);
  return 0;
}

std::u16string GetSignReport(TCryptoAPI20_DLL& dll, const void* aSign, uint32_t aSignSize) {
  std::string report;
  TCapiCrypt32& c = *dll.Crypt();
  if (!aSign || aSignSize == 0) return {};
  // The detached flag lets the signature be parsed without the signed content, which the signer's
  // attributes do not depend on.
  HCRYPTMSG msg = c.CryptMsgOpenToDecode(kCapiEncoding, CMSG_DETACHED_FLAG, 0, dll.FProviderHandle, nullptr, nullptr);
  if (!msg) return {};
  DWORD size = 0;
  // The final argument 1 marks the whole signature as delivered in one piece. A signer without
  // authenticated attributes fails the size query, and the report stays empty.
  if (c.CryptMsgUpdate(msg, static_cast<const BYTE*>(aSign), aSignSize, 1) &&
      c.CryptMsgGetParam(msg, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &size) && size > 0) {
    std::vector<uint64_t> buf(size / sizeof(uint64_t) + 1);
    if (c.CryptMsgGetParam(msg, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, buf.data(), &size)) {
      const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buf.data());
      for (DWORD i = 0; i < attrs->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& a = attrs->rgAttr[i];
        if (!a.pszObjId || std::string_view(a.pszObjId) != "1.2.840.113549.1.9.5") continue;
        for (DWORD v = 0; v < a.cValue; ++v) {
          FILETIME ft{};
          DWORD n = sizeof ft;
          // A signing time decodes directly into a FILETIME, so no size query is needed. A failure
          // or another size ends this attribute's values but keeps the lines already written.
          if (!c.CryptDecodeObject(kCapiEncoding, "1.2.840.113549.1.9.5", a.rgValue[v].pbData, a.rgValue[v].cbData, 0,
                                   &ft, &n) ||
              n != sizeof ft)
            break;
          report += "SignTime=" + plat::Utf16ToUtf8(SignTimeText(ft)) + "\r\n";
        }
      }
    }
  }
  c.CryptMsgClose(msg);
  return plat::Utf8ToUtf16(report);
}

}  // namespace zrs
