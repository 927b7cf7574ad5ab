// mp_store: PSE key stores, key files, password requests and token sessions of mespro3.
#include "mp_store.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/out_buffer.h"
#include "mp_x509.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mp {

namespace {
constexpr const char* kStoreFile = "mespro.pse";
constexpr const char* kLockFile = "mespro.lck";
constexpr int kIterations = 10000;
// Prefix of the PKCS#8 pass phrase, so that a store created without a password still gets one.
constexpr const char* kPassPrefix = "mespro3:";

thread_local std::string tKeyFileAsked;

struct StoreFile {
  std::string salt;   // hex
  int iterations = kIterations;
  std::string check;  // hex
};

std::string Derive(const std::string& password, const std::string& saltHex, int iterations) {
  std::string salt;
  for (size_t i = 0; i + 1 < saltHex.size(); i += 2) salt += static_cast<char>(std::stoi(saltHex.substr(i, 2), nullptr, 16));
  unsigned char out[32];
  Check(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), sizeof out, out) == 1,
        MP_E_INTERNAL, "PKCS5_PBKDF2_HMAC");
  std::string hex = Hex(std::string_view(reinterpret_cast<char*>(out), sizeof out), false);
  plat::SecureWipe(out, sizeof out);
  return hex;
}

std::string StoreFilePath(const Location& loc) { return loc.fs + "/" + kStoreFile; }

// The round count of a store file: decimal digits, 1 to kMaxStoreIterations; anything else is 0,
// which makes the store unreadable (a crafted file must not cost billions of rounds).
int ParseIterations(const std::string& text) {
  if (text.empty() || text.size() > 9) return 0;
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  const long n = std::stol(text);
  return n >= 1 && n <= kMaxStoreIterations ? static_cast<int>(n) : 0;
}

// The store's lock across processes and threads ("mespro.lck"): every writer of the check file
// or of key files holds it, so that each sees the store as the one before left it.
plat::FileLock LockStore(const Location& loc) { return plat::FileLock(plat::Utf8ToUtf16(loc.fs + "/" + kLockFile)); }

void RequireLock(const plat::FileLock& lock, const Location& loc) {
  if (!lock.Held()) Fail(MP_E_READ_KEY_FILE, "cannot lock " + loc.original);
}

bool ReadStoreFile(const Location& loc, StoreFile& sf) {
  std::string text;
  if (loc.fs.empty() || !ReadFile(StoreFilePath(loc), text)) return false;
  if (text.rfind("MESPRO-PSE 1\n", 0) != 0) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "salt") sf.salt = value;
    if (key == "check") sf.check = value;
    if (key == "iter") sf.iterations = ParseIterations(value);
  }
  return !sf.salt.empty() && sf.check.size() == 64 && sf.iterations > 0;
}

void WriteStoreFile(const Location& loc, const std::string& password) {
  unsigned char salt[16];
  Check(RAND_bytes(salt, sizeof salt) == 1, MP_E_INTERNAL, "RAND_bytes");
  StoreFile sf;
  sf.salt = Hex(std::string_view(reinterpret_cast<char*>(salt), sizeof salt), false);
  sf.check = Derive(password, sf.salt, sf.iterations);
  std::string text = "MESPRO-PSE 1\nsalt=" + sf.salt + "\niter=" + std::to_string(sf.iterations) + "\ncheck=" + sf.check + "\n";
  if (!WriteFileAtomic(StoreFilePath(loc), text)) Fail(MP_E_CREATE_KEY_STORE, "cannot write " + StoreFilePath(loc));
}

bool PasswordMatches(const StoreFile& sf, const std::string& password) {
  std::string check = Derive(password, sf.salt, sf.iterations);
  return CRYPTO_memcmp(check.data(), sf.check.data(), check.size()) == 0;
}

MP_PASSWORD_CALLBACK StoreCallback(const Location& loc) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!loc.token) return s.psePassword;
  if (loc.family == "ETOKEN") return s.eTokenPassword;
  if (loc.family == "RUTOKEN") return s.ruTokenPassword;
  if (loc.family == "IKEY") return s.iKeyPassword;
  return s.pkcs11Password;
}

