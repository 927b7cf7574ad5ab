// token_store.cpp: the files of one token.
#include "token_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/files.h"
#include "platform/openssl_call.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"

namespace zrs::p11 {
namespace {

constexpr size_t kSalt = 16, kNonce = 12, kTag = 16, kKey = 32;
constexpr const char* kPinAad = "zrs-pkcs11 token key";

std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

bool Unhex(const std::string& h, std::string& out) {
  out.clear();
  if (h.size() % 2) return false;
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = val(h[i]), b = val(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return true;
}

std::string Random(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return {};
  return out;
}

using CipherCtx = plat::ossl::Ptr<EVP_CIPHER_CTX>;

// AES-256-GCM: nonce || ciphertext || tag.
std::string Seal(const std::string& key, const std::string& plain, const std::string& aad) {
  const std::string nonce = Random(kNonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out = nonce;
  out.resize(kNonce + plain.size() + kTag);
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data()) + kNonce;
  bool ok = nonce.size() == kNonce && ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + plain.size()) == 1;
  return ok ? out : std::string();
}

bool Open(const std::string& key, const std::string& sealed, const std::string& aad, std::string& plain) {
  if (sealed.size() < kNonce + kTag) return false;
  const size_t n = sealed.size() - kNonce - kTag;
  plain.assign(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string tag = sealed.substr(kNonce + n);
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonce,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  if (!ok) {
    plat::SecureWipe(plain.data(), plain.size());
    plain.clear();
  }
  return ok;
}

bool PinKey(const std::string& pin, const std::string& salt, uint32_t iterations, Secret& out) {
  out.v.assign(kKey, '\0');
  return PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                           static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                           static_cast<int>(kKey), reinterpret_cast<unsigned char*>(out.v.data())) == 1;
}

bool MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  struct stat st {};
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void Secret::Wipe() {
  plat::SecureWipe(v.data(), v.capacity());
  v.clear();
}

void NewTokenKey(Secret& key) {
  key.Wipe();
  key.v.resize(kKey);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.v.data()), static_cast<int>(kKey)) != 1) key.Wipe();
}

std::string WrapTokenKey(const Secret& key, const std::string& pin, uint32_t iterations) {
  const std::string salt = Random(kSalt);
  Secret k;
  if (salt.size() != kSalt || !PinKey(pin, salt, iterations, k)) return {};
  const std::string sealed = Seal(k.v, key.v, kPinAad);
  return sealed.empty() ? std::string() : salt + sealed;
}

bool UnwrapTokenKey(const std::string& blob, const std::string& pin, uint32_t iterations, Secret& key) {
  if (blob.size() < kSalt) return false;
  Secret k;
  if (!PinKey(pin, blob.substr(0, kSalt), iterations, k)) return false;
  return Open(k.v, blob.substr(kSalt), kPinAad, key.v) && key.v.size() == kKey;
}

TokenStore::TokenStore(std::string dir) : dir_(std::move(dir)) {
  plat::RemoveStaleTempFiles(U16(dir_));
  plat::RemoveStaleTempFiles(U16(dir_ + "/objects"));
}

bool TokenStore::EnsureDirs() const {
  // The home folder and its parents; the last levels are created owner-only.
  std::string home = dir_.substr(0, dir_.rfind("/tokens/"));
  plat::ForceDirectories(U16(home), 0700);
  return MakeDir(home) && MakeDir(home + "/tokens") && MakeDir(dir_) && MakeDir(dir_ + "/objects");
}

