// request_loading: certificate requests from DER, CMC, base64 and files.
#include "request_loading.h"

#include <optional>
#include <string>
#include <vector>

#include "capi_common.h"
#include "cert_loading.h"
#include "framework/debug_log.h"
#include "platform/files.h"
#include "signing_context.h"

namespace zrs {

namespace {

// One decoding into a vector: the size, then the structure. 0 or the LastCryptoError code.
int32_t DecodeInto(TCryptoAPI20_DLL& dll, LPCSTR type, const BYTE* data, DWORD size, std::vector<uint64_t>& out,
                   std::u16string_view stepLen, std::u16string_view step) {
  TCapiCrypt32& c = *dll.Crypt();
  DWORD need = 0;
  if (!c.CryptDecodeObject(kCapiEncoding, type, data, size, 0, nullptr, &need)) return LastCryptoError(stepLen);
  // Words of 64 bits give the decoded structure the alignment its pointers need. The division
  // rounds down and the added word makes up for it: 20 bytes need 2 + 1 = 3 words, and out is
  // never empty.
  out.assign(need / sizeof(uint64_t) + 1, 0);
  if (!c.CryptDecodeObject(kCapiEncoding, type, data, size, 0, out.data(), &need)) return LastCryptoError(step);
  return 0;
}

}  // namespace

// Decodes in two layers: the signed wrapper into a local buffer, then the request inside it into
// the caller's buffer. The result is a structure with pointers into that same buffer, so it must
// be suitably aligned and cannot be moved by copying its bytes.
int32_t FGetCertificateRequestByBuffer(TCryptoAPI20_DLL& dll, const void* data, uint32_t size, uint32_t& ReqSize,
                                       void* ReqBuffer) {
  std::vector<uint64_t> signedBuf;
  if (int32_t r = DecodeInto(dll, X509_CERT, static_cast<const BYTE*>(data), size, signedBuf,
                             u"FGetCertificateRequestByBuffer - CryptDecodeObject",
                             u"FGetCertificateRequestByBuffer - CryptDecodeObject1"))
    return r;
  // The to-be-signed part alone, as the flag tells the decoder.
  const auto* info = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(signedBuf.data());
  // The to-be-signed part alone: without the flag CryptoAPI expects a signed blob.
  TCapiCrypt32& c = *dll.Crypt();
  // info and the blob it names belong to signedBuf, which has to stay alive and unresized through
  // both calls below.
  DWORD need = 0;
  if (!c.CryptDecodeObject(kCapiEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, info->ToBeSigned.pbData,
                           info->ToBeSigned.cbData, CRYPT_DECODE_TO_BE_SIGNED_FLAG, nullptr, &need))
    return LastCryptoError(u"FGetCertificateRequestByBuffer - CryptDecodeObject2");
  if (!ReqBuffer) {
    ReqSize = need;
    return 0;
  }
  if (need > ReqSize) {
    ReqSize = need;
    return kCapiBufferTooSmall;
  }
  // The capacity goes through a local, so ReqSize changes only after the decoding has succeeded.
  DWORD have = ReqSize;
  if (!c.CryptDecodeObject(kCapiEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, info->ToBeSigned.pbData,
                           info->ToBeSigned.cbData, CRYPT_DECODE_TO_BE_SIGNED_FLAG, ReqBuffer, &have))
    return LastCryptoError(u"FGetCertificateRequestByBuffer - CryptDecodeObject3");
  ReqSize = have;
  return 0;
}

// Unwraps three layers: the content of the signed message, the CMC data in it, and the first
// tagged request of that data. The request found is then decoded by
// FGetCertificateRequestByBuffer, which also applies the size-query rules to ReqSize and
// ReqBuffer.
int32_t FGetCertificateRequestFromCMC(TCryptoAPI20_DLL& dll, const void* data, uint32_t size, uint32_t& ReqSize,
                                      void* ReqBuffer) {
  TCapiCrypt32& c = *dll.Crypt();
  // Message type 0 lets CryptoAPI take the type from the message header.
  HCRYPTMSG msg = c.CryptMsgOpenToDecode(kCapiEncoding, 0, 0, 0, nullptr, nullptr);
  if (!msg) return LastCryptoError(u"FGetCertificateRequestFromCMC - CryptMsgOpenToDecode");
  if (!c.CryptMsgUpdate(msg, static_cast<const BYTE*>(data), size, 1))
    LastCryptoError(u"FGetCertificateRequestFromCMC - CryptMsgUpdate");
  std::vector<BYTE> content;
  DWORD len = 0;
  int32_t r = 0;
  if (!c.CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &len)) {
    r = LastCryptoError(u"FGetCertificateRequestFromCMC - CryptMsgGetParam len");
  } else {
    content.resize(len);
    if (!c.CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, content.data(), &len))
      r = LastCryptoError(u"FGetCertificateRequestFromCMC - CryptMsgGetParam");
    // The second call reports the bytes really written, which may be fewer than the size asked
    // for; the excess must not reach the decoder.
    content.resize(len);
  }
  // Closed before r is examined, so that the failing paths release the message handle too. content
  // is a copy of its own and stays usable.
  c.CryptMsgClose(msg);
  if (r) return r;
  std::vector<uint64_t> cmc;
  if (int32_t d = DecodeInto(dll, CMC_DATA, content.data(), DWORD(content.size()), cmc,
                             u"FGetCertificateRequestFromCMC - CryptDecodeObject len",
                             u"FGetCertificateRequestFromCMC - CryptDecodeObject"))
    return d;
  const auto* info = reinterpret_cast<const CMC_DATA_INFO*>(cmc.data());
  // The count is tested first because the entry at index 0 exists only when it is not zero.
  if (info->cTaggedRequest == 0 || info->rgTaggedRequest[0].dwTaggedRequestChoice != CMC_TAGGED_CERT_REQUEST_CHOICE ||
      !info->rgTaggedRequest[0].pTaggedCertRequest)
    return kCapiNoCmcRequest;
  // The blob is a reference into cmc, which lives until the nested call has returned.
  const CRYPT_DER_BLOB& req = info->rgTaggedRequest[0].pTaggedCertRequest->SignedCertRequest;
  return FGetCertificateRequestByBuffer(dll, req.pbData, req.cbData, ReqSize, ReqBuffer);
}

