// cert_reports: which lines a certificate or request report holds, and in which order.
#include "cert_reports.h"

#include "cert_checks.h"
#include "cert_loading.h"
#include "cms_hashing.h"
#include "container_names.h"
#include "framework/debug_log.h"
#include "framework/text_trim.h"
#include "platform/library.h"
#include "platform/text.h"
#include "report_fields.h"
#include "request_extensions.h"
#include "local_stores.h"
#include "request_loading.h"
#include "winprov_utils.h"
#include "wrapper_cert_ops.h"

namespace zrs {

namespace {

// Returned when a context is null or has no certificate information, and when no certificate is
// found for a UID.
constexpr int32_t kNoCertificate = 11;

// "PKeyAlg=" and "PKey=" of a key, with the validity between them when both dates are set.
std::u16string PublicKeyLines(TCryptoAPI20_DLL& dll, const CERT_PUBLIC_KEY_INFO& spki, const FILETIME* notAfter,
                              const FILETIME* notBefore) {
  std::u16string r = AlgorithmLine(dll, u"PKeyAlg=", spki.Algorithm) + kCrLf;
  // Both dates must be present and nonzero; if one is missing, neither line is written. Requests
  // pass null for both.
  if (notAfter && notBefore && !IsZeroFileTime(*notAfter) && !IsZeroFileTime(*notBefore)) {
    const TSystemTime na = FileTimeToSystemTime(*notAfter), nb = FileTimeToSystemTime(*notBefore);
    // The second argument depends on the year, with a different limit for each date: 2085 passes
    // true for NotAfter but false for NotBefore.
    r += u"NotAfter=" + ReportDate(na, na.wYear >= 2080) + kCrLf;
    r += u"NotBefore=" + ReportDate(nb, nb.wYear >= 2100) + kCrLf;
  }
  // The two line ends leave an empty line after the key, and what the caller appends starts below
  // it.
  return r + u"PKey=" + kCrLf + HexDump(spki.PublicKey.pbData, spki.PublicKey.cbData, 18) + kCrLf + kCrLf;
}

// The certificate (header) lines that follow the report lines.
std::u16string HeaderLines(TCryptoAPI20_DLL& dll, const CERT_INFO& ci) {
  // The encoded version counts from zero, so a stored 2 is shown as "CertVer=3". Widening to 64
  // bits first keeps the addition from overflowing.
  std::u16string r = u"CertVer=" + plat::DecimalText(int64_t(ci.dwVersion) + 1) + kCrLf;
  std::u16string text;
  GetCertAltNamesText(dll, ci, text);
  r += text;
  GetPrivateKeyPeriodText(dll, ci, text);
  r += text;
  // The temporary OID string lives until the end of the full expression, so its c_str() stays
  // valid during the call.
  r += GetAuthorityKeyIdBlock(dll, CertExtensions(ci), PrivateAttrOid(15).c_str(), u"CR");
  r += GetAuthorityKeyIdBlock(dll, CertExtensions(ci), RequestAttrOid(6).c_str(), u"PreviousCert");
  return r;
}

// Everything the report reads of a decoded request must lie inside its block.
int32_t CheckRequestInfo(const TDecoded& info) {
  // The decoded structure refers to its parts by pointers. Each pointer and length is compared
  // with the block before the report code follows it.
  const auto* ri = info.As<CERT_REQUEST_INFO>();
  if (!info.Holds(ri->Subject.pbData, ri->Subject.cbData) ||
      !info.Holds(ri->SubjectPublicKeyInfo.PublicKey.pbData, ri->SubjectPublicKeyInfo.PublicKey.cbData) ||
      !info.Holds(ri->SubjectPublicKeyInfo.Algorithm.Parameters.pbData, ri->SubjectPublicKeyInfo.Algorithm.Parameters.cbData) ||
      !info.Holds(ri->rgAttribute, size_t(ri->cAttribute) * sizeof(CRYPT_ATTRIBUTE)))
    return kFieldNoWindowsError;
  // This loop reads the attribute array itself, so it may run only after the check above has shown
  // that the whole array lies inside the block.
  for (DWORD i = 0; i < ri->cAttribute; ++i)
    if (!info.Holds(ri->rgAttribute[i].rgValue, size_t(ri->rgAttribute[i].cValue) * sizeof(CRYPT_ATTR_BLOB)))
      return kFieldNoWindowsError;
  return 0;
}

// The request decoded into the work block of 6200 bytes; a larger one is refused (5).
template <class F>
int32_t DecodeRequestInto(TDecoded& info, F&& decode) {
  constexpr uint32_t kRequestWorkSize = 6200;
  // The block is set to full capacity on every call, so a second attempt can reuse the same info
  // object after a failed first one.
  info.Resize(kRequestWorkSize);
  uint32_t size = kRequestWorkSize;
  // decode receives the capacity in size and must leave the used length there, because Trim takes
  // that value next. The pointer checks run only on a successful decode.
  if (int32_t r = decode(info.Data(), size)) return r;
  info.Trim(size);
  return CheckRequestInfo(info);
}

// DER or CMC, else base64 of either.
int32_t DecodeAnyRequest(TCryptoAPI20_DLL& dll, const void* buffer, uint32_t size, TDecoded& info) {
  // Any failure of the binary attempt leads to the base64 attempt, including a decoded request
  // that CheckRequestInfo refused. If both fail, the caller sees the code of the second one.
  int32_t r = DecodeRequestInto(info, [&](void* b, uint32_t& n) { return GetCertificateRequest(dll, buffer, size, n, b); });
  if (r)
    r = DecodeRequestInto(info, [&](void* b, uint32_t& n) {
      return GetCertificateRequestByBase64Buffer(dll, buffer, size, n, b);
    });
  return r;
}

}  // namespace

std::u16string CertCheckMessage(int32_t code) {
  // The codes are not contiguous: 7, 49 to 56 and 65 have fixed texts. Code 54 gives the untrusted
  // root text, while 57 is not listed and gets the system message.
  static const std::pair<int32_t, const char16_t*> kTexts[] = {
      {7, u"Ошибка проверки сертификата."},
      {49, u"Ошибка проверки сертификата: This certificate or one of the certificates in the certificate chain is not "
           u"time valid."},
      {50, u"Ошибка проверки сертификата: Certificates in the chain are not properly time nested."},
      {51, u"Ошибка проверки сертификата: Trust for this certificate or one of the certificates in the certificate "
           u"chain has been revoked."},
      {52, u"Ошибка проверки сертификата: The certificate or one of the certificates in the certificate chain does not "
           u"have a valid signature."},
      {53, u"Ошибка проверки сертификата: The certificate or certificate chain is not valid for its proposed usage."},
      {54, u"Ошибка проверки сертификата: The certificate or certificate chain is based on an untrusted root."},
      {55, u"Ошибка проверки сертификата: The revocation status of the certificate or one of the certificates in the "
           u"certificate chain is unknown."},
      {56, u"Ошибка проверки сертификата: One of the certificates in the chain was issued by a certification authority "
           u"that the original certificate had certified."},
      {65, u"Ошибка проверки сертификата: The certificate chain is not complete."},
  };
  for (const auto& [c, text] : kTexts)
    if (c == code) return text;
  // The cast keeps the bit pattern, so a negative code such as an HRESULT reaches the system
  // lookup as its unsigned form.
  return plat::SysErrorMessage(uint32_t(code));
}

// The context stays with the caller, which must free it. The output is cleared first, so a caller
// that already holds report lines has to pass a separate string.
int32_t GetPublicKeyReportByContext(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, std::u16string& aReport) {
  aReport.clear();
  if (!cert || !cert->pCertInfo) return kNoCertificate;
  const CERT_INFO& ci = *cert->pCertInfo;
  aReport = PublicKeyLines(dll, ci.SubjectPublicKeyInfo, &ci.NotAfter, &ci.NotBefore);
  std::u16string thumb = HashBufferSHA1Hex(dll, cert->pbCertEncoded, cert->cbCertEncoded);
  // No line end follows the thumbprint, since the next line writes its own in front. An empty hash
  // leaves this line out.
  if (!thumb.empty()) aReport += u"Thmb=" + thumb;
  // The check result goes into the text and not into the return code: a certificate that fails the
  // check still gives a full report and 0.
  int32_t check = VerifyNoStoreCert(dll, cert, false);
  CryptDebugOut(u"GetPublicKeyReportByContext - VerifyNoStoreCert Result=" + plat::DecimalText(check));
  aReport += kCrLf + (u"CheckRes=" + plat::DecimalText(check));
  if (check) aReport += kCrLf + (u"CheckMsg=" + CertCheckMessage(check));
  return 0;
}

// The lines are appended to aReport without clearing it, so callers clear it first. They are
// collected in a local string, and an early return leaves aReport as it was.
int32_t GetCertificateReportLines(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, PCCERT_CONTEXT cert,
                                  std::u16string& aReport) {
  if (!cert || !cert->pCertInfo) return kNoCertificate;
  const CERT_INFO& ci = *cert->pCertInfo;
  const TExtensions exts = CertExtensions(ci);
  std::u16string r, text;
  // 1. Names and serial number.
  if (GetNameKeyLines(dll, ci.Subject, u"", text) == 0) r += text;
  // CryptoAPI keeps the serial number with its lowest byte first, so the bytes are reversed for
  // reading: stored 34 12 stands for 1234.
  r += u"SN=" + ReversedBufferToHex(ci.SerialNumber.pbData, size_t(ci.SerialNumber.cbData)) + kCrLf;
  if (GetNameKeyLines(dll, ci.Issuer, u"I", text) == 0) r += text;
  // 2. Key usages, key identifiers and the container name.
  if (GetKeyUsageText(exts, text) == 0) r += u"SKU=" + text + kCrLf;
  // text is a scratch string that each getter fills anew. A getter with a nonzero result just
  // drops its own line, and the report goes on.
  if (GetEnhKeyUsageText(dll, exts, text) == 0) r += u"PKU=" + text + kCrLf;
  if (GetKeySPKId(dll, exts, text) == 0) r += u"SPKId=" + text + kCrLf;
  if (GetOtherNameValueHex(dll, exts, text) == 0) r += u"RGKeyNum=" + text + kCrLf;
  std::u16string diskPath;
  // A copy of the identifiers with the container name location set to the common name serves as a
  // second attempt.
  TPubKeyIdentifiers byCN = ident;
  byCN.aContainerNameLocation = u"2.5.4.3";
  // The second lookup runs only if the first fails or finds an empty name, so text holds the
  // result of whichever succeeded.
  if ((GetContainerNameFromCert(dll, cert, ident, text, diskPath) == 0 && !text.empty()) ||
      (GetContainerNameFromCert(dll, cert, byCN, text, diskPath) == 0 && !text.empty()))
    r += u"SKName=" + ReportValue(text) + kCrLf;
  // 3. Authority key identifier, signing tool, identification kind, CRL distribution points.
  r += GetAuthorityKeyIdBlock(dll, exts, szOID_AUTHORITY_KEY_IDENTIFIER2, u"");
  // This line is written even when the tool text is empty, unlike the optional lines around it.
  r += u"STOOL=" + GetSignToolText(dll, exts) + kCrLf;
  const int32_t kind = GetIdentKind(dll, exts);
  if (kind >= 0) r += u"IdentKind=" + plat::DecimalText(kind) + kCrLf;
  // The value starts on the line after its key, as it does for CPolicies.
  if (GetCRLDistPointsText(dll, exts, text) == 0) r += u"CRLDp=" + std::u16string(kCrLf) + text + kCrLf;
  // 4. The signature lines wait for step 6; without them the to-be-signed algorithm is written now.
  std::u16string signLines;
  // A failed call may have left partial text, so signLines is cleared. Its emptiness then decides
  // in step 6 that no signature lines follow the CertSignAlg line written here.
  if (GetCertSignatureReport(dll, cert->pbCertEncoded, cert->cbCertEncoded, signLines) != 0) {
    signLines.clear();
    r += AlgorithmLine(dll, u"CertSignAlg=", ci.SignatureAlgorithm) + kCrLf;
  }
  // 5. and 6.
  if (GetKeyAttributesText(dll, exts, text) == 0 && !text.empty()) r += text + kCrLf;
  if (!signLines.empty()) r += signLines + kCrLf;
  // 7. Policies.
  if (GetPoliciesText(dll, exts, text) == 0) r += u"CPolicies=" + std::u16string(kCrLf) + text + kCrLf;
  // 8. The Avest providers' own lines.
  if (IsAvestProvider(dll)) {
    std::u16string card = GetAvestCardText(dll, exts);
    if (!card.empty()) r += u"BKarty=" + card + kCrLf;
    // The key parameters and then the period are put in front of everything gathered so far. With
    // all parts present the report starts with the period, then the parameters, then the subject
    // names, while the card line stays at the end.
    if (GetPublicKeyParamText(dll, ci.SubjectPublicKeyInfo, text) == 0) r = text + kCrLf + r;
    std::u16string period = GetAvestPeriodText(dll, exts, kAvestSecondPeriodExtOid, u"C", true);
    if (!period.empty()) r = period + kCrLf + r;
  }
  aReport += r;
  return 0;
}

int32_t GetPublicKeyReport(TCryptoAPI20_DLL& dll, std::u16string_view aUID, const TPubKeyIdentifiers& ident,
                           std::u16string& aReport) {
  aReport.clear();
  PCCERT_CONTEXT cert = nullptr;
  const std::u16string uid(aUID);
  // The lookup by UID comes first. After a failure cert is set to null again, so the test further
  // down sees only what the fallback loads.
  if (GetPublicKeyObjects(dll, ident, &uid, false, cert) != 0) {
    cert = nullptr;
    std::u16string current;
    // The current user's certificate file stands in only if it is configured and its name equals
    // the UID exactly, so "A1" does not match "a1". A failed load leaves cert null and ends in
    // code 11.
    if (!Trim16(ident.aCurrentUserCertificate).empty() && GetCurrentCertName(dll, ident, current) == 0 && current == aUID)
      LoadCertContextFromFile(dll, ident.aCurrentUserCertificate, cert);
  }
  if (!cert) return kNoCertificate;
  // The body is built in its own string because GetPublicKeyReportByContext clears its output. It
  // is made first but appended after the report lines.
  std::u16string body;
  int32_t r = GetPublicKeyReportByContext(dll, cert, body);
  if (r == 0) r = GetCertificateReportLines(dll, ident, cert, aReport);
  // Freed before the result is tested, so success and failure both release the context.
  dll.Crypt()->CertFreeCertificateContext(cert);
  if (r) return r;
  aReport += body;
  return 0;
}

int32_t GetPublicKeyReportByCertBuffer(TCryptoAPI20_DLL& dll, const void* buffer, uint32_t size, bool& bCert,
                                       std::u16string& aReport) {
  bCert = false;
  aReport.clear();
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = FCreateCertContextByBuffer(dll, buffer, size, cert);
  CryptDebugOut(u"GetPublicKeyReportByCertBuffer - FCreateCertContextByBuffer Result=" + plat::DecimalText(r));
  if (r) return r;
  // Set as soon as the buffer parses as a certificate, so it stays true even if building the
  // report then fails.
  bCert = true;
  r = GetPublicKeyReportByContext(dll, cert, aReport);
  CryptDebugOut(u"GetPublicKeyReportByCertBuffer - GetPublicKeyReportByContext Result=" + plat::DecimalText(r));
  dll.Crypt()->CertFreeCertificateContext(cert);
  return r;
}

int32_t GetPublicKeyReportHeaderByCertBuffer(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, const void* buffer,
                                             uint32_t size, std::u16string& aReport) {
  aReport.clear();
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(dll, buffer, size, cert)) return r;
  int32_t r = GetCertificateReportLines(dll, ident, cert, aReport);
  // The header lines read the certificate information, so they are added before the context is
  // freed.
  if (r == 0) aReport += HeaderLines(dll, *cert->pCertInfo);
  dll.Crypt()->CertFreeCertificateContext(cert);
  return r;
}

