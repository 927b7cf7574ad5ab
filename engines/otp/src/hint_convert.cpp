#include <algorithm>
#include <array>
#include <utility>

#include "hint_internal.h"
#include "otp/sysutilm.h"

namespace zrs {

using namespace hint;

const char Radix64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {
THInt FromText(const char* t) {
  THInt x;
  StrToHInt(t, x);
  return x;
}
}  // namespace

const THInt HIntZero = FromText("0");
const THInt HIntOne = FromText("1");
const THInt HIntTwo = FromText("2");

void StrToHInt(std::string_view text, THInt& x) {
  // Leading characters that are neither '-' nor digits go while more than one remains.
  size_t start = 0;
  while (text.size() - start > 1 && text[start] != '-' && (text[start] < '0' || text[start] > '9'))
    ++start;
  text.remove_prefix(start);
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  while (text.size() >= 2 && text[0] == '0') text.remove_prefix(1);
  if (text.empty()) throw EHIntError("'' is not a valid integer value");
  // Groups of nine digits from the right, each through the one integer conversion, folded
  // in base 10^9 from the most significant group.
  size_t first = text.size() % 9 == 0 ? 9 : text.size() % 9;
  THInt acc;
  for (size_t pos = 0; pos < text.size(); pos += (pos == 0 ? first : 9)) {
    std::string_view group = text.substr(pos, pos == 0 ? first : 9);
    int32_t v = 0;
    if (!StrToIntStrict(group, v))
      throw EHIntError("'" + std::string(group) + "' is not a valid integer value");
    HIntMul(acc, HIntFromU64(1000000000), acc);
    HIntAdd(acc, HIntFromU64(static_cast<uint64_t>(v)), acc);
  }
  if (negative && !HIntIsZero(acc)) acc.Sign = TSign::negative;
  x = std::move(acc);
}

std::string HIntToStr(const THInt& x) {
  if (HIntIsZero(x)) return "0";
  THInt t = x;
  t.Sign = TSign::positive;
  std::string out;
  while (!HIntIsZero(t)) {
    int64_t rem = 0;
    HIntDivSmall(t, 1000000000, rem);
    for (int i = 0; i < 9; ++i) {
      out.push_back(static_cast<char>('0' + rem % 10));
      rem /= 10;
    }
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  if (x.Sign == TSign::negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string HIntToBinStr(const THInt& x) {
  size_t bits = HIntBitLength(x);
  if (bits == 0) return "0";
  std::string out(bits, '0');
  for (size_t i = 0; i < bits; ++i)
    if ((Limbs(x)[i / HIntLimbBits] >> (i % HIntLimbBits)) & 1) out[bits - 1 - i] = '1';
  return out;
}

void BinStrToHInt(std::string_view bits, THInt& x) {
  THInt out;
  Resize(out, std::max<size_t>(1, (bits.size() + HIntLimbBits - 1) / HIntLimbBits));
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[bits.size() - 1 - i] == '1')
      Limbs(out)[i / HIntLimbBits] |= int64_t{1} << (i % HIntLimbBits);
  Normalize(out);
  x = std::move(out);
}

TBytes HIntToByteArray(const THInt& x) {
  size_t bytes = std::max<size_t>(1, (HIntBitLength(x) + 7) / 8);
  TBytes out(bytes, 0);
  for (size_t i = 0; i < bytes * 8; ++i) {
    size_t limb = i / HIntLimbBits;
    if (limb < Len(x) && ((Limbs(x)[limb] >> (i % HIntLimbBits)) & 1))
      out[bytes - 1 - i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return out;
}

std::string HIntToBytes(const THInt& x) {
  TBytes b = HIntToByteArray(x);
  std::string out(b.begin(), b.end());
  SecureWipe(b.data(), b.size());
  return out;
}

void ByteArrayToHInt(const uint8_t* bytes, size_t len, THInt& x) {
  if (len == 0) throw EHIntError("no bytes to convert to a number");
  THInt out;
  Resize(out, (len * 8 + HIntLimbBits - 1) / HIntLimbBits);
  for (size_t i = 0; i < len * 8; ++i)
    if ((bytes[len - 1 - i / 8] >> (i % 8)) & 1)
      Limbs(out)[i / HIntLimbBits] |= int64_t{1} << (i % HIntLimbBits);
  Normalize(out);
  x = std::move(out);
}

void ByteArrayToHInt(const TBytes& bytes, THInt& x) { ByteArrayToHInt(bytes.data(), bytes.size(), x); }

void BytesToHInt(std::string_view bytes, THInt& x) {
  ByteArrayToHInt(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), x);
}

std::string BytesToRadix64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 5) / 6);
  uint32_t acc = 0;
  int have = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    have += 8;
    while (have >= 6) {
      have -= 6;
      out.push_back(Radix64Alphabet[(acc >> have) & 63]);
    }
  }
  if (have > 0) out.push_back(Radix64Alphabet[(acc << (6 - have)) & 63]);
  return out;
}

std::string Radix64ToBytes(std::string_view text) {
  static const auto values = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(Radix64Alphabet[i])] = static_cast<int8_t>(i);
    return v;
  }();
  std::string out;
  uint32_t acc = 0;
  int have = 0;
  for (unsigned char c : text) {
    int v = values[c];
    if (v < 0) continue;  // blanks, line breaks and other foreign characters add nothing
    acc = (acc << 6) | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((acc >> have) & 0xFF));
    }
  }
  return out;
}

std::string HIntToRadix64(const THInt& x) { return BytesToRadix64(HIntToBytes(x)); }

void Radix64ToHInt(std::string_view text, THInt& x) { BytesToHInt(Radix64ToBytes(text), x); }

}  // namespace zrs
