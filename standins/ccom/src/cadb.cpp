// Cadb: files and token objects by name.
#include "cadb.h"

#include <unistd.h>

#include <openssl/rand.h>

#include <cctype>
#include <optional>

#include "ccom/ccom.h"
#include "errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "token_tree.h"

namespace ccom::cadb {
namespace {

struct Target {
  std::u16string file;
  std::optional<TokenPath> token;
};

enum class Login { None, Private, Always };

Target Resolve(std::string_view name, Login login) {
  if (name.empty()) Fail(CCOM_ERR_PARAM, "empty object name");
  Target t;
  t.token = ParseTokenPath(name);
  if (!t.token) {
    std::string head(name.substr(0, 7));
    for (auto& c : head) c = char(std::toupper(static_cast<unsigned char>(c)));
    if ((head.rfind("ETOKEN", 0) == 0 || head.rfind("RUTOKEN", 0) == 0) && name.find(':') != std::string_view::npos)
      Fail(CCOM_ERR_PARAM, "malformed token object name " + std::string(name));
    t.file = WidePath(name);
    return t;
  }
  ResolveSlot(*t.token);
  // Existence needs no login; reading a private object and every change do.
  if (login == Login::Always || (login == Login::Private && IsPrivateObject(*t.token))) TokenLogin(*t.token);
  t.file = plat::Utf8ToUtf16(TokenObjectFile(*t.token));
  return t;
}

// Inside a folder of objects: the unit being written, and the one committed.
constexpr std::u16string_view kStagingPrefix = u".ccom-new-";
constexpr std::u16string_view kCommitted = u".ccom-commit";

std::u16string Join(const std::u16string& dir, std::u16string_view name) {
  std::u16string s = dir;
  s += u'/';
  s += name;
  return s;
}

// The folder as the file system names it (names are matched without case elsewhere).
std::u16string NativeDir(const std::u16string& file) {
  return plat::Utf8ToUtf16(plat::MapPath(plat::ExtractFileDir(file)));
}

void RemoveFolderWithFiles(const std::u16string& dir) {
  for (const auto& e : plat::ListDirectory(dir))
    if (!e.isDirectory) plat::DeleteFile(Join(dir, e.name));
  plat::RemoveDirectory(dir);
}

// Moves the objects of a committed unit over the old ones. Another process doing the same at
// the same time finds some already moved.
void FinishCommitted(const std::u16string& dir) {
  const std::u16string committed = Join(dir, kCommitted);
  if (!plat::DirectoryExists(committed)) return;
  for (const auto& e : plat::ListDirectory(committed)) {
    if (e.isDirectory) continue;
    const std::u16string from = Join(committed, e.name);
    if (!plat::RenameFile(from, Join(dir, e.name), true) && plat::FileExists(from))
      Fail(CCOM_ERR_WRITE_FILE, "cannot complete the objects written to " + plat::Utf16ToUtf8(dir));
  }
  plat::RemoveDirectory(committed);
}

std::u16string RandomSuffix() {
  uint8_t b[8];
  // OpenSSL's generator by its own name: RAND_bytes is also an entry point of this library.
  if (RAND_bytes_ex(nullptr, b, sizeof(b), 0) != 1) Fail(CCOM_ERR_RAND, "RAND_bytes_ex");
  static const char16_t* hex = u"0123456789abcdef";
  std::u16string s;
  for (uint8_t c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

}  // namespace

size_t Read(std::string_view name, void* buf, size_t cap) {
  Target t = Resolve(name, Login::Private);
  std::string data;
  if (!plat::FileExists(t.file) || !plat::ReadFileBytes(t.file, data))
    Fail(CCOM_ERR_NOT_FOUND, "cannot read " + std::string(name));
  if (data.size() > cap) Fail(CCOM_ERR_READ_FILE, std::string(name) + " does not fit the buffer");
  std::copy(data.begin(), data.end(), static_cast<char*>(buf));
  return data.size();
}

std::string ReadAll(std::string_view name, size_t limit) {
  Target t = Resolve(name, Login::Private);
  std::string data;
  if (!plat::FileExists(t.file) || !plat::ReadFileBytes(t.file, data))
    Fail(CCOM_ERR_NOT_FOUND, "cannot read " + std::string(name));
  if (data.size() > limit) Fail(CCOM_ERR_READ_FILE, std::string(name) + " is too large");
  return data;
}

size_t Write(std::string_view name, const void* data, size_t len) {
  Target t = Resolve(name, Login::Always);
  std::u16string dir = plat::ExtractFileDir(t.file);
  if (!dir.empty() && !plat::DirectoryExists(dir) && !plat::ForceDirectories(dir, 0700))
    Fail(CCOM_ERR_WRITE_FILE, "cannot create the folder of " + std::string(name));
  // What a writer of this folder killed before its rename left.
  if (!dir.empty()) plat::RemoveStaleTempFiles(dir);
  // Objects of the library are keys and containers, on disk as on tokens: the user's only.
  if (!plat::WriteFileAtomic(t.file, std::string_view(static_cast<const char*>(data), len), 0600))
    Fail(CCOM_ERR_WRITE_FILE, "cannot write " + std::string(name));
  return len;
}

bool Exists(std::string_view name) {
  Target t = Resolve(name, Login::None);
  return plat::FileExists(t.file) || plat::DirectoryExists(t.file);
}

bool Access(std::string_view name, int mode) {
  Target t = Resolve(name, Login::None);
  std::string native = plat::MapPath(t.file);
  int m = F_OK;
  if (mode & 2) m |= W_OK;
  if (mode & 4) m |= R_OK;
  return ::access(native.c_str(), m) == 0;
}

size_t Erase(std::string_view name) {
  Target t = Resolve(name, Login::Always);
  auto size = plat::FileSize(t.file);
  if (!plat::FileExists(t.file) || !size) return 0;
  if (!plat::DeleteFile(t.file)) Fail(CCOM_ERR_ACCESS, "cannot erase " + std::string(name));
  return size_t(*size);
}

bool RemoveDir(std::string_view name) {
  Target t = Resolve(name, Login::Always);
  if (t.token && t.token->parts.empty()) return false;  // never the token itself
  return plat::DirectoryExists(t.file) && plat::RemoveDirectory(t.file);
}

}  // namespace ccom::cadb

namespace ccom::cadb {

namespace {

// What an interrupted write left in a folder of objects, removed under the folder's lock (so no
// live writer is at work): a committed unit is completed, a staging folder never committed goes
// (its values never became the container), and temporary files of killed writers go.
void Tidy(const std::u16string& dir) {
  FinishCommitted(dir);
  for (const auto& e : plat::ListDirectory(dir))
    if (e.isDirectory && std::u16string_view(e.name).substr(0, kStagingPrefix.size()) == kStagingPrefix)
      RemoveFolderWithFiles(Join(dir, e.name));
  plat::RemoveStaleTempFiles(dir);
}

// The lock of a folder of objects across processes: writers of a unit, and readers that may
// complete one, take it.
class FolderLock {
 public:
  FolderLock(const std::u16string& dir, const std::string& object) : lock_(dir) {
    if (!lock_.Held()) Fail(CCOM_ERR_ACCESS, "cannot lock the folder of " + object);
  }

