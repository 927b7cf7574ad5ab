/*
 * Reads a signature buffer field by field, rebuilds the signed text, hashes it and checks r and s
 * against the public key in the embedded certificate. VerifyBuffer drives that path:
 * ParseSignature, which calls ParseCertificate, then Blob, Digest and Verify. The writers at the
 * end build the same layout from separate values, so field order and terminators must match
 * between the Parse functions and the writers. Sign and Verify share E for the exponent and one
 * scratch context per Gost94 object.
 */
#pragma once
// An independent reader, verifier and signer of one-time-password signatures for the tests:
// the buffer and certificate layouts are parsed here from the bytes, the digest comes from the
// GOST engine of OpenSSL and the GOST R 34.10-94 arithmetic from OpenSSL's BN. Only the domain
// parameters (p, q, a) are taken from the library.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "openssl_ref.h"
#include "otp/otp_crypto.h"

namespace otpref {

using Bytes = std::vector<uint8_t>;
using otptest::Bn;

inline const char kRadix64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Radix-64: the bits of the bytes in groups of six, the last group filled with zero bits.
inline std::string ToRadix64(const Bytes& b) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : b) {
    // Bits already written stay in acc, but the mask with 63 hides them until they shift out of
    // the top.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out += kRadix64[(acc >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  // No '=' is added: the single byte 0x01 gives 'A', then the two bits left over become 16, so the
  // text is "AQ".
  if (bits) out += kRadix64[(acc << (6 - bits)) & 63];
  return out;
}

inline Bytes FromRadix64(const std::string& s) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : s) {
    const char* p = std::strchr(kRadix64, ch);
    // strchr also finds the terminating zero of the alphabet, so a zero character needs its own
    // test or it would count as digit 64. Other characters outside the alphabet are skipped.
    if (!p || !ch) continue;
    acc = (acc << 6) | static_cast<uint32_t>(p - kRadix64);
    bits += 6;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  // Fewer than eight leftover bits are dropped, which undoes the zero fill: "AQ" returns the
  // single byte 0x01.
  return out;
}

// The bytes are read most significant first; an empty vector gives zero, which Verify refuses as r
// or s.
inline Bn BnFromBytes(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

inline Bytes BnBytes(const BIGNUM* x) {
  Bytes b(static_cast<size_t>(BN_num_bytes(x)));
  BN_bn2bin(x, b.data());
  // BN_num_bytes is 0 for zero, so one zero byte is added to keep the radix-64 text from being
  // empty.
  if (b.empty()) b.push_back(0);
  return b;
}

inline std::string Base64(const std::string& raw) {
  // Four characters for each started group of three bytes, plus one for the zero that
  // EVP_EncodeBlock appends; the resize below removes it.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string Unbase64(const std::string& text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes: "AQ==" returns 3, and the two '=' bring the
  // length down to 1.
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Little-endian field reader over bytes.
struct Reader {
  // Only a reference is held, so the string must outlive the reader.
  const std::string& s;
  // Never passes s.size(), so the unsigned subtraction in the length checks cannot wrap.
  size_t pos = 0;
  // Once false it stays false, so a parser can read its fields in a row and test once at the end.
  bool ok = true;
  int32_t Int() {
    if (s.size() - pos < 4) return ok = false, 0;
    uint32_t v = 0;
    // The cast to uint8_t stops a byte such as 0xFF from being sign-extended over the higher
    // bytes.
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s[pos + i])) << (8 * i);
    pos += 4;
    return static_cast<int32_t>(v);
  }
  double Time() {
    if (s.size() - pos < 8) return ok = false, 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(s[pos + i])) << (8 * i);
    pos += 8;
    double d;
    std::memcpy(&d, &v, 8);
    return d;
  }
  std::string Text() {
    size_t z = s.find('\0', pos);
    if (z == std::string::npos) return ok = false, std::string();
    std::string r = s.substr(pos, z - pos);
    pos = z + 1;
    return r;
  }
  std::u16string Text16() {
    std::u16string r;
    // Pairs are counted from pos, so the text may start at an odd offset. Running out of pairs
    // before a zero unit is a failure.
    for (; s.size() - pos >= 2; pos += 2) {
      char16_t c = char16_t(uint8_t(s[pos]) | (uint8_t(s[pos + 1]) << 8));
      if (!c) {
        pos += 2;
        return r;
      }
      r += c;
    }
    ok = false;
    return r;
  }
};

struct Certificate {
  int32_t version = 0;
  std::u16string uid;
  std::string alg;
  int32_t from = 0, to = 0;
  std::string keyRadix64;
};

struct Signature {
  int32_t version = 0;
  std::string tag;
  std::u16string uid;
  std::string pswID;
  std::string timeBytes;  // the 8 bytes as stored
  double time = 0;
  std::string hashAlg;
  std::string certText;
  Certificate cert;
  std::string r, s;  // radix-64 texts
};