TokenState TokenStore::Load() const {
  TokenState st;
  std::string text;
  if (!plat::ReadFileBytes(U16(dir_ + "/state"), text)) return st;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1), bin;
    auto num = [&v]() { return std::strtoull(v.c_str(), nullptr, 10); };
    if (k == "label" && Unhex(v, bin)) st.label = bin;
    else if (k == "next-id") st.nextId = num();
    else if (k == "user-tries") st.userTries = static_cast<uint32_t>(num());
    else if (k == "so-tries") st.soTries = static_cast<uint32_t>(num());
    else if (k == "kdf-iterations") st.kdfIterations = static_cast<uint32_t>(num());
    else if (k == "so-wrap" && Unhex(v, bin)) st.soWrap = bin;
    else if (k == "user-wrap" && Unhex(v, bin)) st.userWrap = bin;
  }
  st.initialized = !st.soWrap.empty();
  return st;
}

bool TokenStore::Update(const std::function<bool(TokenState&)>& fn) {
  if (!EnsureDirs()) return false;
  const std::string lockPath = dir_ + "/lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  TokenState st = Load();
  bool ok = true;
  if (fn(st)) {
    std::string text = "version=1\nlabel=" + Hex(st.label) + "\nnext-id=" + std::to_string(st.nextId) +
                       "\nuser-tries=" + std::to_string(st.userTries) + "\nso-tries=" + std::to_string(st.soTries) +
                       "\nkdf-iterations=" + std::to_string(st.kdfIterations) + "\nso-wrap=" + Hex(st.soWrap) +
                       "\nuser-wrap=" + Hex(st.userWrap) + "\n";
    ok = plat::WriteFileAtomic(U16(dir_ + "/state"), text, 0600);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return ok;
}

std::string TokenStore::ObjectPath(uint64_t id, bool isPrivate) const {
  return dir_ + "/objects/" + std::to_string(id) + (isPrivate ? ".private" : ".public");
}

std::vector<TokenStore::Entry> TokenStore::ListObjects() const {
  std::vector<Entry> out;
  DIR* d = ::opendir((dir_ + "/objects").c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    size_t dot = n.find('.');
    if (dot == 0 || dot == std::string::npos || n.find_first_not_of("0123456789") != dot) continue;
    std::string ext = n.substr(dot + 1);
    if (ext != "public" && ext != "private") continue;
    out.push_back({std::strtoull(n.c_str(), nullptr, 10), ext == "private"});
  }
  ::closedir(d);
  return out;
}

bool TokenStore::ReadObject(const Entry& e, const Secret* tokenKey, Attributes& out) const {
  std::string data;
  if (!plat::ReadFileBytes(U16(ObjectPath(e.id, e.isPrivate)), data)) return false;
  if (!e.isPrivate) return ParseAttributes(data, out);
  std::string plain;
  if (!tokenKey || !Open(tokenKey->v, data, std::to_string(e.id), plain)) return false;
  bool ok = ParseAttributes(plain, out);
  plat::SecureWipe(plain.data(), plain.size());
  return ok;
}

bool TokenStore::WriteObject(uint64_t id, bool isPrivate, const Secret* tokenKey, const Attributes& attrs) {
  if (!EnsureDirs()) return false;
  std::string data = SerializeAttributes(attrs);
  if (isPrivate) {
    if (!tokenKey) return false;
    std::string sealed = Seal(tokenKey->v, data, std::to_string(id));
    plat::SecureWipe(data.data(), data.size());
    if (sealed.empty()) return false;
    data = std::move(sealed);
  }
  return plat::WriteFileAtomic(U16(ObjectPath(id, isPrivate)), data, 0600);
}

bool TokenStore::DeleteObject(uint64_t id) {
  bool a = ::unlink(ObjectPath(id, false).c_str()) == 0;
  bool b = ::unlink(ObjectPath(id, true).c_str()) == 0;
  return a || b;
}

void TokenStore::DeleteAllObjects() {
  for (const Entry& e : ListObjects()) ::unlink(ObjectPath(e.id, e.isPrivate).c_str());
}

DirStamp TokenStore::ObjectsStamp() const {
  struct stat st {};
  if (::stat((dir_ + "/objects").c_str(), &st) != 0) return {};
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino};
}

}  // namespace zrs::p11