// Asks a password through a callback; cancelled or no callback: MP_E_CANCELLED.
Secret Ask(MP_PASSWORD_CALLBACK cb, bool isNew, const char* path) {
  if (!cb) Fail(MP_E_CANCELLED, "no password callback");
  char buf[MP_PASSWORD_SIZE + 1] = {};
  int32_t n = cb(buf, MP_PASSWORD_SIZE, isNew ? 1 : 0, path);
  buf[MP_PASSWORD_SIZE] = 0;
  Secret pw(std::string(buf, strnlen(buf, MP_PASSWORD_SIZE)));
  plat::SecureWipe(buf, sizeof buf);
  if (n <= 0) Fail(MP_E_CANCELLED, "password request cancelled");
  return pw;
}

void ReportError(bool store, const std::string& path) {
  MP_ERROR_CALLBACK cb;
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    cb = store ? s.pseError : s.keyError;
  }
  if (cb) cb(MP_E_READ_KEY_FILE, path.c_str());
}

Location ResolveStore(const char* path) {
  MP_REQUIRE(path);
  Location loc = Resolve(path);
  if (loc.token && loc.tokenRoot.empty()) {
    SetLastTokenError(MP_E_TOKEN_ACCESS);
    Fail(MP_E_TOKEN_ACCESS, std::string("no token for ") + path);
  }
  return loc;
}

void TidyStore(const Location& loc, const std::string& password);

// The store's password: the open token session, an empty password, or the user's answer. The
// store is tidied with it (TidyStore).
Secret OpenStore(const Location& loc) {
  StoreFile sf;
  if (!ReadStoreFile(loc, sf)) Fail(MP_E_READ_KEY_FILE, "no key store at " + loc.original);
  State& s = S();
  if (loc.token) {
    Secret session;
    bool open = false;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      auto it = s.loggedIn.find(loc.tokenRoot);
      if (it != s.loggedIn.end()) {
        session = Secret(it->second.str());
        open = true;
      }
    }
    if (open) {
      TidyStore(loc, session.str());
      return session;
    }
  }
  Secret pw;
  if (!PasswordMatches(sf, std::string())) {
    pw = Ask(StoreCallback(loc), false, loc.original.c_str());
    if (!PasswordMatches(sf, pw.str())) {
      ReportError(true, loc.original);
      Fail(MP_E_READ_KEY_FILE, "wrong password of " + loc.original);
    }
  }
  if (loc.token) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.loggedIn[loc.tokenRoot] = Secret(pw.str());
  }
  TidyStore(loc, pw.str());
  return pw;
}

Secret PassPhrase(const std::string& password) { return Secret(kPassPrefix + password); }

// The key file text; with `also` the private key is there twice, under each password (a store
// whose password is being changed).
std::string EncodeKey(EVP_PKEY* key, bool ownPassword, const std::string& password, const std::string* also = nullptr) {
  BioPtr bio(CheckPtr(BIO_new(BIO_s_mem()), MP_E_NO_MEMORY, "BIO_new"));
  std::string head = std::string("MESPRO-KEY 1\nprotection=") + (ownPassword ? "key" : "store") + "\n";
  BIO_write(bio.get(), head.data(), static_cast<int>(head.size()));
  Check(PEM_write_bio_PUBKEY(bio.get(), key) == 1, MP_E_WRITE_KEY, "PEM_write_bio_PUBKEY");
  for (const std::string* pw : {&password, also}) {
    if (!pw) continue;
    Secret pass = PassPhrase(*pw);
    Check(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pass.str().data(),
                                        static_cast<int>(pass.str().size()), nullptr, nullptr) == 1,
          MP_E_WRITE_KEY, "PEM_write_bio_PKCS8PrivateKey");
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

PkeyPtr PublicOfKeyFile(const std::string& text) {
  // Only the public block is read: a decoder that cannot take the key would otherwise go on to
  // the encrypted private block and want its pass phrase.
  const char kEnd[] = "-----END PUBLIC KEY-----";
  const size_t begin = text.find("-----BEGIN PUBLIC KEY-----");
  const size_t end = text.find(kEnd, begin == std::string::npos ? 0 : begin);
  if (begin == std::string::npos || end == std::string::npos) return PkeyPtr();
  const std::string block = text.substr(begin, end + sizeof kEnd - 1 - begin) + "\n";
  BioPtr bio(CheckPtr(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), MP_E_NO_MEMORY, "BIO_new_mem_buf"));
  EVP_PKEY* k = PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassPhrase, nullptr);
  ERR_clear_error();
  return PkeyPtr(k);
}

