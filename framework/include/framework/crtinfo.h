#pragma once
// crtinfo: TIntelProvider, the certificate parser. Reads X.509 certificates, certificate requests
// and CMS signed messages through CryptoAPI (advapi32 and crypt32, bound by name at run time) and
// writes the certificate and request reports. One instance serves the whole process; it keeps no
// state besides its provider handle, so every operation may run on any thread.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "capi/cryptoapi.h"
#include "framework/report_value.h"
#include "framework/capi_library.h"

namespace zrs {

using TBytes = std::vector<uint8_t>;

// "The encoding" of every CryptoAPI call here.
constexpr DWORD kCrtEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Private-enterprise arcs of the attributes and extensions that only this system defines. They lie
// in the arc that IANA keeps for documentation (enterprise number 32473, RFC 5612).
inline constexpr char kPrivateAttrOidArc[] = "1.3.6.1.4.1.32473.1";
inline constexpr char kRequestAttrOidArc[] = "1.3.6.1.4.1.32473.2";
// <arc>.4.<n>: an attribute of one of the arcs above.
std::string PrivateAttrOid(int32_t n);
std::string RequestAttrOid(int32_t n);

// Result codes of the parser's own.
constexpr int32_t kCrtNotBound = -1;       // binding incomplete; empty hash OID
constexpr int32_t kCrtException = -2;      // exception while acquiring the provider
constexpr int32_t kCrtExtTooSmall = -5;    // GetAttribFromExtension: buffer too small
constexpr int32_t kCrtNoCmcRequest = -26;  // a CMC message without a tagged request
constexpr int32_t kCrtNoData = -101;       // nothing to hash
constexpr int32_t kCrtBufferSmall = -117;  // output buffer too small
// Longest unauthenticated attribute value that is added or read back.
constexpr size_t kMaxUnauthAttrValue = 1024;

// Windows SYSTEMTIME, UTC.
struct TSystemTime {
  uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0, wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
  bool operator==(const TSystemTime&) const = default;
};
// FILETIME (100 ns since 1601-01-01) to SYSTEMTIME, no time-zone change.
TSystemTime FileTimeToSystemTime(const FILETIME& ft);

struct TCryptAlgorithm {
  std::string OID;
  std::u16string Parameters;  // DER of the parameters in grouped hexadecimal; empty when none
  bool operator==(const TCryptAlgorithm&) const = default;
};

struct TCertInfoName {
  std::u16string CN, E, O, OU, L, S, C, T, OGRN, OGRNIP, SNILS, INN, INNLE, DC, STREET;
  bool operator==(const TCertInfoName&) const = default;
};

struct TCertInfo {
  std::u16string UID;  // serial number, uppercase hexadecimal, most significant byte first
  TCryptAlgorithm SignAlg;
  TCertInfoName Issuer;
  TSystemTime NotBefore, NotAfter;
  TCertInfoName Subject;
  TCryptAlgorithm PKeyAlg;
  TBytes PubData;     // the key inside the public-key bit string, without its DER header
  TBytes SigData;     // not filled by the parser
  TBytes derSubject;  // DER subject name
  TBytes derSerial;   // serial number, least significant byte first
  bool operator==(const TCertInfo&) const = default;
};

// Name=value lines keyed by attribute OID (names without case); an empty value removes the line.
class TAttributes {
 public:
  void Add(std::string_view attrib, std::u16string_view value);
  std::u16string GetAttributeValue(std::string_view attrib) const;

 private:
  std::vector<std::pair<std::string, std::u16string>> FValues;
};

// A read-only indexed view over a caller-owned record array; no bounds check (callers index
// below the count that came with the array).
template <class T>
class TRecordsList {
 public:
  TRecordsList() = default;
  explicit TRecordsList(const T* p) : Fp(p) {}
  void SetStart(const T* p) { Fp = p; }
  T GetItem(size_t index) const;

