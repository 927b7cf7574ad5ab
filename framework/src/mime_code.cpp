#include "framework/mime_code.h"

#include <cstdlib>
#include <new>

#include "framework/base64.h"
#include "platform/text.h"

namespace zrs {

namespace {

std::u16string GetMemError(const char16_t* routine) {
  // The allocator's failure named as the class library names it.
  return std::u16string(u"Error in ") + routine + u" on GetMem EOutOfMemory:Out of memory";
}

}  // namespace

void FreeMimeBuffer(void* block) noexcept { std::free(block); }

void EncodeBuffer(const void* data, int32_t len, void*& out, int32_t& outLen) {
  out = nullptr;
  outLen = 0;
  if (!data || len <= 0) return;
  size_t n = Base64EncodedLength(static_cast<size_t>(len));
  if (n > INT32_MAX) throw EMimeException(GetMemError(u"EncodeBuffer"));
  void* block = std::malloc(n);
  if (!block) throw EMimeException(GetMemError(u"EncodeBuffer"));
  Base64EncodeTo(data, static_cast<size_t>(len), static_cast<char*>(block));
  out = block;
  outLen = static_cast<int32_t>(n);
}

void DecodeBuffer(const void* data, int32_t size, void*& out, int32_t& outSize) {
  out = nullptr;
  outSize = 0;
  if (!data || size <= 0) return;
  Base64Decoder dec;
  void* block = std::malloc(dec.MaxOutput(static_cast<size_t>(size)));
  if (!block) throw EMimeException(GetMemError(u"DecodeBuffer"));
  auto* bytes = static_cast<uint8_t*>(block);
  size_t n = dec.Update(static_cast<const char*>(data), static_cast<size_t>(size), bytes);
  n += dec.Finish(bytes + n);
  if (n == 0) {
    std::free(block);
    throw EMimeException(u"Error mime decode");
  }
  out = block;
  outSize = static_cast<int32_t>(n);
}

void SafeEncodeBuffer(const void* data, int32_t len, void*& out, int32_t& outLen) noexcept {
  try {
    EncodeBuffer(data, len, out, outLen);
  } catch (...) {
    out = nullptr;
    outLen = 0;
  }
}

void SafeDecodeBuffer(const void* data, int32_t size, void*& out, int32_t& outSize) noexcept {
  try {
    DecodeBuffer(data, size, out, outSize);
  } catch (...) {
    out = nullptr;
    outSize = 0;
  }
}

std::string MimeEncodeBuffer(const void* data, int32_t len) {
  if (!data || len <= 0) return {};
  return EncodeBase64(data, static_cast<size_t>(len));
}

std::vector<uint8_t> MimeDecodeBytes(std::string_view input) {
  std::vector<uint8_t> out = DecodeBase64(input);
  if (!input.empty() && out.empty()) throw EMimeException(u"Error mime decode");
  return out;
}

std::u16string MimeEncodeString(std::u16string_view text) { return EncodeString(text); }

std::string MimeEncodeAnsi(std::string_view text) {
  std::string ansi = plat::Utf16ToCp1251(plat::Cp1251ToUtf16(text));
  return EncodeBase64(ansi.data(), ansi.size());
}

std::u16string MimeEncodeAnsiToString(std::string_view text) {
  std::string b64 = MimeEncodeAnsi(text);
  return std::u16string(b64.begin(), b64.end());
}

}  // namespace zrs
