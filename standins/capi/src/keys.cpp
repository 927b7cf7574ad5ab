// keys: key pairs of containers, session keys, public keys; derivation, key blobs in the
// documented PUBLICKEYBLOB / PRIVATEKEYBLOB / SIMPLEBLOB / PLAINTEXTKEYBLOB layouts, and
// CryptEncrypt / CryptDecrypt.
#include <openssl/bio.h>
#include <openssl/rc4.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "der.h"
#include "gost_agreement.h"
#include "objects.h"
#include "platform/random.h"
#include "vendor_providers.h"

namespace capi {

namespace {

constexpr DWORD kGostPubMagic = 0x3147414D;  // "MAG1"
bool IsExchangeAlg(ALG_ID alg) { return GET_ALG_CLASS(alg) == ALG_CLASS_KEY_EXCHANGE; }
bool IsSignAlg(ALG_ID alg) { return GET_ALG_CLASS(alg) == ALG_CLASS_SIGNATURE; }

DWORD SpecOfAlg(ALG_ID alg) {
  if (alg == AT_KEYEXCHANGE || alg == AT_SIGNATURE) return alg;
  if (IsExchangeAlg(alg)) return AT_KEYEXCHANGE;
  if (IsSignAlg(alg)) return AT_SIGNATURE;
  return 0;
}

ALG_ID PairAlg(Family f, DWORD spec) { return spec == AT_KEYEXCHANGE ? ExchAlgOfFamily(f) : SignAlgOfFamily(f); }

Bytes BioBytes(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return Bytes(p, p + n);
}

BLOBHEADER Header(BYTE type, BYTE version, ALG_ID alg) {
  BLOBHEADER h{};
  h.bType = type;
  h.bVersion = version;
  h.aiKeyAlg = alg;
  return h;
}

void PutHeader(Bytes& out, const BLOBHEADER& h) {
  size_t at = out.size();
  out.resize(at + sizeof h);
  std::memcpy(out.data() + at, &h, sizeof h);
}

DWORD GetU32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24); }

// GOST public key blob body: magic, bit length, DER key parameters, raw key (little-endian X, Y).
Bytes GostPublicBody(EVP_PKEY* key) {
  Bytes spki = PublicKeyInfoDer(key);
  der::Tlv seq = der::Expect(spki.data(), spki.size(), der::kSequence);
  std::vector<der::Tlv> parts;
  Check(der::ReadAll(seq.content, seq.len, parts) && parts.size() == 2, NTE_BAD_KEY);
  std::vector<der::Tlv> alg;
  Check(der::ReadAll(parts[0].content, parts[0].len, alg) && alg.size() == 2, NTE_BAD_KEY);
  Check(parts[1].tag == der::kBitString && parts[1].len > 1, NTE_BAD_KEY);
  der::Tlv octets = der::Expect(parts[1].content + 1, parts[1].len - 1, der::kOctetString);
  Bytes out;
  PutU32(out, kGostPubMagic);
  PutU32(out, static_cast<DWORD>(octets.len * 8));
  der::Append(out, alg[1].Whole());
  out.insert(out.end(), octets.content, octets.content + octets.len);
  return out;
}

PKey GostPublicFromBody(ALG_ID alg, const BYTE* p, size_t n) {
  Check(n > 8 && GetU32(p) == kGostPubMagic, NTE_BAD_DATA);
  DWORD bits = GetU32(p + 4);
  Check(bits % 8 == 0 && bits >= 512 && bits <= 1024, NTE_BAD_DATA);
  der::Tlv params;
  Check(der::Read(p + 8, n - 8, params) && params.tag == der::kSequence, NTE_BAD_DATA);
  size_t keyLen = bits / 8;
  Check(n - 8 - params.total == keyLen, NTE_BAD_LEN);
  const BYTE* raw = p + 8 + params.total;
  const char* oid = alg == CALG_GR3410_12_512 || alg == CALG_DH_GR3410_12_512_SF || alg == CALG_DH_GR3410_12_512_EPHEM
                        ? szOID_CP_GOST_R3410_12_512
                    : alg == CALG_GR3410_12_256 || alg == CALG_DH_GR3410_12_256_SF || alg == CALG_DH_GR3410_12_256_EPHEM
                        ? szOID_CP_GOST_R3410_12_256
                        : szOID_CP_GOST_R3410EL;
  Bytes bits1{0};
  der::Append(bits1, der::Wrap(der::kOctetString, raw, keyLen));
  Bytes spki = der::Wrap(der::kSequence,
                         der::Concat({der::Wrap(der::kSequence, der::Concat({der::Oid(oid), params.Whole()})),
                                      der::Wrap(der::kBitString, bits1)}));
  return KeyFromPublicKeyInfoDer(spki.data(), spki.size());
}

