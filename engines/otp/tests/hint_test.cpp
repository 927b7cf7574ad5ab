#include "otp/hint.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <random>
#include <string>

#include "openssl_ref.h"

using namespace zrs;
using namespace otptest;

namespace {

THInt HIntFromDec(const char* s) {
  THInt x;
  StrToHInt(s, x);
  return x;
}

std::string Str(const THInt& x) { return HIntToStr(x); }

size_t LimbCount(const THInt& x) { return static_cast<size_t>(x.Number[0]); }

// A random number of exactly `bits` bits (top bit set), optionally odd, random sign.
THInt RandomBits(std::mt19937_64& rng, size_t bits, bool odd = false, bool maybeNegative = false) {
  TBytes b((bits + 7) / 8);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  size_t extra = b.size() * 8 - bits;
  b[0] &= static_cast<uint8_t>(0xFF >> extra);
  b[0] |= static_cast<uint8_t>(0x80 >> extra);
  if (odd) b.back() |= 1;
  THInt x;
  ByteArrayToHInt(b, x);
  if (maybeNegative && (rng() & 1)) HIntNegate(x);
  return x;
}

// Operand sizes that stress limb and word boundaries: 31*k bits, 31*k +- 1, 64*k.
const size_t kSizes[] = {1, 2, 30, 31, 32, 62, 63, 64, 93, 124, 127, 128, 155, 248, 255,
                         256, 310, 496, 511, 512, 513, 527, 1023, 1024, 1085, 1520, 2048};

struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};

}  // namespace

TEST(HInt, DecimalTextRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"000", "0"},
      {"-5", "-5"},
      {"x17", "17"},    // a leading letter is dropped
      {"ab-12", "-12"}, // leading non-digits go, the '-' stays
      {"0000000000000000000000000001", "1"},
      {"-0", "0"},
      {"123456789123456789", "123456789123456789"},
      {"2147483647", "2147483647"},
      {"4611686018427387903", "4611686018427387903"},  // 2^62 - 1
      {"1000000000", "1000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(HIntFromDec(c.in)), c.out) << c.in;
  EXPECT_EQ(HIntFromDec("-5").Sign, TSign::negative);
  // Digits are read by the strict conversion: anything but a digit among them is refused.
  for (const char* bad : {"", "-", "12a", "1 2", "12 ", "--5", "$A", "x", "1-2"}) {
    THInt x;
    EXPECT_THROW(StrToHInt(bad, x), EHIntError) << '"' << bad << '"';
  }
}

TEST(HInt, ExactMultiplesOf31BitsKeepTheirLimbCount) {
  for (int k = 1; k <= 6; ++k) {
    std::string ones(static_cast<size_t>(31 * k), '1');
    THInt fromBits, fromBytes, fromText;
    BinStrToHInt(ones, fromBits);
    BytesToHInt(HIntToBytes(fromBits), fromBytes);
    StrToHInt(Str(fromBits), fromText);
    for (const THInt* x : {&fromBits, &fromBytes, &fromText}) {
      EXPECT_EQ(LimbCount(*x), static_cast<size_t>(k)) << k;
      EXPECT_EQ(HIntToBinStr(*x), ones);
    }
  }
  EXPECT_EQ(LimbCount(HIntFromDec("2147483647")), 1u);
  EXPECT_EQ(LimbCount(HIntFromDec("2147483648")), 2u);
  EXPECT_EQ(LimbCount(HIntFromDec("4611686018427387903")), 2u);
}

TEST(HInt, ByteAndBitConversions) {
  EXPECT_EQ(HIntToBytes(HIntZero), std::string(1, '\0'));
  EXPECT_EQ(HIntToBinStr(HIntZero), "0");
  EXPECT_EQ(HIntToBinStr(HIntFromDec("10")), "1010");
  THInt x;
  BinStrToHInt("1x1", x);  // any character but '1' is a 0 bit
  EXPECT_EQ(Str(x), "5");
  BinStrToHInt("", x);
  EXPECT_EQ(Str(x), "0");
  BytesToHInt(std::string("\x00\x00\x01\x00", 4), x);
  EXPECT_EQ(Str(x), "256");
  EXPECT_EQ(HIntToBytes(x), std::string("\x01\x00", 2));
  EXPECT_THROW(BytesToHInt("", x), EHIntError);
  EXPECT_EQ(HIntToByteArray(HIntFromDec("-65535")), (TBytes{0xFF, 0xFF}));  // the magnitude
}

