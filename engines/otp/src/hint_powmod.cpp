// Modular powers. Odd moduli go through Montgomery multiplication on 64-bit words with a
// fixed window and a table read that touches every entry, so that the time and memory
// pattern do not follow the bits of a secret exponent; even moduli take the plain
// square-and-multiply walk.
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "hint_internal.h"

namespace zrs {

using namespace hint;

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;
using TWords = std::vector<u64, TWipeAllocator<u64>>;

// Magnitude of x as k little-endian 64-bit words (x must fit).
void ToWords(const THInt& x, u64* w, size_t k) {
  std::fill(w, w + k, 0);
  for (size_t i = 0; i < Len(x); ++i) {
    size_t bit = i * HIntLimbBits;
    u64 limb = static_cast<u64>(Limbs(x)[i]);
    if (bit / 64 < k) w[bit / 64] |= limb << (bit % 64);
    if (bit % 64 > 64 - HIntLimbBits && bit / 64 + 1 < k) w[bit / 64 + 1] |= limb >> (64 - bit % 64);
  }
}

THInt FromWords(const u64* w, size_t k) {
  THInt x;
  size_t n = (k * 64 + HIntLimbBits - 1) / HIntLimbBits;
  Resize(x, n);
  for (size_t i = 0; i < n; ++i) {
    size_t bit = i * HIntLimbBits;
    u64 v = w[bit / 64] >> (bit % 64);
    if (bit % 64 > 64 - HIntLimbBits && bit / 64 + 1 < k) v |= w[bit / 64 + 1] << (64 - bit % 64);
    Limbs(x)[i] = static_cast<int64_t>(v) & HIntLimbMask;
  }
  Normalize(x);
  return x;
}

// r := t - n when t (K words and a top word) is at least n, else t; chosen by mask.
template <size_t K>
inline void FinalSubtract(const u64* t, u64 top, u64* r, const u64* n) {
  u64 d[K];
  u64 borrow = 0;
#pragma GCC unroll 16
  for (size_t j = 0; j < K; ++j) {
    u128 x = static_cast<u128>(t[j]) - n[j] - borrow;
    d[j] = static_cast<u64>(x);
    borrow = static_cast<u64>(x >> 64) & 1;
  }
  const u64 keepT = 0 - static_cast<u64>(borrow > top);  // all ones when t < n
#pragma GCC unroll 16
  for (size_t j = 0; j < K; ++j) r[j] = (t[j] & keepT) | (d[j] & ~keepT);
}

// Three-word column accumulator of product scanning: (c2:c1:c0) += x*y.
struct TAcc {
  u64 c0 = 0, c1 = 0, c2 = 0;
  inline void Add(u128 p) {
#if defined(__x86_64__)
    // One add-with-carry chain; the 128-bit form below costs a flag-to-register step more.
    unsigned long long r0, r1, r2;
    unsigned char c = _addcarry_u64(0, c0, static_cast<u64>(p), &r0);
    c = _addcarry_u64(c, c1, static_cast<u64>(p >> 64), &r1);
    _addcarry_u64(c, c2, 0, &r2);
    c0 = r0;
    c1 = r1;
    c2 = r2;
#else
    u128 s = ((static_cast<u128>(c1) << 64) | c0) + p;
    c2 += s < p;
    c0 = static_cast<u64>(s);
    c1 = static_cast<u64>(s >> 64);
#endif
  }
  inline void Mac(u64 x, u64 y) { Add(static_cast<u128>(x) * y); }
  // += 2*x, for the cross products of a square summed once per column.
  inline void AddTwice(const TAcc& x) {
    const u128 low = (static_cast<u128>(x.c1) << 65) | (static_cast<u128>(x.c0) << 1);
    Add(low);
    c2 += (x.c2 << 1) | (x.c1 >> 63);
  }
  inline u64 Shift() {
    u64 lo = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
    return lo;
  }
};

// The scratch words a multiplication of k-word numbers needs. The power owns them and wipes
// them once at its end, instead of every multiplication wiping its own.
constexpr size_t ScratchWords(size_t k) { return 2 * k + 2; }

// r := a*b/R mod n for a, b < n (R = 2^(64K)); r may alias a or b. Montgomery
// multiplication by columns, the reduction woven into the product: column i takes the
// products of a and b and of the reduction factors m and n whose indexes sum to i, so that
// every partial sum stays in three registers.
template <size_t K>
void MontMulFixed(const u64* a, const u64* b, u64* r, const u64* n, u64 n0inv, size_t, u64* __restrict tmp) {
  u64* __restrict m = tmp;
  u64* __restrict t = tmp + K;
  TAcc acc;
#pragma GCC unroll 16
  for (size_t i = 0; i < K; ++i) {
#pragma GCC unroll 16
    for (size_t j = 0; j < i; ++j) {
      acc.Mac(a[j], b[i - j]);
      acc.Mac(m[j], n[i - j]);
    }
    acc.Mac(a[i], b[0]);
    m[i] = acc.c0 * n0inv;
    acc.Mac(m[i], n[0]);
    acc.Shift();
  }
#pragma GCC unroll 16
  for (size_t i = K; i < 2 * K; ++i) {
#pragma GCC unroll 16
    for (size_t j = i - K + 1; j < K; ++j) {
      acc.Mac(a[j], b[i - j]);
      acc.Mac(m[j], n[i - j]);
    }
    t[i - K] = acc.Shift();
  }
  FinalSubtract<K>(t, acc.c0, r, n);
}

// r := a*a/R mod n: as above, the cross products of a column summed once and then doubled.
template <size_t K>
void MontSqrFixed(const u64* a, u64* r, const u64* n, u64 n0inv, size_t, u64* __restrict tmp) {
  u64* __restrict m = tmp;
  u64* __restrict t = tmp + K;
  TAcc acc;
#pragma GCC unroll 16
  for (size_t i = 0; i < K; ++i) {
    TAcc cross;
    for (size_t j = 0; j < (i + 1) / 2; ++j) cross.Mac(a[j], a[i - j]);
    acc.AddTwice(cross);
    if (i % 2 == 0) acc.Mac(a[i / 2], a[i / 2]);
#pragma GCC unroll 16
    for (size_t j = 0; j < i; ++j) acc.Mac(m[j], n[i - j]);
    m[i] = acc.c0 * n0inv;
    acc.Mac(m[i], n[0]);
    acc.Shift();
  }
#pragma GCC unroll 16
  for (size_t i = K; i < 2 * K; ++i) {
    TAcc cross;
    for (size_t j = i - K + 1; j < (i + 1) / 2; ++j) cross.Mac(a[j], a[i - j]);
    acc.AddTwice(cross);
    if (i % 2 == 0) acc.Mac(a[i / 2], a[i / 2]);
#pragma GCC unroll 16
    for (size_t j = i - K + 1; j < K; ++j) acc.Mac(m[j], n[i - j]);
    t[i - K] = acc.Shift();
  }
  FinalSubtract<K>(t, acc.c0, r, n);
}

// The same for any length (operand by operand, the reduction after each row).
void MontMulAny(const u64* a, const u64* b, u64* r, const u64* n, u64 n0inv, size_t k, u64* __restrict tmp) {
  u64* __restrict t = tmp;  // k + 2 words
  u64* __restrict d = tmp + k + 2;
  std::fill(t, t + k + 2, 0);
  for (size_t i = 0; i < k; ++i) {
    u128 c = 0;
    const u64 bi = b[i];
    for (size_t j = 0; j < k; ++j) {
      c += static_cast<u128>(a[j]) * bi + t[j];
      t[j] = static_cast<u64>(c);
      c >>= 64;
    }
    c += t[k];
    t[k] = static_cast<u64>(c);
    t[k + 1] = static_cast<u64>(c >> 64);
    const u64 m = t[0] * n0inv;
    c = static_cast<u128>(m) * n[0] + t[0];
    c >>= 64;
    for (size_t j = 1; j < k; ++j) {
      c += static_cast<u128>(m) * n[j] + t[j];
      t[j - 1] = static_cast<u64>(c);
      c >>= 64;
    }
    c += t[k];
    t[k - 1] = static_cast<u64>(c);
    t[k] = t[k + 1] + static_cast<u64>(c >> 64);
  }
  u64 borrow = 0;
  for (size_t j = 0; j < k; ++j) {
    u128 x = static_cast<u128>(t[j]) - n[j] - borrow;
    d[j] = static_cast<u64>(x);
    borrow = static_cast<u64>(x >> 64) & 1;
  }
  const u64 keepT = 0 - static_cast<u64>(borrow > t[k]);
  for (size_t j = 0; j < k; ++j) r[j] = (t[j] & keepT) | (d[j] & ~keepT);
}

void MontSqrAny(const u64* a, u64* r, const u64* n, u64 n0inv, size_t k, u64* tmp) {
  MontMulAny(a, a, r, n, n0inv, k, tmp);
}

// out := table entry `digit` of `entries` entries of K words, reading every entry whole so
// that the memory pattern does not follow the digit.
template <size_t K>
void SelectFixed(const u64* table, size_t entries, size_t digit, u64* __restrict out, size_t) {
#pragma GCC unroll 16
  for (size_t j = 0; j < K; ++j) out[j] = 0;
  for (size_t i = 0; i < entries; ++i) {
    const u64 mask = 0 - static_cast<u64>(i == digit);
#pragma GCC unroll 16
    for (size_t j = 0; j < K; ++j) out[j] |= table[i * K + j] & mask;
  }
}

void SelectAny(const u64* table, size_t entries, size_t digit, u64* __restrict out, size_t k) {
  std::fill(out, out + k, 0);
  for (size_t i = 0; i < entries; ++i) {
    const u64 mask = 0 - static_cast<u64>(i == digit);
    for (size_t j = 0; j < k; ++j) out[j] |= table[i * k + j] & mask;
  }
}

using TMontMulFn = void (*)(const u64*, const u64*, u64*, const u64*, u64, size_t, u64*);
using TMontSqrFn = void (*)(const u64*, u64*, const u64*, u64, size_t, u64*);
using TSelectFn = void (*)(const u64*, size_t, size_t, u64*, size_t);

template <size_t... K>
constexpr std::array<TMontMulFn, sizeof...(K)> MulTable(std::index_sequence<K...>) {
  return {&MontMulFixed<K + 1>...};
}
template <size_t... K>
constexpr std::array<TMontSqrFn, sizeof...(K)> SqrTable(std::index_sequence<K...>) {
  return {&MontSqrFixed<K + 1>...};
}
template <size_t... K>
constexpr std::array<TSelectFn, sizeof...(K)> SelectTable(std::index_sequence<K...>) {
  return {&SelectFixed<K + 1>...};
}
// Fixed-length versions up to 1024 bits, unrolled by the compiler.
constexpr auto MontMulFixedFns = MulTable(std::make_index_sequence<16>());
constexpr auto MontSqrFixedFns = SqrTable(std::make_index_sequence<16>());
constexpr auto SelectFixedFns = SelectTable(std::make_index_sequence<16>());

// Montgomery context for an odd modulus of k words; R = 2^(64k). The scratch is this
// context's own: one power, one thread.
struct TMont {
  size_t k;
  TWords n;
  u64 n0inv;  // -n^-1 mod 2^64
  TMontMulFn mul;
  TMontSqrFn sqr;
  TSelectFn select;
  TWords scratch;