size_t CipherBlock(const Key& k) {
  const CipherAlg* c = CipherOfAlg(k.alg);
  return c ? c->blockBytes : 0;
}

// The block that final calls pad to: none for ciphers in a feedback mode (GOST 28147-89 runs in
// CFB), whose output is as long as their input.
size_t PaddingBlock(const Key& k) {
  const CipherAlg* c = CipherOfAlg(k.alg);
  if (!c || !c->blockBytes) return 0;
  const unsigned long mode = EVP_CIPHER_get_mode(c->cipher());
  return mode == EVP_CIPH_CBC_MODE || mode == EVP_CIPH_ECB_MODE ? c->blockBytes : 0;
}

// Starts (or continues) the cipher state of a session key.
EVP_CIPHER_CTX* CipherState(Key& k, bool encrypt) {
  if (k.stream && k.streamEncrypt == encrypt) return k.stream.get();
  const CipherAlg* c = CipherOfAlg(k.alg);
  Check(c != nullptr, NTE_BAD_ALGID);
  const EVP_CIPHER* cipher = c->cipher();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Check(ctx != nullptr, NTE_NO_MEMORY);
  CheckSsl(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0), "EVP_CipherInit_ex",
           NTE_BAD_KEY);
  if (static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get())) != k.secret.b.size())
    CheckSsl(EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(k.secret.b.size())), "set_key_length",
             NTE_BAD_KEY);
  Check(static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get())) == k.secret.b.size(), NTE_BAD_KEY);
  Bytes iv = k.iv;
  iv.resize(static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(ctx.get())), 0);
  CheckSsl(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, k.secret.b.data(), iv.empty() ? nullptr : iv.data(),
                             encrypt ? 1 : 0),
           "EVP_CipherInit_ex", NTE_BAD_KEY);
  k.stream = std::move(ctx);
  k.streamEncrypt = encrypt;
  return k.stream.get();
}

// RC4 keys of any length (40-bit keys of 5 bytes included), which the EVP interface of the
// legacy provider does not honour: the stream state lives in the key between non-final calls.
// The low-level RC4 calls are deprecated in OpenSSL 3; the warning is silenced here rather than
// by a macro before the first OpenSSL header, which a unity batch may include earlier.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void Rc4Crypt(Key& k, bool final, BYTE* data, size_t n) {
  if (!k.rc4) {
    k.rc4 = std::make_unique<RC4_KEY>();
    RC4_set_key(k.rc4.get(), static_cast<int>(k.secret.b.size()), k.secret.b.data());
  }
  if (n) RC4(k.rc4.get(), n, data, data);
  if (final) {
    OPENSSL_cleanse(k.rc4.get(), sizeof(RC4_KEY));
    k.rc4.reset();
  }
}
#pragma GCC diagnostic pop

Bytes RsaCrypt(EVP_PKEY* key, bool encrypt, const BYTE* in, size_t n) {
  PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  Check(ctx != nullptr, NTE_NO_MEMORY);
  CheckSsl(encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get()), "crypt_init", NTE_BAD_KEY);
  CheckSsl(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), "set_rsa_padding", NTE_FAIL);
  size_t len = 0;
  auto run = [&](BYTE* out) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &len, in, n) : EVP_PKEY_decrypt(ctx.get(), out, &len, in, n);
  };
  CheckSsl(run(nullptr), "EVP_PKEY_crypt", NTE_BAD_DATA);
  Bytes out(len);
  CheckSsl(run(out.data()), "EVP_PKEY_crypt", encrypt ? NTE_BAD_LEN : NTE_BAD_DATA);
  out.resize(len);
  return out;
}

std::unique_ptr<Key> SessionKey(ALG_ID alg, Bytes material, DWORD bits, bool exportable) {
  auto k = std::make_unique<Key>();
  k->kind = KeyKind::Session;
  k->alg = alg;
  k->keyBits = bits;
  k->secret.b = std::move(material);
  k->exportable = exportable;
  return k;
}

