#pragma once
// mp_core: the library's process-wide state, its error model and export guard, OpenSSL handles,
// buffers handed to callers, and the mapping of key-store and token paths to folders.
#include <openssl/pem.h>  // before cms.h, which declares its PEM readers only then
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "mespro3/mespro3.h"
#include "platform/gost_engine.h"
#include "platform/openssl_call.h"

namespace mp {

// ---- OpenSSL handles (the platform's owning pointers; CMS is the library's own) ----------
struct CmsFree { void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); } };
using X509Ptr = plat::ossl::Ptr<X509>;
using ReqPtr = plat::ossl::Ptr<X509_REQ>;
using CrlPtr = plat::ossl::Ptr<X509_CRL>;
using PkeyPtr = plat::ossl::Ptr<EVP_PKEY>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using BioPtr = plat::ossl::Ptr<BIO>;
using NamePtr = plat::ossl::Ptr<X509_NAME>;
using StorePtr = plat::ossl::Ptr<X509_STORE>;

X509Ptr Dup(X509* c);
PkeyPtr Ref(EVP_PKEY* k);

// The pass-phrase callback of every PEM read that has no password to give: without one OpenSSL
// would prompt on the terminal; this one refuses, so an encrypted block fails to decode.
int NoPassPhrase(char* buf, int size, int rwflag, void* u);

// A text that is wiped when it goes.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string s) : s_(std::move(s)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : s_(std::move(o.s_)) { o.Wipe(); }
  Secret& operator=(Secret&& o) noexcept;
  ~Secret() { Wipe(); }
  const std::string& str() const { return s_; }
  void Wipe();

 private:
  std::string s_;
};

ENGINE* Gost();  // the GOST engine, loaded once (nullptr when absent)

// ---- Errors ----------------------------------------------------------------------------------
// A library result code with a detail line for the error listing.
class MpError : public std::runtime_error {
 public:
  MpError(int32_t code, const std::string& detail) : std::runtime_error(detail), code(code) {}
  int32_t code;
};
[[noreturn]] void Fail(int32_t code, const std::string& detail);
// The library's way into OpenSSL: a failed call becomes MpError(code), naming the call and the
// text of OpenSSL's error queue, so that each call gives the library's own result code.
void Check(bool ok, int32_t code, const char* call);
template <class T>
T* CheckPtr(T* p, int32_t code, const char* call) {
  Check(p != nullptr, code, call);
  return p;
}

void SetLastError(int32_t code, const std::string& detail = {});
int32_t LastError();
void SetLastTokenError(int32_t code);
int32_t LastTokenError();
std::string DetailListing();

// Test seam: ZRS_MESPRO3_FAIL="Name=code,..." makes the named exports fail with that code.
int32_t InjectedFailure(const char* name);

