// mp_core: process state, errors, the export guard, buffers and path mapping of mespro3.
#include "mp_core.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/out_buffer.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mp {

X509Ptr Dup(X509* c) {
  if (c) X509_up_ref(c);
  return X509Ptr(c);
}
int NoPassPhrase(char*, int, int, void*) { return -1; }

PkeyPtr Ref(EVP_PKEY* k) {
  if (k) EVP_PKEY_up_ref(k);
  return PkeyPtr(k);
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    Wipe();
    s_ = std::move(o.s_);
    o.Wipe();
  }
  return *this;
}
void Secret::Wipe() {
  plat::SecureWipe(s_.data(), s_.capacity());
  s_.clear();
}

// ---- Errors ----------------------------------------------------------------------------------
namespace {
thread_local int32_t tLastError = 0;
thread_local int32_t tLastTokenError = 0;
thread_local std::string tDetail;
}  // namespace

void Fail(int32_t code, const std::string& detail) { throw MpError(code, detail); }

void Check(bool ok, int32_t code, const char* call) {
  if (ok) {
    ERR_clear_error();
    return;
  }
  throw MpError(code, std::string(call) + "; " + plat::ossl::ErrorQueueText());
}

void SetLastError(int32_t code, const std::string& detail) {
  tLastError = code;
  if (code != 0) tDetail = detail.empty() ? "error " + std::to_string(code) : detail;
}
int32_t LastError() { return tLastError; }
void SetLastTokenError(int32_t code) { tLastTokenError = code; }
int32_t LastTokenError() { return tLastTokenError; }
std::string DetailListing() {
  if (tLastError == 0) return "no error\n";
  return "error " + std::to_string(tLastError) + "\n" + tDetail + "\n";
}

int32_t InjectedFailure(const char* name) {
  const char* env = std::getenv("ZRS_MESPRO3_FAIL");
  if (!env || !*env) return 0;
  std::string_view list(env);
  const size_t n = std::strlen(name);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    if (key.size() == n && key.compare(0, n, name) == 0) {
      if (eq == std::string_view::npos) return MP_E_INTERNAL;
      int32_t code = std::atoi(std::string(item.substr(eq + 1)).c_str());
      return code == 0 ? MP_E_INTERNAL : code;
    }
  }
  return 0;
}

// ---- Buffers ---------------------------------------------------------------------------------
char* AllocText(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}
void* AllocBytes(std::string_view b) {
  void* p = std::malloc(b.empty() ? 1 : b.size());
  if (!p) throw std::bad_alloc();
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p;
}
void FreeAllocated(void* p) { std::free(p); }

int32_t PutOutput(const std::string& data, void** out, int32_t* outLength) {
  MP_REQUIRE(out);
  MP_REQUIRE(outLength);
  if (data.size() > INT32_MAX) Fail(MP_E_WRITE_OUTPUT, "output too large");
  const int32_t n = static_cast<int32_t>(data.size());
  if (*out == nullptr) {
    *out = AllocBytes(data);
    *outLength = n;
    return 0;
  }
  return zrs::CopyToOutBuffer(MP_E_BUFFER_TOO_SMALL, data.data(), data.size(), *out, outLength);
}

std::string_view InBytes(const void* p, int32_t length) {
  if (!p || length <= 0) Fail(MP_E_NULL_POINTER, "no input");
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(length));
}

// ---- Paths -----------------------------------------------------------------------------------
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
bool EndsWithNoCase(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && Lower(s.substr(s.size() - tail.size())) == Lower(std::string(tail));
}
std::string Hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string HomeDir() {
  std::u16string home = plat::GetEnvVar(u"ZRS_MESPRO3_HOME");
  if (!home.empty()) return plat::MapPath(home);
  std::u16string data = plat::GetEnvVar(u"XDG_DATA_HOME");
  if (data.empty()) data = plat::GetHomeDir() + u"/.local/share";
  return plat::MapPath(data) + "/zrs/mespro3";
}

