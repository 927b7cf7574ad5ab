// algorithms: digests, key pairs, signatures and ciphers over OpenSSL and the GOST engine.
#include "algorithms.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>

namespace capi {

namespace {
// Guards the single attempt to load the engine. The attempt returns normally even when it fails,
// so the failure is remembered and gGost stays null for the rest of the process.
std::once_flag gGostOnce;
ENGINE* gGost = nullptr;

std::once_flag gLegacyOnce;
OSSL_LIB_CTX* gLegacyCtx = nullptr;

// RC4 and RC2 live in OpenSSL's legacy provider; a library context of our own holds it so that
// the process-wide defaults stay as they are.
OSSL_LIB_CTX* LegacyCtx() {
  // The body reports failure by leaving gLegacyCtx null instead of throwing. An exception would
  // let call_once run it again; this way later calls go straight to the null check below.
  std::call_once(gLegacyOnce, [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    // Loading a provider into a context by name turns off OpenSSL's automatic fallback to the
    // default one, so "default" has to be loaded explicitly as well. The pointer is published only
    // once both are in.
    if (c && OSSL_PROVIDER_load(c, "legacy") && OSSL_PROVIDER_load(c, "default")) gLegacyCtx = c;
    ERR_clear_error();
  });
  if (!gLegacyCtx) Fail(NTE_PROVIDER_DLL_FAIL);
  return gLegacyCtx;
}

// Fetches a cipher once per name and keeps it for the life of the process, so callers must not
// free the result. The lock covers both the search and the fetch, which stops two threads from
// adding the same name twice. The vector may grow freely because it holds pointers, not the
// ciphers themselves.
const EVP_CIPHER* LegacyCipher(const char* name) {
  static std::mutex m;
  static std::vector<std::pair<std::string, EVP_CIPHER*>> cache;
  std::lock_guard<std::mutex> g(m);
  for (auto& [n, c] : cache)
    if (n == name) return c;
  EVP_CIPHER* c = EVP_CIPHER_fetch(LegacyCtx(), name, nullptr);
  if (!c) FailOpenSsl("EVP_CIPHER_fetch", NTE_BAD_ALGID);
  cache.emplace_back(name, c);
  return c;
}

// EnsureGostEngine throws when the engine is absent, so gGost is non-null by the time of the
// lookup.
const EVP_MD* GostDigest(int nid) {
  EnsureGostEngine();
  const EVP_MD* md = ENGINE_get_digest(gGost, nid);
  if (!md) FailOpenSsl("ENGINE_get_digest", NTE_BAD_ALGID);
  return md;
}

const EVP_CIPHER* Rc4() { return LegacyCipher("RC4"); }
const EVP_CIPHER* Rc2() { return LegacyCipher("RC2-CBC"); }
const EVP_CIPHER* Gost28147() {
  EnsureGostEngine();
  const EVP_CIPHER* c = ENGINE_get_cipher(gGost, NID_id_Gost28147_89);
  if (!c) FailOpenSsl("ENGINE_get_cipher", NTE_BAD_ALGID);
  return c;
}

// The getters are stored as functions so that the table can exist without loading the engine or
// the legacy provider; that happens when a caller invokes `cipher`. Key sizes for DES and 3DES
// leave out the parity bits: 168 is 3 * 56, while OpenSSL takes 24 key bytes for it, so keyBits /
// 8 is not the buffer length there.
const CipherAlg kCiphers[] = {
    {CALG_RC4, Rc4, 0, 0},
    {CALG_RC2, Rc2, 0, 8},
    {CALG_DES, EVP_des_cbc, 56, 8},
    {CALG_3DES, EVP_des_ede3_cbc, 168, 8},
    {CALG_AES_128, EVP_aes_128_cbc, 128, 16},
    {CALG_AES_256, EVP_aes_256_cbc, 256, 16},
    {CALG_G28147, Gost28147, 256, 8},
};

struct HashOid {
  ALG_ID alg;
  const char* oid;
};
// Searched in both directions by HashAlgOfOid and OidOfHashAlg, so each algorithm and each OID
// must appear once. A new hash also needs a case in DigestOfAlg.
const HashOid kHashOids[] = {
    {CALG_MD5, szOID_RSA_MD5},
    {CALG_SHA1, szOID_OIWSEC_sha1},
    {CALG_SHA_256, szOID_NIST_sha256},
    {CALG_SHA_384, "2.16.840.1.101.3.4.2.2"},
    {CALG_SHA_512, "2.16.840.1.101.3.4.2.3"},
    {CALG_GR3411, szOID_CP_GOST_R3411},
    {CALG_GR3411_2012_256, szOID_CP_GOST_R3411_12_256},
    {CALG_GR3411_2012_512, szOID_CP_GOST_R3411_12_512},
};

}  // namespace

void EnsureGostEngine() {
  std::call_once(gGostOnce, [] {
    ENGINE_load_builtin_engines();
    ENGINE* e = ENGINE_by_id("gost");
    if (!e) {
      ERR_clear_error();
      return;
    }
    // ENGINE_by_id gives a structural reference, and ENGINE_init adds the functional one that
    // using the algorithms requires. When that fails, the structural reference has to be released
    // here.
    if (!ENGINE_init(e)) {
      ENGINE_free(e);
      ERR_clear_error();
      return;
    }
    // The engine registers only GOST algorithms, so nothing else changes hands.
    ENGINE_set_default(e, ENGINE_METHOD_DIGESTS | ENGINE_METHOD_CIPHERS | ENGINE_METHOD_PKEY_METHS |
                              ENGINE_METHOD_PKEY_ASN1_METHS);
    ERR_clear_error();
    gGost = e;  // kept for the life of the process: keys made through it must stay usable
  });
  if (!gGost) Fail(NTE_PROVIDER_DLL_FAIL);
}

bool TryGostEngine() {
  try {
    EnsureGostEngine();
    return true;
  } catch (const Error&) {
    return false;
  }
}

// There are two ways to fail: an unknown algorithm gives nullptr, while a GOST algorithm throws
// when the engine is absent or lacks the digest.
const EVP_MD* DigestOfAlg(ALG_ID alg) {
  switch (alg) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    case CALG_GR3411: return GostDigest(NID_id_GostR3411_94);
    case CALG_GR3411_2012_256: return GostDigest(NID_id_GostR3411_2012_256);
    case CALG_GR3411_2012_512: return GostDigest(NID_id_GostR3411_2012_512);
  }
  return nullptr;
}

