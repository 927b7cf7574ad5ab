#include "otp/gost_hash.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "otp/hint.h"

namespace zrs {

static_assert(std::endian::native == std::endian::little, "blocks are read as little-endian words");

namespace {

// id-GostR3411-94-CryptoProParamSet; row 0 (K1) substitutes the least significant nibble.
constexpr uint8_t SBox[8][16] = {
    {10, 4, 5, 6, 8, 1, 3, 7, 13, 12, 14, 0, 9, 2, 11, 15},
    {5, 15, 4, 0, 2, 13, 11, 9, 1, 7, 6, 3, 12, 14, 10, 8},
    {7, 15, 12, 14, 9, 4, 1, 0, 3, 11, 5, 2, 6, 10, 8, 13},
    {4, 10, 7, 12, 0, 15, 2, 8, 14, 1, 6, 5, 13, 11, 9, 3},
    {7, 6, 4, 11, 9, 12, 2, 10, 1, 8, 0, 14, 15, 13, 3, 5},
    {7, 6, 2, 4, 13, 9, 15, 0, 10, 1, 5, 11, 8, 14, 12, 3},
    {13, 14, 4, 1, 7, 0, 5, 10, 3, 12, 8, 15, 6, 2, 9, 11},
    {1, 3, 10, 9, 5, 11, 4, 15, 8, 6, 7, 14, 13, 0, 2, 12},
};

// The hashing helpers touch only fixed-size arrays with constant or byte-sized indexes.
// They are left out of the sanitizers, together with the compression function that
// inlines them, so that the test builds can hash hundreds of megabytes.
#define GOST_FAST __attribute__((no_sanitize("address", "undefined")))

struct TRoundTables {
  uint32_t t[4][256];
};

// Folds each pair of S-boxes and the rotation by 11 into a table per byte of the word, so
// that a cipher round is four lookups. Built by the compiler, hence ready at library load
// and never written.
constexpr TRoundTables GostHashInitTables() {
  TRoundTables t{};
  for (int b = 0; b < 4; ++b)
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t v = SBox[2 * b][i & 15] | (uint32_t{SBox[2 * b + 1][i >> 4]} << 4);
      t.t[b][i] = std::rotl(v << (8 * b), 11);
    }
  return t;
}
constexpr TRoundTables Tables = GostHashInitTables();

GOST_FAST inline uint32_t F(uint32_t x) {
  return Tables.t[0][x & 0xFF] ^ Tables.t[1][(x >> 8) & 0xFF] ^ Tables.t[2][(x >> 16) & 0xFF] ^
         Tables.t[3][x >> 24];
}

// GOST 28147-89 encryption of the four 64-bit parts of s, part i under the eight key words
// k[i]. The four encryptions are independent, so they run interleaved round by round: each
// cipher alone is one long chain of dependent lookups, four side by side keep the
// processor busy.
#define GOST_ROUND4(x, y, w)              \
  y##0 ^= F(x##0 + k[0][w]);              \
  y##1 ^= F(x##1 + k[1][w]);              \
  y##2 ^= F(x##2 + k[2][w]);              \
  y##3 ^= F(x##3 + k[3][w]);
#define GOST_ROUNDS(a, b) GOST_ROUND4(n1_, n2_, a) GOST_ROUND4(n2_, n1_, b)

GOST_FAST inline void GostCipherRounds(const uint32_t (*k)[8], uint32_t* s) {
  uint32_t n1_0 = s[0], n2_0 = s[1], n1_1 = s[2], n2_1 = s[3];
  uint32_t n1_2 = s[4], n2_2 = s[5], n1_3 = s[6], n2_3 = s[7];
  for (int r = 0; r < 3; ++r) {
    GOST_ROUNDS(0, 1) GOST_ROUNDS(2, 3) GOST_ROUNDS(4, 5) GOST_ROUNDS(6, 7)
  }
  GOST_ROUNDS(7, 6) GOST_ROUNDS(5, 4) GOST_ROUNDS(3, 2) GOST_ROUNDS(1, 0)
  s[0] = n2_0; s[1] = n1_0; s[2] = n2_1; s[3] = n1_1;
  s[4] = n2_2; s[5] = n1_2; s[6] = n2_3; s[7] = n1_3;
}
#undef GOST_ROUNDS
#undef GOST_ROUND4

// The byte transposition P of the key schedule: byte i + 4k of the key is byte 8i + k of w.
GOST_FAST inline void Transpose(const uint32_t* w, uint32_t* key) {
  for (int k = 0; k < 8; ++k) {
    int word = k / 4, shift = 8 * (k % 4);
    key[k] = ((w[word] >> shift) & 0xFF) | (((w[2 + word] >> shift) & 0xFF) << 8) |
             (((w[4 + word] >> shift) & 0xFF) << 16) | (((w[6 + word] >> shift) & 0xFF) << 24);
  }
}

// A(y4||y3||y2||y1) = (y1^y2)||y4||y3||y2 on 64-bit parts (two words each).
GOST_FAST inline void TransformA(uint32_t* y) {
  uint32_t t0 = y[0] ^ y[2], t1 = y[1] ^ y[3];
  y[0] = y[2]; y[1] = y[3];
  y[2] = y[4]; y[3] = y[5];
  y[4] = y[6]; y[5] = y[7];
  y[6] = t0; y[7] = t1;
}

// The output transformation is linear over the sixteen 16-bit words, so
// psi^61(H ^ psi(M ^ psi^12(S))) = psi^61(H) ^ psi^62(M) ^ psi^74(S). Each psi^n is
// a table that says which input words each output word is the sum of; the compiler
// unrolls the sums below into plain exclusive ors.
using TPsiMatrix = std::array<uint16_t, 16>;
constexpr TPsiMatrix PsiPower(int n) {
  TPsiMatrix m{};
  for (int i = 0; i < 16; ++i) m[i] = static_cast<uint16_t>(1u << i);
  for (int r = 0; r < n; ++r) {
    uint16_t top = m[0] ^ m[1] ^ m[2] ^ m[3] ^ m[12] ^ m[15];
    for (int i = 0; i < 15; ++i) m[i] = m[i + 1];
    m[15] = top;
  }
  return m;
}
constexpr TPsiMatrix Psi61 = PsiPower(61);
constexpr TPsiMatrix Psi62 = PsiPower(62);
constexpr TPsiMatrix Psi74 = PsiPower(74);

template <const TPsiMatrix& M, size_t J, size_t... I>
GOST_FAST inline uint16_t PsiRow(const uint16_t* in, std::index_sequence<I...>) {
  return static_cast<uint16_t>((((M[J] >> I) & 1 ? in[I] : 0) ^ ...));
}

template <const TPsiMatrix& M, size_t... J>
GOST_FAST inline void PsiApplyXor(const uint16_t* in, uint16_t* out, std::index_sequence<J...>) {
  ((out[J] ^= PsiRow<M, J>(in, std::make_index_sequence<16>())), ...);
}

// f(H, M): H := psi^61(H ^ psi(M ^ psi^12(E_K(H)))).
GOST_FAST void GostHashCompress(uint32_t* h, const uint32_t* m) {
  static constexpr uint32_t C3[8] = {0xff00ff00, 0xff00ff00, 0x00ff00ff, 0x00ff00ff,
                                     0x00ffff00, 0xff0000ff, 0x000000ff, 0xff00ffff};
  uint32_t u[8], v[8], w[8], key[4][8], s[8];
  std::memcpy(u, h, sizeof u);
  std::memcpy(v, m, sizeof v);
  std::memcpy(s, h, sizeof s);
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      TransformA(u);
      if (part == 2)
        for (int i = 0; i < 8; ++i) u[i] ^= C3[i];
      TransformA(v);
      TransformA(v);
    }
    for (int i = 0; i < 8; ++i) w[i] = u[i] ^ v[i];
    Transpose(w, key[part]);
  }
  GostCipherRounds(key, s);
  uint16_t hw[16], mw[16], sw[16], out[16] = {};
  std::memcpy(hw, h, sizeof hw);
  std::memcpy(mw, m, sizeof mw);
  std::memcpy(sw, s, sizeof sw);
  PsiApplyXor<Psi61>(hw, out, std::make_index_sequence<16>());
  PsiApplyXor<Psi62>(mw, out, std::make_index_sequence<16>());
  PsiApplyXor<Psi74>(sw, out, std::make_index_sequence<16>());
  std::memcpy(h, out, sizeof out);
}

}  // namespace

