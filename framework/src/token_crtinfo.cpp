// token_crtinfo: the token engine's build of the certificate parser and its certificate store.
#include "framework/token_crtinfo.h"

#include <cstdlib>
#include <cstring>

#include "framework/debug_log.h"
#include "framework/mime_code.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs::token {

namespace {

void Log(std::u16string_view text) { CryptDebugOut(text); }

// Input that already holds the begin marker is returned unchanged, so encoding twice does no harm.
// Other input becomes base64 in lines of 64 characters between the markers, with no line break
// after the end marker. Null or non-positive input gives an empty string.
std::string Pem(const void* Data, int32_t Size, std::string_view begin, std::string_view end) {
  if (!Data || Size <= 0) return {};
  std::string text(static_cast<const char*>(Data), static_cast<size_t>(Size));
  if (text.find(begin) != std::string::npos) return text;
  return std::string(begin) + "\r\n" + WrapLines(MimeEncodeBuffer(Data, Size), 64) + "\r\n" + std::string(end);
}

// Logs the bytes before decoding because unmime works on Buf in place, and afterwards the received
// text could no longer be shown.
bool LoggedUnMime(TBytes& Buf, const char16_t* name, bool (*unmime)(TBytes&)) {
  Log(std::u16string(name) + u" - data:\r\n" + plat::Cp1251ToUtf16(std::string(Buf.begin(), Buf.end())));
  return unmime(Buf);
}

}  // namespace

// Translates the parser's two special codes into the token engine's own; any other code passes
// through unchanged.
int32_t TokenCode(int32_t rc) {
  if (rc == kCrtNoData) return kNoData;
  if (rc == kCrtBufferSmall) return kBufferTooSmall;
  return rc;
}

int32_t IntelGetCertInfo(TBytes& PubBuf, TCertInfo& Info) { return TokenCode(IntelProvider().GetCertInfo(PubBuf, Info)); }
int32_t IntelGetSignInfo(const void* aSign, int32_t aSignSize, TCertInfo& Info) {
  return TokenCode(IntelProvider().GetSignInfo(aSign, aSignSize, Info));
}
int32_t IntelGetSignUID(const void* aSign, int32_t aSignSize, std::u16string& UID) {
  // The provider answers with a bool here, so success is 1 and failure 0, and TokenCode has no
  // part in it.
  return IntelProvider().GetSignUID(aSign, aSignSize, UID) ? 1 : 0;
}
int32_t IntelGetReportByCert(const TBytes& Cert, std::u16string& aReport) {
  // The zrs:: prefix matters: inside zrs::token the bare name would find this wrapper first and
  // call itself. The same holds for the wrappers below.
  return TokenCode(zrs::IntelGetReportByCert(Cert, aReport));
}
int32_t IntelGetReportByReq(const TBytes& Req, std::u16string& aReport) {
  return TokenCode(zrs::IntelGetReportByReq(Req, aReport));
}
int32_t IntelAddSignerUnauthAttr(const std::string& aOID, const void* aSignBuffer, int32_t aSignSize,
                                 const std::string& aValue, void* aNewSign, int32_t& aNewSignSize) {
  return TokenCode(zrs::IntelAddSignerUnauthAttr(aOID, aSignBuffer, aSignSize, aValue, aNewSign, aNewSignSize));
}
int32_t IntelGetSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize, std::string& aValue) {
  return TokenCode(zrs::IntelGetSignerUnauthAttr(aOID, aSign, aSignSize, aValue));
}

bool UnMimeCert(TBytes& Buf) { return LoggedUnMime(Buf, u"UnMimeCert", zrs::UnMimeCert); }
bool UnMimeReq(TBytes& Buf) { return LoggedUnMime(Buf, u"UnMimeReq", zrs::UnMimeReq); }

void CopyCertInfo(TCertInfo& Dest, const TCertInfo& Src) { Dest = Src; }  // vectors copy their bytes

// Drops the two byte buffers and leaves the other fields of Info as they were.
void ClearCertInfoData(TCertInfo& Info) {
  Info.PubData.clear();
  Info.SigData.clear();
}