// Default and allowed lengths of session keys: 40 bits for the Base provider's RC2/RC4,
// 128 otherwise; fixed-length ciphers have their own.
DWORD SessionBits(const Prov& p, const CipherAlg& c, DWORD requested) {
  if (c.keyBits) {
    Check(requested == 0 || requested == c.keyBits, NTE_BAD_FLAGS);
    return c.keyBits;
  }
  DWORD def = IsBaseProvider(p.def.name) ? 40 : 128;
  DWORD bits = requested ? requested : def;
  Check(bits >= 40 && bits <= (IsBaseProvider(p.def.name) ? 56u : 128u) && bits % 8 == 0, NTE_BAD_FLAGS);
  return bits;
}

size_t MaterialBytes(const CipherAlg& c, DWORD bits) {
  if (c.alg == CALG_DES) return 8;
  if (c.alg == CALG_3DES) return 24;
  return bits / 8;
}

// The Base provider salts 40-bit RC2/RC4 keys with 11 zero bytes unless told not to.
void ApplySalt(const Prov& p, Key& k, DWORD flags) {
  if (!IsBaseProvider(p.def.name) || (flags & CRYPT_NO_SALT) || k.keyBits != 40) return;
  if (k.alg != CALG_RC4 && k.alg != CALG_RC2) return;
  Bytes salt(11, 0);
  if (flags & CRYPT_CREATE_SALT) Check(plat::GetRandomBytes(salt.data(), salt.size()), NTE_FAIL);
  k.secret.b.insert(k.secret.b.end(), salt.begin(), salt.end());
}

}  // namespace

// The key material followed by the first 8 bytes of its SHA-1 (the CMS key check value).
Bytes WrapCheckValue(const Bytes& material) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  CheckSsl(EVP_Digest(material.data(), material.size(), md, &n, EVP_sha1(), nullptr), "EVP_Digest", NTE_FAIL);
  Bytes out = material;
  out.insert(out.end(), md, md + 8);
  return out;
}

bool UnwrapCheckValue(const Bytes& wrapped, Bytes& material) {
  if (wrapped.size() <= 8) return false;
  Bytes m(wrapped.begin(), wrapped.end() - 8);
  Bytes check = WrapCheckValue(m);
  bool same = CRYPTO_memcmp(check.data() + m.size(), wrapped.data() + m.size(), 8) == 0;
  OPENSSL_cleanse(check.data(), check.size());
  if (same) material = std::move(m);
  else OPENSSL_cleanse(m.data(), m.size());
  return same;
}

// Serialises the certificates that keys of containers keep.
std::mutex gKeyCertificates;

HCRYPTKEY NewPublicKeyHandle(PKey pkey, ALG_ID alg) {
  auto k = std::make_unique<Key>();
  k->kind = KeyKind::Public;
  k->family = FamilyOfKey(pkey.get());
  k->alg = alg ? alg : PairAlg(k->family, AT_KEYEXCHANGE);
  k->keySpec = SpecOfAlg(k->alg);
  k->exportable = true;
  k->pkey = std::move(pkey);
  return NewKeyHandle(std::move(k));
}

PKey ContainerPrivateKey(Prov& p, DWORD spec) {
  Check(p.container != nullptr, NTE_BAD_KEYSET);
  Check(spec == AT_KEYEXCHANGE || spec == AT_SIGNATURE, NTE_BAD_ALGID);
  std::lock_guard<std::mutex> g(p.m);
  StoredKey& k = p.container->keys[spec - 1];
  Check(k.pkey != nullptr, NTE_NO_KEY);
  EVP_PKEY_up_ref(k.pkey.get());
  return PKey(k.pkey.get());
}

static HCRYPTKEY PairHandle(Prov& p, DWORD spec) {
  StoredKey& s = p.container->keys[spec - 1];
  auto k = std::make_unique<Key>();
  k->kind = KeyKind::Pair;
  k->container = p.container;
  k->family = FamilyOfKey(s.pkey.get());
  k->keySpec = spec;
  k->alg = s.alg;
  k->exportable = s.exportable;
  k->certificate = s.certificate;
  EVP_PKEY_up_ref(s.pkey.get());
  k->pkey.reset(s.pkey.get());
  return NewKeyHandle(std::move(k));
}