inline std::optional<Certificate> ParseCertificate(const std::string& text) {
  std::string raw = Unbase64(text);
  Reader rd{raw};
  Certificate c;
  c.version = rd.Int();
  c.uid = rd.Text16();
  c.alg = rd.Text();
  c.from = rd.Int();
  c.to = rd.Int();
  c.keyRadix64 = rd.Text();
  // Success means that every field was present; the values themselves are left to the caller.
  if (!rd.ok) return std::nullopt;
  return c;
}

inline std::optional<Signature> ParseSignature(const std::string& bytes) {
  Reader rd{bytes};
  Signature s;
  s.version = rd.Int();
  s.tag = rd.Text();
  s.uid = rd.Text16();
  s.pswID = rd.Text();
  size_t t = rd.pos;
  s.time = rd.Time();
  // The raw bytes are kept because Blob hashes them exactly as stored, with no detour through a
  // double.
  if (rd.ok) s.timeBytes = bytes.substr(t, 8);
  s.hashAlg = rd.Text();
  s.certText = rd.Text();
  s.r = rd.Text();
  s.s = rd.Text();
  if (!rd.ok) return std::nullopt;
  auto c = ParseCertificate(s.certText);
  if (!c) return std::nullopt;
  s.cert = *c;
  return s;
}

inline std::string Utf16Le(const std::u16string& u) {
  std::string out;
  for (char16_t c : u) {
    out += char(c & 0xFF);
    out += char(c >> 8);
  }
  return out;
}

inline std::string Blob(const std::string& data, const Signature& s) {
  // The parts are joined without terminators, and signer and verifier must use this same order.
  // The tag is not part of the hashed text.
  return data + Utf16Le(s.uid) + s.pswID + s.timeBytes;
}

// GOST R 34.10-94 over the library's domain parameters, all arithmetic in BN.
class Gost94 {
 public:
  Gost94() {
    const zrs::TOTPCrypto& c = zrs::GlobalOTPCrypto();
    // The parameters cross over as decimal text, so BN builds its own copies.
    p_ = Dec(zrs::HIntToStr(c.I1));
    q_ = Dec(zrs::HIntToStr(c.I2));
    a_ = Dec(zrs::HIntToStr(c.I3));
  }
  const BIGNUM* p() const { return p_.get(); }
  const BIGNUM* q() const { return q_.get(); }

  Bytes Digest(const std::string& blob) {
    return digest_.Digest(blob.data(), blob.size());
  }
  bool DigestAvailable() const { return digest_.Ok(); }

  // x from a password: 28 bytes of it repeated, then its length modulo 256.
  static Bytes PrivateKey(std::string psw) {
    // An empty password counts as one space, which also keeps the modulo below from dividing by
    // zero. For "pw" the key is "pwpw..." over 28 bytes, then 2.
    if (psw.empty()) psw = " ";
    Bytes k(29);
    for (size_t i = 0; i < 28; ++i) k[i] = uint8_t(psw[i % psw.size()]);
    k[28] = uint8_t(psw.size() & 0xFF);
    return k;
  }
  Bn PublicKey(const std::string& psw) {
    Bn x = BnFromBytes(PrivateKey(psw)), y(BN_new());
    BN_mod_exp(y.get(), a_.get(), x.get(), p_.get(), ctx_);
    return y;
  }

  Bn E(const Bytes& digest) {
    Bn h = BnFromBytes(digest), e(BN_new());
    BN_nnmod(e.get(), h.get(), q_.get(), ctx_);
    // Zero has no inverse modulo q, and Verify needs one, so 1 takes its place.
    if (BN_is_zero(e.get())) BN_one(e.get());
    return e;
  }

  bool Verify(const Bytes& digest, const BIGNUM* y, const BIGNUM* r, const BIGNUM* s) {
    if (BN_is_zero(r) || BN_cmp(r, q_.get()) >= 0 || BN_is_zero(s) || BN_cmp(s, q_.get()) >= 0) return false;
    Bn e = E(digest), v(BN_new()), z1(BN_new()), z2(BN_new()), qr(BN_new()), t1(BN_new()), t2(BN_new()),
        u(BN_new());
    // Computes u = (a^z1 * y^z2 mod p) mod q with z1 = s/e and z2 = -r/e modulo q. As s = xr + ke,
    // the exponents add up to k and u equals r. With p = 23, q = 11, a = 2, y = 8, e = 5, r = 5, s
    // = 2: v = 9, z1 = 7, z2 = 10, and 13 * 3 mod 23 = 16, which is 5 modulo 11.
    BN_mod_inverse(v.get(), e.get(), q_.get(), ctx_);
    BN_mod_mul(z1.get(), s, v.get(), q_.get(), ctx_);
    BN_sub(qr.get(), q_.get(), r);
    BN_mod_mul(z2.get(), qr.get(), v.get(), q_.get(), ctx_);
    BN_mod_exp(t1.get(), a_.get(), z1.get(), p_.get(), ctx_);
    BN_mod_exp(t2.get(), y, z2.get(), p_.get(), ctx_);
    BN_mod_mul(u.get(), t1.get(), t2.get(), p_.get(), ctx_);
    BN_nnmod(u.get(), u.get(), q_.get(), ctx_);
    return BN_cmp(u.get(), r) == 0;
  }

