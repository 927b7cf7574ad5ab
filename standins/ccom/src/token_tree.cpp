// TokenTree: home folder, container key, password callback and the token folders.
#include "token_tree.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "errors.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/text.h"

namespace ccom {
namespace {

constexpr int kPinIterations = 10000;

std::atomic<TCADB_passwd_callback> gPasswordCallback{nullptr};

// A login belongs to the token whose PIN was checked, not to the slot: a different token put
// into the slot (another folder, identifier or PIN record) must be logged in anew.
struct TLogin {
  std::string device;
  int slot = -1;
  std::string pin;
};
struct TLogins {
  std::mutex lock;
  std::map<std::string, TLogin> pins;  // token identity -> login
  ~TLogins() {
    for (auto& [k, v] : pins) OPENSSL_cleanse(v.pin.data(), v.pin.size());
  }
};
// Made when the library loads and freed when it unloads. Callers may log out from their own exit
// handlers after that: the pointer, a plain value, then reads null and there is nothing to do.
TLogins* gLogins = new TLogins;
struct TLoginsRelease {
  ~TLoginsRelease() {
    TLogins* l = gLogins;
    gLogins = nullptr;
    delete l;
  }
} gLoginsRelease;
TLogins& Logins() {
  if (!gLogins) Fail(CCOM_ERR_INTERNAL, "the library is unloading");
  return *gLogins;
}

// Callers hold the lock.
void ForgetSlotLogins(const std::string& device, int slot) {
  auto& pins = Logins().pins;
  for (auto it = pins.begin(); it != pins.end();) {
    if (it->second.device == device && it->second.slot == slot) {
      OPENSSL_cleanse(it->second.pin.data(), it->second.pin.size());
      it = pins.erase(it);
    } else {
      ++it;
    }
  }
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string FromHex(std::string_view h) {
  std::string out;
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(val(h[i]) << 4 | val(h[i + 1]));
  return out;
}

std::string PinHash(const std::string& pin, const std::string& salt) {
  uint8_t out[32];
  if (!PKCS5_PBKDF2_HMAC(pin.data(), int(pin.size()), reinterpret_cast<const uint8_t*>(salt.data()),
                         int(salt.size()), kPinIterations, EVP_sha256(), sizeof(out), out))
    Fail(CCOM_ERR_INTERNAL, "PBKDF2");
  return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

std::string Upper(std::string_view s) {
  std::string u(s);
  for (auto& c : u)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return u;
}

std::string SlotName(const std::string& device, int slot) { return device + std::to_string(slot); }

std::optional<std::string> ReadDescription(const std::string& device, int slot) {
  std::string text;
  if (!plat::ReadFileBytes(plat::Utf8ToUtf16(TokenFolder(device, slot) + "/.token"), text)) return std::nullopt;
  return text;
}

std::string DescriptionValue(const std::string& text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
      return std::string(line.substr(key.size() + 1));
    pos = end + 1;
  }
  return {};
}

}  // namespace

std::string HomeDir() {
  std::string home = Env("ZRS_CCOM_HOME");
  if (home.empty()) {
    std::string data = Env("XDG_DATA_HOME");
    if (data.empty()) data = Env("HOME") + "/.local/share";
    home = data + "/zrs/ccom";
  }
  plat::ForceDirectories(plat::Utf8ToUtf16(home), 0700);
  ::chmod(home.c_str(), 0700);
  return home;
}

std::array<uint8_t, 32> HomeKey() {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  std::u16string file = plat::Utf8ToUtf16(HomeDir() + "/pse.key");
  std::string bytes;
  std::array<uint8_t, 32> key{};
  if (plat::ReadFileBytes(file, bytes) && bytes.size() == key.size()) {
    std::copy(bytes.begin(), bytes.end(), key.begin());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
  }
  if (RAND_priv_bytes(key.data(), int(key.size())) != 1) Fail(CCOM_ERR_RAND, "container key");
  std::string data(reinterpret_cast<char*>(key.data()), key.size());
  // Exclusive creation: a key another process made meanwhile wins.
  if (!plat::CreateFileExclusive(file, data, 0600)) {
    OPENSSL_cleanse(data.data(), data.size());
    if (plat::ReadFileBytes(file, bytes) && bytes.size() == key.size()) {
      std::copy(bytes.begin(), bytes.end(), key.begin());
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return key;
    }
    Fail(CCOM_ERR_WRITE_FILE, "cannot create the container key in " + HomeDir());
  }
  OPENSSL_cleanse(data.data(), data.size());
  return key;
}

std::u16string WidePath(std::string_view path8) { return plat::Cp1251ToUtf16(path8); }

void SetPasswordCallback(TCADB_passwd_callback cb) { gPasswordCallback = cb; }
bool HasPasswordCallback() { return gPasswordCallback.load() != nullptr; }

std::optional<std::string> AskPassword(const std::string& keyPath, bool isNew, bool* cancelled) {
  if (cancelled) *cancelled = false;
  TCADB_passwd_callback cb = gPasswordCallback.load();
  if (!cb) return std::nullopt;
  char buf[257] = {};
  int n = cb(buf, int(sizeof(buf) - 1), isNew ? 1 : 0, keyPath.c_str());
  if (n <= 0) {
    OPENSSL_cleanse(buf, sizeof(buf));
    if (cancelled) *cancelled = true;
    return std::nullopt;
  }
  buf[sizeof(buf) - 1] = 0;
  std::string pw(buf);
  OPENSSL_cleanse(buf, sizeof(buf));
  return pw;
}

std::optional<TokenPath> ParseTokenPath(std::string_view name) {
  std::string u = Upper(name);
  TokenPath p;
  size_t i;
  if (u.rfind("ETOKEN", 0) == 0) {
    p.device = "ETOKEN";
    i = 6;
  } else if (u.rfind("RUTOKEN", 0) == 0) {
    p.device = "RUTOKEN";
    i = 7;
  } else {
    return std::nullopt;
  }
  size_t digits = i;
  while (digits < u.size() && u[digits] >= '0' && u[digits] <= '9') ++digits;
  if (digits >= u.size() || u[digits] != ':') return std::nullopt;
  if (digits > i) {
    if (digits - i > 1) return std::nullopt;  // slots 0 to 9
    p.slot = u[i] - '0';
  }
  std::string_view rest(u);
  rest.remove_prefix(digits + 1);
  p.directory = !rest.empty() && (rest.back() == '/' || rest.back() == '\\');
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(pos, end - pos);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) p.parts.emplace_back(part);
    pos = end + 1;
  }
  return p;
}

