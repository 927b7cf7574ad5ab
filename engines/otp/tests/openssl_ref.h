#pragma once
// Independent references for the tests: OpenSSL's BN arithmetic and the md_gost94 digest of
// the OpenSSL GOST engine.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // the GOST engine is reached through the ENGINE interface
#endif
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <memory>
#include <string>
#include <vector>

#include "otp/hint.h"
#include "platform/gost_engine.h"

namespace otptest {

using Bn = plat::ossl::Ptr<BIGNUM>;

inline Bn NewBn() { return Bn(BN_new()); }

inline Bn ToBn(const zrs::THInt& x) {
  zrs::TBytes b = zrs::HIntToByteArray(x);
  Bn r(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  if (x.Sign == zrs::TSign::negative) BN_set_negative(r.get(), 1);
  return r;
}

inline zrs::THInt FromBn(const BIGNUM* b) {
  std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(b)) + 1, 0);
  BN_bn2binpad(b, bytes.data(), static_cast<int>(bytes.size()));
  zrs::THInt x;
  zrs::ByteArrayToHInt(bytes, x);
  if (BN_is_negative(b) && !BN_is_zero(b)) x.Sign = zrs::TSign::negative;
  return x;
}

inline Bn FromHex(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b);
}

inline std::string Hex(const BIGNUM* b) {
  char* s = BN_bn2hex(b);
  std::string r(s);
  OPENSSL_free(s);
  return r;
}

inline std::string Dec(const BIGNUM* b) {
  char* s = BN_bn2dec(b);
  std::string r(s);
  OPENSSL_free(s);
  return r;
}

inline std::string Hex(const zrs::THInt& x) { return Hex(ToBn(x).get()); }

inline zrs::THInt HIntFromHex(const char* hex) { return FromBn(FromHex(hex).get()); }

inline std::string HexBytes(const std::vector<uint8_t>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The md_gost94 digest of the GOST engine (the process's one engine wrapper).
class GostEngineDigest {
 public:
  GostEngineDigest() {
    auto& gost = plat::ossl::TGostEngine::Instance();
    if (gost.Ok()) md_ = gost.Digest(NID_id_GostR3411_94);
  }
  bool Ok() const { return md_ != nullptr; }
  void Init() {
    if (!ctx_) ctx_.reset(ZRS_OPENSSL_CALL(EVP_MD_CTX_new));
    ZRS_OPENSSL_CALL(EVP_DigestInit_ex, ctx_.get(), md_, plat::ossl::TGostEngine::Instance().Engine());
  }
  void Update(const void* d, size_t n) { ZRS_OPENSSL_CALL(EVP_DigestUpdate, ctx_.get(), d, n); }
  std::vector<uint8_t> Final() {
    std::vector<uint8_t> out(32);
    unsigned len = 0;
    ZRS_OPENSSL_CALL(EVP_DigestFinal_ex, ctx_.get(), out.data(), &len);
    out.resize(len);
    return out;
  }
  std::vector<uint8_t> Digest(const void* d, size_t n) {
    Init();
    Update(d, n);
    return Final();
  }

 private:
  const EVP_MD* md_ = nullptr;
  plat::ossl::Ptr<EVP_MD_CTX> ctx_;
};

}  // namespace otptest