bool OwnPassword(const std::string& text) { return text.find("\nprotection=key\n") != std::string::npos; }

// The PBKDF2 round count of an encrypted private key (PBES2 with PBKDF2, as EncodeKey writes
// it); 0 for any other scheme.
long KeyRounds(const X509_SIG* sig) {
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  const ASN1_OBJECT* oid = nullptr;
  int type = 0;
  const void* value = nullptr;
  if (!alg) return 0;
  X509_ALGOR_get0(&oid, &type, &value, alg);
  if (OBJ_obj2nid(oid) != NID_pbes2 || type != V_ASN1_SEQUENCE) return 0;
  auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_item_unpack(static_cast<const ASN1_STRING*>(value), ASN1_ITEM_rptr(PBE2PARAM)));
  long rounds = 0;
  if (pbe2 && pbe2->keyfunc) {
    X509_ALGOR_get0(&oid, &type, &value, pbe2->keyfunc);
    if (OBJ_obj2nid(oid) == NID_id_pbkdf2 && type == V_ASN1_SEQUENCE) {
      auto* kdf = static_cast<PBKDF2PARAM*>(
          ASN1_item_unpack(static_cast<const ASN1_STRING*>(value), ASN1_ITEM_rptr(PBKDF2PARAM)));
      if (kdf && kdf->iter) rounds = ASN1_INTEGER_get(kdf->iter);
      PBKDF2PARAM_free(kdf);
    }
  }
  PBE2PARAM_free(pbe2);
  return rounds;
}

// The private key under the password: each encrypted block of the file is tried in turn. A
// block that names more than kMaxStoreIterations rounds, or another scheme, is not opened: a
// crafted key file must not cost billions of rounds.
PkeyPtr DecryptKey(const std::string& text, const std::string& password) {
  static const char kBegin[] = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
  static const char kEnd[] = "-----END ENCRYPTED PRIVATE KEY-----";
  Secret pass = PassPhrase(password);
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at + 1)) {
    const size_t end = text.find(kEnd, at);
    const std::string_view block(text.data() + at, end == std::string::npos ? text.size() - at : end + sizeof kEnd - 1 - at);
    BioPtr bio(CheckPtr(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), MP_E_NO_MEMORY, "BIO_new_mem_buf"));
    X509_SIG* sig = PEM_read_bio_PKCS8(bio.get(), nullptr, NoPassPhrase, nullptr);
    EVP_PKEY* k = nullptr;
    if (sig) {
      const long rounds = KeyRounds(sig);
      PKCS8_PRIV_KEY_INFO* p8 = rounds >= 1 && rounds <= kMaxStoreIterations
                                    ? PKCS8_decrypt(sig, pass.str().data(), static_cast<int>(pass.str().size()))
                                    : nullptr;
      if (p8) k = EVP_PKCS82PKEY(p8);
      PKCS8_PRIV_KEY_INFO_free(p8);
      X509_SIG_free(sig);
    }
    ERR_clear_error();
    if (k) return PkeyPtr(k);
  }
  return PkeyPtr();
}

// The private key of a key file under the password, checked against the file's public half: a
// file damaged in either half is refused, and so never written again from what was read.
PkeyPtr DecryptWholeKey(const std::string& text, const std::string& password) {
  PkeyPtr k = DecryptKey(text, password);
  if (!k) return k;
  // The bytes of the file's public block against the key's own encoding: a decoder (and a
  // comparison of keys) may pass over parameters that it does not use.
  std::string stored;
  const char kBegin[] = "-----BEGIN PUBLIC KEY-----";
  const size_t at = text.find(kBegin);
  if (at != std::string::npos) {
    BioPtr bio(CheckPtr(BIO_new_mem_buf(text.data() + at, static_cast<int>(text.size() - at)), MP_E_NO_MEMORY,
                        "BIO_new_mem_buf"));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1 && len > 0)
      stored.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  unsigned char* mine = nullptr;
  const int n = i2d_PUBKEY(k.get(), &mine);
  const bool same = n > 0 && stored.size() == static_cast<size_t>(n) && std::memcmp(stored.data(), mine, stored.size()) == 0;
  OPENSSL_free(mine);
  ERR_clear_error();
  return same ? std::move(k) : PkeyPtr();
}

