// data_protection: data sealed under the user's master key (AES-256-GCM through OpenSSL).
// Sealed form: "ZRSDP1", the key's 8-byte identifier, a 12-byte nonce, the cipher text, the
// 16-byte tag; the mark, the identifier and the caller's purpose are authenticated.
#include "platform/data_protection.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"
#include "platform/user_secret.h"

namespace plat {

namespace {

constexpr char kMark[] = "ZRSDP1";
constexpr size_t kMarkBytes = sizeof kMark - 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kIdBytes = 8;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kHeaderBytes = kMarkBytes + kIdBytes + kNonceBytes;

const UserSecretPlace kMasterKeyPlace{"org.zrs.DataProtection", "zrs-data-protection",
                                      "zrs data protection master key"};

struct MasterKey {
  unsigned char key[kKeyBytes];
  unsigned char id[kIdBytes];
  MasterKey() = default;
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
  ~MasterKey() { SecureWipe(key, sizeof key); }
};

// The identifier names a key in the sealed form without telling anything of it.
bool SetId(MasterKey& k) {
  static const char kIdLabel[] = "zrs data protection key id";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, kIdLabel, sizeof kIdLabel - 1) == 1 &&
            EVP_DigestUpdate(ctx, k.key, sizeof k.key) == 1 && EVP_DigestFinal_ex(ctx, md, &n) == 1 &&
            n >= kIdBytes;
  EVP_MD_CTX_free(ctx);
  if (ok) std::memcpy(k.id, md, kIdBytes);
  return ok;
}

// Keys are kept as 64 hexadecimal digits, the form a Secret Service item holds.
std::string KeyText(const MasterKey& k) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : k.key) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

bool ParseKey(std::string_view text, MasterKey& k) {
  if (text.size() != 2 * kKeyBytes) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < kKeyBytes; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    k.key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return SetId(k);
}

std::u16string ProtectHome() {
  std::u16string home = GetEnvVar(u"ZRS_PROTECT_HOME");
  if (home.empty()) {
    std::u16string data = GetEnvVar(u"XDG_DATA_HOME");
    if (data.empty()) data = GetHomeDir() + u"/.local/share";
    home = data + u"/zrs/protect";
  }
  return home;
}

bool EnsureHome(const std::u16string& home) {
  if (!DirectoryExists(home) && !ForceDirectories(home, 0700)) return false;
  return ::chmod(MapPath(home).c_str(), 0700) == 0;
}

bool ServiceKey(MasterKey& k, SecretLookup& state) {
  TWiped<std::string> text;
  state = LookupUserSecret(kMasterKeyPlace, *text);
  return state == SecretLookup::Found && ParseKey(*text, k);
}

bool FileKey(MasterKey& k) {
  TWiped<std::string> text;
  std::u16string file = DataProtectionKeyFile();
  return FileExists(file) && ReadFileBytes(file, *text) && ParseKey(*text, k);
}

// The key that seals: the one already kept (the Secret Service's first, then the file's), else a
// new one, made under a lock so that two processes never make two.
bool SealingKey(MasterKey& k) {
  SecretLookup state;
  if (ServiceKey(k, state) || FileKey(k)) return true;
  const std::u16string home = ProtectHome();
  if (!EnsureHome(home)) return false;
  FileLock lock(home);
  if (!lock.Held()) return false;
  if (ServiceKey(k, state) || FileKey(k)) return true;
  if (!GetRandomBytes(k.key, sizeof k.key) || !SetId(k)) return false;
  TWiped<std::string> text{KeyText(k)};
  if (state == SecretLookup::Missing && StoreUserSecret(kMasterKeyPlace, *text)) return true;
  return WriteFileAtomic(DataProtectionKeyFile(), *text, 0600);
}

bool Gcm(bool seal, const MasterKey& k, const unsigned char* nonce, std::string_view aad, const unsigned char* in,
         size_t n, unsigned char* out, unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.key, nonce, seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                             static_cast<int>(aad.size())) == 1;
  if (ok && n > 0) ok = EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1;
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + n, &len) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::string Aad(const unsigned char* id, std::string_view purpose) {
  std::string aad(kMark, kMarkBytes);
  aad.append(reinterpret_cast<const char*>(id), kIdBytes);
  aad.append(purpose);
  return aad;
}

}  // namespace

std::u16string DataProtectionKeyFile() { return ProtectHome() + u"/master.key"; }

bool IsProtectedData(std::string_view data) {
  return data.size() >= kHeaderBytes + kTagBytes && data.substr(0, kMarkBytes) == kMark;
}

bool ProtectData(std::string_view plain, std::string_view purpose, std::string& sealed) {
  sealed.clear();
  MasterKey k;
  if (plain.size() > (1u << 30) || !SealingKey(k)) return false;
  std::string out(kHeaderBytes + plain.size() + kTagBytes, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(p, kMark, kMarkBytes);
  std::memcpy(p + kMarkBytes, k.id, kIdBytes);
  unsigned char* nonce = p + kMarkBytes + kIdBytes;
  if (!GetRandomBytes(nonce, kNonceBytes)) return false;
  if (!Gcm(true, k, nonce, Aad(k.id, purpose), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
           p + kHeaderBytes, p + kHeaderBytes + plain.size()))
    return false;
  sealed = std::move(out);
  return true;
}

bool UnprotectData(std::string_view sealed, std::string_view purpose, std::string& plain) {
  plain.clear();
  if (!IsProtectedData(sealed)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* id = p + kMarkBytes;
  MasterKey k;
  SecretLookup state;
  bool have = (ServiceKey(k, state) && std::memcmp(k.id, id, kIdBytes) == 0) ||
              (FileKey(k) && std::memcmp(k.id, id, kIdBytes) == 0);
  if (!have) return false;
  const size_t n = sealed.size() - kHeaderBytes - kTagBytes;
  unsigned char tag[kTagBytes];
  std::memcpy(tag, p + kHeaderBytes + n, kTagBytes);
  // Opened straight into the caller's string: no other copy of the clear data is made.
  plain.resize(n);
  if (!Gcm(false, k, p + kMarkBytes + kIdBytes, Aad(id, purpose), p + kHeaderBytes, n,
           reinterpret_cast<unsigned char*>(plain.data()), tag)) {
    SecureWipe(plain.data(), plain.size());
    plain.clear();
    return false;
  }
  return true;
}

}  // namespace plat