HCRYPTKEY GenKey(Prov& p, ALG_ID alg, DWORD flags) {
  DWORD bits = flags >> 16;
  bool exportable = (flags & CRYPT_EXPORTABLE) != 0;
  if (IsGostEphemeralAlg(alg)) return GenGostEphemeralKey(p, alg, flags);
  if (DWORD spec = SpecOfAlg(alg)) {
    if (alg != AT_KEYEXCHANGE && alg != AT_SIGNATURE)
      Check(alg == PairAlg(p.family, spec) || (p.family == Family::Rsa && (alg == CALG_RSA_KEYX || alg == CALG_RSA_SIGN)),
            NTE_BAD_ALGID);
    if (p.family != Family::Rsa) bits = 0;
    PKey pair = GenerateKeyPair(p.family, bits ? bits : (IsBaseProvider(p.def.name) ? 1024 : 2048));
    if (!p.container) {
      // A verification context keeps no keys: the pair lives with its handle, exportable when asked.
      auto k = std::make_unique<Key>();
      k->kind = KeyKind::Pair;
      k->family = FamilyOfKey(pair.get());
      k->keySpec = spec;
      k->alg = PairAlg(k->family, spec);
      k->exportable = exportable;
      k->pkey = std::move(pair);
      return NewKeyHandle(std::move(k));
    }
    {
      std::lock_guard<std::mutex> g(p.m);
      p.container->Update([&](Container& c) {
        StoredKey& s = c.keys[spec - 1];
        s.pkey = std::move(pair);
        s.alg = PairAlg(p.family, spec);
        s.exportable = exportable;
      });
    }
    return PairHandle(p, spec);
  }
  const CipherAlg* c = CipherOfAlg(alg);
  Check(c != nullptr, NTE_BAD_ALGID);
  DWORD keyBits = SessionBits(p, *c, bits);
  Bytes material(MaterialBytes(*c, keyBits));
  Check(plat::GetRandomBytes(material.data(), material.size()), NTE_FAIL);
  auto k = SessionKey(alg, std::move(material), keyBits, exportable);
  ApplySalt(p, *k, flags);
  return NewKeyHandle(std::move(k));
}

HCRYPTKEY GetUserKey(Prov& p, DWORD spec) {
  Check(p.container != nullptr, NTE_NO_KEY);
  Check(spec == AT_KEYEXCHANGE || spec == AT_SIGNATURE, NTE_NO_KEY);
  std::lock_guard<std::mutex> g(p.m);
  // Another context may have put keys into the container since it was opened.
  if (!p.container->keys[spec - 1].pkey && !p.container->ephemeral) {
    Container fresh;
    fresh.name = p.container->name;
    fresh.reader = p.container->reader;
    fresh.machine = p.container->machine;
    if (fresh.Load()) {
      for (int i = 0; i < 2; ++i) p.container->keys[i] = std::move(fresh.keys[i]);
    }
  }
  Check(p.container->keys[spec - 1].pkey != nullptr, NTE_NO_KEY);
  return PairHandle(p, spec);
}

HCRYPTKEY DeriveKey(Prov& p, ALG_ID alg, Hash& base, DWORD flags) {
  const CipherAlg* c = CipherOfAlg(alg);
  Check(c != nullptr, NTE_BAD_ALGID);
  DWORD keyBits = SessionBits(p, *c, flags >> 16);
  size_t need = MaterialBytes(*c, keyBits);
  Bytes h = HashValue(base);
  Bytes material;
  if (h.size() >= need) {
    material.assign(h.begin(), h.begin() + need);
  } else {
    // The documented expansion: hash of 64 bytes 0x36 and of 64 bytes 0x5C, each XORed with
    // the base value, concatenated.
    const EVP_MD* md = DigestOfAlg(base.alg);
    for (BYTE pad : {BYTE(0x36), BYTE(0x5C)}) {
      Bytes buf(64, pad);
      for (size_t i = 0; i < h.size() && i < 64; ++i) buf[i] ^= h[i];
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned n = 0;
      CheckSsl(EVP_Digest(buf.data(), buf.size(), out, &n, md, nullptr), "EVP_Digest", NTE_FAIL);
      material.insert(material.end(), out, out + n);
    }
    Check(material.size() >= need, NTE_BAD_LEN);
    material.resize(need);
  }
  auto k = SessionKey(alg, std::move(material), keyBits, (flags & CRYPT_EXPORTABLE) != 0);
  ApplySalt(p, *k, flags);
  return NewKeyHandle(std::move(k));
}