 private:
  const T* Fp = nullptr;
};
[[noreturn]] void RaiseRecordsListNotSet();
template <class T>
T TRecordsList<T>::GetItem(size_t index) const {
  if (!Fp) RaiseRecordsListNotSet();
  return Fp[index];
}

// advapi32 as the parser binds it.
class TCrtAdvapi32 : public TCapiLibrary {
 public:
  explicit TCrtAdvapi32(std::u16string_view file);
  PFN_CryptAcquireContextW CryptAcquireContextW = nullptr;
  PFN_CryptReleaseContext CryptReleaseContext = nullptr;
};

// crypt32 as the parser binds it. A failure (FALSE, or no handle) raises TOutsideCallError with the
// thread's last error; CryptFindOIDInfo answers null for an unknown OID, which is no failure.
class TCrtCrypt32 : public TCapiLibrary {
 public:
  explicit TCrtCrypt32(std::u16string_view file);
  PFN_CertCreateCertificateContext CertCreateCertificateContext = nullptr;
  PFN_CertFreeCertificateContext CertFreeCertificateContext = nullptr;
  PFN_CryptEncodeObject CryptEncodeObject = nullptr;
  PFN_CryptDecodeObject CryptDecodeObject = nullptr;
  PFN_CryptMsgOpenToDecode CryptMsgOpenToDecode = nullptr;
  PFN_CryptMsgClose CryptMsgClose = nullptr;
  PFN_CryptMsgGetParam CryptMsgGetParam = nullptr;
  PFN_CryptMsgUpdate CryptMsgUpdate = nullptr;
  PFN_CryptMsgControl CryptMsgControl = nullptr;
  PFN_CryptFindOIDInfo CryptFindOIDInfo = nullptr;
  PFN_CryptHashMessage CryptHashMessage = nullptr;
  using TCapiLibrary::Check;
  PCCRYPT_OID_INFO Check(const char*, PCCRYPT_OID_INFO info) const { return info; }
};

// A decoded CryptoAPI structure in memory of its own (aligned for the structure's pointers).
class TDecoded {
 public:
  // Zero-filled room for size bytes.
  void Resize(DWORD size) { mem_.assign((size + 7) / 8 + 1, 0), size_ = size; }
  // The size that was really used, at most the room.
  void Trim(DWORD size) { size_ = std::min(size, size_); }
  void* Data() { return mem_.data(); }
  const void* Data() const { return mem_.data(); }
  DWORD Size() const { return size_; }
  // True when n bytes at p lie inside the decoded block (n = 0: always).
  bool Holds(const void* p, size_t n) const {
    if (n == 0) return true;
    const auto* b = reinterpret_cast<const uint8_t*>(mem_.data());
    const auto* q = static_cast<const uint8_t*>(p);
    return q && q >= b && q <= b + size_ && n <= static_cast<size_t>(b + size_ - q);
  }
  template <class T>
  const T* As() const {
    return reinterpret_cast<const T*>(mem_.data());
  }

 private:
  std::vector<uint64_t> mem_;
  DWORD size_ = 0;
};

class TIntelProvider {
 public:
  TIntelProvider();
  ~TIntelProvider();
  TIntelProvider(const TIntelProvider&) = delete;
  TIntelProvider& operator=(const TIntelProvider&) = delete;

  bool IsAllFunctionInited() const { return FInitialize; }
  int32_t InitCrypto();

  // ---- Certificates ----
  // DER, PEM or bare base64; on text input Buf holds the DER afterwards. Free Ctx with
  // FreeCertContext.
  int32_t CreateCertContextByBuffer(TBytes& Buf, PCCERT_CONTEXT& Ctx);
  void FreeCertContext(PCCERT_CONTEXT ctx);
  int32_t GetCertInfoByContext(const CERT_INFO* pCertInfo, TCertInfo& Info);
  int32_t GetCertInfo(TBytes& PubBuf, TCertInfo& Info);
  // The whole public-key bit string content; a null buffer asks for the size.
  int32_t GetPublicKeyFromCertificate(PCCERT_CONTEXT pUserCert, void* aPKeyBuffer, uint32_t& aPKeyBufferSize);
  int32_t GetCertIdentKindByBuf(const TBytes& Cert);
  int32_t GetAttribFromExtension(const CERT_INFO* pCertInfo, const char* OID, DWORD& Len, void* Buffer);
  int32_t GetAltNameExtension(const CERT_INFO* pCertInfo, DWORD& Len, void* Buffer);
  // Mode 1 base64, 2 uppercase hexadecimal, other raw; size-query protocol on OutBuffer.
  int32_t HashDataByOID(const void* Data, uint32_t DataSize, int32_t& OutSize, void* OutBuffer, int32_t Mode,
                        const std::string& HashOID);

  // ---- Requests and messages ----
  int32_t FGetCertificateRequestByBuffer(const void* Data, uint32_t Size, uint32_t& InfoSize, void* InfoBuffer);
  int32_t FGetCertificateRequestFromCMC(const void* Data, uint32_t Size, uint32_t& InfoSize, void* InfoBuffer);
  int32_t DecodeRequest(const void* Data, uint32_t Size, uint32_t& InfoSize, void* InfoBuffer);
  int32_t DecodeRequestBuffer(TBytes& Req, void* InfoBuffer, uint32_t& InfoSize);
  int32_t GetSignCert(const void* aSign, int32_t aSignSize, TBytes& Cert);
  int32_t GetSignInfo(const void* aSign, int32_t aSignSize, TCertInfo& Info);
  bool GetSignUID(const void* aSign, int32_t aSignSize, std::u16string& UID);
  int32_t AddSignerUnauthAttr(const std::string& aOID, const void* aSignBuffer, int32_t aSignSize,
                              const std::string& aValue, void* aNewSign, int32_t& aNewSignSize);
  int32_t GetSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize, std::string& aValue);
  int32_t EncodeExtension(void* OutBuffer, uint32_t& OutSize, const void* Struct, LPCSTR StructType);

