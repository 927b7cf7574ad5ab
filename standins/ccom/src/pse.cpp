// Pse: key containers on disk and on tokens.
#include "pse.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "cadb.h"
#include "errors.h"
#include "gost89.h"
#include "gosth.h"
#include "platform/files.h"
#include "token_tree.h"

ccom_pse::~ccom_pse() { OPENSSL_cleanse(wrapKey, sizeof(wrapKey)); }

ccom_pse_ctx::~ccom_pse_ctx() {
  OPENSSL_cleanse(kek, sizeof(kek));
  OPENSSL_cleanse(masks, sizeof(masks));
  OPENSSL_cleanse(rand, sizeof(rand));
  OPENSSL_cleanse(mkey, sizeof(mkey));
}

namespace ccom {
namespace {

std::atomic<bool> gRandInited{false};

constexpr char kMagic[4] = {'C', 'C', 'P', '1'};
constexpr uint8_t kModeUserKey = 0;
constexpr uint8_t kModePassword = 1;
constexpr int kPasswordIterations = 10000;
constexpr size_t kSaltLen = 16, kNonceLen = 12, kTagLen = 16;
constexpr size_t kHeaderLen = sizeof(kMagic) + 1 + kSaltLen + kNonceLen;

struct ValueSlot {
  PseValue id;
  const char* diskName;
  const char* tokenName;
  uint8_t* (*field)(ccom_pse_ctx&);
  size_t size;
};

const ValueSlot kSlots[] = {
    {kKek, "kek.opq", "A001", [](ccom_pse_ctx& c) { return c.kek; }, CCOM_PSE_KEK_SIZE},
    {kMasks, "masks.db3", "B001", [](ccom_pse_ctx& c) { return c.masks; }, CCOM_PSE_MASKS_SIZE},
    {kMkey, "mk.db3", "C001", [](ccom_pse_ctx& c) { return c.mkey; }, CCOM_PSE_MKEY_SIZE},
    {kRand, "rand.opq", "D001", [](ccom_pse_ctx& c) { return c.rand; }, CCOM_PSE_RAND_SIZE},
};

void Mac4(const uint8_t key[32], const uint8_t* data, size_t len, uint8_t out[4]) {
  Gost89Mac mac;
  mac.Init(key);
  mac.Update(data, len);
  mac.Final(out, 32);
}

// Check values tie the four values together: a container put together from two never opens.
void SealValues(ccom_pse_ctx& c) {
  Mac4(c.mkey, c.kek, 32, c.kek + 32);
  Mac4(c.mkey, c.rand, 32, c.rand + 32);
  Mac4(c.kek, c.mkey, CCOM_PSE_MKEY_SIZE - 4, c.mkey + CCOM_PSE_MKEY_SIZE - 4);
}

bool ValuesSealed(const ccom_pse_ctx& c) {
  uint8_t a[4], b[4], d[4];
  Mac4(c.mkey, c.kek, 32, a);
  Mac4(c.mkey, c.rand, 32, b);
  Mac4(c.kek, c.mkey, CCOM_PSE_MKEY_SIZE - 4, d);
  return CRYPTO_memcmp(a, c.kek + 32, 4) == 0 && CRYPTO_memcmp(b, c.rand + 32, 4) == 0 &&
         CRYPTO_memcmp(d, c.mkey + CCOM_PSE_MKEY_SIZE - 4, 4) == 0;
}

void OpenPse(ccom_pse_ctx& c, bool seed) {
  if (!ValuesSealed(c)) Fail(CCOM_ERR_PSE_READ, "the key container values do not belong together");
  // The wrapping key of private keys, from all three secret values. Every signing opens a copy
  // of the container, so this runs per operation: SHA-256 keeps it cheap.
  EVP_MD_CTX* h = EVP_MD_CTX_new();
  unsigned n = 0;
  bool ok = h && EVP_DigestInit_ex(h, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(h, c.kek, 32) == 1 &&
            EVP_DigestUpdate(h, c.masks, sizeof(c.masks)) == 1 &&
            EVP_DigestUpdate(h, c.mkey, CCOM_PSE_MKEY_SIZE - 4) == 1 && EVP_DigestFinal_ex(h, c.pse.wrapKey, &n) == 1;
  EVP_MD_CTX_free(h);
  if (!ok || n != 32) Fail(CCOM_ERR_INTERNAL, "container key derivation");
  c.pse.open = true;
  c.haveValues = true;
  // A copy of an open container brings nothing new to the generator.
  if (seed) RAND_seed(c.rand, 32);
  gRandInited = true;
}

// Entropy from the caller's callback: its answers and timing are mixed into the generator.
void GatherEntropy(ccom_pse_ctx& c, int steps) {
  if (!c.randCallback) return;
  for (int step = 1; step <= steps; ++step) {
    uint8_t byte = 0;
    RAND_bytes_ex(nullptr, &byte, 1, 0);
    auto t0 = std::chrono::steady_clock::now();
    int answer = c.randCallback(byte, step, steps, c.randUserData);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    struct {
      int answer;
      long long ns;
    } sample{answer, static_cast<long long>(ns)};
    RAND_add(&sample, sizeof(sample), 0.5);
  }
}

bool IsTokenPath(const std::string& path) { return ParseTokenPath(path).has_value(); }

std::string ObjectName(const std::string& path, const ValueSlot& v) {
  if (IsTokenPath(path)) {
    std::string p = path;
    if (!p.empty() && p.back() != '/' && p.back() != '\\' && p.back() != ':') p += '/';
    return p + v.tokenName;
  }
  std::string p = path;
  if (!p.empty() && p.back() != '\\' && p.back() != '/') p += '\\';
  return p + v.diskName;
}

// The protection key of a file: from the password with its salt, or from the user's key.
void ProtectionKey(uint8_t mode, const std::string& secret, const uint8_t* salt, uint8_t out[32]) {
  if (mode == kModePassword) {
    if (!PKCS5_PBKDF2_HMAC(secret.data(), int(secret.size()), salt, int(kSaltLen), kPasswordIterations,
                           EVP_sha256(), 32, out))
      Fail(CCOM_ERR_INTERNAL, "PBKDF2");
    return;
  }
  auto home = HomeKey();
  unsigned len = 32;
  bool ok = HMAC(EVP_sha256(), home.data(), int(home.size()), salt, kSaltLen, out, &len) != nullptr;
  OPENSSL_cleanse(home.data(), home.size());
  if (!ok) Fail(CCOM_ERR_INTERNAL, "HMAC");
}

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

std::string Seal(uint8_t mode, const std::string& secret, const ValueSlot& v, const uint8_t* plain) {
  std::string out(kHeaderLen + v.size + kTagLen, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(o, kMagic, 4);
  o[4] = mode;
  if (RAND_bytes_ex(nullptr, o + 5, kSaltLen + kNonceLen, 0) != 1) Fail(CCOM_ERR_RAND, "salt");
  uint8_t key[32];
  ProtectionKey(mode, secret, o + 5, key);
  CipherCtx cc;
  int n = 0;
  bool ok = cc.c && EVP_EncryptInit_ex(cc.c, EVP_aes_256_gcm(), nullptr, key, o + 5 + kSaltLen) == 1 &&
            EVP_EncryptUpdate(cc.c, nullptr, &n, o, int(kHeaderLen)) == 1 &&
            EVP_EncryptUpdate(cc.c, nullptr, &n, reinterpret_cast<const uint8_t*>(v.tokenName), 4) == 1 &&
            EVP_EncryptUpdate(cc.c, o + kHeaderLen, &n, plain, int(v.size)) == 1 &&
            EVP_EncryptFinal_ex(cc.c, o + kHeaderLen + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(cc.c, EVP_CTRL_GCM_GET_TAG, kTagLen, o + kHeaderLen + v.size) == 1;
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) Fail(CCOM_ERR_INTERNAL, "container encryption");
  return out;
}

bool Unseal(const std::string& data, const std::string& secret, const ValueSlot& v, uint8_t* plain) {
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  uint8_t key[32];
  ProtectionKey(d[4], secret, d + 5, key);
  CipherCtx cc;
  int n = 0;
  uint8_t tag[kTagLen];
  std::memcpy(tag, d + kHeaderLen + v.size, kTagLen);
  bool ok = cc.c && EVP_DecryptInit_ex(cc.c, EVP_aes_256_gcm(), nullptr, key, d + 5 + kSaltLen) == 1 &&
            EVP_DecryptUpdate(cc.c, nullptr, &n, d, int(kHeaderLen)) == 1 &&
            EVP_DecryptUpdate(cc.c, nullptr, &n, reinterpret_cast<const uint8_t*>(v.tokenName), 4) == 1 &&
            EVP_DecryptUpdate(cc.c, plain, &n, d + kHeaderLen, int(v.size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(cc.c, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
            EVP_DecryptFinal_ex(cc.c, plain + n, &n) == 1;
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) OPENSSL_cleanse(plain, v.size);
  return ok;
}

}  // namespace

void PseGenerate(ccom_pse_ctx& c) {
  GatherEntropy(c, kGenerateSteps);
  if (RAND_priv_bytes(c.kek, 32) != 1 || RAND_priv_bytes(c.masks, sizeof(c.masks)) != 1 ||
      RAND_priv_bytes(c.rand, 32) != 1 || RAND_priv_bytes(c.mkey, CCOM_PSE_MKEY_SIZE - 4) != 1)
    Fail(CCOM_ERR_RAND, "container values");
  SealValues(c);
  OpenPse(c, true);
}

void PseWrite(ccom_pse_ctx& c) {
  if (!c.haveValues) Fail(CCOM_ERR_PARAM, "the container has no values to write");
  if (c.path.empty()) Fail(CCOM_ERR_PARAM, "the container has no path");
  uint8_t mode = kModeUserKey;
  std::string secret;
  if (auto tp = ParseTokenPath(c.path)) {
    ResolveSlot(*tp);
    secret = TokenSecret(*tp);
  } else {
    if (!plat::ForceDirectories(WidePath(c.path), 0700))
      Fail(CCOM_ERR_WRITE_FILE, "cannot create the container folder " + c.path);
    bool cancelled = false;
    if (auto pw = AskPassword(c.path, true, &cancelled)) secret = std::move(*pw);
  }
  if (!secret.empty()) mode = kModePassword;
  // The four values belong together: a container is replaced whole or not at all.
  std::vector<cadb::GroupObject> objects;
  for (const auto& v : kSlots) objects.push_back({ObjectName(c.path, v), Seal(mode, secret, v, v.field(c))});
  OPENSSL_cleanse(secret.data(), secret.size());
  cadb::WriteGroup(objects, "PSE_CTX_write");
}

void PseRead(ccom_pse_ctx& c) {
  GatherEntropy(c, kReadSteps);
  if (c.setValues == kAllValues) {  // a copy of an open container
    OpenPse(c, false);
    return;
  }
  if (c.path.empty()) Fail(CCOM_ERR_PARAM, "the container has no path");
  std::optional<std::string> secret;
  auto tp = ParseTokenPath(c.path);
  // All four under the folder's lock, after a replacement interrupted after its commit was
  // completed: never some of one write and some of another.
  std::vector<std::string> names;
  size_t limit = 0;
  for (const auto& v : kSlots) {
    names.push_back(ObjectName(c.path, v));
    limit = std::max(limit, kHeaderLen + v.size + kTagLen);
  }
  std::vector<std::string> objects;
  try {
    objects = cadb::ReadGroup(names, limit);
  } catch (const Error& e) {
    Fail(CCOM_ERR_PSE_READ, "key container " + c.path + ": " + e.what());
  }
  for (size_t i = 0; i < std::size(kSlots); ++i) {
    const ValueSlot& v = kSlots[i];
    std::string& data = objects[i];
    if (data.size() != kHeaderLen + v.size + kTagLen || std::memcmp(data.data(), kMagic, 4) != 0)
      Fail(CCOM_ERR_PSE_READ, "damaged key container object " + ObjectName(c.path, v));
    uint8_t mode = uint8_t(data[4]);
    if (mode == kModePassword && !secret) {
      if (tp) {
        ResolveSlot(*tp);
        secret = TokenSecret(*tp);
      } else {
        bool cancelled = false;
        secret = AskPassword(c.path, false, &cancelled);
        if (!secret) Fail(cancelled ? CCOM_ERR_CANCELLED : CCOM_ERR_ACCESS, "the key container " + c.path + " needs its password");
      }
    }
    if (!Unseal(data, mode == kModePassword ? *secret : std::string(), v, v.field(c)))
      Fail(CCOM_ERR_PSE_READ, "key container " + c.path + ": wrong password or damaged container");
  }
  if (secret) OPENSSL_cleanse(secret->data(), secret->size());
  OpenPse(c, true);
}

bool RandInited() { return gRandInited.load(); }

void RandomBytes(void* buf, size_t n) {
  if (RAND_priv_bytes(static_cast<unsigned char*>(buf), int(n)) != 1) Fail(CCOM_ERR_RAND, "RAND_priv_bytes");
}

CCOM_OPAQUE_PRIV_KEY WrapPrivateKey(const ccom_pse& pse, const Scalar& d) {
  if (!pse.open) Fail(CCOM_ERR_PSE_READ, "the key container is not open");
  CCOM_OPAQUE_PRIV_KEY k{};
  Gost89Cipher cipher;
  cipher.SetKey(pse.wrapKey);
  cipher.EcbEncrypt(d.data(), k.data, 32);
  Mac4(pse.wrapKey, d.data(), 32, k.data + 32);
  return k;
}

Scalar UnwrapPrivateKey(const ccom_pse& pse, const CCOM_OPAQUE_PRIV_KEY& key) {
  if (!pse.open) Fail(CCOM_ERR_PSE_READ, "the key container is not open");
  Scalar d{};
  Gost89Cipher cipher;
  cipher.SetKey(pse.wrapKey);
  cipher.EcbDecrypt(key.data, d.data(), 32);
  uint8_t mac[4];
  Mac4(pse.wrapKey, d.data(), 32, mac);
  if (CRYPTO_memcmp(mac, key.data + 32, 4) != 0) {
    OPENSSL_cleanse(d.data(), d.size());
    Fail(CCOM_ERR_PRIV_KEY, "the private key does not belong to this key container");
  }
  return d;
}

}  // namespace ccom