ALG_ID HashAlgOfOid(std::string_view oid) {
  for (auto& h : kHashOids)
    if (oid == h.oid) return h.alg;
  return 0;
}

const char* OidOfHashAlg(ALG_ID alg) {
  for (auto& h : kHashOids)
    if (alg == h.alg) return h.oid;
  return nullptr;
}

ALG_ID SignAlgOfFamily(Family f) {
  switch (f) {
    case Family::Rsa: return CALG_RSA_SIGN;
    case Family::Gost2001: return CALG_GR3410EL;
    case Family::Gost2012_256: return CALG_GR3410_12_256;
    case Family::Gost2012_512: return CALG_GR3410_12_512;
  }
  return 0;
}

ALG_ID ExchAlgOfFamily(Family f) {
  switch (f) {
    case Family::Rsa: return CALG_RSA_KEYX;
    case Family::Gost2001: return CALG_DH_EL_SF;
    case Family::Gost2012_256: return CALG_DH_GR3410_12_256_SF;
    case Family::Gost2012_512: return CALG_DH_GR3410_12_512_SF;
  }
  return 0;
}

int GostNidOfFamily(Family f) {
  switch (f) {
    case Family::Gost2001: return NID_id_GostR3410_2001;
    case Family::Gost2012_256: return NID_id_GostR3410_2012_256;
    case Family::Gost2012_512: return NID_id_GostR3410_2012_512;
    default: return NID_undef;
  }
}

// RSA-PSS keys carry a base id of their own, so they are refused here along with the other
// unlisted types.
Family FamilyOfKey(const EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: return Family::Rsa;
    case NID_id_GostR3410_2001: return Family::Gost2001;
    case NID_id_GostR3410_2012_256: return Family::Gost2012_256;
    case NID_id_GostR3410_2012_512: return Family::Gost2012_512;
  }
  Fail(NTE_BAD_KEY);
}

PKey GenerateKeyPair(Family f, DWORD bits) {
  EVP_PKEY* raw = nullptr;
  if (f == Family::Rsa) {
    if (bits == 0) bits = 2048;
    // A length of 0 has already become 2048. The multiple-of-eight rule keeps the modulus a whole
    // number of bytes: 1024 passes, 1001 does not.
    Check(bits >= 384 && bits <= 16384 && bits % 8 == 0, NTE_BAD_FLAGS);
    PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    CheckSsl(ctx ? EVP_PKEY_keygen_init(ctx.get()) : 0, "EVP_PKEY_keygen_init", NTE_FAIL);
    CheckSsl(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)), "set_rsa_keygen_bits", NTE_BAD_FLAGS);
    CheckSsl(EVP_PKEY_keygen(ctx.get(), &raw), "EVP_PKEY_keygen", NTE_FAIL);
    return PKey(raw);
  }
  // The GOST family itself fixes the key size, so `bits` plays no part on this path.
  return GenerateGostKeyPair(f, "A");
}

PKey GenerateGostKeyPair(Family f, const char* paramset) {
  EnsureGostEngine();
  Check(f != Family::Rsa, NTE_BAD_ALGID);
  EVP_PKEY* raw = nullptr;
  // The RSA check has to come first, since GostNidOfFamily has only NID_undef for that family.
  // Naming the engine makes the context use its key methods directly.
  PKeyCtx ctx(EVP_PKEY_CTX_new_id(GostNidOfFamily(f), gGost));
  CheckSsl(ctx ? EVP_PKEY_keygen_init(ctx.get()) : 0, "EVP_PKEY_keygen_init", NTE_FAIL);
  // The parameter set must be chosen after keygen_init and before keygen, because the key is
  // generated on the curve it selects.
  CheckSsl(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset), "paramset", NTE_BAD_DATA);
  CheckSsl(EVP_PKEY_keygen(ctx.get(), &raw), "EVP_PKEY_keygen", NTE_FAIL);
  return PKey(raw);
}