// Tries a plain request first and CMC second. When both fail, the caller gets the error of the CMC
// attempt.
int32_t GetCertificateRequest(TCryptoAPI20_DLL& dll, const void* data, uint32_t size, uint32_t& ReqSize,
                              void* ReqBuffer) {
  uint32_t given = ReqSize;
  int32_t r = FGetCertificateRequestByBuffer(dll, data, size, ReqSize, ReqBuffer);
  // A request that only needs a larger buffer is said so, not read again as CMC.
  if (r == 0 || r == kCapiBufferTooSmall) return r;
  // ReqSize carries the capacity in and the size out, so the second attempt must start again from
  // the value the caller gave.
  ReqSize = given;
  return FGetCertificateRequestFromCMC(dll, data, size, ReqSize, ReqBuffer);
}

int32_t GetCertificateRequestByBase64Buffer(TCryptoAPI20_DLL& dll, const void* data, uint32_t size,
                                            uint32_t& ReqSize, void* ReqBuffer) {
  std::vector<uint8_t> der;
  // der holds the decoded bytes only for this call; the result goes to the caller's buffer.
  if (!DecodePemBuffer(data, size, der)) return kCapiFileUnreadable;
  return GetCertificateRequest(dll, der.data(), uint32_t(der.size()), ReqSize, ReqBuffer);
}

// Reads the file as binary first and as base64 text only if that fails, so a file that is neither
// reports the error of the text attempt. Note that ReqBuffer comes before ReqSize here, the
// reverse of the other methods.
int32_t GetCertificateRequestFromFile(TCryptoAPI20_DLL& dll, std::u16string_view fileName, void* ReqBuffer,
                                      uint32_t& ReqSize) {
  std::optional<uint64_t> fileSize = plat::FileSize(fileName);
  std::string bytes;
  // The size is checked before reading, so that an oversized file is not loaded, and again on the
  // bytes read, since the file may have grown in between.
  if (!fileSize || *fileSize > kMaxRequestFileSize || !plat::ReadFileBytes(fileName, bytes) ||
      bytes.size() > kMaxRequestFileSize)
    return kCapiFileError;
  uint32_t given = ReqSize;
  int32_t r = GetCertificateRequest(dll, bytes.data(), uint32_t(bytes.size()), ReqSize, ReqBuffer);
  // A buffer that is too small already proves the file to be a readable request, and the needed
  // size must reach the caller instead of being overwritten by a base64 attempt.
  if (r == 0 || r == kCapiBufferTooSmall) return r;
  ReqSize = given;
  return GetCertificateRequestByBase64Buffer(dll, bytes.data(), uint32_t(bytes.size()), ReqSize, ReqBuffer);
}

}  // namespace zrs
