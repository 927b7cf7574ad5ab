#pragma once
// Base64 buffer routines whose results the caller frees, and their exception.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/exceptions.h"

namespace zrs {

class EMimeException : public Exception {
 public:
  explicit EMimeException(std::u16string message) : Exception(std::move(message), "EMimeException") {}
};

// Out and OutLen are reset to nullptr and 0 first. When data is not null and len > 0, Out
// receives a new block with the Base64 text (no terminating zero) and OutLen its length.
// The block is released with FreeMimeBuffer. Raises EMimeException when the block cannot be had.
void EncodeBuffer(const void* data, int32_t len, void*& out, int32_t& outLen);
// Decodes size characters at data into a new block. Raises EMimeException "Error mime decode"
// when a non-empty input decodes to nothing.
void DecodeBuffer(const void* data, int32_t size, void*& out, int32_t& outSize);
// The same, with every failure reported only by a null block and a size of 0.
void SafeEncodeBuffer(const void* data, int32_t len, void*& out, int32_t& outLen) noexcept;
void SafeDecodeBuffer(const void* data, int32_t size, void*& out, int32_t& outSize) noexcept;
// Releases a block from the routines above; null is ignored.
void FreeMimeBuffer(void* block) noexcept;

std::string MimeEncodeBuffer(const void* data, int32_t len);
// Raises EMimeException "Error mime decode" when a non-empty input decodes to nothing.
std::vector<uint8_t> MimeDecodeBytes(std::string_view input);
std::u16string MimeEncodeString(std::u16string_view text);
// Base64 of an 8-bit text, taken through its UTF-16 form back to code page 1251.
std::string MimeEncodeAnsi(std::string_view text);
std::u16string MimeEncodeAnsiToString(std::string_view text);

}  // namespace zrs