  explicit TMont(const THInt& m) : k((HIntBitLength(m) + 63) / 64), n(k), scratch(ScratchWords(k)) {
    ToWords(m, n.data(), k);
    u64 inv = 1;  // Newton: each step doubles the correct low bits of n[0]^-1
    for (int i = 0; i < 6; ++i) inv *= 2 - n[0] * inv;
    n0inv = 0 - inv;
    const bool fixed = k <= MontMulFixedFns.size();
    mul = fixed ? MontMulFixedFns[k - 1] : &MontMulAny;
    sqr = fixed ? MontSqrFixedFns[k - 1] : &MontSqrAny;
    select = fixed ? SelectFixedFns[k - 1] : &SelectAny;
  }

  void Mul(const u64* a, const u64* b, u64* r) { mul(a, b, r, n.data(), n0inv, k, scratch.data()); }
  void Sqr(const u64* a, u64* r) { sqr(a, r, n.data(), n0inv, k, scratch.data()); }
  void Select(const u64* table, size_t entries, size_t digit, u64* out) const {
    select(table, entries, digit, out, k);
  }
};

// The window width that needs the fewest multiplications for an exponent of `bits` bits:
// one per window besides the squarings, and 2^w - 2 to fill the table. Wider than 5 bits
// the table read of every window costs more than the multiplications it saves.
int WindowBits(size_t bits) {
  int best = 1;
  size_t bestCost = bits + 1;
  for (int w = 2; w <= 5; ++w) {
    size_t cost = (bits + static_cast<size_t>(w) - 1) / static_cast<size_t>(w) + (size_t{1} << w) - 2;
    if (cost < bestCost) {
      best = w;
      bestCost = cost;
    }
  }
  return best;
}

void CheckArgs(const THInt& exp, const THInt& m) {
  if (HIntIsZero(m)) throw EHIntError("power modulo zero");
  if (exp.Sign == TSign::negative && !HIntIsZero(exp)) throw EHIntError("negative exponent");
}

}  // namespace

