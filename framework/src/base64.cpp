#include "framework/base64.h"

#include <array>
#include <bit>
#include <cstring>

#include "framework/streams.h"
#include "platform/text.h"

namespace zrs {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one lookup per half of a 3-byte group.
struct PairTable {
  char pair[4096][2];
};
constexpr PairTable MakePairTable() {
  PairTable t{};
  for (int v = 0; v < 4096; ++v) {
    t.pair[v][0] = kAlphabet[v >> 6];
    t.pair[v][1] = kAlphabet[v & 63];
  }
  return t;
}
constexpr PairTable kPairs = MakePairTable();

constexpr int ValueOf(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Per position in a group, the character's 6 bits already shifted into a 24-bit word;
// anything outside the alphabet (the padding included) sets kBad, sending the group to
// the character-by-character path.
constexpr uint32_t kBad = 0x80000000u;
constexpr bool kLittle = std::endian::native == std::endian::little;
struct DecodeTables {
  uint32_t d[4][256];
  int8_t value[256];  // -1 outside the alphabet; "=" reads as 0 inside a group
  bool accepted[256];  // alphabet or "="
};
constexpr DecodeTables MakeDecodeTables() {
  DecodeTables t{};
  for (int c = 0; c < 256; ++c) {
    int v = ValueOf(c);
    if (v < 0) {
      for (int k = 0; k < 4; ++k) t.d[k][c] = kBad;
    } else if constexpr (kLittle) {
      // The word already holds the 3 output bytes in memory order.
      uint32_t u = static_cast<uint32_t>(v);
      t.d[0][c] = u << 2;
      t.d[1][c] = (u >> 4) | ((u & 15) << 12);
      t.d[2][c] = ((u >> 2) << 8) | ((u & 3) << 22);
      t.d[3][c] = u << 16;
    } else {
      for (int k = 0; k < 4; ++k) t.d[k][c] = static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    t.value[c] = static_cast<int8_t>(c == '=' ? 0 : v);
    t.accepted[c] = v >= 0 || c == '=';
  }
  return t;
}
constexpr DecodeTables kDec = MakeDecodeTables();

inline void EncodeGroup(uint32_t v, char* o) {
  std::memcpy(o, kPairs.pair[v >> 12], 2);
  std::memcpy(o + 2, kPairs.pair[v & 0xFFF], 2);
}

inline uint32_t Word(const uint8_t* s) {
  return kDec.d[0][s[0]] | kDec.d[1][s[1]] | kDec.d[2][s[2]] | kDec.d[3][s[3]];
}

// Writes the 3 bytes of a word; the 4th byte written is scratch that the caller's room allows.
inline void Store3(uint8_t* o, uint32_t w) {
  if constexpr (kLittle) {
    std::memcpy(o, &w, 4);
  } else {
    uint8_t b[4] = {static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), 0};
    std::memcpy(o, b, 4);
  }
}

}  // namespace

void Base64EncodeTo(const void* data, size_t n, char* out) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  char* o = out;
  size_t i = 0;
  // Two groups per 8-byte load while 8 bytes remain readable.
  for (; i + 8 <= n; i += 6, o += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    EncodeGroup(static_cast<uint32_t>(v >> 40), o);
    EncodeGroup(static_cast<uint32_t>(v >> 16) & 0xFFFFFF, o + 4);
  }
  for (; i + 3 <= n; i += 3, o += 4)
    EncodeGroup((uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2], o);
  size_t rest = n - i;
  if (rest) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

size_t Base64Decoder::DecodeGroup(uint8_t* out) const {
  // Padding in the first two places leaves nothing to decode.
  if (group_[0] == '=' || group_[1] == '=') return 0;
  uint32_t w = 0;
  for (size_t k = 0; k < pending_; ++k)
    w |= static_cast<uint32_t>(kDec.value[static_cast<uint8_t>(group_[k])]) << (18 - 6 * k);
  size_t bytes = pending_ == 4 ? 3 : pending_ - 1;  // an unfinished group: 2 chars 1 byte, 3 chars 2
  if (pending_ >= 3 && group_[2] == '=') bytes = 1;
  else if (pending_ == 4 && group_[3] == '=') bytes = 2;
  out[0] = static_cast<uint8_t>(w >> 16);
  if (bytes > 1) out[1] = static_cast<uint8_t>(w >> 8);
  if (bytes > 2) out[2] = static_cast<uint8_t>(w);
  return bytes;
}

size_t Base64Decoder::Update(const char* in, size_t n, uint8_t* out) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(in);
  const uint8_t* end = s + n;
  uint8_t* o = out;
  while (s < end) {
    if (pending_ == 0) {
      while (end - s >= 16) {
        uint32_t w1 = Word(s), w2 = Word(s + 4), w3 = Word(s + 8), w4 = Word(s + 12);
        if ((w1 | w2 | w3 | w4) & kBad) break;
        Store3(o, w1);
        Store3(o + 3, w2);
        Store3(o + 6, w3);
        Store3(o + 9, w4);
        o += 12;
        s += 16;
      }
      while (end - s >= 8) {
        uint32_t w1 = Word(s), w2 = Word(s + 4);
        if ((w1 | w2) & kBad) break;
        Store3(o, w1);
        Store3(o + 3, w2);
        o += 6;
        s += 8;
      }
      if (end - s >= 4) {
        uint32_t w = Word(s);
        if (!(w & kBad)) {
          Store3(o, w);
          o += 3;
          s += 4;
          continue;
        }
      }
      if (s == end) break;
    }
    // Line breaks, blanks, padding and stray characters: one character at a time.
    uint8_t c = *s++;
    if (!kDec.accepted[c]) continue;
    group_[pending_++] = static_cast<char>(c);
    if (pending_ == 4) {
      o += DecodeGroup(o);
      pending_ = 0;
    }
  }
  return static_cast<size_t>(o - out);
}

