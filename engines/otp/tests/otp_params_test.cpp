// The domain parameters of the one-time-password scheme: their properties checked with
// OpenSSL's BN, and the procedure that made them run again to show that it gives them back.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

#include "openssl_ref.h"
#include "otp/otp_crypto.h"

using namespace otptest;

namespace {

// SHA-256 in counter mode over the seed: block i is SHA-256(seed || i as 4 big-endian bytes).
class SeedStream {
 public:
  explicit SeedStream(std::string seed) : seed_(std::move(seed)) {}
  std::vector<uint8_t> Take(size_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
      if (pos_ == sizeof block_) {
        std::string in = seed_;
        for (int s = 24; s >= 0; s -= 8) in += static_cast<char>((counter_ >> s) & 0xFF);
        SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), block_);
        ++counter_;
        pos_ = 0;
      }
      out.push_back(block_[pos_++]);
    }
    return out;
  }

 private:
  std::string seed_;
  uint32_t counter_ = 0;
  unsigned char block_[32];
  size_t pos_ = sizeof block_;
};

bool IsPrime(const BIGNUM* n, BN_CTX* ctx) { return BN_check_prime(n, ctx, nullptr) == 1; }

Bn FromBytes(const std::vector<uint8_t>& b) {
  return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

struct Params {
  Bn p, q, a;
};

// q: the first prime among 255-bit candidates (32 stream bytes each, cut to 255 bits, top
// and bottom bits set). p: the first 511-bit prime 2qm + 1, where for each candidate X (64
// stream bytes cut to 511 bits, top bit set) m = X div 2q. a: h^((p-1)/q) mod p for
// h = 2, 3, ..., the first that is not 1 and has 507 bits.
Params Generate() {
  SeedStream stream("zrs one-time-password domain parameters");
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Params out{NewBn(), NewBn(), NewBn()};
  for (;;) {
    Bn t = FromBytes(stream.Take(32));
    BN_mask_bits(t.get(), 255);
    BN_set_bit(t.get(), 254);
    BN_set_bit(t.get(), 0);
    if (IsPrime(t.get(), ctx.get())) {
      out.q = std::move(t);
      break;
    }
  }
  Bn twoQ = NewBn(), m = NewBn(), rem = NewBn();
  BN_lshift1(twoQ.get(), out.q.get());
  for (;;) {
    Bn x = FromBytes(stream.Take(64));
    BN_mask_bits(x.get(), 511);
    BN_set_bit(x.get(), 510);
    BN_div(m.get(), rem.get(), x.get(), twoQ.get(), ctx.get());
    Bn p = NewBn();
    BN_mul(p.get(), twoQ.get(), m.get(), ctx.get());
    BN_add_word(p.get(), 1);
    if (BN_num_bits(p.get()) == 511 && IsPrime(p.get(), ctx.get())) {
      out.p = std::move(p);
      break;
    }
  }
  Bn cofactor = NewBn(), pm1 = NewBn(), h = NewBn();
  BN_copy(pm1.get(), out.p.get());
  BN_sub_word(pm1.get(), 1);
  BN_div(cofactor.get(), rem.get(), pm1.get(), out.q.get(), ctx.get());
  for (BN_ULONG w = 2;; ++w) {
    BN_set_word(h.get(), w);
    BN_mod_exp(out.a.get(), h.get(), cofactor.get(), out.p.get(), ctx.get());
    if (!BN_is_one(out.a.get()) && BN_num_bits(out.a.get()) == 507) break;
  }
  return out;
}

}  // namespace

TEST(OtpParams, HaveTheRequiredProperties) {
  const zrs::TOTPCrypto& c = zrs::GlobalOTPCrypto();
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn p = ToBn(c.I1), q = ToBn(c.I2), a = ToBn(c.I3);
  EXPECT_EQ(BN_num_bits(p.get()), 511);
  EXPECT_EQ(BN_num_bits(q.get()), 255);
  EXPECT_EQ(BN_num_bits(a.get()), 507);
  EXPECT_TRUE(IsPrime(p.get(), ctx.get()));
  EXPECT_TRUE(IsPrime(q.get(), ctx.get()));
  Bn pm1 = NewBn(), rem = NewBn(), quo = NewBn(), aq = NewBn();
  BN_copy(pm1.get(), p.get());
  BN_sub_word(pm1.get(), 1);
  BN_div(quo.get(), rem.get(), pm1.get(), q.get(), ctx.get());
  EXPECT_TRUE(BN_is_zero(rem.get())) << "q does not divide p - 1";
  EXPECT_FALSE(BN_is_one(a.get()));
  EXPECT_LT(BN_cmp(a.get(), p.get()), 0);
  BN_mod_exp(aq.get(), a.get(), q.get(), p.get(), ctx.get());
  EXPECT_TRUE(BN_is_one(aq.get())) << "a^q mod p is not 1";
}

TEST(OtpParams, AreReproducedByTheirGenerationProcedure) {
  Params g = Generate();
  const zrs::TOTPCrypto& c = zrs::GlobalOTPCrypto();
  EXPECT_EQ(zrs::HIntToStr(c.I1), Dec(g.p.get()));
  EXPECT_EQ(zrs::HIntToStr(c.I2), Dec(g.q.get()));
  EXPECT_EQ(zrs::HIntToStr(c.I3), Dec(g.a.get()));
}