void HIntPowModMontgomery(const THInt& base, const THInt& exp, const THInt& m, THInt& r) {
  CheckArgs(exp, m);
  if (!HIntIsOdd(m)) throw EHIntError("Montgomery power needs an odd modulus");
  THInt mm = m;
  mm.Sign = TSign::positive;
  if (Len(mm) == 1 && Limbs(mm)[0] == 1) {
    r = THInt();
    return;
  }
  TMont mont(mm);
  const size_t k = mont.k;
  // R^2 mod n brings numbers into Montgomery form.
  THInt r2, b;
  {
    THInt big;  // 2^(128k)
    std::string bits(2 * k * 64 + 1, '0');
    bits[0] = '1';
    BinStrToHInt(bits, big);
    HIntMod(big, mm, r2);
  }
  HIntMod(base, mm, b);
  TWords rr(k), one(k, 0), acc(k), sel(k);
  ToWords(r2, rr.data(), k);
  one[0] = 1;

  const size_t bits = HIntBitLength(exp);
  const int w = WindowBits(bits);
  const size_t entries = size_t{1} << w;
  TWords table(entries * k);
  // table[0] = 1·R, table[1] = b·R, table[i] = b^i·R.
  {
    TWords bw(k);
    ToWords(b, bw.data(), k);
    mont.Mul(one.data(), rr.data(), &table[0]);
    mont.Mul(bw.data(), rr.data(), &table[k]);
    for (size_t i = 2; i < entries; ++i) {
      if (i % 2 == 0)
        mont.Sqr(&table[i / 2 * k], &table[i * k]);
      else
        mont.Mul(&table[(i - 1) * k], &table[k], &table[i * k]);
    }
  }
  std::copy(table.begin(), table.begin() + static_cast<ptrdiff_t>(k), acc.begin());
  const size_t windows = (bits + w - 1) / w;
  for (size_t win = windows; win-- > 0;) {
    for (int s = 0; s < w; ++s) mont.Sqr(acc.data(), acc.data());
    unsigned digit = 0;
    for (int s = w - 1; s >= 0; --s) {
      size_t bit = win * w + static_cast<size_t>(s);
      unsigned v = 0;
      if (bit < bits) v = (Limbs(exp)[bit / HIntLimbBits] >> (bit % HIntLimbBits)) & 1;
      digit = (digit << 1) | v;
    }
    mont.Select(table.data(), entries, digit, sel.data());
    mont.Mul(acc.data(), sel.data(), acc.data());
  }
  mont.Mul(acc.data(), one.data(), acc.data());  // out of Montgomery form
  r = FromWords(acc.data(), k);
}

void HIntPowModBinary(const THInt& base, const THInt& exp, const THInt& m, THInt& r) {
  CheckArgs(exp, m);
  THInt mm = m;
  mm.Sign = TSign::positive;
  THInt result = HIntFromU64(1), power;
  HIntMod(result, mm, result);  // 1 mod 1 is 0
  HIntMod(base, mm, power);
  const size_t bits = HIntBitLength(exp);
  for (size_t i = 0; i < bits; ++i) {
    if ((Limbs(exp)[i / HIntLimbBits] >> (i % HIntLimbBits)) & 1) HIntMulMod(result, power, mm, result);
    if (i + 1 < bits) HIntSqrMod(power, mm, power);
  }
  HIntWipe(power);
  r = std::move(result);
}

void HIntPowMod(const THInt& base, const THInt& exp, const THInt& m, THInt& r) {
  if (HIntIsOdd(m))
    HIntPowModMontgomery(base, exp, m, r);
  else
    HIntPowModBinary(base, exp, m, r);
}

}  // namespace zrs