size_t Base64Decoder::Finish(uint8_t* out) {
  size_t n = pending_ >= 2 ? DecodeGroup(out) : 0;
  pending_ = 0;
  return n;
}

void EncodeStream(TStream& input, TStream& output) {
  constexpr size_t kChunk = 510 * 96;  // a multiple of 3, so no padding inside the text
  std::vector<uint8_t> buf(kChunk);
  std::vector<char> text(Base64EncodedLength(kChunk));
  for (;;) {
    size_t got = 0;
    while (got < kChunk) {  // fill the chunk whole: a short read must not put padding mid-text
      int64_t r = input.Read(buf.data() + got, static_cast<int64_t>(kChunk - got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got == 0) break;
    Base64EncodeTo(buf.data(), got, text.data());
    output.WriteBuffer(text.data(), static_cast<int64_t>(Base64EncodedLength(got)));
    if (got < kChunk) break;
  }
}

void DecodeStream(TStream& input, TStream& output) {
  constexpr size_t kChunk = 65536;
  Base64Decoder dec;
  std::vector<char> buf(kChunk);
  std::vector<uint8_t> bytes(dec.MaxOutput(kChunk) + 3);
  for (;;) {
    int64_t r = input.Read(buf.data(), static_cast<int64_t>(kChunk));
    if (r <= 0) break;
    size_t n = dec.Update(buf.data(), static_cast<size_t>(r), bytes.data());
    output.WriteBuffer(bytes.data(), static_cast<int64_t>(n));
  }
  size_t n = dec.Finish(bytes.data());
  output.WriteBuffer(bytes.data(), static_cast<int64_t>(n));
}

std::string EncodeBase64(const void* data, size_t size) {
  std::string out;
  if (!data || size == 0) return out;
  out.resize(Base64EncodedLength(size));
  Base64EncodeTo(data, size, out.data());
  return out;
}

std::u16string EncodeString(std::u16string_view text) {
  std::string ansi = plat::Utf16ToCp1251(text);
  std::string b64 = EncodeBase64(ansi.data(), ansi.size());
  return std::u16string(b64.begin(), b64.end());
}

std::vector<uint8_t> DecodeBase64(std::string_view input) {
  Base64Decoder dec;
  std::vector<uint8_t> out(dec.MaxOutput(input.size()));
  size_t n = dec.Update(input.data(), input.size(), out.data());
  n += dec.Finish(out.data() + n);
  out.resize(n);
  return out;
}

}  // namespace zrs