TEST(HInt, Radix64) {
  EXPECT_EQ(std::string(Radix64Alphabet).size(), 64u);
  EXPECT_EQ(BytesToRadix64("\xFB"), "+w");  // 8 bits padded to 12
  EXPECT_EQ(Radix64ToBytes("+w"), "\xFB");
  EXPECT_EQ(Radix64ToBytes("+"), "");        // 6 bits make no byte
  EXPECT_EQ(BytesToRadix64(""), "");
  // Same bits as base64 without padding; blanks, line breaks and '=' are skipped.
  const std::string data = "one-time password\x00\xFF";
  std::string enc = BytesToRadix64(data);
  unsigned char ref[64];
  int n = EVP_EncodeBlock(ref, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  std::string refs(reinterpret_cast<char*>(ref), static_cast<size_t>(n));
  EXPECT_EQ(enc, refs.substr(0, refs.find('=')));
  std::string spaced = enc.substr(0, 5) + " \r\n" + enc.substr(5) + "==";
  EXPECT_EQ(Radix64ToBytes(spaced), data);
  THInt x, y = HIntFromDec("123456789012345678901234567890");
  Radix64ToHInt(HIntToRadix64(y), x);
  EXPECT_EQ(Str(x), Str(y));
  EXPECT_THROW(Radix64ToHInt("A", x), EHIntError);
  EXPECT_THROW(Radix64ToHInt("", x), EHIntError);
}

TEST(HInt, SignedDivisionKeepsRemainderNonNegative) {
  struct Case {
    const char *a, *b, *q, *r;
  } cases[] = {
      {"-7", "3", "-3", "2"}, {"7", "-3", "-2", "1"}, {"-7", "-3", "3", "2"},
      {"7", "3", "2", "1"},   {"-6", "3", "-2", "0"}, {"5", "9", "0", "5"},
      {"-5", "9", "-1", "4"},
  };
  for (const auto& c : cases) {
    THInt q, r;
    HIntDivMod(HIntFromDec(c.a), HIntFromDec(c.b), q, r);
    EXPECT_EQ(Str(q), c.q) << c.a << " / " << c.b;
    EXPECT_EQ(Str(r), c.r) << c.a << " mod " << c.b;
  }
  THInt q, r;
  EXPECT_THROW(HIntDivMod(HIntFromDec("5"), HIntZero, q, r), EHIntError);
  int64_t rem = 0;
  THInt a = HIntFromDec("100000000000000000007");
  HIntDivSmall(a, 10, rem);
  EXPECT_EQ(Str(a), "10000000000000000000");
  EXPECT_EQ(rem, 7);
}

TEST(HInt, SmallOperationsAndShifts) {
  THInt a = HIntFromDec("-3");
  HIntMulSmall(a, -4611686018427387904LL);
  EXPECT_EQ(Str(a), "13835058055282163712");
  a = HIntFromDec("5");
  HIntShlLimb(a);
  EXPECT_EQ(Str(a), "10737418240");
  HIntShrLimb(a);
  EXPECT_EQ(Str(a), "5");
  HIntShrLimb(a);
  EXPECT_EQ(Str(a), "0");
  a = HIntFromDec("1000");
  HIntSubMag(a, HIntFromDec("-1"));
  EXPECT_EQ(Str(a), "999");
  EXPECT_THROW(HIntSubMag(a, HIntFromDec("1000")), EHIntError);
  EXPECT_EQ(HIntCompare(HIntFromDec("-9"), HIntFromDec("8")), THIntOrder::greater);  // magnitudes
  HIntAdd(HIntFromDec("-10"), HIntFromDec("10"), a);
  EXPECT_EQ(Str(a), "0");
  HIntSub(HIntFromDec("3"), HIntFromDec("10"), a);
  EXPECT_EQ(Str(a), "-7");
}

TEST(HInt, InverseGcdAndPowerEdgeCases) {
  THInt r = HIntFromDec("42");
  EXPECT_TRUE(HIntInvMod(HIntFromDec("3"), HIntFromDec("7"), r));
  EXPECT_EQ(Str(r), "5");
  r = HIntFromDec("42");
  EXPECT_FALSE(HIntInvMod(HIntFromDec("6"), HIntFromDec("9"), r));
  EXPECT_EQ(Str(r), "42");  // untouched
  EXPECT_TRUE(HIntInvMod(HIntFromDec("-3"), HIntFromDec("7"), r));
  EXPECT_EQ(Str(r), "2");
  HIntGCD(HIntFromDec("-12"), HIntFromDec("18"), r);
  EXPECT_EQ(Str(r), "6");
  HIntGCD(HIntFromDec("0"), HIntFromDec("5"), r);
  EXPECT_EQ(Str(r), "5");
  for (const char* m : {"1", "2", "7", "1000", "2147483647"}) {
    HIntPowMod(HIntFromDec("12345"), HIntZero, HIntFromDec(m), r);
    EXPECT_EQ(Str(r), std::string(m) == "1" ? "0" : "1") << m;
  }
  HIntPowModMontgomery(HIntFromDec("12345"), HIntZero, HIntFromDec("7"), r);
  EXPECT_EQ(Str(r), "1");
  HIntPowModBinary(HIntFromDec("12345"), HIntZero, HIntFromDec("7"), r);
  EXPECT_EQ(Str(r), "1");
  HIntPowMod(HIntFromDec("-2"), HIntFromDec("3"), HIntFromDec("7"), r);  // (-2)^3 = -8 = 6 mod 7
  EXPECT_EQ(Str(r), "6");
  EXPECT_THROW(HIntPowMod(HIntFromDec("2"), HIntFromDec("-1"), HIntFromDec("7"), r), EHIntError);
  EXPECT_THROW(HIntPowMod(HIntFromDec("2"), HIntFromDec("3"), HIntZero, r), EHIntError);
  EXPECT_THROW(HIntPowModMontgomery(HIntFromDec("2"), HIntFromDec("3"), HIntFromDec("8"), r), EHIntError);
}

TEST(HInt, WipeOverwritesAndLeavesZero) {
  THInt x = HIntFromDec("123456789123456789123456789");
  HIntWipe(x);
  EXPECT_TRUE(HIntIsZero(x));
  EXPECT_EQ(x.Number.size(), 2u);
  HIntFree(x);
  EXPECT_TRUE(HIntIsZero(x));
}

// Differential tests against OpenSSL BN on random operands of many sizes.
TEST(HIntVsBn, AddSubMulSqrDivMod) {
  std::mt19937_64 rng(20260001);
  BnCtx c;
  for (size_t sa : kSizes)
    for (size_t sb : kSizes) {
      THInt a = RandomBits(rng, sa, false, true), b = RandomBits(rng, sb, false, true);
      Bn A = ToBn(a), B = ToBn(b), R = NewBn(), Q = NewBn();
      THInt r, q;
      HIntAdd(a, b, r);
      BN_add(R.get(), A.get(), B.get());
      ASSERT_EQ(Hex(r), Hex(R.get())) << sa << "+" << sb;
      HIntSub(a, b, r);
      BN_sub(R.get(), A.get(), B.get());
      ASSERT_EQ(Hex(r), Hex(R.get())) << sa << "-" << sb;
      HIntMul(a, b, r);
      BN_mul(R.get(), A.get(), B.get(), c.ctx);
      ASSERT_EQ(Hex(r), Hex(R.get())) << sa << "*" << sb;
      HIntSqr(a, r);
      BN_sqr(R.get(), A.get(), c.ctx);
      ASSERT_EQ(Hex(r), Hex(R.get())) << sa << "^2";
      // Euclidean division: BN_nnmod gives the non-negative remainder, q = (a - r) / b.
      HIntDivMod(a, b, q, r);
      BN_nnmod(R.get(), A.get(), B.get(), c.ctx);
      ASSERT_EQ(Hex(r), Hex(R.get())) << sa << " mod " << sb;
      Bn diff = NewBn(), rem = NewBn();
      BN_sub(diff.get(), A.get(), R.get());
      BN_div(Q.get(), rem.get(), diff.get(), B.get(), c.ctx);
      ASSERT_TRUE(BN_is_zero(rem.get()));
      ASSERT_EQ(Hex(q), Hex(Q.get())) << sa << " div " << sb;
      // Texts, bytes, bits round trip.
      THInt back;
      StrToHInt(HIntToStr(a), back);
      ASSERT_EQ(Hex(back), Hex(A.get()));
      char* dec = BN_bn2dec(A.get());
      ASSERT_EQ(HIntToStr(a), dec);
      OPENSSL_free(dec);
      BinStrToHInt(HIntToBinStr(a), back);
      ASSERT_EQ(HIntCompare(back, a), THIntOrder::equal);
    }
}

// Quotient digits that need the add-back step are rare with random operands; these
// divisors and dividends are built so that the estimate often comes out one too large.
TEST(HIntVsBn, DivisionNearLimbBoundaries) {
  BnCtx c;
  std::mt19937_64 rng(77);
  for (int i = 0; i < 2000; ++i) {
    size_t nb = 2 + rng() % 5, extra = rng() % 4;
    std::string bb, ab;
    for (size_t k = 0; k < nb * 31; ++k) bb += (k < 31 || rng() % 8) ? '1' : '0';
    for (size_t k = 0; k < (nb + extra) * 31; ++k) ab += (rng() % 16) ? '1' : '0';
    THInt a, b, q, r;
    BinStrToHInt(ab, a);
    BinStrToHInt(bb, b);
    if (HIntIsZero(a)) continue;
    HIntDivMod(a, b, q, r);
    Bn A = ToBn(a), B = ToBn(b), Q = NewBn(), R = NewBn();
    BN_div(Q.get(), R.get(), A.get(), B.get(), c.ctx);
    ASSERT_EQ(Hex(q), Hex(Q.get()));
    ASSERT_EQ(Hex(r), Hex(R.get()));
  }
}

// The Montgomery power picks its window width from the exponent's length and has unrolled
// versions up to 16 words: exponent lengths on both sides of every width change and window
// edge, with all-ones, lone-top-bit and random digits, on moduli of 1 to 17 words.
TEST(HIntVsBn, MontgomeryPowerAcrossWindowWidthsAndWordCounts) {
  std::mt19937_64 rng(20261218);
  BnCtx c;
  const size_t modSizes[] = {63, 64, 65, 127, 191, 256, 320, 447, 511, 512, 513, 767, 1024, 1025, 1087};
  std::vector<size_t> expSizes;
  for (size_t b = 1; b <= 24; ++b) expSizes.push_back(b);
  for (size_t b : {29u, 30u, 31u, 32u, 59u, 60u, 61u, 62u, 63u, 64u, 65u, 99u, 100u, 101u, 127u, 128u, 129u,
                   159u, 160u, 161u, 255u, 256u, 257u, 511u, 512u, 513u, 1519u, 1520u, 1521u})
    expSizes.push_back(b);
  for (size_t ms : modSizes) {
    THInt m = RandomBits(rng, ms, true);
    THInt mMinus1;
    HIntSub(m, HIntOne, mMinus1);
    const THInt bases[] = {RandomBits(rng, ms - 1), RandomBits(rng, ms + 70, false, true), mMinus1};
    for (size_t es : expSizes) {
      if (ms > 600 && es > 600 && es != 1520) continue;  // the long ones on big moduli once
      THInt ones, top;
      BinStrToHInt(std::string(es, '1'), ones);
      BinStrToHInt("1" + std::string(es - 1, '0'), top);
      const THInt exps[] = {RandomBits(rng, es), ones, top};
      for (const THInt& e : exps)
        for (const THInt& base : bases) {
          Bn M = ToBn(m), Bs = ToBn(base), E = ToBn(e), R = NewBn();
          ASSERT_EQ(BN_mod_exp(R.get(), Bs.get(), E.get(), M.get(), c.ctx), 1);
          THInt r;
          HIntPowModMontgomery(base, e, m, r);
          ASSERT_EQ(Hex(r), Hex(R.get())) << ms << "-bit modulus, " << es << "-bit exponent " << Hex(E.get());
        }
    }
  }
}

TEST(HIntVsBn, ModularPowerBothPathsAndInverse) {
  std::mt19937_64 rng(424242);
  BnCtx c;
  const size_t modSizes[] = {2, 31, 62, 64, 93, 124, 128, 248, 255, 256, 310, 511, 512, 527, 1023, 1024, 1085, 1100};
  const size_t expSizes[] = {1, 31, 64, 256, 1520};
  for (size_t ms : modSizes)
    for (size_t es : expSizes) {
      THInt m = RandomBits(rng, ms, true), base = RandomBits(rng, ms + 5, false, true);
      THInt e = RandomBits(rng, es);
      Bn M = ToBn(m), Bs = ToBn(base), E = ToBn(e), R = NewBn();
      BN_mod_exp(R.get(), Bs.get(), E.get(), M.get(), c.ctx);
      THInt r1, r2;
      HIntPowModMontgomery(base, e, m, r1);
      HIntPowModBinary(base, e, m, r2);
      ASSERT_EQ(Hex(r1), Hex(R.get())) << "Montgomery " << ms << " bits, exponent " << es;
      ASSERT_EQ(Hex(r2), Hex(R.get())) << "binary " << ms << " bits, exponent " << es;
      // Even modulus: the plain path.
      THInt me = m;
      HIntAdd(me, HIntOne, me);
      Bn ME = ToBn(me);
      BN_mod_exp(R.get(), Bs.get(), E.get(), ME.get(), c.ctx);
      HIntPowMod(base, e, me, r1);
      ASSERT_EQ(Hex(r1), Hex(R.get())) << "even " << ms << " bits";
      // Inverse, where it exists.
      THInt inv = HIntZero;
      Bn I(BN_mod_inverse(nullptr, Bs.get(), M.get(), c.ctx));
      ERR_clear_error();
      bool ok = HIntInvMod(base, m, inv);
      ASSERT_EQ(ok, I != nullptr) << ms;
      if (ok) {
        ASSERT_EQ(Hex(inv), Hex(I.get())) << "inverse " << ms;
      }
      THInt g;
      Bn G = NewBn();
      HIntGCD(base, me, g);
      BN_gcd(G.get(), Bs.get(), ME.get(), c.ctx);
      ASSERT_EQ(Hex(g), Hex(G.get()));
    }
}
