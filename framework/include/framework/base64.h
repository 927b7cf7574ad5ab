#pragma once
// Base64 of RFC 4648 section 4 (standard alphabet, "=" padding). Encoded texts are one line
// with no separators; decoding skips every character outside the alphabet and "=", so texts
// broken into lines of any width, with CR LF or blanks between them, decode alike.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zrs {

class TStream;

// Length of the Base64 text of n bytes.
constexpr size_t Base64EncodedLength(size_t n) { return (n + 2) / 3 * 4; }
// Writes the Base64 text of n bytes to out, which holds Base64EncodedLength(n) characters.
void Base64EncodeTo(const void* data, size_t n, char* out);

// Incremental decoder: input may be split anywhere, even inside a group of four.
class Base64Decoder {
 public:
  // Room that Update needs in out for n more input characters.
  size_t MaxOutput(size_t n) const { return (pending_ + n) / 4 * 3 + 3; }
  // Decodes the input into out; the number of bytes written.
  size_t Update(const char* in, size_t n, uint8_t* out);
  // Decodes an unfinished last group (two or three characters); the number of bytes written.
  size_t Finish(uint8_t* out);

 private:
  size_t DecodeGroup(uint8_t* out) const;
  char group_[4] = {};
  size_t pending_ = 0;
};

// Units of the stream coder.
void EncodeStream(TStream& input, TStream& output);  // from the input's position to its end
void DecodeStream(TStream& input, TStream& output);
// Base64 of the text converted to code page 1251.
std::u16string EncodeString(std::u16string_view text);
std::string EncodeBase64(const void* data, size_t size);
std::vector<uint8_t> DecodeBase64(std::string_view input);

}  // namespace zrs