Bytes ExportKey(Key& k, Key* exp, DWORD blobType, DWORD flags) {
  Check((flags & ~CRYPT_OAEP) == 0, NTE_BAD_FLAGS);
  Bytes out;
  switch (blobType) {
    case PUBLICKEYBLOB: {
      Check(k.pkey != nullptr, NTE_BAD_KEY);
      if (k.family == Family::Rsa) {
        BIO* b = BIO_new(BIO_s_mem());
        Check(b != nullptr, NTE_NO_MEMORY);
        int ok = i2b_PublicKey_bio(b, k.pkey.get());
        out = BioBytes(b);
        BIO_free(b);
        CheckSsl(ok, "i2b_PublicKey_bio", NTE_BAD_KEY);
        reinterpret_cast<BLOBHEADER*>(out.data())->aiKeyAlg = k.alg;
      } else {
        PutHeader(out, Header(PUBLICKEYBLOB, kGostBlobVersion, k.alg));
        der::Append(out, GostPublicBody(k.pkey.get()));
      }
      return out;
    }
    case PRIVATEKEYBLOB: {
      Check(k.kind == KeyKind::Pair && !k.gost, NTE_BAD_KEY);  // ephemeral keys never leave
      Check(k.exportable, NTE_BAD_KEY_STATE);
      SecureBytes body;
      if (k.family == Family::Rsa) {
        BIO* b = BIO_new(BIO_s_mem());
        Check(b != nullptr, NTE_NO_MEMORY);
        int ok = i2b_PrivateKey_bio(b, k.pkey.get());
        body.b = BioBytes(b);
        BIO_free(b);
        CheckSsl(ok, "i2b_PrivateKey_bio", NTE_BAD_KEY);
        reinterpret_cast<BLOBHEADER*>(body.b.data())->aiKeyAlg = k.alg;
      } else {
        // GOST private keys: the header, then the key as PKCS#8.
        PutHeader(body.b, Header(PRIVATEKEYBLOB, kGostBlobVersion, k.alg));
        der::Append(body.b, PrivateKeyDer(k.pkey.get()));
      }
      if (exp && exp->kind == KeyKind::Agreement) return WrapWithAgreementKey(*exp, body.b);
      if (exp) {
        // Everything after the header is encrypted with the given session key.
        Check(exp->kind == KeyKind::Session, NTE_BAD_KEY);
        Bytes tail(body.b.begin() + sizeof(BLOBHEADER), body.b.end());
        size_t n = tail.size();
        tail.resize(n + 64);
        DWORD len = static_cast<DWORD>(n);
        exp->stream.reset();
        exp->rc4.reset();
        Encrypt(*exp, nullptr, true, tail.data(), &len, static_cast<DWORD>(tail.size()));
        tail.resize(len);
        body.b.resize(sizeof(BLOBHEADER));
        der::Append(body.b, tail);
        OPENSSL_cleanse(tail.data(), tail.size());
      }
      return body.b;
    }
    case SIMPLEBLOB: {
      Check(k.kind == KeyKind::Session, NTE_BAD_KEY);
      Check(exp != nullptr && exp->pkey != nullptr && exp->family == Family::Rsa, NTE_BAD_PUBLIC_KEY);
      Check(k.exportable, NTE_BAD_KEY_STATE);
      size_t material = k.keyBits == 40 && k.secret.b.size() == 16 ? 5 : k.secret.b.size();
      Bytes enc = RsaCrypt(exp->pkey.get(), true, k.secret.b.data(), material);
      PutHeader(out, Header(SIMPLEBLOB, CUR_BLOB_VERSION, k.alg));
      PutU32(out, CALG_RSA_KEYX);
      der::Append(out, Reversed(enc.data(), enc.size()));
      return out;
    }
    case SYMMETRICWRAPKEYBLOB: {
      // A session key wrapped with another: header, the wrapping algorithm, then the key
      // material and its check value encrypted with the wrapping key, so that a wrong wrapping
      // key is refused on import instead of giving a wrong key.
      Check(k.kind == KeyKind::Session, NTE_BAD_KEY);
      Check(exp != nullptr && exp->kind == KeyKind::Session, NTE_BAD_KEY);
      Check(k.exportable, NTE_BAD_KEY_STATE);
      SecureBytes wrapped{WrapCheckValue(k.secret.b)};
      size_t n = wrapped.b.size();
      wrapped.b.resize(n + 64);
      DWORD len = static_cast<DWORD>(n);
      exp->stream.reset();
      exp->rc4.reset();
      Encrypt(*exp, nullptr, true, wrapped.b.data(), &len, static_cast<DWORD>(wrapped.b.size()));
      PutHeader(out, Header(SYMMETRICWRAPKEYBLOB, CUR_BLOB_VERSION, k.alg));
      PutU32(out, exp->alg);
      out.insert(out.end(), wrapped.b.begin(), wrapped.b.begin() + len);
      return out;
    }
    case PLAINTEXTKEYBLOB: {
      Check(k.kind == KeyKind::Session, NTE_BAD_KEY);
      Check(k.exportable, NTE_BAD_KEY_STATE);
      PutHeader(out, Header(PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, k.alg));
      PutU32(out, static_cast<DWORD>(k.secret.b.size()));
      der::Append(out, k.secret.b);
      return out;
    }
  }
  Fail(NTE_BAD_TYPE);
}