  // ---- Reports ----
  int32_t GetReportByCert(const TBytes& Cert, std::u16string& aReport);
  int32_t GetReportByReq(const TBytes& Req, std::u16string& aReport);
  int32_t GetPublicKeyReportHeaderByContext(PCCERT_CONTEXT UserCert, std::u16string& aReport);
  int32_t GetPublicKeyReportByContext(PCCERT_CONTEXT pUserCert, std::u16string& aReport);

 private:
  friend class TCrtReport;
  TCertInfoName GetCertInfoName(const CERT_NAME_BLOB& blob);
  void FillCryptAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& alg, TCryptAlgorithm& out);
  int32_t GetIdentificationKind(const CERT_INFO* info);
  // Decodes p[0..n) as type into out (size query, then decode); 0 or the logged error code.
  int32_t Decode(LPCSTR type, const void* p, DWORD n, TDecoded& out, const char* lenContext, const char* context,
                 DWORD encoding = kCrtEncoding);
  int32_t Encode(LPCSTR type, const void* info, TBytes& out, const char* context);
  // A message opened detached and given the whole buffer.
  int32_t OpenSigned(const void* aSign, int32_t aSignSize, DWORD flags, HCRYPTMSG& msg, const char* openContext,
                     const char* updateContext);
  int32_t GetMsgParam(HCRYPTMSG msg, DWORD param, DWORD index, TDecoded& out, const char* lenContext,
                      const char* context);
  std::u16string FriendlyOidName(const char* oid);

  bool FInitialize = false;
  HCRYPTPROV FCrypto = 0;
  std::mutex cryptoLock_;
  std::unique_ptr<TCrtAdvapi32> FDLLHandle;
  std::unique_ptr<TCrtCrypt32> FaddDLLHandle;
};

// ---- The process-wide instance ----
void LoadProvider();
void FreeProvider();
// The instance (created by LoadProvider on first use).
TIntelProvider& IntelProvider();
int32_t IntelGetCertIdentKind(const TBytes& Cert);
int32_t IntelGetReportByCert(const TBytes& Cert, std::u16string& aReport);
int32_t IntelGetReportByReq(const TBytes& Req, std::u16string& aReport);
int32_t IntelAddSignerUnauthAttr(const std::string& aOID, const void* aSignBuffer, int32_t aSignSize,
                                 const std::string& aValue, void* aNewSign, int32_t& aNewSignSize);
int32_t IntelGetSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize, std::string& aValue);

// ---- Unit routines ----
// PEM markers are optional: bare base64, with or without line breaks, is decoded too.
bool UnMimeCert(TBytes& Buf);
bool UnMimeReq(TBytes& Buf);
// The calling thread's last Windows error, logged as "Error %d: <context>. <text>"; the code.
int32_t LogLastError(std::string_view context);
void TraceLastError(std::string_view context);
// LogErrorCode (capi_library.h) logs a failed call's code the same way.
void TraceErrorCode(std::string_view context, int64_t code);

// ---- Report value forms ----
std::u16string KeyUsageToText(uint8_t v);
// DD-MM-YY HH:NN:SS (GMT), YYYY with fourDigitYear.
std::u16string ReportDate(const TSystemTime& t, bool fourDigitYear);
// ReportValue: framework/report_value.h.
// True when everything a decoded extension structure (decoded with its OID as structure type, or
// as X509_SEQUENCE_OF_ANY) points to lies inside its own block.
bool DecodedHoldsItself(LPCSTR type, const TDecoded& d);
// The other-name OIDs of alternative names and their report keys ("AltT=" and the others).
struct TOtherNameKey {
  std::string oid;
  const char16_t* key;
};
const std::vector<TOtherNameKey>& OtherNameKeys();
// Alternative-name lines ("AltE=", "AltIP=", the other-name keys...) with the prefix; an other
// name's value is written as otherNameText gives it.
std::u16string AltNameLines(const CERT_ALT_NAME_INFO& names, std::u16string_view prefix,
                            const std::function<std::u16string(const CRYPT_OBJID_BLOB&)>& otherNameText);
// One line " " + entry per full-name entry of the CRL distribution points.
std::u16string CrlDistPointLines(const CRL_DIST_POINTS_INFO& dps,
                                 const std::function<std::u16string(const CERT_NAME_BLOB&)>& directoryNameText);
// "SecNotBefore=" / "SecNotAfter=" lines of the private-key usage period items, each labelled by
// its tag; empty when any item is not a 17-byte GeneralizedTime.
std::u16string KeyPeriodLines(const CRYPT_SEQUENCE_OF_ANY& seq);

}  // namespace zrs