bool PathExists(const std::string& fs) {
  struct stat st;
  return !fs.empty() && ::stat(fs.c_str(), &st) == 0;
}
bool IsDir(const std::string& fs) {
  struct stat st;
  return !fs.empty() && ::stat(fs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinWin(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  return (last == '\\' || last == '/' || last == ':') ? dir + name : dir + "\\" + name;
}

std::vector<std::string> ListFiles(const std::string& dirFs) {
  std::vector<std::string> out;
  for (const auto& e : plat::ListDirectory(plat::Utf8ToUtf16(dirFs)))
    if (!e.isDirectory) out.push_back(plat::Utf16ToUtf8(e.name));
  std::sort(out.begin(), out.end());
  return out;
}

bool ReadFile(const std::string& fs, std::string& out) { return plat::ReadFileBytes(plat::Utf8ToUtf16(fs), out); }
bool WriteFileAtomic(const std::string& fs, std::string_view data) {
  return plat::WriteFileAtomic(plat::Utf8ToUtf16(fs), data, 0600);
}

namespace {
const char* const kFamilies[] = {"ETOKEN", "RUTOKEN", "IKEY", "PKCS11"};

// The folder of a token: tokens/<FAMILY><n>, and for PKCS#11 the module folder inside it.
std::string TokenRoot(const std::string& family, int slot, const std::string& module) {
  std::string root = HomeDir() + "/tokens/" + family + std::to_string(slot);
  if (!module.empty()) root += "/" + module;
  std::string mapped = plat::MapPath8(root);
  return IsDir(mapped) ? mapped : std::string();
}
}  // namespace

Location Resolve(const char* path) {
  Location loc;
  if (!path) return loc;
  loc.original = path;
  const std::string upper = Upper(loc.original);
  for (const char* fam : kFamilies) {
    const size_t n = std::strlen(fam);
    if (upper.compare(0, n, fam) != 0) continue;
    size_t pos = n;
    int slot = -1;
    if (pos < upper.size() && std::isdigit(static_cast<unsigned char>(upper[pos]))) slot = upper[pos++] - '0';
    if (pos >= upper.size() || upper[pos] != ':') break;  // not a token path: a disk path
    loc.token = true;
    loc.family = fam;
    std::string rest = loc.original.substr(pos + 1);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    std::string module;
    if (loc.family == "PKCS11") {
      size_t slash = rest.find('/');
      module = Upper(rest.substr(0, slash));
      rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
      if (module.empty()) return loc;
    }
    for (int s = slot < 0 ? 0 : slot; s <= (slot < 0 ? 9 : slot); ++s) {
      std::string root = TokenRoot(loc.family, s, module);
      if (root.empty()) continue;
      loc.slot = s;
      loc.tokenRoot = root;
      break;
    }
    if (loc.tokenRoot.empty()) return loc;
    loc.fs = rest.empty() ? loc.tokenRoot : plat::MapPath8(loc.tokenRoot + "/" + rest);
    while (loc.fs.size() > 1 && loc.fs.back() == '/') loc.fs.pop_back();
    return loc;
  }
  loc.fs = plat::MapPath(plat::Cp1251ToUtf16(loc.original));
  while (loc.fs.size() > 1 && loc.fs.back() == '/') loc.fs.pop_back();
  return loc;
}

// ---- State -----------------------------------------------------------------------------------
State& S() {
  // Never destroyed: callers may still reach the library while the process exits (a wrapper that
  // finalises it at unload). The last PKCS7Final empties it, so an unloaded library leaves nothing.
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* state = new (storage) State();
  return *state;
}

std::optional<Settings>& ThreadSettings() {
  thread_local std::optional<Settings> own;
  return own;
}

Settings CurrentSettings() {
  if (const std::optional<Settings>& own = ThreadSettings()) return *own;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return Settings{s.cipher, s.digest, s.pkcs7Flags, s.verifyFlags, s.insertCert};
}

void RequireInit() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.initCount <= 0) Fail(MP_E_NOT_INITIALIZED, "PKCS7Init was not called");
}

ENGINE* Gost() {
  static ENGINE* engine = [] {
    plat::ossl::TGostEngine& gost = plat::ossl::TGostEngine::Instance();
    if (!gost.Ok()) return static_cast<ENGINE*>(nullptr);
    // Keys and contexts of the library hold the engine until the library is finalised, which a
    // caller may do while the process exits: a reference of our own keeps it until then.
    ENGINE_init(gost.Engine());
    // GOST keys in certificates, stores and messages are found by OID only through defaults.
    ENGINE_set_default(gost.Engine(), ENGINE_METHOD_ALL);
    ERR_clear_error();
    return gost.Engine();
  }();
  return engine;
}

}  // namespace mp