HCRYPTKEY ImportKey(Prov& p, const BYTE* data, DWORD len, Key* pub, DWORD flags) {
  Check(data != nullptr && len >= sizeof(BLOBHEADER), NTE_BAD_DATA);
  BLOBHEADER h;
  std::memcpy(&h, data, sizeof h);
  const BYTE* body = data + sizeof h;
  size_t n = len - sizeof h;
  bool exportable = (flags & CRYPT_EXPORTABLE) != 0;
  switch (h.bType) {
    case PUBLICKEYBLOB: {
      if (h.bVersion == kGostBlobVersion) {
        PKey peer = GostPublicFromBody(h.aiKeyAlg, body, n);
        // With one of our GOST private keys the import agrees a shared key with the peer.
        if (pub) return NewAgreementKey(*pub, std::move(peer));
        return NewPublicKeyHandle(std::move(peer), h.aiKeyAlg);
      }
      const unsigned char* q = data;
      EVP_PKEY* k = b2i_PublicKey(&q, static_cast<long>(len));
      if (!k) FailOpenSsl("b2i_PublicKey", NTE_BAD_DATA);
      return NewPublicKeyHandle(PKey(k), h.aiKeyAlg);
    }
    case PRIVATEKEYBLOB: {
      SecureBytes plain{Bytes(data, data + len)};
      if (pub && pub->kind == KeyKind::Agreement) {
        plain.b = UnwrapWithAgreementKey(*pub, data, len);
      } else if (pub) {
        Check(pub->kind == KeyKind::Session, NTE_BAD_KEY);
        Bytes tail(plain.b.begin() + sizeof h, plain.b.end());
        DWORD tl = static_cast<DWORD>(tail.size());
        pub->stream.reset();
        pub->rc4.reset();
        Decrypt(*pub, nullptr, true, tail.data(), &tl);
        plain.b.resize(sizeof h);
        plain.b.insert(plain.b.end(), tail.begin(), tail.begin() + tl);
        OPENSSL_cleanse(tail.data(), tail.size());
      }
      PKey key;
      if (h.bVersion == kGostBlobVersion) {
        key = KeyFromPrivateKeyDer(plain.b.data() + sizeof h, plain.b.size() - sizeof h);
      } else {
        const unsigned char* q = plain.b.data();
        EVP_PKEY* k = b2i_PrivateKey(&q, static_cast<long>(plain.b.size()));
        if (!k) FailOpenSsl("b2i_PrivateKey", NTE_BAD_DATA);
        key.reset(k);
      }
      DWORD spec = SpecOfAlg(h.aiKeyAlg);
      Check(spec != 0, NTE_BAD_ALGID);
      Family f = FamilyOfKey(key.get());
      if (!p.container && !p.verifyOnly) return NewPublicKeyHandle(std::move(key), h.aiKeyAlg);
      if (!p.container) p.container = Container::NewEphemeral(p.def.type);
      {
        std::lock_guard<std::mutex> g(p.m);
        p.container->Update([&](Container& c) {
          StoredKey& s = c.keys[spec - 1];
          s.pkey = std::move(key);
          s.alg = f == Family::Rsa ? h.aiKeyAlg : PairAlg(f, spec);
          s.exportable = exportable;
        });
      }
      return PairHandle(p, spec);
    }
    case SIMPLEBLOB: {
      Check(n > 4, NTE_BAD_DATA);
      Check(GetU32(body) == CALG_RSA_KEYX, NTE_BAD_ALGID);
      Check(pub != nullptr && pub->kind == KeyKind::Pair && pub->family == Family::Rsa, NTE_BAD_KEY);
      Bytes enc = Reversed(body + 4, n - 4);
      SecureBytes key{RsaCrypt(pub->pkey.get(), false, enc.data(), enc.size())};
      const CipherAlg* c = CipherOfAlg(h.aiKeyAlg);
      Check(c != nullptr, NTE_BAD_ALGID);
      DWORD bits = c->keyBits ? c->keyBits : static_cast<DWORD>(key.b.size() * 8);
      auto k = SessionKey(h.aiKeyAlg, key.b, bits, exportable);
      ApplySalt(p, *k, flags);
      return NewKeyHandle(std::move(k));
    }
    case SYMMETRICWRAPKEYBLOB: {
      Check(n > 4, NTE_BAD_DATA);
      Check(pub != nullptr && pub->kind == KeyKind::Session, NTE_BAD_KEY);
      Check(GetU32(body) == pub->alg, NTE_BAD_ALGID);
      SecureBytes plain{Bytes(body + 4, body + n)};
      DWORD pl = static_cast<DWORD>(plain.b.size());
      pub->stream.reset();
      pub->rc4.reset();
      Decrypt(*pub, nullptr, true, plain.b.data(), &pl);
      plain.b.resize(pl);
      Bytes material;
      Check(UnwrapCheckValue(plain.b, material), NTE_BAD_DATA);
      const CipherAlg* c = CipherOfAlg(h.aiKeyAlg);
      Check(c != nullptr, NTE_BAD_ALGID);
      DWORD bits = c->keyBits ? c->keyBits : static_cast<DWORD>(material.size() * 8);
      return NewKeyHandle(SessionKey(h.aiKeyAlg, std::move(material), bits, exportable));
    }
    case PLAINTEXTKEYBLOB: {
      Check(n >= 4 && GetU32(body) == n - 4, NTE_BAD_DATA);
      const CipherAlg* c = CipherOfAlg(h.aiKeyAlg);
      Check(c != nullptr, NTE_BAD_ALGID);
      Bytes material(body + 4, body + n);
      DWORD bits = c->keyBits ? c->keyBits : static_cast<DWORD>(material.size() * 8);
      return NewKeyHandle(SessionKey(h.aiKeyAlg, std::move(material), bits, exportable));
    }
  }
  Fail(NTE_BAD_TYPE);
}

