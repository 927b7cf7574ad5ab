#pragma once
// token_store.h: the files of one token under $ZRS_PKCS11_HOME/tokens/<serial>/: its state
// (label, PIN retry counters, the token key wrapped under each PIN) and its objects, one file
// each. Folders are 0700, files 0600, every file is replaced atomically, and read-modify-write
// of the state runs under a file lock so that several processes can share a token.
// Private objects are encrypted with the token key, which only a correct PIN unwraps.
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "object.h"

namespace zrs::p11 {

// A secret that is wiped when it goes. It is built in place from the caller's bytes: moving a
// short string copies its bytes out of the string's inline buffer and leaves them behind.
struct Secret {
  std::string v;
  Secret() = default;
  Secret(const void* p, size_t n) {
    if (n) v.assign(static_cast<const char*>(p), n);
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }
  void Wipe();
  bool empty() const { return v.empty(); }
};

struct TokenState {
  bool initialized = false;  // C_InitToken has run (the state file exists)
  std::string label;
  uint64_t nextId = 1;
  uint32_t userTries = 0;  // tries left
  uint32_t soTries = 0;
  uint32_t kdfIterations = 100000;
  std::string soWrap;    // token key under the SO PIN
  std::string userWrap;  // token key under the user PIN; empty until C_InitPIN
};

// Wraps the token key under a PIN (PBKDF2-HMAC-SHA256, AES-256-GCM), and back; Unwrap fails
// exactly when the PIN is wrong.
std::string WrapTokenKey(const Secret& key, const std::string& pin, uint32_t iterations);
bool UnwrapTokenKey(const std::string& blob, const std::string& pin, uint32_t iterations, Secret& key);
void NewTokenKey(Secret& key);

struct DirStamp {
  int64_t sec = 0, nsec = 0;
  ino_t ino = 0;
  bool operator==(const DirStamp&) const = default;
};

class TokenStore {
 public:
  // Opening the store removes what writers killed while writing left in it.
  explicit TokenStore(std::string dir);
  const std::string& Dir() const { return dir_; }

  // The stored state (not initialised when there is none).
  TokenState Load() const;
  // fn changes the state read under the lock; it is written back when fn returns true.
  bool Update(const std::function<bool(TokenState&)>& fn);

  struct Entry {
    uint64_t id;
    bool isPrivate;
  };
  std::vector<Entry> ListObjects() const;
  bool ReadObject(const Entry& e, const Secret* tokenKey, Attributes& out) const;
  bool WriteObject(uint64_t id, bool isPrivate, const Secret* tokenKey, const Attributes& attrs);
  bool DeleteObject(uint64_t id);
  void DeleteAllObjects();
  // Changes whenever an object file is added, replaced or removed.
  DirStamp ObjectsStamp() const;

 private:
  bool EnsureDirs() const;
  std::string ObjectPath(uint64_t id, bool isPrivate) const;
  std::string dir_;
};

}  // namespace zrs::p11