int32_t GetPublicKeyReportByRequestBuffer(TCryptoAPI20_DLL& dll, const void* buffer, uint32_t size, bool& bReq,
                                          std::u16string& aReport) {
  bReq = false;
  aReport.clear();
  TDecoded info;
  if (int32_t r = DecodeAnyRequest(dll, buffer, size, info)) return r;
  bReq = true;
  const auto* ri = info.As<CERT_REQUEST_INFO>();
  // requested is a named local and not a temporary, so it lives as long as the extension list
  // taken from it.
  TRequestExtensions requested(dll, *ri);
  const TExtensions exts = requested.Items();
  std::u16string text;
  // A request has no validity period, so null dates leave out both date lines.
  aReport = PublicKeyLines(dll, ri->SubjectPublicKeyInfo, nullptr, nullptr);
  // Lines added here and next go in front of the text so far, so the last one added comes first:
  // PKU, then SKU, then the key.
  if (GetKeyUsageText(exts, text) == 0) aReport = u"SKU=" + text + kCrLf + aReport;
  if (GetEnhKeyUsageText(dll, exts, text) == 0) aReport = u"PKU=" + text + kCrLf + aReport;
  std::u16string signLines;
  // The signature report works on the original buffer, not on the decoded request, and its text is
  // added without a further line end.
  if (GetCertSignatureReportAny(dll, buffer, size, signLines) == 0) aReport += signLines;
  TDecoded san;
  if (DecodeExtension(dll, exts, szOID_SUBJECT_ALT_NAME2, san) == 0) {
    text = GetAltNamesText(dll, *san.As<CERT_ALT_NAME_INFO>(), u"");
    if (!text.empty()) aReport += text + kCrLf;
  }
  if (GetKeySPKId(dll, exts, text) == 0) aReport += u"SPKId=" + text + kCrLf;
  if (GetRequestKeyAttributesText(dll, exts, text) == 0 && !text.empty()) aReport += text + kCrLf;
  // Each part is again put in front. With all of them present the report starts with the key
  // parameters, the second period, the first period and the card, followed by PKU and SKU.
  if (IsAvestProvider(dll)) {
    text = GetAvestCardText(dll, exts);
    if (!text.empty()) aReport = u"BKarty=" + text + kCrLf + aReport;
    text = GetAvestPeriodText(dll, exts, kAvestPeriodExtOid, u"", false);
    if (!text.empty()) aReport = text + kCrLf + aReport;
    text = GetAvestPeriodText(dll, exts, kAvestSecondPeriodExtOid, u"C", false);
    if (!text.empty()) aReport = text + kCrLf + aReport;
    if (GetPublicKeyParamText(dll, ri->SubjectPublicKeyInfo, text) == 0) aReport = text + kCrLf + aReport;
  }
  return 0;
}