void GetKeyParam(Key& k, DWORD param, BYTE* data, DWORD* len, DWORD) {
  if (GetGostKeyParam(k, param, data, len)) return;
  switch (param) {
    case KP_ALGID: return PutDword(data, len, k.alg);
    case KP_KEYLEN:
      if (k.kind == KeyKind::Session) return PutDword(data, len, k.keyBits);
      return PutDword(data, len, static_cast<DWORD>(EVP_PKEY_get_bits(k.pkey.get())));
    case KP_BLOCKLEN:
      if (k.kind == KeyKind::Session) return PutDword(data, len, static_cast<DWORD>(CipherBlock(k) * 8));
      return PutDword(data, len, static_cast<DWORD>(EVP_PKEY_get_bits(k.pkey.get())));
    case KP_PERMISSIONS: return PutDword(data, len, k.exportable ? CRYPT_EXPORT : 0u);
    case KP_IV: {
      Check(k.kind == KeyKind::Session, NTE_BAD_TYPE);
      Bytes iv = k.iv;
      iv.resize(CipherBlock(k), 0);
      return PutBytes(data, len, iv);
    }
    case KP_CERTIFICATE:
      if (k.certificate.empty() && k.container) {
        std::lock_guard<std::mutex> g(gKeyCertificates);
        k.certificate = k.container->keys[k.keySpec - 1].certificate;
      }
      Check(!k.certificate.empty(), NTE_NOT_FOUND);
      return PutBytes(data, len, k.certificate);
    case 107:  // the public key as SubjectPublicKeyInfo, to compare keys of containers and certificates
      Check(k.pkey != nullptr, NTE_BAD_KEY);
      return PutBytes(data, len, PublicKeyInfoDer(k.pkey.get()));
  }
  Fail(NTE_BAD_TYPE);
}