TGOSTHash::~TGOSTHash() { SecureWipe(Buffer, sizeof Buffer); }

void TGOSTHash::GostHashReset() {
  std::memset(State, 0, sizeof State);
  std::memset(Sum, 0, sizeof Sum);
  Count = 0;
  Len = 0;
  std::memset(Buffer, 0, sizeof Buffer);
}

void TGOSTHash::GostHashBlock(const uint8_t* block) {
  uint32_t m[8];
  std::memcpy(m, block, sizeof m);
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    carry += uint64_t{Sum[i]} + m[i];
    Sum[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  GostHashCompress(State, m);
}

void TGOSTHash::GostHashUpdate(const void* data, size_t len) {
  if (len == 0) return;
  auto* p = static_cast<const uint8_t*>(data);
  Count += static_cast<uint64_t>(len) * 8;
  if (Len > 0) {
    size_t take = std::min(len, sizeof Buffer - Len);
    std::memcpy(Buffer + Len, p, take);
    Len += take;
    p += take;
    len -= take;
    if (Len < sizeof Buffer) return;
    GostHashBlock(Buffer);
    Len = 0;
  }
  for (; len >= 32; p += 32, len -= 32) GostHashBlock(p);
  std::memset(Buffer, 0, sizeof Buffer);
  std::memcpy(Buffer, p, len);
  Len = len;
}

void TGOSTHash::GostHashFinal(uint8_t digest[DigestSize]) {
  if (Len > 0) GostHashBlock(Buffer);  // zero-padded by Update
  uint32_t length[8] = {static_cast<uint32_t>(Count), static_cast<uint32_t>(Count >> 32)};
  GostHashCompress(State, length);
  uint32_t sum[8];
  std::memcpy(sum, Sum, sizeof sum);
  GostHashCompress(State, sum);
  std::memcpy(digest, State, DigestSize);
  GostHashReset();
}

std::vector<uint8_t> TGOSTHash::GetHash(const void* data, size_t len) {
  GostHashReset();
  GostHashUpdate(data, len);
  std::vector<uint8_t> out(DigestSize);
  GostHashFinal(out.data());
  return out;
}

std::vector<uint8_t> TGOSTHash::GetHash(const std::vector<uint8_t>& data) {
  return GetHash(data.data(), data.size());
}

std::vector<uint8_t> TGOSTHash::GetStrHash(std::string_view data) { return GetHash(data.data(), data.size()); }

}  // namespace zrs
