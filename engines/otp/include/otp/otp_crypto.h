#pragma once
// The one-time-password signature scheme: GOST R 34.10-94 signatures over the system's own
// 511-bit prime field, with the private key derived from a password.
#include <string_view>

#include "otp/hint.h"

namespace zrs {

class TOTPCrypto {
 public:
  // The system's own domain parameters (p, q, a).
  TOTPCrypto();
  // Other domain parameters, as decimal texts p, q and a.
  TOTPCrypto(std::string_view p, std::string_view q, std::string_view a);
  virtual ~TOTPCrypto() = default;

  THInt I1;  // p, the modulus
  THInt I2;  // q, the subgroup order, q | p - 1
  THInt I3;  // a, of order q modulo p

  void PasswordToKey(std::string_view password, THInt& privateKey, THInt& publicKey) const;
  void GetPasswordData(std::string_view password, THInt& publicKey) const;
  void CalcHash(std::string_view sData, TBytes& hash) const;
  void CalcSign(const TBytes& hash, const THInt& privateKey, THInt& rGInt, THInt& sGInt) const;
  bool VerifySign(const TBytes& hash, const THInt& publicKey, const THInt& rGInt,
                  const THInt& sGInt) const;

 protected:
  // Draws the nonce k: 101 to 190 random bytes read as a number. Tests replace it to
  // reproduce published signatures.
  virtual void DrawNonce(THInt& k) const;

 private:
  void HashToE(const TBytes& hash, THInt& e) const;
};

// The library's one instance, built on first use and never changed.
const TOTPCrypto& GlobalOTPCrypto();

}  // namespace zrs
