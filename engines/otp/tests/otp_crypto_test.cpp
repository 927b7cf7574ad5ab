#include "otp/otp_crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "openssl_ref.h"
#include "otp/gost_hash.h"

using namespace zrs;
using namespace otptest;

namespace {

// The decimal text of a hex number.
std::string DecOfHex(const char* hex) { return Dec(FromHex(hex).get()); }

TBytes BytesFromHex(const char* hex) { return HIntToByteArray(HIntFromHex(hex)); }

// The scheme with the nonce supplied by the test.
class TFixedNonceCrypto : public TOTPCrypto {
 public:
  using TOTPCrypto::TOTPCrypto;
  std::function<void(THInt&)> nonce;
  void SystemNonce(THInt& k) const { TOTPCrypto::DrawNonce(k); }

 protected:
  void DrawNonce(THInt& k) const override {
    if (nonce)
      nonce(k);
    else
      TOTPCrypto::DrawNonce(k);
  }
};

bool SameKeys(const TOTPCrypto& c, std::string_view a, std::string_view b) {
  THInt xa, ya, xb, yb;
  c.PasswordToKey(a, xa, ya);
  c.PasswordToKey(b, xb, yb);
  return HIntCompare(xa, xb) == THIntOrder::equal && HIntCompare(ya, yb) == THIntOrder::equal;
}

}  // namespace

// The worked example of GOST R 34.10-94 (the test parameter set of RFC 4357).
TEST(OtpCrypto, ReproducesTheStandardsExample) {
  TFixedNonceCrypto c(DecOfHex("EE8172AE8996608FB69359B89EB82A69854510E2977A4D63BC97322CE5DC3386"
                               "EA0A12B343E9190F23177539845839786BB0C345D165976EF2195EC9B1C379E3"),
                      DecOfHex("98915E7EC8265EDFCDA31E88F24809DDB064BDC7285DD50D7289F0AC6F49DD2D"),
                      DecOfHex("9E96031500C8774A869582D4AFDE2127AFAD2538B4B6270A6F7C8837B50D50F2"
                               "06755984A49E509304D648BE2AB5AAB18EBE2CD46AC3D8495B142AA6CE23E21C"));
  const THInt x = HIntFromHex("3036314538303830343630454235324435324234314132373832433138443046");
  const TBytes digest = BytesFromHex("3534454132454236443134453437313943363345374143423445413631454230");
  c.nonce = [](THInt& k) { k = HIntFromHex("90F3A564439242F5186EBB224C8E223811B7105C64E4F5390807E6362DF4C72A"); };
  THInt y, r, s;
  HIntPowMod(c.I3, x, c.I1, y);
  EXPECT_EQ(Hex(y),
            "EE1902A40692D273EDC1B5ADC55F91128E35F9D165FA9901CAF00D27018BA6DF"
            "324519C11A6E272526589CD6E6A2EDDAAFE1C3081259BE9FCEE667A2701F4352");
  c.CalcSign(digest, x, r, s);
  EXPECT_EQ(Hex(r), "3E5F895E276D81D2D52C0763270A458157B784C57ABDBD807BC44FD43A32AC06");
  EXPECT_EQ(Hex(s), "3F0DD5D4400D47C08E4CE505FF7434B6DBF729592E37C74856DAB85115A60955");
  EXPECT_TRUE(c.VerifySign(digest, y, r, s));
}

TEST(OtpCrypto, PasswordToKeyBuildsThe29ByteNumber) {
  const TOTPCrypto& c = GlobalOTPCrypto();
  THInt x, y;
  c.PasswordToKey("ab", x, y);
  std::string expected;
  for (int i = 0; i < 14; ++i) expected += "ab";
  expected += '\x02';
  EXPECT_EQ(HIntToBytes(x), expected);
  // y = a^x mod p, checked with BN.
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn Y = NewBn();
  BN_mod_exp(Y.get(), ToBn(c.I3).get(), ToBn(x).get(), ToBn(c.I1).get(), ctx.get());
  EXPECT_EQ(Hex(y), Hex(Y.get()));
  THInt y2;
  c.GetPasswordData("ab", y2);
  EXPECT_EQ(HIntCompare(y, y2), THIntOrder::equal);
}

TEST(OtpCrypto, PasswordEquivalences) {
  const TOTPCrypto& c = GlobalOTPCrypto();
  EXPECT_TRUE(SameKeys(c, "", " "));
  const std::string head(28, 'Q');
  EXPECT_TRUE(SameKeys(c, head + "tail-one", head + "tail-two"));  // same length
  EXPECT_FALSE(SameKeys(c, head + "tail-one", head + "tail-longer"));
  std::string abc259;
  while (abc259.size() < 259) abc259 += "abc";
  abc259.resize(259);
  EXPECT_TRUE(SameKeys(c, "abc", abc259));  // 259 mod 256 = 3
  EXPECT_FALSE(SameKeys(c, "abc", "abd"));
}

