// mpro_reports: the certificate and request reports that the wrapper builds from the Message-PRO
// library ("key=value" lines joined by CR LF), the library's whole texts, the framework's reports
// for report mode 1, and the certificate-to-request match. Every value taken from a certificate
// or request passes through ReportValue, so that no value can begin a line of its own.
#include <cstring>
#include <string>
#include <vector>

#include "framework/crtinfo.h"
#include "framework/debug_log.h"
#include "mpro_h.h"
#include "mpro_lib_blocks.h"
#include "platform/text.h"

namespace zrs {

namespace {

constexpr char16_t kCrLf[] = u"\r\n";
constexpr int32_t kReportModeFramework = 1;

std::u16string Utf8(const char* s) { return plat::Utf8ToUtf16(s ? s : ""); }

struct TCertInfoRecord {
  MP_CERT_INFO info{};
  ~TCertInfoRecord() { ZRS_OUTSIDE_CALL(MPro(), FreeCertificateInfo, &info); }
};
struct TRequestInfoRecord {
  MP_REQUEST_INFO info{};
  ~TRequestInfoRecord() { ZRS_OUTSIDE_CALL(MPro(), FreeRequestInfo, &info); }
};
struct TSubjectKey {
  const char16_t* key;
  const char* oid;
};
const TSubjectKey kSubjectKeys[] = {
    {u"CN", "2.5.4.3"},          {u"C", "2.5.4.6"},         {u"S", "2.5.4.8"},
    {u"L", "2.5.4.7"},           {u"O", "2.5.4.10"},        {u"OU", "2.5.4.11"},
    {u"E", "1.2.840.113549.1.9.1"}, {u"T", "2.5.4.12"},     {u"INN", "1.2.643.3.131.1.1"},
    {u"INNLE", "1.2.643.100.4"}, {u"OGRN", "1.2.643.100.1"}, {u"OGRNIP", "1.2.643.100.5"},
    {u"SNILS", "1.2.643.100.3"}, {u"SNAME", "2.5.4.4"},     {u"GN", "2.5.4.42"},
    {u"ST", "2.5.4.9"},
};

// A library text turned into report lines: every line sanitised, LF (or CR LF) becomes CR LF.
std::u16string ReportLines(std::u16string_view text) {
  std::u16string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find(u'\n', start);
    std::u16string_view line = text.substr(start, nl == std::u16string_view::npos ? std::u16string_view::npos : nl - start);
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    out += ReportValue(line);
    if (nl == std::u16string_view::npos) break;
    out += kCrLf;
    start = nl + 1;
  }
  return out;
}

// "dd.mm.yyyy hh:nn:ss" as "dd-mm-yy hh:nn:ss"; years from 2080 keep four digits.
std::u16string ReportDateText(std::u16string date) {
  for (auto& c : date)
    if (c == u'.') c = u'-';
  bool early = true;
  if (date.size() >= 10) {
    const std::u16string year = date.substr(6, 4);
    bool digits = year.find_first_not_of(u"0123456789") == std::u16string::npos;
    if (digits && std::stoi(plat::Utf16ToUtf8(year)) >= 2080) early = false;
  }
  if (early && date.size() >= 8) date.erase(6, 2);
  return date;
}

// "PKeyAlg=" and "PKey=" lines from the library's public-key text.
std::u16string PublicKeyLines(const char* publicKey) {
  const std::u16string text = Utf8(publicKey);
  std::u16string r;
  const std::u16string head = u"Public Key Algorithm: ";
  const size_t nl = text.find(u'\n');
  const size_t at = text.find(head);
  if (at != std::u16string::npos && (nl == std::u16string::npos || at < nl))
    r += u"PKeyAlg=" + ReportValue(text.substr(at + head.size(), nl == std::u16string::npos ? std::u16string::npos : nl - at - head.size())) + kCrLf;
  std::u16string key = nl == std::u16string::npos ? std::u16string() : text.substr(nl + 1);
  const std::u16string eight(8, u' ');
  for (size_t p = key.find(eight); p != std::u16string::npos; p = key.find(eight, p)) key.erase(p, eight.size());
  size_t b = 0, e = key.size();
  while (b < e && key[b] <= u' ') ++b;
  while (e > b && key[e - 1] <= u' ') --e;
  r += std::u16string(u"PKey=") + kCrLf + ReportLines(std::u16string_view(key).substr(b, e - b)) + kCrLf + kCrLf;
  return r;
}

}  // namespace