// The one guard of every export: the injected failure, then the call; an exception becomes
// its code (or MP_E_INTERNAL) and the thread's last error.
template <class F>
int32_t Guard(const char* name, F&& f) {
  if (int32_t injected = InjectedFailure(name)) {
    SetLastError(injected, std::string(name) + ": injected failure");
    return injected;
  }
  try {
    Gost();  // GOST keys in certificates and stores decode only with the engine loaded
    int32_t r = f();
    SetLastError(r);
    return r;
  } catch (const MpError& e) {
    SetLastError(e.code, std::string(name) + ": " + e.what());
    return e.code;
  } catch (const plat::TOutsideCallError& e) {
    SetLastError(MP_E_INTERNAL, std::string(name) + ": " + e.what());
    return MP_E_INTERNAL;
  } catch (const std::bad_alloc&) {
    SetLastError(MP_E_NO_MEMORY, name);
    return MP_E_NO_MEMORY;
  } catch (...) {
    SetLastError(MP_E_INTERNAL, name);
    return MP_E_INTERNAL;
  }
}
// The same for exports that answer a pointer: nullptr on failure, the code in the last error.
template <class T, class F>
T* GuardPtr(const char* name, F&& f) {
  T* out = nullptr;
  Guard(name, [&]() -> int32_t {
    out = f();
    return 0;
  });
  return out;
}
#define MP_REQUIRE(p) \
  do {                \
    if (!(p)) ::mp::Fail(MP_E_NULL_POINTER, #p " is null"); \
  } while (0)

// ---- Buffers handed out ----------------------------------------------------------------------
char* AllocText(std::string_view s);
void* AllocBytes(std::string_view b);
void FreeAllocated(void* p);
// Output of SignBufferEx-like calls: *out null allocates; otherwise the capacity is checked.
int32_t PutOutput(const std::string& data, void** out, int32_t* outLength);
std::string_view InBytes(const void* p, int32_t length);

// ---- Paths -----------------------------------------------------------------------------------
std::string HomeDir();
// A key-store, key-file or token path of the library resolved to the file system.
struct Location {
  std::string original;   // as given (8-bit)
  std::string fs;         // file-system path; empty when a token path finds no token
  bool token = false;
  std::string family;     // ETOKEN, RUTOKEN, IKEY, PKCS11
  int slot = -1;
  std::string tokenRoot;  // folder of the token (empty when absent)
};
Location Resolve(const char* path);
bool PathExists(const std::string& fs);
bool IsDir(const std::string& fs);
std::string JoinWin(const std::string& dir, const std::string& name);  // "dir\name"
std::vector<std::string> ListFiles(const std::string& dirFs);         // plain file names, sorted
bool ReadFile(const std::string& fs, std::string& out);
bool WriteFileAtomic(const std::string& fs, std::string_view data);
std::string Lower(std::string s);
std::string Upper(std::string s);
bool EndsWithNoCase(const std::string& s, std::string_view tail);
std::string Hex(std::string_view bytes, bool upper);

// ---- Library state ---------------------------------------------------------------------------
struct LoadedKey {
  PkeyPtr key;
  std::string path;  // key file, as the library names it
};

struct DnItem {
  std::string oid;
  std::string value;  // UTF-8
};
struct OidFlag {
  std::string oid;
  int32_t critical = 0;
};

// The algorithms and flags of signatures and envelopes. Each thread keeps the values it set, so
// that operations running on several threads, each naming its own cipher, digest and flags, do
// not change one another's; a thread that set none sees the values set last by any thread.
struct Settings {
  std::string cipher = "RUS-GAMMAR";
  std::string digest = "R3410-R3411";
  uint32_t pkcs7Flags = 0;
  uint32_t verifyFlags = 0;
  bool insertCert = false;
};
Settings CurrentSettings();
// Changes the calling thread's values (and the values of threads that set none).
template <class F>
void ChangeSettings(F&& change);

struct State {
  std::mutex mu;
  ENGINE* gost = nullptr;
  int initCount = 0;
  std::string cipher = "RUS-GAMMAR";  // the values set last by any thread (see Settings)
  std::string digest = "R3410-R3411";
  uint32_t pkcs7Flags = 0;
  uint32_t verifyFlags = 0;
  uint32_t requestFlags = 0;
  bool insertCert = false;
  std::string newKeysAlg = "ECR3410";

  std::vector<DnItem> dn;
  bool signTool = false;
  uint32_t keyUsage = 0;
  int32_t keyUsageCritical = 0;
  std::vector<OidFlag> eku, policies;

  MP_PASSWORD_CALLBACK keyPassword = nullptr, keyNewPassword = nullptr, psePassword = nullptr;
  MP_PASSWORD_CALLBACK eTokenPassword = nullptr, ruTokenPassword = nullptr, pkcs11Password = nullptr,
                       iKeyPassword = nullptr;
  MP_ERROR_CALLBACK keyError = nullptr, pseError = nullptr;

  std::vector<LoadedKey> keys;          // private keys added
  std::vector<X509Ptr> certs;           // certificates added (own and others)
  std::vector<X509Ptr> cas;             // CA certificates
  std::vector<CrlPtr> crls;
  std::map<std::string, std::pair<std::string, X509Ptr>> certFiles;  // file -> (its stamp, decoded)
  uint64_t trustGeneration = 0;  // changes whenever the CAs or CRLs change
  // Certificates that passed the check recently: digest -> (generation, flags, when).
  std::map<std::string, std::tuple<uint64_t, uint32_t, int64_t>> verified;
  std::map<std::string, Secret> loggedIn;   // token folder -> PIN of the open session
  std::map<std::string, Secret> newStores;  // store folder -> password given at its creation
  std::map<std::string, std::pair<std::string, PkeyPtr>> lastGenerated;  // store folder -> key file, key
};
State& S();
void RequireInit();  // MP_E_NOT_INITIALIZED before PKCS7Init

// The calling thread's own settings, once it set one.
std::optional<Settings>& ThreadSettings();

template <class F>
void ChangeSettings(F&& change) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  Settings shared{s.cipher, s.digest, s.pkcs7Flags, s.verifyFlags, s.insertCert};
  std::optional<Settings>& own = ThreadSettings();
  if (!own) own = shared;
  change(*own);
  change(shared);
  s.cipher = shared.cipher;
  s.digest = shared.digest;
  s.pkcs7Flags = shared.pkcs7Flags;
  s.verifyFlags = shared.verifyFlags;
  s.insertCert = shared.insertCert;
}

}  // namespace mp
