// TOTPEngine: transfers, the pure signature and the objects handed out through ExportObject
// (certificates, UIDs, reports, the rewritten signature).
#include <algorithm>
#include <cstring>

#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "otp_engine.h"
#include "platform/text.h"

namespace zrs {

namespace {

int32_t CopyOut(const void* src, size_t size, void* aData, int32_t& aDataSize) {
  return CopyToOutBuffer(otpBadArgument, src, size, aData, &aDataSize);
}

// A terminated text: the query and a too small buffer report the size with the terminator, a
// successful copy reports it without.
template <class Ch>
int32_t CopyOutTerminated(std::basic_string_view<Ch> text, void* aData, int32_t& aDataSize) {
  return CopyTextToOutBuffer<Ch>(otpBadArgument, text, static_cast<Ch*>(aData), aDataSize, TOutUnit::Bytes,
                                 TOutZero::NotCountedAfterCopy);
}

}  // namespace

// ---- Transfers ----------------------------------------------------------------------------------

int32_t TOTPEngine::UIDToTransfer(std::string_view aId, char* aTransfer) {
  std::string id(aId);
  if (id.empty()) id = plat::Utf16ToCp1251(ParamValue(1));
  if (id.empty()) return otpBadArgument;
  return CopyTextWhole(id, aTransfer, TOutCapacity::WithZero(GetMaxPublicKeyTransferSize())) ? otpOk
                                                                                              : otpBadArgument;
}

int32_t TOTPEngine::RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) {
  return Guard("RemoteGenerateStartEx", [&] {
    int32_t rc = UIDToTransfer(plat::Utf16ToCp1251(plat::FromPtr16(aNewUID)), aPublicKeyTransfer);
    if (rc == otpOk) aStep = 1;
    return rc;
  });
}

int32_t TOTPEngine::RemoteGenerateFinishEx(const char*, int32_t& aStep) {
  aStep = 1;
  return otpOk;
}

int32_t TOTPEngine::GetUIDByPublicKeyTransfer(const char* aPublicKeyTransfer, char16_t* UID) {
  return Guard("GetUIDByPublicKeyTransfer", [&] {
    if (!UID || !aPublicKeyTransfer || !*aPublicKeyTransfer) return static_cast<int32_t>(otpBadArgument);
    return WriteUID(FormatUID(aPublicKeyTransfer), UID);
  });
}

int32_t TOTPEngine::GetReportByTransfer(const char* aPublicKeyTransfer, char16_t* Report) {
  return Guard("GetReportByTransfer", [&] {
    if (!Report || !aPublicKeyTransfer) return static_cast<int32_t>(otpBadArgument);
    std::u16string text = u"UID=" + FormatUID(aPublicKeyTransfer);
    CopyTextCut(text, Report, TOutCapacity::WithZero(GetMaxReportSize()));
    return static_cast<int32_t>(otpOk);
  });
}

int32_t TOTPEngine::ExportTransferContent(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                          int32_t& aDataSize) {
  if (!aParamData) return otpBadArgument;
  std::string_view text = ParamText(aParamData, aParamDataSize);
  return CopyOut(text.data(), text.size(), aData, aDataSize);
}

// ---- Flags and the checked UID ------------------------------------------------------------------

int32_t TOTPEngine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData, int32_t& aDataSize) {
  const int32_t one = 1;
  return CopyOut(&one, sizeof one, aData, aDataSize);
}

int32_t TOTPEngine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  const int32_t one = 1;
  return CopyOut(&one, sizeof one, aData, aDataSize);
}

int32_t TOTPEngine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  const int64_t needed = 2 * static_cast<int64_t>(GetMaxUIDLength());
  if (auto done = CheckOutCapacity(otpBadArgument, needed, aData, aDataSize)) return *done;
  auto* uid = static_cast<char16_t*>(aData);
  int32_t rc = GetCurrentUID(uid);
  if (rc == otpOk) aDataSize = static_cast<int32_t>(2 * plat::StrLen16(uid));
  return rc;
}

// ---- Certificates -------------------------------------------------------------------------------

int32_t TOTPEngine::ExportOTPCertificate(const void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                         int32_t& aDataSize) {
  return Guard("ExportOTPCertificate", [&] {
    if (!aParamData || aParamDataSize <= 0) return static_cast<int32_t>(otpBadArgument);
    ce_otp::TCertificateNode cert;
    int32_t rc = GenerateCertificate(
        std::string_view(static_cast<const char*>(aParamData), static_cast<size_t>(aParamDataSize)), cert);
    if (rc != otpOk) return rc;
    std::string text = EncodeCertificate(cert);
    return CopyOut(text.data(), text.size(), aData, aDataSize);
  });
}