int32_t TMProDLL::GetNameAttribute(const std::string& name, const char* oid, std::u16string& value) {
  TMProLibrary& f = MPro();
  char* text = ZRS_OUTSIDE_CALL(f, GetX509NameAttribute, name.data(), static_cast<int32_t>(name.size()), oid);
  if (!text) {
    value.clear();
    return ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
  }
  value = Utf8(text);
  ZRS_OUTSIDE_CALL(f, FreeBuffer, text);
  return 0;
}

int32_t TMProDLL::GetFixedSubjectReport(const std::string& name, std::u16string_view prefix, std::u16string& Report) {
  for (const TSubjectKey& k : kSubjectKeys) {
    std::u16string value;
    const int32_t r = GetNameAttribute(name, k.oid, value);
    if (r == MP_E_PARAM_NOT_FOUND) continue;
    if (r != 0) {
      Log(u"GetFixedSubjectReport - Error " + plat::DecimalText(r) + u" read extension " + k.key + u" (OID=" +
          Utf8(k.oid) + u")");
      if (std::u16string_view(k.key) == u"INNLE") continue;
      return r;
    }
    if (!value.empty()) Report += std::u16string(prefix) + k.key + u"=" + ReportValue(value) + kCrLf;
  }
  return 0;
}

void TMProDLL::GetExtKeyUsageByContext(MP_CERT_CTX* ctx, std::u16string& EKU) {
  EKU.clear();
  for (int32_t i = 0;; ++i) {
    TLibBuffer value;
    if (ZRS_OUTSIDE_CALL(MPro(), MP_GetCertificateContextParam, ctx, MP_CTX_EXT_KEY_USAGE, i, nullptr, &value.p, &value.n) != 0) break;
    if (!EKU.empty()) EKU += u";";
    EKU += plat::Utf8ToUtf16(value.Bytes());
  }
}

int32_t TMProDLL::IntelGetReportByBuffer(const void* pBuffer, int32_t iSize, bool bCert, std::u16string& ReportStr) {
  const auto* p = static_cast<const uint8_t*>(pBuffer);
  const TBytes bytes(p, p + (iSize > 0 ? iSize : 0));
  const int32_t r = bCert ? IntelGetReportByCert(bytes, ReportStr) : IntelGetReportByReq(bytes, ReportStr);
  Log((bCert ? u"IntelGetReportByBuffer - IntelGetReportByCert Result="
             : u"IntelGetReportByBuffer - IntelGetReportByReq Result=") +
      plat::DecimalText(r));
  return r;
}

int32_t TMProDLL::GetFixedCertificateReport(const void* Cert, int32_t Ln, std::u16string& Report, int32_t Mode) {
  Report.clear();
  if (Mode == kReportModeFramework) return IntelGetReportByBuffer(Cert, Ln, true, Report);
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  if (int32_t r = InitializeThreadData()) return r;
  TCertInfoRecord rec;
  if (int32_t r = ZRS_OUTSIDE_CALL(f, GetCertificateInfoBufferEx, Cert, Ln, &rec.info)) return r;
  std::u16string text = u"SN=" + ReportValue(Utf8(rec.info.serial)) + kCrLf;
  {
    TCertContext ctx(ZRS_OUTSIDE_CALL(f, MP_GetCertificateContext, MP_ID_BUFFER, Cert, Ln));
    if (!ctx.ctx) return ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
    TLibBuffer subject, issuer;
    if (int32_t r = ctx.Param(MP_CTX_SUBJECT_NAME, 0, subject)) return r;
    if (int32_t r = GetFixedSubjectReport(subject.Bytes(), u"", text)) return r;
    if (int32_t r = ctx.Param(MP_CTX_ISSUER_NAME, 0, issuer)) return r;
    if (int32_t r = GetFixedSubjectReport(issuer.Bytes(), u"I", text)) return r;
    std::u16string eku;
    GetExtKeyUsageByContext(ctx.ctx, eku);
    if (!eku.empty()) text += u"PKU=" + ReportValue(eku) + kCrLf;
    TLibBuffer tool, issuerTool;
    if (ctx.Param(MP_CTX_SUBJECT_SIGN_TOOL, 0, tool) == 0)
      text += u"STOOL=" + ReportValue(plat::Utf8ToUtf16(tool.Bytes())) + kCrLf;
    if (ctx.Param(MP_CTX_ISSUER_SIGN_TOOL, 0, issuerTool) == 0)
      text += u"ISTOOL=" + ReportValue(plat::Utf8ToUtf16(issuerTool.Bytes())) + kCrLf;
  }
  const auto* p = static_cast<const uint8_t*>(Cert);
  const int32_t kind = IntelGetCertIdentKind(TBytes(p, p + Ln));
  if (kind >= 0) text += u"IdentKind=" + plat::DecimalText(kind) + kCrLf;
  text += u"NotBefore=" + ReportValue(ReportDateText(Utf8(rec.info.notBefore))) + u" (GMT)" + kCrLf;
  text += u"NotAfter=" + ReportValue(ReportDateText(Utf8(rec.info.notAfter))) + u" (GMT)" + kCrLf;
  text += PublicKeyLines(rec.info.publicKey);
  if (rec.info.signature && *rec.info.signature) {
    std::u16string sign = Utf8(rec.info.signature);
    while (!sign.empty() && (sign.back() == u'\n' || sign.back() == u'\r')) sign.pop_back();
    text += std::u16string(u"CertSign=") + kCrLf + ReportLines(sign);
  }
  Report = std::move(text);
  return 0;
}