std::string TokenFolder(const std::string& device, int slot) {
  return HomeDir() + "/" + device + "/" + std::to_string(slot);
}

void ResolveSlot(TokenPath& p) {
  if (p.slot < 0) {
    for (int s = 0; s < 10; ++s) {
      if (ReadDescription(p.device, s)) {
        p.slot = s;
        return;
      }
    }
    Fail(CCOM_ERR_NOT_FOUND, "no " + p.device + " token is attached");
  }
  if (!ReadDescription(p.device, p.slot))
    Fail(CCOM_ERR_NOT_FOUND, "no token in " + p.device + std::to_string(p.slot));
}

std::string TokenObjectFile(const TokenPath& p) {
  std::string f = TokenFolder(p.device, p.slot);
  for (const auto& part : p.parts) f += "/" + part;
  return f;
}

std::string TokenDisplayPath(const TokenPath& p) {
  std::string s = p.device + (p.slot >= 0 ? std::to_string(p.slot) : "") + ":";
  for (const auto& part : p.parts) s += "\\" + part;
  if (p.parts.empty() || p.directory) s += "\\";
  return s;
}

bool IsPrivateObject(const TokenPath& p) {
  if (p.parts.empty()) return false;
  for (const auto& part : p.parts)
    if (part == "DDDD") return true;
  const std::string& last = p.parts.back();
  return last == "A001" || last == "B001" || last == "C001" || last == "D001";
}