// Loads one key file of an open store: the store's password, or the key's own one asked.
PkeyPtr LoadKeyFile(const std::string& keyFs, const std::string& keyText, const Secret& storePw) {
  std::string text;
  if (!ReadFile(keyFs, text)) Fail(MP_E_READ_KEY_FILE, "cannot read " + keyText);
  if (!OwnPassword(text)) {
    PkeyPtr k = DecryptWholeKey(text, storePw.str());
    if (!k) Fail(MP_E_READ_KEY_FILE, "cannot decrypt " + keyText + ", or it is damaged");
    return k;
  }
  MP_PASSWORD_CALLBACK cb;
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    cb = s.keyPassword;
  }
  tKeyFileAsked = keyText;
  Secret pw;
  try {
    pw = Ask(cb, false, nullptr);
  } catch (...) {
    tKeyFileAsked.clear();
    throw;
  }
  tKeyFileAsked.clear();
  PkeyPtr k = DecryptWholeKey(text, pw.str());
  if (!k) {
    ReportError(false, keyText);
    Fail(MP_E_READ_KEY_FILE, "wrong password of " + keyText);
  }
  return k;
}

std::vector<std::string> KeyFiles(const Location& loc) {
  std::vector<std::string> out;
  for (const auto& f : ListFiles(loc.fs))
    if (EndsWithNoCase(f, ".key")) out.push_back(f);
  return out;
}

std::string FileNamePart(const std::string& path) {
  size_t p = path.find_last_of("\\/:");
  return p == std::string::npos ? path : path.substr(p + 1);
}

void AddLoaded(PkeyPtr key, const std::string& path) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto& k : s.keys)
    if (k.path == path) {
      k.key = std::move(key);
      return;
    }
  s.keys.push_back(LoadedKey{std::move(key), path});
}
size_t EncryptedBlocks(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"); at != std::string::npos;
       at = text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----", at + 1))
    ++n;
  return n;
}

// What an interrupted writer left, put right under the store's lock: its temporary files (a
// password change leaves private-key copies there, some under the old password) are removed,
// and a key of the store's password that is still there under two passwords (a change stopped
// after the check file) is written again under the check file's password alone. Only with the
// password that the check file names now; a store that cannot be locked (a read-only medium)
// is read as it is.
void TidyStore(const Location& loc, const std::string& password) {
  plat::FileLock lock = LockStore(loc);
  if (!lock.Held()) return;
  plat::RemoveStaleTempFiles(plat::Utf8ToUtf16(loc.fs));
  StoreFile sf;
  if (!ReadStoreFile(loc, sf) || !PasswordMatches(sf, password)) return;
  for (const auto& f : KeyFiles(loc)) {
    const std::string fs = loc.fs + "/" + f;
    std::string text;
    if (!ReadFile(fs, text) || OwnPassword(text) || EncryptedBlocks(text) < 2) continue;
    PkeyPtr k = DecryptWholeKey(text, password);
    if (k) WriteFileAtomic(fs, EncodeKey(k.get(), false, password));
    plat::SecureWipe(text.data(), text.size());
  }
}

}  // namespace

const char* KeyFileForPassword() { return tKeyFileAsked.c_str(); }