// RSA signatures of CryptoAPI: PKCS#1 v1.5 over the DigestInfo, or over the bare value with
// CRYPT_NOHASHOID.
static void SetPkcs1(EVP_PKEY_CTX* ctx, EVP_PKEY* key, ALG_ID hashAlg, bool noHashOid) {
  // GOST signatures have neither padding nor a DigestInfo, so for those keys hashAlg and noHashOid
  // have no effect.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return;
  CheckSsl(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), "set_rsa_padding", NTE_FAIL);
  if (noHashOid) return;
  const EVP_MD* md = DigestOfAlg(hashAlg);
  Check(md != nullptr, NTE_BAD_ALGID);
  // Setting the digest makes OpenSSL wrap the value in a DigestInfo: a 32-byte SHA-256 value
  // becomes 51 bytes before padding. With noHashOid this step is skipped and the bytes are padded
  // as given.
  CheckSsl(EVP_PKEY_CTX_set_signature_md(ctx, md), "set_signature_md", NTE_BAD_ALGID);
}

Bytes SignDigest(EVP_PKEY* key, ALG_ID hashAlg, const Bytes& digest, bool noHashOid) {
  PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  CheckSsl(ctx ? EVP_PKEY_sign_init(ctx.get()) : 0, "EVP_PKEY_sign_init", NTE_BAD_KEY);
  SetPkcs1(ctx.get(), key, hashAlg, noHashOid);
  size_t len = 0;
  // With a null output buffer this call only reports the largest possible signature size. The
  // second call stores the real length, to which the buffer is then cut.
  CheckSsl(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), "EVP_PKEY_sign", NTE_BAD_HASH);
  Bytes sig(len);
  CheckSsl(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), "EVP_PKEY_sign", NTE_BAD_HASH);
  sig.resize(len);
  // OpenSSL produces the signature in the opposite byte order to CryptoAPI's. VerifyDigest
  // reverses its input in the same way, so the two must change together.
  std::reverse(sig.begin(), sig.end());
  return sig;
}

bool VerifyDigest(EVP_PKEY* key, ALG_ID hashAlg, const Bytes& digest, const uint8_t* sig, size_t sigLen,
                  bool noHashOid) {
  PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  CheckSsl(ctx ? EVP_PKEY_verify_init(ctx.get()) : 0, "EVP_PKEY_verify_init", NTE_BAD_KEY);
  SetPkcs1(ctx.get(), key, hashAlg, noHashOid);
  Bytes be = Reversed(sig, sigLen);
  // Zero means a mismatch and a negative value an error such as a malformed signature; both come
  // back as false. Only the setup steps above throw.
  int rc = EVP_PKEY_verify(ctx.get(), be.data(), be.size(), digest.data(), digest.size());
  ERR_clear_error();
  return rc == 1;
}

Bytes PublicKeyInfoDer(EVP_PKEY* key) { return ToDer(key, i2d_PUBKEY, "i2d_PUBKEY", NTE_BAD_KEY); }

PKey KeyFromPublicKeyInfoDer(const uint8_t* p, size_t n) {
  // GOST keys parse only after the engine has registered its key methods. The result is ignored
  // because RSA keys need no engine.
  TryGostEngine();
  const unsigned char* q = p;
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &q, static_cast<long>(n));
  if (!k) FailOpenSsl("d2i_PUBKEY", NTE_BAD_PUBLIC_KEY);
  return PKey(k);
}

Bytes PrivateKeyDer(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) FailOpenSsl("EVP_PKEY2PKCS8", NTE_BAD_KEY);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, void (*)(PKCS8_PRIV_KEY_INFO*)> hold(p8, PKCS8_PRIV_KEY_INFO_free);
  // The final argument makes ToDer wipe OpenSSL's buffer before freeing it, as it holds the
  // private key. `hold` frees the PKCS#8 object even if the encoding throws.
  return ToDer(p8, i2d_PKCS8_PRIV_KEY_INFO, "i2d_PKCS8_PRIV_KEY_INFO", NTE_BAD_KEY, true);
}

PKey KeyFromPrivateKeyDer(const uint8_t* p, size_t n) {
  TryGostEngine();
  const unsigned char* q = p;
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(n));
  if (!p8) FailOpenSsl("d2i_PKCS8_PRIV_KEY_INFO", NTE_BAD_KEYSET);
  EVP_PKEY* k = EVP_PKCS82PKEY(p8);
  // Released before the null check because FailOpenSsl would leave the function without freeing
  // it.
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!k) FailOpenSsl("EVP_PKCS82PKEY", NTE_BAD_KEYSET);
  return PKey(k);
}

const CipherAlg* CipherOfAlg(ALG_ID alg) {
  for (auto& c : kCiphers)
    if (c.alg == alg) return &c;
  return nullptr;
}

}  // namespace capi