int32_t TMProDLL::GetFixedRequestReport(const void* Req, int32_t Ln, std::u16string& Report, int32_t Mode) {
  Report.clear();
  if (Mode == kReportModeFramework) return IntelGetReportByBuffer(Req, Ln, false, Report);
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  if (int32_t r = InitializeThreadData()) return r;
  TRequestInfoRecord rec;
  if (int32_t r = ZRS_OUTSIDE_CALL(f, GetRequestInfoBuffer, Req, Ln, &rec.info)) return r;
  std::u16string text;
  {
    TRequestContext ctx(ZRS_OUTSIDE_CALL(f, MP_GetRequestContext, MP_ID_BUFFER, Req, Ln));
    if (!ctx.ctx) return ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
    TLibBuffer subject;
    if (int32_t r = ctx.Param(MP_CTX_SUBJECT_NAME, subject)) return r;
    if (int32_t r = GetFixedSubjectReport(subject.Bytes(), u"", text)) return r;
    TLibBuffer tool;
    if (ctx.Param(MP_CTX_REQ_SIGN_TOOL, tool) == 0)
      text += u"STOOL=" + ReportValue(plat::Utf8ToUtf16(tool.Bytes())) + kCrLf;
  }
  text += PublicKeyLines(rec.info.publicKey);
  Report = std::move(text);
  return 0;
}

namespace {
// The library's whole text of a certificate or request from its information record.
template <class Record, class Fill>
int32_t WholeText(TMProDLL& w, Fill&& fill, std::u16string& Report) {
  ZRS_OUTSIDE_CALL(MPro(), ClearLastTokenError);
  if (int32_t r = w.InitializeThreadData()) return r;
  Record rec;
  if (int32_t r = fill(&rec.info)) return r;
  Report = Utf8(rec.info.text);
  return 0;
}
}  // namespace

int32_t TMProDLL::GetFixedCertificateText(const void* Cert, int32_t Ln, std::u16string& Report) {
  return WholeText<TCertInfoRecord>(
      *this, [&](MP_CERT_INFO* info) { return ZRS_OUTSIDE_CALL(MPro(), GetCertificateInfoBufferEx, Cert, Ln, info); },
      Report);
}

int32_t TMProDLL::GetFixedRequestText(const void* Req, int32_t Ln, std::u16string& Report) {
  return WholeText<TRequestInfoRecord>(
      *this, [&](MP_REQUEST_INFO* info) { return ZRS_OUTSIDE_CALL(MPro(), GetRequestInfoBuffer, Req, Ln, info); },
      Report);
}

int32_t TMProDLL::CertificateAndRequestMatchBuffer(const void* Cert, int32_t CertLen, const void* Req, int32_t ReqLen,
                                                   bool& aMatchResult) {
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  EnsureInitialized();
  aMatchResult = ZRS_OUTSIDE_CALL(f, CertAndRequestMatchBuffer, Cert, CertLen, Req, ReqLen) != 0;
  return aMatchResult ? 0 : ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
}

}  // namespace zrs
