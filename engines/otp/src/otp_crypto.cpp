#include "otp/otp_crypto.h"

#include <utility>

#include "otp/gost_hash.h"
#include "platform/random.h"

namespace zrs {

namespace {

// The system's own domain parameters, made once by the reproducible procedure that
// otp_params_test.cpp repeats: q is the first prime among 255-bit candidates, and p the
// first prime 2qm + 1 of 511 bits among 511-bit candidates, both drawn from SHA-256 in
// counter mode over the seed "zrs one-time-password domain parameters"; a is
// h^((p-1)/q) mod p for the first h = 2, 3, ... that gives a 507-bit value.
constexpr const char* ParamP =
    "5215673180827536242674108680676761259930287113044813725818807218814506501855179862931649813"
    "430642197841483311853653609858130706796965013794847187939284217";
constexpr const char* ParamQ =
    "47835695673264387108453917337421557514130099666867675020473363828440317487321";
constexpr const char* ParamA =
    "3541478508023030004538792403767012380795354270358028831827322241926257296572047197863431768"
    "39766809687330007371876373632518389653734926419401243071165680";

bool Random(void* buf, size_t len) { return plat::GetRandomBytes(buf, len); }

}  // namespace

TOTPCrypto::TOTPCrypto() : TOTPCrypto(ParamP, ParamQ, ParamA) {}

TOTPCrypto::TOTPCrypto(std::string_view p, std::string_view q, std::string_view a) {
  StrToHInt(p, I1);
  StrToHInt(q, I2);
  StrToHInt(a, I3);
}

void TOTPCrypto::PasswordToKey(std::string_view password, THInt& privateKey, THInt& publicKey) const {
  if (password.empty()) password = " ";
  // 28 bytes of the password repeated from its start, then its length modulo 256.
  uint8_t key[29];
  for (size_t i = 0; i < 28; ++i) key[i] = static_cast<uint8_t>(password[i % password.size()]);
  key[28] = static_cast<uint8_t>(password.size() & 0xFF);
  THInt x, y;
  ByteArrayToHInt(key, sizeof key, x);
  SecureWipe(key, sizeof key);
  HIntPowMod(I3, x, I1, y);
  privateKey = std::move(x);
  publicKey = std::move(y);
}

void TOTPCrypto::GetPasswordData(std::string_view password, THInt& publicKey) const {
  THInt x;
  PasswordToKey(password, x, publicKey);
  HIntWipe(x);
}

void TOTPCrypto::CalcHash(std::string_view sData, TBytes& hash) const {
  TGOSTHash h;
  hash = h.GetStrHash(sData);
}

void TOTPCrypto::HashToE(const TBytes& hash, THInt& e) const {
  THInt h;
  ByteArrayToHInt(hash, h);
  HIntMod(h, I2, e);
  if (HIntIsZero(e)) e = HIntFromU64(1);
}

void TOTPCrypto::DrawNonce(THInt& k) const {
  // Length uniform in 101..190: a byte below 180 (two full rounds of 90) picks it.
  uint8_t pick = 0xFF;
  while (pick >= 180)
    if (!Random(&pick, 1)) throw EHIntError("the system random source failed");
  size_t n = 101 + pick % 90;
  uint8_t bytes[190];
  if (!Random(bytes, n)) throw EHIntError("the system random source failed");
  ByteArrayToHInt(bytes, n, k);
  SecureWipe(bytes, sizeof bytes);
}

void TOTPCrypto::CalcSign(const TBytes& hash, const THInt& privateKey, THInt& rGInt, THInt& sGInt) const {
  THInt e;
  HashToE(hash, e);
  for (;;) {
    THInt k, w, r, xr, ke, s;
    DrawNonce(k);
    HIntPowMod(I3, k, I1, w);
    HIntMod(w, I2, r);
    if (HIntIsZero(r)) continue;
    HIntMulMod(privateKey, r, I2, xr);
    HIntMulMod(k, e, I2, ke);
    HIntAddMod(xr, ke, I2, s);
    // s = 0 would never verify; such a nonce is drawn again like one that gives r = 0.
    if (HIntIsZero(s)) continue;
    HIntWipe(k);
    HIntWipe(w);
    HIntWipe(xr);
    HIntWipe(ke);
    rGInt = std::move(r);
    sGInt = std::move(s);
    return;
  }
}

bool TOTPCrypto::VerifySign(const TBytes& hash, const THInt& publicKey, const THInt& rGInt,
                            const THInt& sGInt) const {
  // 0 < r < q and 0 < s < q; without it s + q would verify as well as s.
  auto inRange = [this](const THInt& v) {
    return v.Sign == TSign::positive && !HIntIsZero(v) && HIntCompare(v, I2) == THIntOrder::smaller;
  };
  if (!inRange(rGInt) || !inRange(sGInt)) return false;
  THInt e, v, z1, z2, qr, u1, u2, u;
  HashToE(hash, e);
  if (!HIntInvMod(e, I2, v)) return false;
  HIntMulMod(sGInt, v, I2, z1);
  HIntSub(I2, rGInt, qr);
  HIntMulMod(qr, v, I2, z2);
  HIntPowMod(I3, z1, I1, u1);
  HIntPowMod(publicKey, z2, I1, u2);
  HIntMulMod(u1, u2, I1, u);
  HIntMod(u, I2, u);
  return HIntCompare(u, rGInt) == THIntOrder::equal;
}

const TOTPCrypto& GlobalOTPCrypto() {
  static const TOTPCrypto instance;
  return instance;
}

}  // namespace zrs