int32_t TOTPEngine::ExportCertificateFromSign(const void* aParamData, int32_t aParamDataSize, int32_t,
                                              void* aData, int32_t& aDataSize) {
  return Guard("ExportCertificateFromSign", [&] {
    if (!aParamData || aParamDataSize <= 0) return static_cast<int32_t>(otpBadArgument);
    TOTPSignFields f;
    int32_t rc = DecodeOTPSign(aParamData, static_cast<size_t>(aParamDataSize), f);
    if (rc != otpOk) return rc;
    std::string text = EncodeCertificate(f.Cert);
    return CopyOutTerminated<char>(text, aData, aDataSize);
  });
}

int32_t TOTPEngine::ExportCertUIDBySign(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                        int32_t& aDataSize) {
  return Guard("ExportCertUIDBySign", [&] {
    if (!aParamData || aParamDataSize <= 0) return static_cast<int32_t>(otpBadArgument);
    TOTPSignFields f;
    int32_t rc = DecodeOTPSign(aParamData, static_cast<size_t>(aParamDataSize), f);
    if (rc != otpOk) return rc;
    return CopyOutTerminated<char16_t>(f.UID, aData, aDataSize);
  });
}

int32_t TOTPEngine::ExportKeyReportByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                            int32_t& aDataSize) {
  return Guard("ExportKeyReportByBuffer", [&] {
    if (!aParamData || aParamDataSize <= 0) return static_cast<int32_t>(otpBadArgument);
    ce_otp::TCertificateNode cert;
    int32_t rc = DecodeBase64Certificate(static_cast<const char*>(aParamData), aParamDataSize, cert);
    if (rc != otpOk) return rc;
    std::u16string report = KeyReport(cert);
    return CopyOut(report.data(), 2 * report.size(), aData, aDataSize);
  });
}

// ---- Signatures ---------------------------------------------------------------------------------

int32_t TOTPEngine::ExportOTPSignReport(const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                        void* aData, int32_t& aDataSize) {
  return Guard("ExportOTPSignReport", [&] {
    if (!aParamData || aParamDataSize <= 0) return static_cast<int32_t>(otpBadArgument);
    TOTPSignFields f;
    int32_t rc = DecodeOTPSign(aParamData, static_cast<size_t>(aParamDataSize), f);
    if (rc != otpOk) return rc;
    uint8_t pure[kOTPPureSignSize];
    rc = GetPureSignBytes(f, pure);
    if (rc != otpOk) return rc;
    std::u16string report = SignReport(f, aFlags > 0);
    return CopyOut(report.data(), 2 * report.size(), aData, aDataSize);
  });
}

int32_t TOTPEngine::ReplaceOTPSignCertData(const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                           void* aData, int32_t& aDataSize) {
  return Guard("ReplaceOTPSignCertData", [&] {
    if (!aParamData || aParamDataSize <= 0 || aFlags != 0 || !aData || aDataSize <= 0)
      return static_cast<int32_t>(otpBadArgument);
    TOTPSignFields f;
    int32_t rc = DecodeOTPSign(aData, static_cast<size_t>(aDataSize), f);
    if (rc != otpOk) return rc;
    f.PswID.assign(static_cast<const char*>(aParamData), static_cast<size_t>(aParamDataSize));
    std::string out;
    // The caller's buffer holds GetMaxSignatureLength bytes.
    int32_t capacity = GetMaxSignatureLength();
    rc = EncodeOTPSign(f, static_cast<size_t>(capacity), out);
    if (rc != otpOk) return rc;
    rc = CopyToOutBuffer(otpSignBufferTooSmall, out.data(), out.size(), aData, &capacity);
    if (rc == otpOk) aDataSize = capacity;
    return rc;
  });
}

int32_t TOTPEngine::GetPureSign(const void* aSign, int32_t aSignSize, int32_t aOutType, void* aPureSign,
                                int32_t& aPureSignLen) {
  return Guard("GetPureSign", [&] {
    if (!aSign || aSignSize <= 0) return static_cast<int32_t>(otpBadArgument);
    TOTPSignFields f;
    int32_t rc = DecodeOTPSign(aSign, static_cast<size_t>(aSignSize), f);
    if (rc != otpOk) return rc;
    uint8_t pure[kOTPPureSignSize];
    rc = GetPureSignBytes(f, pure);
    if (rc != otpOk) return rc;
    return CopyToOutBufferEx(otpBadArgument, pure, sizeof pure, aPureSign, &aPureSignLen, OutTypeFromInt(aOutType));
  });
}

}  // namespace zrs