TEST(OtpCrypto, SignaturesAreFreshAndVerifyOnlyWhatTheySign) {
  const TOTPCrypto& c = GlobalOTPCrypto();
  THInt x, y, x2, y2;
  c.PasswordToKey("492817", x, y);
  c.PasswordToKey("492818", x2, y2);
  TBytes h;
  c.CalcHash("payment order 17", h);
  EXPECT_EQ(h, TGOSTHash().GetStrHash("payment order 17"));
  THInt r1, s1, r2, s2;
  c.CalcSign(h, x, r1, s1);
  c.CalcSign(h, x, r2, s2);
  EXPECT_NE(Hex(r1), Hex(r2));
  EXPECT_TRUE(c.VerifySign(h, y, r1, s1));
  EXPECT_TRUE(c.VerifySign(h, y, r2, s2));
  EXPECT_FALSE(c.VerifySign(h, y2, r1, s1));  // another public key
  TBytes other = h;
  other[5] ^= 1;
  EXPECT_FALSE(c.VerifySign(other, y, r1, s1));
  THInt bad;
  HIntAdd(r1, HIntOne, bad);
  EXPECT_FALSE(c.VerifySign(h, y, bad, s1));
  HIntAdd(s1, HIntOne, bad);
  EXPECT_FALSE(c.VerifySign(h, y, r1, bad));
}

// Without the range check s + q (and r + q with a matching s) would verify too.
TEST(OtpCrypto, VerifyRefusesValuesOutsideOneToQ) {
  const TOTPCrypto& c = GlobalOTPCrypto();
  THInt x, y, r, s;
  c.PasswordToKey("1234", x, y);
  TBytes h;
  c.CalcHash("data", h);
  c.CalcSign(h, x, r, s);
  ASSERT_TRUE(c.VerifySign(h, y, r, s));
  THInt sq, rq, neg = s;
  HIntAdd(s, c.I2, sq);
  HIntAdd(r, c.I2, rq);
  HIntNegate(neg);
  EXPECT_FALSE(c.VerifySign(h, y, r, sq));
  EXPECT_FALSE(c.VerifySign(h, y, rq, s));
  EXPECT_FALSE(c.VerifySign(h, y, HIntZero, s));
  EXPECT_FALSE(c.VerifySign(h, y, r, HIntZero));
  EXPECT_FALSE(c.VerifySign(h, y, c.I2, s));
  EXPECT_FALSE(c.VerifySign(h, y, r, neg));
}

// A digest whose number is a multiple of q counts as e = 1, in signing and in verifying.
TEST(OtpCrypto, DigestThatIsAMultipleOfQSignsWithEOne) {
  TFixedNonceCrypto c;
  THInt x, y;
  c.PasswordToKey("0000", x, y);
  TBytes multiple = HIntToByteArray(c.I2);  // q itself: 255 bits in 32 bytes
  multiple.insert(multiple.begin(), 32 - multiple.size(), 0);
  TBytes one(32, 0);
  one[31] = 1;
  const THInt k = HIntFromHex("1F2E3D4C5B6A79880123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
  c.nonce = [&](THInt& out) { out = k; };
  THInt r1, s1, r2, s2;
  c.CalcSign(multiple, x, r1, s1);
  c.CalcSign(one, x, r2, s2);
  EXPECT_EQ(Hex(r1), Hex(r2));
  EXPECT_EQ(Hex(s1), Hex(s2));
  EXPECT_TRUE(c.VerifySign(multiple, y, r1, s1));
  // s = x*r + k*1 mod q, computed with BN.
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn S = NewBn(), XR = NewBn();
  BN_mod_mul(XR.get(), ToBn(x).get(), ToBn(r1).get(), ToBn(c.I2).get(), ctx.get());
  BN_mod_add(S.get(), XR.get(), ToBn(k).get(), ToBn(c.I2).get(), ctx.get());
  EXPECT_EQ(Hex(s1), Hex(S.get()));
}

TEST(OtpCrypto, NoncesAreLongAndOfVaryingLength) {
  TFixedNonceCrypto c;
  size_t shortest = 10000, longest = 0;
  c.nonce = [&](THInt& k) {
    c.SystemNonce(k);
    size_t bits = HIntBitLength(k);
    shortest = std::min(shortest, bits);
    longest = std::max(longest, bits);
  };
  THInt x, y, r, s;
  c.PasswordToKey("pin", x, y);
  TBytes h(32, 0x11);
  for (int i = 0; i < 300; ++i) c.CalcSign(h, x, r, s);
  EXPECT_LE(longest, 190u * 8);
  EXPECT_GT(longest, 176u * 8);
  EXPECT_GE(shortest, 99u * 8);
  EXPECT_LT(shortest, 115u * 8);
}
