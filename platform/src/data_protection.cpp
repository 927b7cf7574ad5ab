// data_protection: data sealed under the user's master key (AES-256-GCM through OpenSSL).
// Sealed form: "ZRSDP1", the key's 8-byte identifier, a 12-byte nonce, the cipher text, the
// 16-byte tag; the mark, the identifier and the caller's purpose are authenticated.
#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/library.h"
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

// The last error of a refusal (ERROR_ACCESS_DENIED), with the reason as its text.
constexpr uint32_t kErrorProtectRefused = 5;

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

// Keys are kept as 64 hexadecimal digits, the form a Secret Service item holds. The text is
// built in place in a string reserved once, so that no copy of the digits is left behind.
void KeyText(const MasterKey& k, std::string& s) {
  static const char digits[] = "0123456789abcdef";
  s.clear();
  s.reserve(2 * kKeyBytes);
  for (unsigned char c : k.key) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
}

// The 64 digits, with the white space an editor or a tool may add around them.
bool ParseKey(std::string_view text, MasterKey& k) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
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

// Refusals and fallbacks go to the error output: the user must act on them (a key file that
// others can read, a keyring that stays locked), and nothing sealed is lost meanwhile.
void Log(const std::string& line) {
  std::fprintf(stderr, "zrs data protection: %s\n", line.c_str());
  SetLastError(kErrorProtectRefused, line);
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

// The folder, made 0700 when missing. One that others can write is refused (the key file in it
// could be swapped); one that others can only read or enter is closed, with a log line.
bool EnsureHome(const std::u16string& home) {
  if (!DirectoryExists(home) && !ForceDirectories(home, 0700)) return false;
  const std::string native = MapPath(home);
  struct stat st{};
  if (::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & 022)) {
    Log("the key folder " + native + " belongs to another user or others can write it: refused");
    return false;
  }
  if (st.st_mode & 077) {
    if (::chmod(native.c_str(), 0700) != 0) return false;
    Log("the key folder " + native + " was open to others: made 0700");
  }
  return true;
}

bool ServiceKey(MasterKey& k, SecretLookup& state) {
  TWiped<std::string> text;
  state = LookupUserSecret(kMasterKeyPlace, *text);
  return state == SecretLookup::Found && ParseKey(*text, k);
}

enum class KeyFile { Read, Missing, Refused };

// The key file: Missing only when there is none at all. A file that cannot be read now, is
// damaged, or that others could read or change is Refused and left as it is.
KeyFile FileKey(MasterKey& k) {
  const std::string path = MapPath(DataProtectionKeyFile());
  struct stat folder{};
  const std::string dir = path.substr(0, path.rfind('/'));
  if (::stat(dir.c_str(), &folder) == 0 && (folder.st_uid != ::geteuid() || (folder.st_mode & 022))) {
    Log("the key folder " + dir + " belongs to another user or others can write it: refused");
    return KeyFile::Refused;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return KeyFile::Missing;
    Log("cannot read the key file " + path + ": " + std::strerror(errno));
    return KeyFile::Refused;
  }
  struct stat st{};
  char buf[256];
  ssize_t n = -1;
  std::string why;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    why = "not a file";
  else if (st.st_uid != ::geteuid())
    why = "it belongs to another user";
  else if (st.st_mode & 077)
    why = "others can read or write it (it must be 0600)";
  else if ((n = ::read(fd, buf, sizeof buf)) < 0)
    why = std::strerror(errno);
  ::close(fd);
  bool ok = false;
  if (why.empty()) {
    ok = static_cast<size_t>(n) < sizeof buf && ParseKey(std::string_view(buf, static_cast<size_t>(n)), k);
    if (!ok) why = "damaged";
  }
  SecureWipe(buf, sizeof buf);
  if (ok) return KeyFile::Read;
  Log("the key file " + path + " is refused, and left as it is: " + why);
  return KeyFile::Refused;
}

// The key that seals: the one already kept (the Secret Service's first, then the file's). A new
// one is made only where none is kept at all, under a lock so that two processes never make two;
// a key that is there but does not read refuses sealing and is never replaced.
bool SealingKey(MasterKey& k) {
  SecretLookup state;
  if (ServiceKey(k, state)) return true;
  KeyFile file = FileKey(k);
  if (file != KeyFile::Missing) return file == KeyFile::Read;
  const std::u16string home = ProtectHome();
  if (!EnsureHome(home)) return false;
  FileLock lock(home);
  if (!lock.Held()) return false;
  // What a writer killed before its rename left.
  RemoveStaleTempFiles(home);
  if (ServiceKey(k, state)) return true;
  if (state == SecretLookup::Found) {
    Log("the Secret Service holds a master key that does not read: refused");
    return false;
  }
  file = FileKey(k);
  if (file != KeyFile::Missing) return file == KeyFile::Read;
  if (!GetRandomBytes(k.key, sizeof k.key) || !SetId(k)) return false;
  TWiped<std::string> text;
  KeyText(k, *text);
  if (state == SecretLookup::Missing) {
    if (StoreUserSecret(kMasterKeyPlace, *text)) return true;
    Log("the Secret Service did not keep the master key (a locked keyring?): it is kept in " +
        Utf16ToUtf8(DataProtectionKeyFile()));
  }
  return CreateFileAtomic(DataProtectionKeyFile(), *text, 0600);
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
              (FileKey(k) == KeyFile::Read && std::memcmp(k.id, id, kIdBytes) == 0);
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