int32_t PseGenerate(const char* path, const char* password, bool ask) {
  Location loc = ResolveStore(path);
  if (loc.fs.empty()) Fail(MP_E_NO_KEY_STORE, "no key store path");
  StoreFile sf;
  if (ReadStoreFile(loc, sf)) return MP_E_KEY_STORE_EXISTS;
  if (!plat::ForceDirectories(plat::Utf8ToUtf16(loc.fs), 0700))
    Fail(MP_E_CREATE_KEY_STORE, "cannot create " + loc.fs);
  Secret pw;
  if (password) {
    pw = Secret(password);
  } else if (ask) {
    pw = Ask(StoreCallback(loc), true, loc.original.c_str());
  }
  {
    // A store made meanwhile by another writer is not replaced: its keys would be lost with
    // its password.
    plat::FileLock lock = LockStore(loc);
    RequireLock(lock, loc);
    if (ReadStoreFile(loc, sf)) return MP_E_KEY_STORE_EXISTS;
    // A check file that does not read is kept: its keys open under its password once mended.
    if (PathExists(StoreFilePath(loc))) Fail(MP_E_READ_KEY_FILE, "damaged key store at " + loc.original);
    WriteStoreFile(loc, pw.str());
  }
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (loc.token) s.loggedIn[loc.tokenRoot] = Secret(pw.str());
  s.newStores[loc.fs] = std::move(pw);
  return 0;
}

int32_t PseChangePassword(const char* path, const char* oldPassword, const char* newPassword) {
  Location loc = ResolveStore(path);
  if (!IsDir(loc.fs)) Fail(MP_E_READ_KEY_FILE, std::string("no key store at ") + path);
  plat::FileLock lock = LockStore(loc);
  RequireLock(lock, loc);
  plat::RemoveStaleTempFiles(plat::Utf8ToUtf16(loc.fs));
  StoreFile sf;
  if (!ReadStoreFile(loc, sf)) Fail(MP_E_READ_KEY_FILE, std::string("no key store at ") + path);
  Secret oldPw = oldPassword ? Secret(oldPassword) : Ask(StoreCallback(loc), false, loc.original.c_str());
  if (!PasswordMatches(sf, oldPw.str())) {
    ReportError(true, loc.original);
    Fail(MP_E_READ_KEY_FILE, std::string("wrong password of ") + path);
  }
  Secret newPw = newPassword ? Secret(newPassword) : Ask(StoreCallback(loc), true, loc.original.c_str());
  // The change happens at one step, the rewrite of the check file: before it every key opens
  // under both passwords, after it the keys lose the old one. Stopped anywhere, the store opens
  // under exactly one password, and a change begun again starts from it.
  // Every key is read and checked before anything is written: a damaged or unreadable key file
  // stops the change with the store as it was.
  std::vector<std::pair<std::string, PkeyPtr>> keys;
  for (const auto& f : KeyFiles(loc)) {
    std::string fs = loc.fs + "/" + f, text;
    if (!ReadFile(fs, text)) Fail(MP_E_READ_KEY_FILE, "cannot read " + f);
    if (OwnPassword(text)) continue;
    PkeyPtr k = DecryptWholeKey(text, oldPw.str());
    if (!k) Fail(MP_E_READ_KEY_FILE, "cannot decrypt " + f + ", or it is damaged");
    keys.emplace_back(std::move(fs), std::move(k));
  }
  for (const auto& [fs, k] : keys)
    if (!WriteFileAtomic(fs, EncodeKey(k.get(), false, oldPw.str(), &newPw.str())))
      Fail(MP_E_WRITE_KEY, "cannot write " + fs);
  WriteStoreFile(loc, newPw.str());
  for (const auto& [fs, k] : keys)
    if (!WriteFileAtomic(fs, EncodeKey(k.get(), false, newPw.str()))) Fail(MP_E_WRITE_KEY, "cannot write " + fs);
  State& s = S();
  std::lock_guard<std::mutex> guard(s.mu);
  if (loc.token) s.loggedIn[loc.tokenRoot] = Secret(newPw.str());
  return 0;
}

