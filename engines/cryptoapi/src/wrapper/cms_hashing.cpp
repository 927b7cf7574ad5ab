// cms_hashing: CryptHashMessage and the CryptMsg decoding of signed messages.
#include "cms_hashing.h"

#include <cstring>
#include <vector>

#include "capi_common.h"
#include "cert_loading.h"
#include "signing_context.h"
#include "framework/base64.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Hashes buffers and takes signed messages apart through the platform's message functions.
// Decoding follows one path: OpenMessage feeds the whole input in a single step, MessageParam
// copies out the wanted part, and the caller closes the handle before using the copy. HashData and
// GetPureSign hand results over by the size-query protocol, while the RemoveSign functions write
// back into the input buffer.
constexpr int32_t kNoHashAlg = 10;
constexpr int32_t kNullData = 23;
constexpr int32_t kSmall = 5;
constexpr int32_t kNoWinError = 81;

// An opened and updated message; null and the error when either step fails.
HCRYPTMSG OpenMessage(TCryptoAPI20_DLL& dll, const void* data, uint32_t size, DWORD flags, int32_t& error) {
  TCapiCrypt32& c = *dll.Crypt();
  error = 0;
  HCRYPTMSG msg = c.CryptMsgOpenToDecode(kCapiEncoding, flags, 0, 0, nullptr, nullptr);
  if (!msg) {
    error = LastCryptoError(u"RemoveSignFromCMS - FCryptMsgOpenToDecode", kNoWinError);
    return nullptr;
  }
  // The last argument marks this as the final block, so the complete message has to be in the
  // buffer. On success the caller owns the handle and must close it.
  if (!c.CryptMsgUpdate(msg, static_cast<const BYTE*>(data), size, 1)) {
    error = LastCryptoError(u"RemoveSignFromCMS - FCryptMsgUpdate", kNoWinError);
    c.CryptMsgClose(msg);
    return nullptr;
  }
  return msg;
}

int32_t MessageParam(TCryptoAPI20_DLL& dll, HCRYPTMSG msg, DWORD param, std::vector<BYTE>& out) {
  TCapiCrypt32& c = *dll.Crypt();
  DWORD size = 0;
  if (!c.CryptMsgGetParam(msg, param, 0, nullptr, &size))
    return LastCryptoError(u"RemoveSignFromCMS - FCryptMsgGetParam (len)", kNoWinError);
  out.resize(size);
  // Index 0 selects the first signer for parameters that exist once per signer, and is what the
  // content parameter expects too.
  if (size && !c.CryptMsgGetParam(msg, param, 0, out.data(), &size))
    return LastCryptoError(u"RemoveSignFromCMS - FCryptMsgGetParam", kNoWinError);
  // The second call reports the bytes really written, which may be fewer than the size first
  // announced.
  out.resize(size);
  return 0;
}

}  // namespace

int32_t HashData(TCryptoAPI20_DLL& dll, const void* data, uint32_t size, const std::string& hashOid, int32_t outType,
                 void* hashBuffer, int32_t& hashSize) {
  if (hashOid.empty()) return kNoHashAlg;
  if (!data || size == 0) return kNullData;
  // The parameter record takes a pointer to writable text, hence a copy, which must outlive both
  // hash calls; at most 64 characters of the OID are used.
  std::string oid = hashOid.substr(0, 64);
  CRYPT_HASH_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgEncodingType = kCapiEncoding;
  para.hCryptProv = dll.FProviderHandle;
  para.HashAlgorithm.pszObjId = oid.data();
  const BYTE* parts[] = {static_cast<const BYTE*>(data)};
  DWORD sizes[] = {size};
  DWORD hashLen = 0;
  TCapiCrypt32& c = *dll.Crypt();
  // The first call only asks for the digest length. The output for an encoded hash message stays
  // null in both calls, because just the bare digest is wanted.
  if (!c.CryptHashMessage(&para, 1, 1, parts, sizes, nullptr, nullptr, nullptr, &hashLen))
    return LastCryptoError(u"HashData - FCryptHashMessage (1)", kNoWinError);
  std::vector<BYTE> hash(hashLen);
  if (!c.CryptHashMessage(&para, 1, 1, parts, sizes, nullptr, nullptr, hash.data(), &hashLen))
    return LastCryptoError(u"HashData - FCryptHashMessage (2)", kNoWinError);
  hash.resize(hashLen);
  std::string text;
  if (outType == 1) {
    text = EncodeBase64(hash.data(), hash.size());
    if (text.empty()) return kSmall;
  } else if (outType == 2) {
    text = BufferToHex(hash.data(), hash.size(), 0, 0);
  } else {
    text.assign(reinterpret_cast<const char*>(hash.data()), hash.size());
  }
  return CopyToOutBuffer(kSmall, text.data(), text.size(), hashBuffer, &hashSize);
}

std::u16string HashBufferSHA1Hex(TCryptoAPI20_DLL& dll, const void* data, uint32_t size) {
  char hex[40];
  // A SHA-1 digest of 20 bytes makes 40 digits and fills the array exactly, leaving no terminator,
  // so the text length is taken from n.
  int32_t n = sizeof hex;
  if (HashData(dll, data, size, szOID_OIWSEC_sha1, 2, hex, n) != 0) return {};
  return plat::Cp1251ToUtf16(std::string_view(hex, size_t(n)));
}

int32_t RemoveSignFromCMSDer(TCryptoAPI20_DLL& dll, void* buffer, uint32_t& size) {
  int32_t error = 0;
  HCRYPTMSG msg = OpenMessage(dll, buffer, size, 0, error);
  if (!msg) return error;
  std::vector<BYTE> content;
  int32_t r = MessageParam(dll, msg, CMSG_CONTENT_PARAM, content);
  dll.Crypt()->CryptMsgClose(msg);
  if (r) return r;
  // Checked before anything is written: on failure both the buffer and size keep their old values.
  if (content.size() > size) return kSmall;
  if (!content.empty()) std::memcpy(buffer, content.data(), content.size());
  size = uint32_t(content.size());
  return 0;
}

int32_t RemoveSignFromCMS(TCryptoAPI20_DLL& dll, void* buffer, uint32_t& size) {
  std::vector<uint8_t> der;
  // Input that does not decode as text is taken to be DER already.
  if (!DecodePemBuffer(buffer, size, der)) return RemoveSignFromCMSDer(dll, buffer, size);
  uint32_t n = uint32_t(der.size());
  if (int32_t r = RemoveSignFromCMSDer(dll, der.data(), n)) return r;
  // Here n is the content length while size is still that of the caller's text buffer, which must
  // hold the result.
  if (n > size) return kSmall;
  std::memcpy(buffer, der.data(), n);
  size = n;
  return 0;
}

int32_t GetPureSign(TCryptoAPI20_DLL& dll, const void* sign, uint32_t signSize, int32_t outType, void* out,
                    int32_t& outSize) {
  int32_t error = 0;
  // The detached flag lets a signature be opened without the data it signs; that data is not
  // needed to read the digest.
  HCRYPTMSG msg = OpenMessage(dll, sign, signSize, CMSG_DETACHED_FLAG, error);
  if (!msg) return error;
  std::vector<BYTE> digest;
  int32_t r = MessageParam(dll, msg, CMSG_ENCRYPTED_DIGEST, digest);
  dll.Crypt()->CryptMsgClose(msg);
  if (r) return r;
  // The output type is numbered differently from HashData: 1 means raw bytes here but base64
  // there.
  return CopyToOutBufferEx(kSmall, digest.data(), digest.size(), out, &outSize, OutTypeFromInt(outType));
}

}  // namespace zrs