std::string TokenSecret(const TokenPath& p) {
  const std::string key = SlotName(p.device, p.slot);
  auto desc = ReadDescription(p.device, p.slot);
  if (!desc) Fail(CCOM_ERR_NOT_FOUND, "no token in " + key);
  std::string verifier = DescriptionValue(*desc, "pin");
  // The token's identity: where it sits, its identifier and its PIN record (a fresh salt for
  // every token made, so a token made again is another token).
  const std::string identity =
      TokenFolder(p.device, p.slot) + '\n' + DescriptionValue(*desc, "id") + '\n' + verifier;
  {
    std::lock_guard<std::mutex> lock(Logins().lock);
    auto it = Logins().pins.find(identity);
    if (it != Logins().pins.end()) return it->second.pin;
  }
  if (verifier.empty()) return {};  // a token without PIN
  size_t colon = verifier.find(':');
  if (colon == std::string::npos) Fail(CCOM_ERR_ACCESS, "damaged PIN record of " + key);
  bool cancelled = false;
  auto pin = AskPassword(TokenDisplayPath(p), false, &cancelled);
  if (!pin) {
    if (cancelled) Fail(CCOM_ERR_CANCELLED, "PIN entry cancelled for " + key);
    Fail(CCOM_ERR_ACCESS, "no password callback to ask the PIN of " + key);
  }
  std::string hash = PinHash(*pin, FromHex(verifier.substr(0, colon)));
  std::string expected = FromHex(verifier.substr(colon + 1));
  bool ok = hash.size() == expected.size() && CRYPTO_memcmp(hash.data(), expected.data(), hash.size()) == 0;
  if (!ok) {
    OPENSSL_cleanse(pin->data(), pin->size());
    Fail(CCOM_ERR_ACCESS, "wrong PIN for " + key);
  }
  std::lock_guard<std::mutex> lock(Logins().lock);
  // Logins of the tokens that were in this slot before go: at most one login per slot.
  ForgetSlotLogins(p.device, p.slot);
  TLogin& stored = Logins().pins[identity];
  stored.device = p.device;
  stored.slot = p.slot;
  stored.pin = *pin;
  OPENSSL_cleanse(pin->data(), pin->size());
  return stored.pin;
}

void TokenLogin(const TokenPath& p) {
  std::string s = TokenSecret(p);
  OPENSSL_cleanse(s.data(), s.size());
}

void TokenLogout(const std::string& device, int slot) {
  if (!gLogins) return;
  std::lock_guard<std::mutex> lock(Logins().lock);
  ForgetSlotLogins(device, slot);
}

void TokenLogoutAll() {
  if (!gLogins) return;
  std::lock_guard<std::mutex> lock(Logins().lock);
  for (auto& [k, v] : Logins().pins) OPENSSL_cleanse(v.pin.data(), v.pin.size());
  Logins().pins.clear();
}

std::optional<std::string> TokenAttribute(const std::string& device, int slot, const char* key) {
  auto desc = ReadDescription(device, slot);
  if (!desc) return std::nullopt;
  return DescriptionValue(*desc, key);
}

void CreateToken(const std::string& device, int slot, const std::string& id, const std::string& label,
                 const std::string& pin) {
  std::string folder = TokenFolder(device, slot);
  plat::ForceDirectories(plat::Utf8ToUtf16(folder), 0700);
  std::string text = "id=" + id + "\nlabel=" + label + "\n";
  if (!pin.empty()) {
    uint8_t salt[16];
    RAND_bytes_ex(nullptr, salt, sizeof(salt), 0);
    std::string s(reinterpret_cast<char*>(salt), sizeof(salt));
    std::string h = PinHash(pin, s);
    text += "pin=" + Hex(salt, sizeof(salt)) + ":" + Hex(reinterpret_cast<const uint8_t*>(h.data()), h.size()) + "\n";
  }
  if (!plat::WriteFileAtomic(plat::Utf8ToUtf16(folder + "/.token"), text, 0600))
    Fail(CCOM_ERR_WRITE_FILE, "token description");
}

}  // namespace ccom