PkeyPtr GenerateKey(const std::string& algorithm) {
  struct Alg {
    const char* name;
    int nid;
    const char* paramset;
  };
  static const Alg kAlgs[] = {
      {"ECR3410", NID_id_GostR3410_2001, "A"},
      {"ECR3410-CP", NID_id_GostR3410_2001, "A"},
      {"CRYPTOPRO-GOSTR3410-2001-A-PARAMSET", NID_id_GostR3410_2001, "A"},
      {"CRYPTOPRO-GOSTR3410-2001-B-PARAMSET", NID_id_GostR3410_2001, "B"},
      {"CRYPTOPRO-GOSTR3410-2001-C-PARAMSET", NID_id_GostR3410_2001, "C"},
      {"CRYPTOPRO-GOSTR3410-2001-XCHA-PARAMSET", NID_id_GostR3410_2001, "XA"},
      {"CRYPTOPRO-GOSTR3410-2001-XCHB-PARAMSET", NID_id_GostR3410_2001, "XB"},
      {"GOST3410-2012-256-A-PARAMSET", NID_id_GostR3410_2012_256, "TCA"},
      {"GOST3410-2012-256-B-PARAMSET", NID_id_GostR3410_2012_256, "TCB"},
      {"GOST3410-2012-256-C-PARAMSET", NID_id_GostR3410_2012_256, "TCC"},
      {"GOST3410-2012-256-XCHA-PARAMSET", NID_id_GostR3410_2012_256, "XA"},
      {"GOST3410-2012-256-XCHB-PARAMSET", NID_id_GostR3410_2012_256, "XB"},
      {"GOST3410-2012-512-A-PARAMSET", NID_id_GostR3410_2012_512, "A"},
      {"GOST3410-2012-512-B-PARAMSET", NID_id_GostR3410_2012_512, "B"},
  };
  const std::string name = Upper(algorithm);
  EVP_PKEY_CTX* ctx = nullptr;
  if (name == "RSA" || name.rfind("RSA-", 0) == 0) {
    int bits = name == "RSA" ? 2048 : std::atoi(name.c_str() + 4);
    if (bits < 1024 || bits > 8192) Fail(MP_E_NEW_KEYS_ALGORITHM, "bad RSA size " + algorithm);
    ctx = CheckPtr(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), MP_E_KEY_GENERATION, "EVP_PKEY_CTX_new_id");
    if (EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) <= 0) {
      EVP_PKEY_CTX_free(ctx);
      Check(false, MP_E_KEY_GENERATION, "EVP_PKEY_keygen_init");
    }
  } else {
    const Alg* alg = nullptr;
    for (const auto& a : kAlgs)
      if (name == a.name) alg = &a;
    if (!alg) Fail(MP_E_NEW_KEYS_ALGORITHM, "unknown key algorithm " + algorithm);
    if (!Gost()) Fail(MP_E_NEW_KEYS_ALGORITHM, "the GOST engine is not available");
    ctx = CheckPtr(EVP_PKEY_CTX_new_id(alg->nid, Gost()), MP_E_KEY_GENERATION, "EVP_PKEY_CTX_new_id");
    if (EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_ctrl_str(ctx, "paramset", alg->paramset) <= 0) {
      EVP_PKEY_CTX_free(ctx);
      Check(false, MP_E_KEY_GENERATION, "EVP_PKEY_CTX_ctrl_str(paramset)");
    }
  }
  EVP_PKEY* key = nullptr;
  int ok = EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  Check(ok > 0 && key, MP_E_KEY_GENERATION, "EVP_PKEY_keygen");
  return PkeyPtr(key);
}

