// TMPro2xCryptoEngine: reports and whole texts of certificates and certificate requests, from
// the certificate cache, from files, from transfers and from the caller's bytes.
#include <string>

#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "framework/text_trim.h"
#include "mpro2x_engine.h"
#include "mpro2x_operation.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zrs {

namespace {

constexpr uint32_t kMaxReportFileSize = 16384;
constexpr int32_t kMProNoRemoteGenPath = -109;

// Requests (and the CMS that wraps one) get the request report; anything else, PEM or DER, is
// taken for a certificate first.
bool IsRequestLike(std::string_view bytes) {
  std::string begin, end;
  if (DetectPemEnvelope(bytes, begin, end) == 0) return false;
  return begin == "-----BEGIN CERTIFICATE REQUEST-----" || begin == "-----BEGIN NEW CERTIFICATE REQUEST-----" ||
         begin == "-----BEGIN PKCS7-----";
}

}  // namespace

int32_t TMPro2xCryptoEngine::ReportMode() const {
  const std::string text = plat::Utf16ToUtf8(Trim16(ParamValue(mpReportMode)));
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(text);
}

int32_t TMPro2xCryptoEngine::ReportByContent(TMProDLL& w, std::string_view bytes, bool wholeText,
                                             std::u16string& report) {
  const auto* p = bytes.data();
  const auto n = static_cast<int32_t>(bytes.size());
  const int32_t mode = ReportMode();
  if (!IsRequestLike(bytes)) {
    const int32_t r = wholeText ? w.GetFixedCertificateText(p, n, report) : w.GetFixedCertificateReport(p, n, report, mode);
    if (r == 0) return 0;
  }
  return wholeText ? w.GetFixedRequestText(p, n, report) : w.GetFixedRequestReport(p, n, report, mode);
}

int32_t TMPro2xCryptoEngine::ReportByFile(TMProDLL& w, const std::u16string& file, char16_t* Report) {
  std::string bytes(kMaxReportFileSize, '\0');
  uint32_t size = kMaxReportFileSize;
  if (!ReadFileToBuffer(ExpandRootPath(file), bytes.data(), size)) return kMProFileSystem;
  bytes.resize(size);
  std::u16string report;
  if (int32_t r = ReportByContent(w, bytes, false, report)) return r;
  CopyTextCut(std::u16string_view(report), Report, TOutCapacity::WithoutZero(GetMaxReportSize()));
  return 0;
}

int32_t TMPro2xCryptoEngine::GetReport(const char16_t* UID, char16_t* Report) {
  if (!Report) return kMProBadArgument;
  return Operation("GetReport", true, [&](TMProDLL& w, TMProDLL::TTime t) {
    const std::u16string uid = UID ? std::u16string(UID) : std::u16string();
    if (uid.empty()) {
      const std::u16string self = ExpandRootPath(ParamValue(mpCurrentCertificate));
      const std::u16string file = plat::IncludeTrailingBackslash(plat::ExtractFileDir(self)) + u"Tmp_cert.pem";
      if (!plat::FileExists(file)) return kMProNoRemoteGenPath;
      return ReportByFile(w, file, Report);
    }
    std::string cert;
    if (int32_t r = w.GetCertificateByUID(t, uid, cert)) return r;
    std::u16string report;
    if (int32_t r = w.GetFixedCertificateReport(cert.data(), static_cast<int32_t>(cert.size()), report, ReportMode()))
      return r;
    CopyTextCut(std::u16string_view(report), Report, TOutCapacity::WithoutZero(GetMaxReportSize()));
    return 0;
  });
}

int32_t TMPro2xCryptoEngine::GetReportByFile(const char16_t* aFilename, char16_t* Report) {
  if (!Report) return kMProBadArgument;
  return Operation("GetReportByFile", true, [&](TMProDLL& w, TMProDLL::TTime) {
    return ReportByFile(w, aFilename ? std::u16string(aFilename) : std::u16string(), Report);
  });
}

int32_t TMPro2xCryptoEngine::GetReportByTransfer(const char* aPublicKeyTransfer, char16_t* Report) {
  if (!Report) return kMProBadArgument;
  return Operation("GetReportByTransfer", true, [&](TMProDLL& w, TMProDLL::TTime) {
    TMProTransferRecord record;
    if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, record)) return r;
    std::u16string report;
    if (int32_t r = ReportByContent(w, record.Content, false, report)) return r;
    CopyTextCut(std::u16string_view(report), Report, TOutCapacity::WithoutZero(GetMaxReportSize()));
    return 0;
  });
}

int32_t TMPro2xCryptoEngine::ExportKeyReportByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                     void* aData, int32_t& aDataSize) {
  return ExportReportByBuffer("ExportKeyReportByBuffer", false, aParamData, aParamDataSize, aData, aDataSize);
}

int32_t TMPro2xCryptoEngine::ExportKeyTextByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                   void* aData, int32_t& aDataSize) {
  return ExportReportByBuffer("ExportKeyTextByBuffer", true, aParamData, aParamDataSize, aData, aDataSize);
}

int32_t TMPro2xCryptoEngine::ExportReportByBuffer(const char* name, bool wholeText, const void* aParamData,
                                                  int32_t aParamDataSize, void* aData, int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return kMProBadArgument;
  return Operation(name, true, [&](TMProDLL& w, TMProDLL::TTime) {
    std::u16string report;
    const std::string_view bytes(static_cast<const char*>(aParamData), static_cast<size_t>(aParamDataSize));
    if (int32_t r = ReportByContent(w, bytes, wholeText, report)) return r;
    return CopyTextToOutBuffer(kMProBadArgument, std::u16string_view(report), static_cast<char16_t*>(aData),
                               aDataSize, TOutUnit::Bytes, TOutZero::None);
  });
}

}  // namespace zrs