int32_t GetPublicKeyReportHeaderByRequestBuffer(TCryptoAPI20_DLL& dll, const void* buffer, uint32_t size,
                                                std::u16string& aReport) {
  aReport.clear();
  TDecoded info;
  if (int32_t r = DecodeAnyRequest(dll, buffer, size, info)) return r;
  return GetNameKeyLines(dll, info.As<CERT_REQUEST_INFO>()->Subject, u"", aReport);
}

namespace {

int32_t RequestUID(TCryptoAPI20_DLL& dll, const TDecoded& info, std::u16string_view location, std::u16string& uid) {
  // A request has no serial number yet, so both serial number locations get a fixed text instead
  // of a subject value.
  if (location == u"SN" || location == u"Ovl_SN") {
    uid = u"Certificate Serial Number";
    return 0;
  }
  // A subject without the wanted value does not change the result, which is 0 in every case;
  // callers must look at uid itself.
  uid = GetSubjectValueByLocation(dll, info.As<CERT_REQUEST_INFO>()->Subject, location);
  return 0;
}

}  // namespace

int32_t GetUIDFromReqFile(TCryptoAPI20_DLL& dll, std::u16string_view fileName, std::u16string_view location,
                          std::u16string& uid) {
  uid.clear();
  TDecoded info;
  if (int32_t r = DecodeRequestInto(info, [&](void* b, uint32_t& n) {
        return GetCertificateRequestFromFile(dll, fileName, b, n);
      }))
    return r;
  return RequestUID(dll, info, location, uid);
}

int32_t GetUIDFromReqBuffer(TCryptoAPI20_DLL& dll, const void* buffer, int32_t size, std::u16string_view location,
                            std::u16string& uid) {
  uid.clear();
  // size is signed, so zero and negative values are refused before the cast to an unsigned length.
  if (!buffer || size <= 0) return kFieldNoWindowsError;
  TDecoded info;
  // Only the binary decoder is tried here; the base64 attempt of DecodeAnyRequest is not part of
  // this path.
  if (int32_t r = DecodeRequestInto(info, [&](void* b, uint32_t& n) {
        return GetCertificateRequest(dll, buffer, uint32_t(size), n, b);
      }))
    return r;
  return RequestUID(dll, info, location, uid);
}

}  // namespace zrs