int32_t NewKeys(const char* psePath, const char* psePassword, const char* keyFile, const char* keyPassword) {
  Location loc = ResolveStore(psePath);
  StoreFile sf;
  if (!ReadStoreFile(loc, sf)) Fail(MP_E_NO_KEY_STORE, std::string("no key store at ") + psePath);
  State& s = S();
  Secret storePw;
  bool known = false;
  if (psePassword && *psePassword) {
    storePw = Secret(psePassword);
  } else {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.newStores.find(loc.fs);
    if (it != s.newStores.end()) {
      storePw = std::move(it->second);
      s.newStores.erase(it);
      known = true;
    }
  }
  if (!known && !(psePassword && *psePassword)) {
    storePw = OpenStore(loc);
  } else if (!PasswordMatches(sf, storePw.str())) {
    ReportError(true, loc.original);
    Fail(MP_E_READ_KEY_FILE, std::string("wrong password of ") + psePath);
  }
  Secret keyPw;
  bool own = false;
  if (keyPassword) {
    own = true;
    if (*keyPassword) {
      keyPw = Secret(keyPassword);
    } else {
      MP_PASSWORD_CALLBACK cb;
      {
        std::lock_guard<std::mutex> lock(s.mu);
        cb = s.keyNewPassword;
      }
      keyPw = Ask(cb, true, keyFile ? keyFile : loc.original.c_str());
    }
  }
  std::string alg;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    alg = s.newKeysAlg;
  }
  PkeyPtr key = GenerateKey(alg);
  std::string name = keyFile && *keyFile ? FileNamePart(keyFile) : std::string();
  if (name.empty()) {
    unsigned char r[6];
    Check(RAND_bytes(r, sizeof r) == 1, MP_E_INTERNAL, "RAND_bytes");
    name = "k" + Hex(std::string_view(reinterpret_cast<char*>(r), sizeof r), false) + ".key";
  }
  const std::string fs = loc.fs + "/" + name;
  std::string text = EncodeKey(key.get(), own, own ? keyPw.str() : storePw.str());
  {
    // The password is checked again under the lock: a change that ran since would not find a
    // key written under its old password, which then opens with neither.
    plat::FileLock lock = LockStore(loc);
    RequireLock(lock, loc);
    if (!ReadStoreFile(loc, sf)) Fail(MP_E_NO_KEY_STORE, std::string("no key store at ") + psePath);
    if (!PasswordMatches(sf, storePw.str())) {
      ReportError(true, loc.original);
      Fail(MP_E_READ_KEY_FILE, std::string("the password of ") + psePath + " has changed");
    }
    if (!plat::CreateFileAtomic(plat::Utf8ToUtf16(fs), text, 0600)) Fail(MP_E_FILE_EXISTS, "cannot create " + fs);
  }
  std::lock_guard<std::mutex> lock(s.mu);
  s.lastGenerated[loc.fs] = {JoinWin(loc.original, name), std::move(key)};
  return 0;
}

bool StoreHoldsKey(EVP_PKEY* pub, const char* psePath, char* keyFileOut) {
  Location loc = ResolveStore(psePath);
  // A single key file names itself; a folder is a store whose keys are listed.
  std::vector<std::pair<std::string, std::string>> candidates;  // fs, library name
  if (!IsDir(loc.fs)) {
    if (!PathExists(loc.fs)) return false;
    std::string dirText = loc.original.substr(0, loc.original.find_last_of("\\/"));
    Location store = Resolve(dirText.c_str());
    OpenStore(store);
    candidates.emplace_back(loc.fs, loc.original);
  } else {
    OpenStore(loc);
    for (const auto& f : KeyFiles(loc)) candidates.emplace_back(loc.fs + "/" + f, JoinWin(loc.original, f));
  }
  for (const auto& [fs, name] : candidates) {
    std::string text;
    if (!ReadFile(fs, text)) continue;
    PkeyPtr k = PublicOfKeyFile(text);
    if (k && EVP_PKEY_eq(k.get(), pub) == 1) {
      if (keyFileOut) zrs::CopyTextCut(std::string_view(name), keyFileOut, zrs::TOutCapacity::WithZero(1024));
      ERR_clear_error();
      return true;
    }
  }
  ERR_clear_error();
  return false;
}

int32_t AddStoreKeys(const char* psePath, const char* keyFile) {
  Location loc = ResolveStore(psePath);
  std::vector<std::pair<std::string, std::string>> files;
  if (keyFile) {
    Location k = Resolve(keyFile);
    if (k.fs.empty() || !PathExists(k.fs)) {
      // A bare name lies in the store.
      k = Resolve(JoinWin(loc.original, FileNamePart(keyFile)).c_str());
    }
    if (k.fs.empty() || !PathExists(k.fs)) Fail(MP_E_KEY_NOT_FOUND, std::string("no key file ") + keyFile);
    files.emplace_back(k.fs, k.original);
  } else {
    for (const auto& f : KeyFiles(loc)) files.emplace_back(loc.fs + "/" + f, JoinWin(loc.original, f));
  }
  Secret storePw = OpenStore(loc);
  if (files.empty()) Fail(MP_E_KEY_NOT_FOUND, std::string("no keys in ") + psePath);
  for (const auto& [fs, name] : files) AddLoaded(LoadKeyFile(fs, name, storePw), name);
  return 0;
}

