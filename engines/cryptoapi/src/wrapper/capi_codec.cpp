// capi_codec: encoding and decoding through the bound crypt32.
#include "capi_codec.h"
#include "framework/out_buffer.h"
#include "signing_context.h"

#include <cstring>

namespace zrs {

// Wraps the two-call pattern of crypt32 encoding and decoding: a call without a buffer obtains the
// size, and a second call fills storage sized from it. A failure comes back as false with the last
// error still set, which CapiEncodeStep turns straight into a logged result code. The other
// helpers hand out values under the size-query convention, write DER lengths and search
// extensions.
bool CapiEncode(TCryptoAPI20_DLL& dll, LPCSTR type, const void* info, std::vector<uint8_t>& out) {
  TCapiCrypt32& c = *dll.Crypt();
  DWORD size = 0;
  if (!c.CryptEncodeObject(kCapiEncoding, type, info, nullptr, &size)) return false;
  out.resize(size);
  if (!c.CryptEncodeObject(kCapiEncoding, type, info, out.data(), &size)) return false;
  // The first size may be an upper estimate, so the buffer is trimmed to the bytes written.
  out.resize(size);
  return true;
}

int32_t CapiEncodeStep(TCryptoAPI20_DLL& dll, LPCSTR type, const void* info, std::vector<uint8_t>& out,
                       std::u16string_view step) {
  return CapiEncode(dll, type, info, out) ? 0 : LastCryptoError(step);
}

bool CapiDecode(TCryptoAPI20_DLL& dll, LPCSTR type, const BYTE* data, DWORD size, TCapiDecoded& out) {
  TCapiCrypt32& c = *dll.Crypt();
  DWORD need = 0;
  if (!c.CryptDecodeObject(kCapiEncoding, type, data, size, 0, nullptr, &need)) return false;
  // Whole 64-bit words keep the structure aligned for As. A need of 20 bytes takes 20 / 8 + 1 = 3
  // words, and 24 is then passed as the capacity.
  out.storage.assign(need / sizeof(uint64_t) + 1, 0);
  need = static_cast<DWORD>(out.storage.size() * sizeof(uint64_t));
  return c.CryptDecodeObject(kCapiEncoding, type, data, size, 0, out.storage.data(), &need);
}

int32_t PutSized(const std::vector<uint8_t>& value, BYTE* buffer, DWORD& size) {
  return CopyToOutBuffer(kCapiBufferTooSmall, value.data(), value.size(), buffer, &size);
}

void AppendDerLength(std::vector<uint8_t>& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t bytes[sizeof(size_t)];
  size_t k = 0;
  // Bytes are collected lowest first and written in reverse: 300 gives 2C, 01 and comes out as 82
  // 01 2C.
  for (size_t v = n; v; v >>= 8) bytes[k++] = static_cast<uint8_t>(v & 0xFF);
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k) out.push_back(bytes[--k]);
}

const CERT_EXTENSION* FindCertExtension(const CERT_INFO& info, std::string_view oid) {
  for (DWORD i = 0; i < info.cExtension; ++i)
    if (info.rgExtension[i].pszObjId && oid == info.rgExtension[i].pszObjId) return &info.rgExtension[i];
  return nullptr;
}

}  // namespace zrs
