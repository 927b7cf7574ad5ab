// algorithms: CryptoAPI algorithm identifiers over OpenSSL: digests, public-key algorithms of a
// provider family (RSA by the default provider, GOST through the GOST engine), signing in
// CryptoAPI byte order, and the GOST engine itself.
#pragma once
#include "capi_common.h"
#include "providers.h"

namespace capi {

// The GOST engine of libengine-gost-openssl, loaded once per process; throws when absent.
void EnsureGostEngine();
// The same where GOST is only one possibility (parsing keys and messages): false when absent.
bool TryGostEngine();

// The DER of an OpenSSL object through its i2d function; `code` when encoding fails.
template <class T, class I2d>
Bytes ToDer(T* obj, I2d i2d, const char* call, uint32_t code, bool secret = false) {
  unsigned char* p = nullptr;
  int n = i2d(obj, &p);
  if (n <= 0) FailOpenSsl(call, code);
  Bytes out(p, p + n);
  if (secret)
    OPENSSL_clear_free(p, static_cast<size_t>(n));
  else
    OPENSSL_free(p);
  return out;
}

// Digest of a hash ALG_ID; nullptr when unknown.
const EVP_MD* DigestOfAlg(ALG_ID alg);
// The hash ALG_ID of a digest OID ("1.3.14.3.2.26"); 0 when unknown.
ALG_ID HashAlgOfOid(std::string_view oid);
const char* OidOfHashAlg(ALG_ID alg);

// Public-key algorithms
ALG_ID SignAlgOfFamily(Family f);
ALG_ID ExchAlgOfFamily(Family f);
int GostNidOfFamily(Family f);
Family FamilyOfKey(const EVP_PKEY* k);  // throws NTE_BAD_KEY for other key types
PKey GenerateKeyPair(Family f, DWORD bits);
// A GOST key pair of a parameter set named as the GOST engine takes it ("A", or an OID text).
PKey GenerateGostKeyPair(Family f, const char* paramset);

// Signature of a digest value, in CryptoAPI (little-endian) byte order.
Bytes SignDigest(EVP_PKEY* key, ALG_ID hashAlg, const Bytes& digest, bool noHashOid);
bool VerifyDigest(EVP_PKEY* key, ALG_ID hashAlg, const Bytes& digest, const uint8_t* sig, size_t sigLen,
                  bool noHashOid);

// DER SubjectPublicKeyInfo of a key and back.
Bytes PublicKeyInfoDer(EVP_PKEY* key);
PKey KeyFromPublicKeyInfoDer(const uint8_t* p, size_t n);
Bytes PrivateKeyDer(EVP_PKEY* key);  // PKCS#8
PKey KeyFromPrivateKeyDer(const uint8_t* p, size_t n);

// Symmetric ciphers
struct CipherAlg {
  ALG_ID alg;
  const EVP_CIPHER* (*cipher)();
  DWORD keyBits;     // fixed length; 0 for variable (RC4, RC2)
  DWORD blockBytes;  // 0 for stream ciphers
};
const CipherAlg* CipherOfAlg(ALG_ID alg);

}  // namespace capi