PkeyPtr StoreKey(const char* psePath, const char* keyFile) {
  Location loc = ResolveStore(psePath);
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.lastGenerated.find(loc.fs);
    if (it != s.lastGenerated.end() &&
        (!keyFile || Lower(FileNamePart(it->second.first)) == Lower(FileNamePart(keyFile))))
      return Ref(it->second.second.get());
  }
  if (!keyFile) Fail(MP_E_NO_KEY_FILE, std::string("no new key in ") + psePath);
  Location k = Resolve(JoinWin(loc.original, FileNamePart(keyFile)).c_str());
  Secret storePw = OpenStore(loc);
  return LoadKeyFile(k.fs, k.original, storePw);
}

PkeyPtr FindLoadedKey(EVP_PKEY* pub) {
  if (!pub) return nullptr;
  // The keys are compared outside the library's lock: a comparison is curve arithmetic, and every
  // signature of every thread looks its key up here.
  std::vector<PkeyPtr> keys;
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    keys.reserve(s.keys.size());
    for (const auto& k : s.keys) keys.push_back(Ref(k.key.get()));
  }
  for (auto& k : keys)
    if (EVP_PKEY_eq(k.get(), pub) == 1) {
      ERR_clear_error();
      return std::move(k);
    }
  ERR_clear_error();
  return nullptr;
}

bool TokenPinRequired(const char* path) {
  Location loc = Resolve(path);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!loc.token || loc.tokenRoot.empty()) {
    // A token that is gone has no session any more.
    for (auto it = s.loggedIn.begin(); it != s.loggedIn.end();)
      it = IsDir(it->first) ? std::next(it) : s.loggedIn.erase(it);
    return true;
  }
  return s.loggedIn.find(loc.tokenRoot) == s.loggedIn.end();
}

bool TokenLogout(const char* path) {
  Location loc = Resolve(path);
  if (!loc.token || loc.tokenRoot.empty()) {
    SetLastTokenError(MP_E_TOKEN_ACCESS);
    return false;
  }
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.loggedIn.erase(loc.tokenRoot);
  return true;
}

int32_t TokenInfo(const char* path, int32_t type, std::string& out) {
  Location loc = Resolve(path);
  if (!loc.token || loc.tokenRoot.empty()) {
    SetLastTokenError(MP_E_TOKEN_ACCESS);
    return MP_E_TOKEN_ACCESS;
  }
  const char* key = type == MP_TOKEN_DEVICE_NAME ? "device=" : type == MP_TOKEN_ID ? "serial=" : type == MP_TOKEN_SLOT_NAME ? "reader=" : nullptr;
  if (!key) return MP_E_PARAM_NOT_FOUND;
  std::string text;
  if (!ReadFile(loc.tokenRoot + "/token.info", text)) return MP_E_PARAM_NOT_FOUND;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key, 0) == 0) {
      out = line.substr(std::strlen(key));
      return 0;
    }
  }
  return MP_E_PARAM_NOT_FOUND;
}

bool TokenInserted(const char* family, int32_t slot) {
  if (slot < 0 || slot > 9) return false;
  std::string dir = plat::MapPath8(HomeDir() + "/tokens/" + family + std::to_string(slot));
  return IsDir(dir);
}

void CloseSessions() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.loggedIn.clear();
  s.newStores.clear();
  s.lastGenerated.clear();
  s.keys.clear();
  s.certs.clear();
  s.cas.clear();
  s.crls.clear();
  s.verified.clear();
  s.certFiles.clear();
  s.dn.clear();
  s.dn.shrink_to_fit();
  s.eku.clear();
  s.eku.shrink_to_fit();
  s.policies.clear();
  s.policies.shrink_to_fit();
  s.keys.shrink_to_fit();
  s.certs.shrink_to_fit();
  s.cas.shrink_to_fit();
  s.crls.shrink_to_fit();
  ++s.trustGeneration;
}

}  // namespace mp
