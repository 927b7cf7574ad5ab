#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/env.h"
#include "platform/library.h"
#include "platform/text.h"

namespace plat {

namespace {

bool Exists(const std::string& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0;
}

// The entry of dir whose name equals name without case, or empty.
std::string MatchInDir(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) return {};
  std::u16string want = Utf8ToUtf16(name);
  std::string found;
  while (dirent* e = readdir(d)) {
    if (SameText16(Utf8ToUtf16(e->d_name), want)) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

bool WriteAllToFd(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

bool Fail() {
  SetLastError(static_cast<uint32_t>(errno), {});
  return false;
}

// Where a path that a NUL cuts short maps: under a file, so that every operation on it fails
// (ENOTDIR), also when a caller appends to it.
constexpr char kNoSuchPath[] = "/dev/null/invalid-path";

// "X:" followed by "\\", "/" or nothing: a Windows drive letter (never a one-letter file name).
bool IsDrivePath(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
         (p.size() == 2 || p[2] == '\\' || p[2] == '/');
}

}  // namespace

std::string MapPath8(std::string_view utf8Path) {
  // The system's texts end at their first NUL: a path that holds one would name another file.
  if (utf8Path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return kNoSuchPath;
  }
  std::string p(utf8Path);
  if (IsDrivePath(p)) p = Utf16ToUtf8(GetDriveDir(static_cast<char16_t>(p[0]))) + p.substr(2);
  for (auto& c : p)
    if (c == '\\') c = '/';
  if (p.empty() || Exists(p)) return p;
  // Walk the components, matching each against its folder without case.
  std::string out = p[0] == '/' ? "" : ".";
  bool relative = p[0] != '/';
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    if (i >= p.size()) break;
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string comp = p.substr(i, j - i);
    std::string next = out + "/" + comp;
    if (!Exists(next) && comp != "." && comp != "..") {
      std::string m = MatchInDir(out, comp);
      if (m.empty()) {  // not there in any case: the rest keeps the caller's spelling
        out += "/" + p.substr(i);
        return relative ? out.substr(2) : out;
      }
      next = out + "/" + m;
    }
    out = next;
    i = j;
  }
  if (relative) out = out.substr(2);
  if (!p.empty() && p.back() == '/' && (out.empty() || out.back() != '/')) out += '/';
  return out;
}

std::string MapPath(std::u16string_view path) { return MapPath8(Utf16ToUtf8(path)); }

bool FileExists(std::u16string_view path) {
  struct stat st{};
  return stat(MapPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(std::u16string_view path) {
  struct stat st{};
  return stat(MapPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<uint64_t> FileSize(std::u16string_view path) {
  struct stat st{};
  if (stat(MapPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool DeleteFile(std::u16string_view path) { return ::unlink(MapPath(path).c_str()) == 0 || Fail(); }

bool RemoveDirectory(std::u16string_view path) { return ::rmdir(MapPath(path).c_str()) == 0 || Fail(); }

bool CreateDirectory(std::u16string_view path, unsigned mode) {
  return ::mkdir(MapPath(path).c_str(), mode) == 0 || Fail();
}

bool ForceDirectories(std::u16string_view path, unsigned mode) {
  std::string p = MapPath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  struct stat st{};
  if (stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0 && !ForceDirectories(Utf8ToUtf16(p.substr(0, slash)), mode))
    return false;
  return ::mkdir(p.c_str(), mode) == 0 || errno == EEXIST || Fail();
}

bool RenameFile(std::u16string_view from, std::u16string_view to, bool replace) {
  std::string a = MapPath(from), b = MapPath(to);
  if (replace) return ::rename(a.c_str(), b.c_str()) == 0 || Fail();
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0 || Fail();
}

bool ReadFileBytes(std::u16string_view path, std::string& out) {
  out.clear();
  int fd = ::open(MapPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return Fail();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

namespace {

// Marks the temporary files of WriteFileAtomic; the writer's process number follows.
constexpr char kTempMark[] = ".zrs-tmp-";

// The start of process pid in clock ticks since boot (field 22 of its stat line): a clock that
// the wall clock's steps do not move. Empty when it cannot be told.
std::optional<uint64_t> ProcessStartTicks(long pid) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After the name: state is field 3; the start time is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str() || *end) return std::nullopt;
  return ticks;
}

// This process's PID namespace: process numbers of another one say nothing here.
std::optional<uint64_t> PidNamespace() {
  struct stat st{};
  if (::stat("/proc/self/ns/pid", &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_ino);
}

// Parses the decimal number at p up to stop; advances p past stop.
bool TakeNumber(const char*& p, char stop, uint64_t& out) {
  char* end = nullptr;
  if (*p < '0' || *p > '9') return false;
  out = std::strtoull(p, &end, 10);
  if (*end != stop) return false;
  p = end + (stop ? 1 : 0);
  return true;
}

// Whether the temporary file name (a WriteFileAtomic one) was left by a writer that is certainly
// gone: one of this PID namespace whose number is free, or now held by a process that started at
// another time. A writer of another namespace, and a name that does not say its writer's
// namespace and start (as earlier versions named them), may still be writing: its file stays.
bool IsStaleTempFile(const std::string& dir, const std::string& name, std::optional<uint64_t> ns) {
  size_t mark = name.rfind(kTempMark);
  if (!ns || mark == std::string::npos || mark == 0) return false;
  const char* p = name.c_str() + mark + sizeof kTempMark - 1;
  uint64_t pid = 0, ticks = 0, fileNs = 0, rnd = 0;
  if (!TakeNumber(p, '-', pid) || !TakeNumber(p, '-', ticks) || !TakeNumber(p, '-', fileNs) ||
      !TakeNumber(p, '\0', rnd) || pid == 0 || pid > 0x7fffffff || fileNs != *ns)
    return false;
  struct stat st{};
  if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  // The number is in use: by the writer, or by a later process that got it after the writer ended.
  const auto started = ProcessStartTicks(static_cast<long>(pid));
  return started && *started != ticks;
}

// "<pid>-<start ticks>-<namespace>" of this process, made again after a fork. Kept in plain
// storage: a thread-local with a destructor would run it after a library holding this layer
// was unloaded.
std::string WriterTag() {
  static thread_local long pid = 0;
  static thread_local char tag[80];
  if (pid != ::getpid()) {
    pid = ::getpid();
    std::snprintf(tag, sizeof tag, "%s", TempFileWriterTag(pid, ProcessStartTicks(pid).value_or(0)).c_str());
  }
  return tag;
}

}  // namespace

std::string TempFileWriterTag(long pid, uint64_t startTicks) {
  return std::to_string(pid) + "-" + std::to_string(startTicks) + "-" + std::to_string(PidNamespace().value_or(0));
}

std::string TempFileWriterTag(long pid) { return TempFileWriterTag(pid, ProcessStartTicks(pid).value_or(0)); }

size_t RemoveStaleTempFiles(std::u16string_view dir) {
  std::string d = MapPath(dir);
  DIR* h = opendir(d.empty() ? "." : d.c_str());
  if (!h) return 0;
  std::vector<std::string> stale;
  const auto ns = PidNamespace();
  while (dirent* e = readdir(h))
    if (IsStaleTempFile(d, e->d_name, ns)) stale.emplace_back(e->d_name);
  closedir(h);
  size_t removed = 0;
  for (auto& n : stale)
    if (::unlink((d + "/" + n).c_str()) == 0) ++removed;
  return removed;
}

FileLock::FileLock(std::u16string_view path) {
  const std::string p = MapPath(path);
  fd_ = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    Fail();
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Fail();
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

namespace {
// The file a replacement must land on: a symbolic link is followed, so that the link stays a
// link to the new contents.
std::string ReplacementTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n <= 0) break;
    link.resize(static_cast<size_t>(n));
    if (link[0] != '/') {
      size_t slash = target.rfind('/');
      link = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + link;
    }
    target = std::move(link);
  }
  return target;
}

// The rename itself reaches the disk only with its folder: without this a crash soon after
// could bring the old file back after the caller was told of the new one.
void SyncFolderOf(const std::string& file) {
  size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool WriteWhole(std::u16string_view path, std::string_view data, unsigned mode, bool noReplace) {
  std::string target = ReplacementTarget(MapPath(path));
  // A file that is replaced keeps its permissions; a new one gets the mode asked for.
  struct stat old{};
  const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = target + kTempMark + WriterTag() + "-" + std::to_string(rng() % 1000000000ULL);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : mode);
  if (fd < 0) return Fail();
  bool ok = (!replacing || ::fchmod(fd, old.st_mode & 07777) == 0) && WriteAllToFd(fd, data) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && (noReplace ? ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
                       : ::rename(tmp.c_str(), target.c_str())) == 0) {
    SyncFolderOf(target);
    return true;
  }
  int saved = errno;
  ::unlink(tmp.c_str());
  errno = saved;
  return Fail();
}

}  // namespace

bool WriteFileAtomic(std::u16string_view path, std::string_view data, unsigned mode) {
  return WriteWhole(path, data, mode, false);
}

bool CreateFileAtomic(std::u16string_view path, std::string_view data, unsigned mode) {
  return WriteWhole(path, data, mode, true);
}

bool CreateFileExclusive(std::u16string_view path, std::string_view data, unsigned mode) {
  std::string target = MapPath(path);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail();
  bool ok = WriteAllToFd(fd, data);
  ok = (::close(fd) == 0) && ok;
  if (!ok) ::unlink(target.c_str());
  return ok || Fail();
}

std::vector<DirEntry> ListDirectory(std::u16string_view dir) {
  std::vector<DirEntry> out;
  std::string d = MapPath(dir);
  DIR* h = opendir(d.empty() ? "." : d.c_str());
  if (!h) return out;
  while (dirent* e = readdir(h)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntry de;
    de.name = Utf8ToUtf16(n);
    struct stat st{};
    const std::string full = d + "/" + n;
    if (lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) de.isLink = true;
    if (stat(full.c_str(), &st) == 0) {
      de.isDirectory = S_ISDIR(st.st_mode);
      de.size = static_cast<uint64_t>(st.st_size);
      de.mtime = st.st_mtime;
    }
    out.push_back(std::move(de));
  }
  closedir(h);
  return out;
}

std::u16string ExtractFileName(std::u16string_view path) {
  size_t p = path.find_last_of(u"\\/");
  return std::u16string(p == std::u16string_view::npos ? path : path.substr(p + 1));
}

std::u16string ExtractFileDir(std::u16string_view path) {
  size_t p = path.find_last_of(u"\\/");
  if (p == std::u16string_view::npos) return {};
  if (p == 0) return std::u16string(path.substr(0, 1));
  return std::u16string(path.substr(0, p));
}

std::u16string IncludeTrailingBackslash(std::u16string_view path) {
  std::u16string s(path);
  if (s.empty() || (s.back() != u'\\' && s.back() != u'/')) s += u'\\';
  return s;
}

}  // namespace plat