// Puts breaks between pieces but none after the last: 130 characters with Count 64 become lines of
// 64, 64 and 2. A Count of zero or less returns the text unwrapped, which also keeps the loop from
// standing still.
std::string WrapLines(std::string_view Text, int32_t Count) {
  if (Text.empty() || Count <= 0) return std::string(Text);
  std::string r;
  for (size_t i = 0; i < Text.size(); i += static_cast<size_t>(Count)) {
    if (i) r += "\r\n";
    r += Text.substr(i, static_cast<size_t>(Count));
  }
  return r;
}

std::string MimeCert(const void* Data, int32_t Size) {
  return Pem(Data, Size, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----");
}
std::string MimeReq(const void* Data, int32_t Size) {
  return Pem(Data, Size, "-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----");
}

// An empty file counts as failure too, though without a log entry. Buffer is assigned only on
// success, so its old content survives a failed read.
bool ReadFileToBytes(const char16_t* FileName, TBytes& Buffer) {
  const std::u16string name = plat::FromPtr16(FileName);
  std::string data;
  if (!plat::ReadFileBytes(name, data)) {
    Log(u"Read file " + name + u" error.\r\n" + plat::GetLastErrorText());
    return false;
  }
  if (data.empty()) return false;
  Buffer.assign(data.begin(), data.end());
  return true;
}

// ---- TCertificatesStore ----

TCertificatesStore::~TCertificatesStore() { Clear(); }

// Takes no lock itself, so the caller must hold ListSyncronizer. UID and Issuer together form the
// key, which lets certificates of different issuers share a UID.
int32_t TCertificatesStore::IndexOfKey(const TCertInfo& Info) const {
  for (size_t i = 0; i < CertificatesList.size(); ++i) {
    const TCertInfo& c = CertificatesList[i]->Info;
    if (plat::SameText16(c.UID, Info.UID) && c.Issuer == Info.Issuer) return static_cast<int32_t>(i);
  }
  return -1;
}

// Gives the first match in list order when several issuers share the UID. The caller must hold the
// lock.
int32_t TCertificatesStore::IndexOfUID(std::u16string_view UID) const {
  for (size_t i = 0; i < CertificatesList.size(); ++i)
    if (plat::SameText16(CertificatesList[i]->Info.UID, UID)) return static_cast<int32_t>(i);
  return -1;
}

// Needs the write lock and a valid index. The node is destroyed with its bytes, and later
// certificates move down by one.
void TCertificatesStore::DeleteCertificateAt(int32_t index) {
  CertificatesList.erase(CertificatesList.begin() + index);
}

// Returns 1 when the certificate was added or replaced an older one, and 0 for bad input or an
// identical copy.
int32_t TCertificatesStore::AddCertificate(const void* CertBuffer, int32_t CertSize, const TCertInfo& Info) {
  if (!CertBuffer || CertSize <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(CertBuffer);
  // Taken before the search so that no other thread can add the same key between the lookup and
  // the insertion.
  TWriteLock w(ListSyncronizer);
  const int32_t at = IndexOfKey(Info);
  if (at >= 0) {
    const TBytes& stored = CertificatesList[static_cast<size_t>(at)]->CertBuffer;
    // Sizes are compared first, so memcmp stays within both buffers.
    if (stored.size() == static_cast<size_t>(CertSize) && std::memcmp(stored.data(), p, stored.size()) == 0) {
      Log(u"AddCertificate - Certificate already exist " + Info.UID);
      return 0;
    }
    // Same key but different bytes means replacement. The new node goes to the end, so positions
    // change: replacing A in A, B, C gives B, C, A.
    DeleteCertificateAt(at);
  }
  auto node = std::make_unique<TCertificateNode>();
  node->CertBuffer.assign(p, p + CertSize);
  CopyCertInfo(node->Info, Info);
  CertificatesList.push_back(std::move(node));
  Log(u"AddCertificate - Certificate added " + Info.UID);
  return 1;
}

// On success the read lock stays held on return, which keeps CertBuffer pointing at live bytes;
// the caller must end the read when done. On failure the lock is already released, CertBuffer is
// null and CertSize is untouched.
bool TCertificatesStore::LockCertificate(std::u16string_view UID, const void*& CertBuffer, int32_t& CertSize) {
  CertBuffer = nullptr;
  ListSyncronizer.BeginRead();
  const int32_t at = IndexOfUID(UID);
  if (at < 0) {
    ListSyncronizer.EndRead();
    return false;
  }
  const TBytes& b = CertificatesList[static_cast<size_t>(at)]->CertBuffer;
  CertBuffer = b.data();
  CertSize = static_cast<int32_t>(b.size());
  return true;
}

// Follows the same locking rule as LockCertificate. The range is checked under the lock because
// the list may have shrunk since the caller asked for Count.
bool TCertificatesStore::LockCertificateByIndex(int32_t index, const void*& CertBuffer, int32_t& CertSize) {
  CertBuffer = nullptr;
  ListSyncronizer.BeginRead();
  if (index < 0 || static_cast<size_t>(index) >= CertificatesList.size()) {
    ListSyncronizer.EndRead();
    return false;
  }
  const TBytes& b = CertificatesList[static_cast<size_t>(index)]->CertBuffer;
  CertBuffer = b.data();
  CertSize = static_cast<int32_t>(b.size());
  return true;
}

bool TCertificatesStore::CopyCertificate(std::u16string_view UID, void*& CertBuffer, int32_t& CertSize) {
  // The lambda binds the UID, so CopyLocked needs to know only a buffer and a size, not how the
  // certificate is looked up.
  return CopyLocked([&](const void*& b, int32_t& n) { return LockCertificate(UID, b, n); }, CertBuffer, CertSize);
}

bool TCertificatesStore::GetCertificateInfo(std::u16string_view UID, TCertInfo& Info) {
  TReadLock r(ListSyncronizer);
  const int32_t at = IndexOfUID(UID);
  if (at < 0) return false;
  CopyCertInfo(Info, CertificatesList[static_cast<size_t>(at)]->Info);
  return true;
}

// Refuses to choose between issuers: two certificates with the same UID give false, as does none.
// Info is written only when exactly one matches.
bool TCertificatesStore::GetOnlyCertificateInfo(std::u16string_view UID, TCertInfo& Info) {
  TReadLock r(ListSyncronizer);
  const TCertificateNode* only = nullptr;
  for (const auto& n : CertificatesList) {
    if (!plat::SameText16(n->Info.UID, UID)) continue;
    if (only) {
      Log(u"GetOnlyCertificateInfo - more than one certificate of " + std::u16string(UID));
      return false;
    }
    only = n.get();
  }
  if (!only) return false;
  CopyCertInfo(Info, only->Info);
  return true;
}

// Stricter than the list key, since the public key must be equal too. A certificate with the same
// UID and issuer but another key does not count.
bool TCertificatesStore::HasSigner(const TCertInfo& Signer) {
  TReadLock r(ListSyncronizer);
  for (const auto& n : CertificatesList)
    if (plat::SameText16(n->Info.UID, Signer.UID) && n->Info.Issuer == Signer.Issuer &&
        n->Info.PubData == Signer.PubData)
      return true;
  return false;
}

bool TCertificatesStore::IsCertificateExists(std::u16string_view UID) {
  TReadLock r(ListSyncronizer);
  return IndexOfUID(UID) >= 0;
}

void TCertificatesStore::RemoveCertificate(std::u16string_view UID) {
  TWriteLock w(ListSyncronizer);
  // Several issuers may share the UID, so removal repeats until no match is left. Each search
  // starts afresh because an erase shifts the indexes.
  for (int32_t at = IndexOfUID(UID); at >= 0; at = IndexOfUID(UID)) DeleteCertificateAt(at);
}

void TCertificatesStore::Clear() {
  TWriteLock w(ListSyncronizer);
  CertificatesList.clear();
}

int32_t TCertificatesStore::Count() {
  TReadLock r(ListSyncronizer);
  return static_cast<int32_t>(CertificatesList.size());
}

}  // namespace zrs::token