void SetKeyParam(Key& k, DWORD param, const BYTE* data, DWORD) {
  if (SetTumarKeyParam(k, param, data)) return;
  if (SetGostKeyParam(k, param, data)) return;
  Check(data != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  switch (param) {
    case KP_IV:
      Check(k.kind == KeyKind::Session, NTE_BAD_TYPE);
      k.iv.assign(data, data + CipherBlock(k));
      k.stream.reset();
      return;
    case KP_CERTIFICATE: {
      // A DER certificate: its length comes from its own header.
      der::Tlv t;
      Check(der::Read(data, 1 << 20, t) && t.tag == der::kSequence, NTE_BAD_DATA);
      k.certificate = t.Whole();
      // A key pair's certificate is kept in its container, as smart-card providers keep it.
      if (k.kind == KeyKind::Pair && k.container)
        k.container->Update([&](Container& c) { c.keys[k.keySpec - 1].certificate = k.certificate; });
      return;
    }
  }
  Fail(NTE_BAD_TYPE);
}

void Encrypt(Key& k, Hash* h, bool final, BYTE* data, DWORD* len, DWORD bufLen) {
  Check(len != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  if (k.kind != KeyKind::Session) {
    Check(k.family == Family::Rsa && k.pkey != nullptr, NTE_BAD_KEY);
    Check(final, NTE_BAD_DATA);
    size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(k.pkey.get()));
    if (!data) {
      *len = static_cast<DWORD>(modulus);
      return;
    }
    // A caller with a short buffer learns the size it needs, as with the size query.
    if (bufLen < modulus) {
      *len = static_cast<DWORD>(modulus);
      Fail(CAPI_ERROR_MORE_DATA);
    }
    if (h) HashData(*h, data, *len);
    Bytes enc = RsaCrypt(k.pkey.get(), true, data, *len);
    Bytes le = Reversed(enc.data(), enc.size());
    std::memcpy(data, le.data(), le.size());
    *len = static_cast<DWORD>(le.size());
    return;
  }
  size_t bs = PaddingBlock(k);
  size_t n = *len;
  size_t need = bs == 0 ? n : final ? (n / bs + 1) * bs : n;
  Check(bs == 0 || final || n % bs == 0, NTE_BAD_DATA);
  if (!data) {
    *len = static_cast<DWORD>(need);
    return;
  }
  if (bufLen < need) {
    *len = static_cast<DWORD>(need);
    Fail(CAPI_ERROR_MORE_DATA);
  }
  if (h) HashData(*h, data, static_cast<DWORD>(n));
  if (k.alg == CALG_RC4) return Rc4Crypt(k, final, data, n);
  EVP_CIPHER_CTX* ctx = CipherState(k, true);
  Bytes out(need + bs + 16);
  int a = 0, b = 0;
  CheckSsl(EVP_CipherUpdate(ctx, out.data(), &a, data, static_cast<int>(n)), "EVP_CipherUpdate", NTE_FAIL);
  if (final) {
    CheckSsl(EVP_CipherFinal_ex(ctx, out.data() + a, &b), "EVP_CipherFinal_ex", NTE_FAIL);
    k.stream.reset();
  }
  Check(static_cast<size_t>(a + b) <= bufLen, CAPI_ERROR_MORE_DATA);
  std::memcpy(data, out.data(), static_cast<size_t>(a + b));
  *len = static_cast<DWORD>(a + b);
}

void Decrypt(Key& k, Hash* h, bool final, BYTE* data, DWORD* len) {
  Check(len != nullptr && (data != nullptr || *len == 0), CAPI_ERROR_INVALID_PARAMETER);
  if (k.kind != KeyKind::Session) {
    Check(k.kind == KeyKind::Pair && k.family == Family::Rsa, NTE_BAD_KEY);
    Check(final, NTE_BAD_DATA);
    Bytes be = Reversed(data, *len);
    SecureBytes plain{RsaCrypt(k.pkey.get(), false, be.data(), be.size())};
    std::memcpy(data, plain.b.data(), plain.b.size());
    *len = static_cast<DWORD>(plain.b.size());
    if (h) HashData(*h, data, *len);
    return;
  }
  size_t bs = PaddingBlock(k);
  size_t n = *len;
  Check(bs == 0 || n % bs == 0, NTE_BAD_DATA);
  if (k.alg == CALG_RC4) {
    Rc4Crypt(k, final, data, n);
    if (h) HashData(*h, data, *len);
    return;
  }
  EVP_CIPHER_CTX* ctx = CipherState(k, false);
  Bytes out(n + bs + 16);
  int a = 0, b = 0;
  CheckSsl(EVP_CipherUpdate(ctx, out.data(), &a, data, static_cast<int>(n)), "EVP_CipherUpdate", NTE_FAIL);
  if (final) {
    int ok = EVP_CipherFinal_ex(ctx, out.data() + a, &b);
    k.stream.reset();
    CheckSsl(ok, "EVP_CipherFinal_ex", NTE_BAD_DATA);
  }
  std::memcpy(data, out.data(), static_cast<size_t>(a + b));
  OPENSSL_cleanse(out.data(), out.size());
  *len = static_cast<DWORD>(a + b);
  if (h) HashData(*h, data, *len);
}

}  // namespace capi