  // Signs with x from the password; with rBelow set, nonces are drawn until r < rBelow.
  void Sign(const Bytes& digest, const std::string& psw, Bn& r, Bn& s, const BIGNUM* rBelow = nullptr) {
    Bn x = BnFromBytes(PrivateKey(psw)), e = E(digest), k(BN_new()), t(BN_new()), xr(BN_new()), ke(BN_new());
    // Both outputs get new numbers, so the caller may pass empty holders. rBelow must not point at
    // the number held by r, which is replaced here.
    r.reset(BN_new());
    s.reset(BN_new());
    for (;;) {
      BN_rand_range(k.get(), q_.get());
      BN_mod_exp(t.get(), a_.get(), k.get(), p_.get(), ctx_);
      BN_nnmod(r.get(), t.get(), q_.get(), ctx_);
      if (BN_is_zero(r.get())) continue;
      // Since r = 0 is refused too, rBelow must be greater than 1 or the loop never ends; a small
      // bound means many draws.
      if (rBelow && BN_cmp(r.get(), rBelow) >= 0) continue;
      break;
    }
    // s = xr + ke modulo q. With q = 11, x = 3, r = 5, k = 4, e = 5: 4 + 9 = 13, so s = 2.
    BN_mod_mul(xr.get(), x.get(), r.get(), q_.get(), ctx_);
    BN_mod_mul(ke.get(), k.get(), e.get(), q_.get(), ctx_);
    BN_mod_add(s.get(), xr.get(), ke.get(), q_.get(), ctx_);
  }

  // Checks a signature buffer from its bytes alone.
  bool VerifyBuffer(const std::string& data, const std::string& sigBytes) {
    auto s = ParseSignature(sigBytes);
    if (!s) return false;
    // The key comes from the certificate inside the buffer, so the result shows that buffer and
    // data fit together, not whose key it is.
    Bn y = BnFromBytes(FromRadix64(s->cert.keyRadix64));
    Bn r = BnFromBytes(FromRadix64(s->r)), sv = BnFromBytes(FromRadix64(s->s));
    return Verify(Digest(Blob(data, *s)), y.get(), r.get(), sv.get());
  }

  ~Gost94() { BN_CTX_free(ctx_); }

 private:
  static Bn Dec(const std::string& d) {
    BIGNUM* b = nullptr;
    // BN_dec2bn allocates the number because b is null, and the returned Bn takes ownership.
    BN_dec2bn(&b, d.c_str());
    return Bn(b);
  }
  Bn p_, q_, a_;
  // Scratch space used by all the arithmetic here, so one object must not be used from two threads
  // at once.
  BN_CTX* ctx_ = BN_CTX_new();
  otptest::GostEngineDigest digest_;
};

// A signature buffer written field by field.
inline std::string PutInt(int32_t v) {
  std::string s(4, '\0');
  // Least significant byte first, as Reader::Int expects: 258 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) s[i] = char((uint32_t(v) >> (8 * i)) & 0xFF);
  return s;
}

inline std::string CertificateText(const std::u16string& uid, int32_t from, int32_t to, const BIGNUM* y) {
  // The zeros are added as characters because a "\0" literal would append nothing. The 16-bit uid
  // needs a two-byte terminator.
  std::string raw = PutInt(1) + Utf16Le(uid) + std::string(2, '\0') + "GOST R 34.10-94" + '\0' + PutInt(from) +
                    PutInt(to) + ToRadix64(BnBytes(y)) + '\0';
  return Base64(raw);
}

inline std::string SignatureBuffer(const std::string& tag, const std::u16string& uid, const std::string& pswID,
                                   const std::string& timeBytes, const std::string& cert, const BIGNUM* r,
                                   const BIGNUM* s) {
  // timeBytes has no terminator, so it must be exactly 8 bytes or the later fields shift. A zero
  // inside tag, pswID or cert would end that field early.
  return PutInt(1) + tag + '\0' + Utf16Le(uid) + std::string(2, '\0') + pswID + '\0' + timeBytes +
         "GOST R 34.11-94" + '\0' + cert + '\0' + ToRadix64(BnBytes(r)) + '\0' + ToRadix64(BnBytes(s)) + '\0';
}

}  // namespace otpref
