// Modular powers. Odd moduli go through Montgomery multiplication on 64-bit words with a
// fixed window and a table read that touches every entry, so that the time and memory
// pattern do not follow the bits of a secret exponent; even moduli take the plain
// square-and-multiply walk.
#include <algorithm>
#include <utility>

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

// Montgomery context for an odd modulus of k words; R = 2^(64k).
struct TMont {
  size_t k;
  TWords n;
  u64 n0inv;  // -n^-1 mod 2^64
  TWords t;   // k + 2 words of scratch

  explicit TMont(const THInt& m) : k((HIntBitLength(m) + 63) / 64), n(k), t(k + 2) {
    ToWords(m, n.data(), k);
    u64 inv = 1;  // Newton: each step doubles the correct low bits of n[0]^-1
    for (int i = 0; i < 6; ++i) inv *= 2 - n[0] * inv;
    n0inv = 0 - inv;
  }

  // r := a*b/R mod n, for a, b < n; r may alias a or b.
  void Mul(const u64* a, const u64* b, u64* r) {
    std::fill(t.begin(), t.end(), 0);
    for (size_t i = 0; i < k; ++i) {
      u128 c = 0;
      u64 bi = b[i];
      for (size_t j = 0; j < k; ++j) {
        c += static_cast<u128>(a[j]) * bi + t[j];
        t[j] = static_cast<u64>(c);
        c >>= 64;
      }
      c += t[k];
      t[k] = static_cast<u64>(c);
      t[k + 1] = static_cast<u64>(c >> 64);
      u64 m = t[0] * n0inv;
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
    // t < 2n: subtract n once when t >= n, choosing by mask rather than by branch.
    u64 borrow = 0;
    for (size_t j = 0; j < k; ++j) {
      u128 d = static_cast<u128>(t[j]) - n[j] - borrow;
      r[j] = static_cast<u64>(d);
      borrow = static_cast<u64>(d >> 64) & 1;
    }
    u64 keepT = 0 - static_cast<u64>(borrow > t[k]);  // all ones when t < n
    for (size_t j = 0; j < k; ++j) r[j] = (t[j] & keepT) | (r[j] & ~keepT);
  }
};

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
    THInt big;
    Resize(big, (2 * k * 64) / HIntLimbBits + 1);
    Limbs(big)[(2 * k * 64) / HIntLimbBits] = int64_t{1} << ((2 * k * 64) % HIntLimbBits);
    HIntMod(big, mm, r2);
  }
  HIntMod(base, mm, b);
  TWords rr(k), one(k, 0), acc(k), sel(k);
  ToWords(r2, rr.data(), k);
  one[0] = 1;

  const size_t bits = HIntBitLength(exp);
  const int w = bits > 512 ? 5 : 4;
  const size_t entries = size_t{1} << w;
  TWords table(entries * k);
  // table[0] = 1·R, table[1] = b·R, table[i] = b^i·R.
  {
    TWords bw(k);
    ToWords(b, bw.data(), k);
    mont.Mul(one.data(), rr.data(), &table[0]);
    mont.Mul(bw.data(), rr.data(), &table[k]);
    for (size_t i = 2; i < entries; ++i) mont.Mul(&table[(i - 1) * k], &table[k], &table[i * k]);
  }
  std::copy(table.begin(), table.begin() + static_cast<ptrdiff_t>(k), acc.begin());
  const size_t windows = (bits + w - 1) / w;
  for (size_t win = windows; win-- > 0;) {
    for (int s = 0; s < w; ++s) mont.Mul(acc.data(), acc.data(), acc.data());
    unsigned digit = 0;
    for (int s = w - 1; s >= 0; --s) {
      size_t bit = win * w + static_cast<size_t>(s);
      unsigned v = 0;
      if (bit < bits) v = (Limbs(exp)[bit / HIntLimbBits] >> (bit % HIntLimbBits)) & 1;
      digit = (digit << 1) | v;
    }
    for (size_t j = 0; j < k; ++j) sel[j] = 0;
    for (size_t i = 0; i < entries; ++i) {
      u64 mask = 0 - static_cast<u64>(i == digit);
      for (size_t j = 0; j < k; ++j) sel[j] |= table[i * k + j] & mask;
    }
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