 private:
  plat::FileLock lock_;
};

}  // namespace

void WriteGroup(const std::vector<GroupObject>& objects, const char* seam) {
  if (objects.empty()) return;
  std::vector<Target> targets;
  for (const auto& o : objects) targets.push_back(Resolve(o.name, Login::Always));
  const std::u16string folder = plat::ExtractFileDir(targets[0].file);
  for (const auto& t : targets)
    if (plat::ExtractFileDir(t.file) != folder) Fail(CCOM_ERR_PARAM, "the objects of a unit lie in different folders");
  if (!folder.empty() && !plat::DirectoryExists(folder) && !plat::ForceDirectories(folder, 0700))
    Fail(CCOM_ERR_WRITE_FILE, "cannot create the folder of " + objects[0].name);
  const std::u16string dir = NativeDir(targets[0].file);
  // One writer per folder at a time, across processes: another's staging folder is never taken
  // for a dead writer's.
  FolderLock lock(dir, objects[0].name);
  Tidy(dir);

  int step = 0;
  const std::u16string staging = Join(dir, std::u16string(kStagingPrefix) + RandomSuffix());
  if (!plat::CreateDirectory(staging, 0700)) Fail(CCOM_ERR_WRITE_FILE, "cannot write " + objects[0].name);
  std::vector<std::u16string> names;
  for (size_t i = 0; i < objects.size(); ++i) {
    KillPoint(seam, ++step);
    // The name the object has now, whatever the case it was asked by.
    names.push_back(plat::ExtractFileName(plat::Utf8ToUtf16(plat::MapPath(targets[i].file))));
    if (!plat::WriteFileAtomic(Join(staging, names.back()), objects[i].data, 0600)) {
      RemoveFolderWithFiles(staging);
      Fail(CCOM_ERR_WRITE_FILE, "cannot write " + objects[i].name);
    }
  }
  KillPoint(seam, ++step);
  const std::u16string committed = Join(dir, kCommitted);
  if (!plat::RenameFile(staging, committed, false)) {
    RemoveFolderWithFiles(staging);
    Fail(CCOM_ERR_WRITE_FILE, "cannot commit " + objects[0].name);
  }
  for (const auto& name : names) {
    KillPoint(seam, ++step);
    if (!plat::RenameFile(Join(committed, name), Join(dir, name), true))
      Fail(CCOM_ERR_WRITE_FILE, "cannot complete " + objects[0].name + " (completed when next read)");
  }
  KillPoint(seam, ++step);
  plat::RemoveDirectory(committed);
}

std::vector<std::string> ReadGroup(const std::vector<std::string>& names, size_t limit) {
  std::vector<std::string> out;
  if (names.empty()) return out;
  Target t = Resolve(names[0], Login::None);
  std::optional<FolderLock> lock;
  if (plat::DirectoryExists(plat::ExtractFileDir(t.file))) {
    const std::u16string dir = NativeDir(t.file);
    lock.emplace(dir, names[0]);
    Tidy(dir);
  }
  for (const auto& name : names) out.push_back(ReadAll(name, limit));
  return out;
}

}  // namespace ccom::cadb
