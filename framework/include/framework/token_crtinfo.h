#pragma once
// token_crtinfo: the certificate parser as the token engine (ardeng) uses it, and its certificate
// store. The parser is the one of crtinfo.h; this build answers "no such data" with -5 and "buffer
// too small" with -13, hands out certificate details and signer UIDs directly, and writes PEM
// texts of the certificates and requests the token makes. Its store keeps the parsed details
// beside the bytes and keys each certificate by issuer and serial number, so that a partner's
// certificate never replaces the own one that has the same serial number from another issuer.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/crtinfo.h"
#include "framework/crtstore.h"

namespace zrs::token {

constexpr int32_t kNoData = -5;
constexpr int32_t kBufferTooSmall = -13;
// The parser's own codes in this build's terms.
int32_t TokenCode(int32_t rc);

int32_t IntelGetCertInfo(TBytes& PubBuf, TCertInfo& Info);
int32_t IntelGetSignInfo(const void* aSign, int32_t aSignSize, TCertInfo& Info);
// 1 when a signer UID was found, else 0.
int32_t IntelGetSignUID(const void* aSign, int32_t aSignSize, std::u16string& UID);
int32_t IntelGetReportByCert(const TBytes& Cert, std::u16string& aReport);
int32_t IntelGetReportByReq(const TBytes& Req, std::u16string& aReport);
int32_t IntelAddSignerUnauthAttr(const std::string& aOID, const void* aSignBuffer, int32_t aSignSize,
                                 const std::string& aValue, void* aNewSign, int32_t& aNewSignSize);
int32_t IntelGetSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize, std::string& aValue);
// The input is logged first ("UnMimeCert - data:" and the text), then as crtinfo.h.
bool UnMimeCert(TBytes& Buf);
bool UnMimeReq(TBytes& Buf);

void CopyCertInfo(TCertInfo& Dest, const TCertInfo& Src);
void ClearCertInfoData(TCertInfo& Info);
// Pieces of Count characters joined by CR LF, none after the last.
std::string WrapLines(std::string_view Text, int32_t Count);
// PEM of DER bytes in lines of 64 (no CR LF after the end marker); text that already holds the
// BEGIN marker comes back unchanged.
std::string MimeCert(const void* Data, int32_t Size);
std::string MimeReq(const void* Data, int32_t Size);
// The whole file; false (and a log line for a failure) for an empty or unreadable file.
bool ReadFileToBytes(const char16_t* FileName, TBytes& Buffer);

struct TCertificateNode {
  TBytes CertBuffer;
  TCertInfo Info;
};

class TCertificatesStore : public TCertStoreSync {
 public:
  TCertificatesStore() = default;
  ~TCertificatesStore();
  TCertificatesStore(const TCertificatesStore&) = delete;
  TCertificatesStore& operator=(const TCertificatesStore&) = delete;

  // 1 when stored, 0 when the same certificate was stored already.
  int32_t AddCertificate(const void* CertBuffer, int32_t CertSize, const TCertInfo& Info);
  // Lookups by UID find the first certificate of that serial number in the order of addition.
  bool LockCertificate(std::u16string_view UID, const void*& CertBuffer, int32_t& CertSize);
  bool LockCertificateByIndex(int32_t index, const void*& CertBuffer, int32_t& CertSize);
  // A copy the caller frees with FreeCertificateCopy.
  bool CopyCertificate(std::u16string_view UID, void*& CertBuffer, int32_t& CertSize);
  bool GetCertificateInfo(std::u16string_view UID, TCertInfo& Info);
  // The details of the one stored certificate of that serial number. False when none is stored
  // or several are (from different issuers): a UID alone then names no one certificate.
  bool GetOnlyCertificateInfo(std::u16string_view UID, TCertInfo& Info);
  // True when a stored certificate has this issuer, serial number and public key.
  bool HasSigner(const TCertInfo& Signer);
  bool IsCertificateExists(std::u16string_view UID);
  // Removes every certificate of that UID.
  void RemoveCertificate(std::u16string_view UID);
  void Clear();
  int32_t Count();

 private:
  // The entry of that issuer and serial, or -1.
  int32_t IndexOfKey(const TCertInfo& Info) const;
  int32_t IndexOfUID(std::u16string_view UID) const;
  void DeleteCertificateAt(int32_t index);

  std::vector<std::unique_ptr<TCertificateNode>> CertificatesList;
};

}  // namespace zrs::token
