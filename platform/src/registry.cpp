#include "platform/registry.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/text.h"

namespace plat {

namespace {

constexpr char kValuesFile[] = ".values";
constexpr char kLockFile[] = ".lock";
constexpr char kHeader[] = "; zrs registry key values";
// ERROR_FILE_CORRUPT: a key's values file that does not read whole.
constexpr uint32_t kErrorFileCorrupt = 1392;

std::string RootFolder(uint32_t root) {
  if (root != HKEY_CURRENT_USER) return {};
  return MapPath(RegistryFolder()) + "/HKEY_CURRENT_USER";
}

// The key path as folder parts; false for a part that cannot be a folder name.
bool SplitKeyPath(std::u16string_view path, std::vector<std::string>& parts) {
  parts.clear();
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string_view::npos) j = path.size();
    std::u16string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    if (part == u"." || part == u".." || part.find(u'/') != std::u16string_view::npos ||
        part.find(u'\0') != std::u16string_view::npos || part == u".values" || part == u".lock")
      return false;
    parts.push_back(Utf16ToUtf8(part));
  }
  return true;
}

bool IsDir(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Serialises writers across processes (the program and the zrsreg tool).
class WriterLock {
 public:
  WriterLock() : lock_(LockFile()) {}

 private:
  static std::u16string LockFile() {
    std::string dir = MapPath(RegistryFolder());
    ForceDirectories(Utf8ToUtf16(dir), 0700);
    return Utf8ToUtf16(dir + "/" + kLockFile);
  }
  FileLock lock_;
};

std::string Escape(std::u16string_view s) {
  std::string u = Utf16ToUtf8(s), out;
  for (char c : u) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Reads a quoted text at pos (just after the opening quote); pos ends after the closing quote.
bool Unquote(const std::string& line, size_t& pos, std::u16string& out) {
  std::string u;
  while (pos < line.size()) {
    char c = line[pos++];
    if (c == '"') {
      out = Utf8ToUtf16(u);
      return true;
    }
    if (c == '\\' && pos < line.size()) {
      char e = line[pos++];
      u += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else {
      u += c;
    }
  }
  return false;
}

using ValueList = std::vector<std::pair<std::u16string, RegValue>>;

// The values of a key's file. damaged (when asked) tells a file that is there and does not read
// as a whole: it cannot be read, lacks the header line, ends inside a line (cut short) or holds a
// line that is no value. What reads is given either way.
ValueList ReadValues(const std::string& folder, bool* damaged = nullptr) {
  ValueList values;
  std::string raw;
  const std::string file = folder + "/" + kValuesFile;
  if (damaged) *damaged = false;
  if (!ReadFileBytes(Utf8ToUtf16(file), raw)) {
    if (damaged) *damaged = GetLastError() != ENOENT;
    return values;
  }
  bool bad = raw.empty() || raw.rfind(std::string(kHeader) + "\n", 0) != 0 || raw.back() != '\n';
  size_t start = 0;
  while (start < raw.size()) {
    size_t nl = raw.find('\n', start);
    if (nl == std::string::npos) nl = raw.size();
    std::string line = raw.substr(start, nl - start);
    start = nl + 1;
    if (line.empty() || line[0] == ';') continue;
    bad = true;  // until it reads
    if (line.size() < 3 || line[0] != '"') continue;
    size_t pos = 1;
    std::u16string name;
    if (!Unquote(line, pos, name) || pos >= line.size() || line[pos] != '=') continue;
    ++pos;
    RegValue v;
    if (line.compare(pos, 6, "dword:") == 0) {
      std::string hex = line.substr(pos + 6);
      if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        continue;
      v.type = REG_DWORD;
      v.dword = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    } else if (pos < line.size() && line[pos] == '"') {
      ++pos;
      if (!Unquote(line, pos, v.text)) continue;
      v.type = REG_SZ;
    } else {
      continue;
    }
    values.emplace_back(std::move(name), std::move(v));
    bad = false;
  }
  if (damaged) *damaged = bad;
  return values;
}

std::string FormatValues(const ValueList& values) {
  std::string out = std::string(kHeader) + "\n";
  for (const auto& [name, v] : values) {
    out += "\"" + Escape(name) + "\"=";
    if (v.type == REG_DWORD) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "dword:%08x", v.dword);
      out += buf;
    } else {
      out += "\"" + Escape(v.text) + "\"";
    }
    out += "\n";
  }
  return out;
}

}  // namespace

std::u16string RegistryFolder() {
  if (const char* d = std::getenv("ZRS_REGISTRY_DIR"); d && *d) return Utf8ToUtf16(d);
  return GetConfigDir() + u"/zrs/registry";
}

bool RegKey::Open(uint32_t root, std::u16string_view path, bool create) {
  Close();
  std::string folder = RootFolder(root);
  std::vector<std::string> parts;
  if (folder.empty() || !SplitKeyPath(path, parts)) return false;
  if (create && !ForceDirectories(Utf8ToUtf16(folder), 0700)) return false;
  for (const auto& part : parts) {
    // Match each part without case; a missing one keeps the caller's spelling.
    std::string next = MapPath8(folder + "/" + part);
    if (!IsDir(next)) {
      if (!create || ::mkdir(next.c_str(), 0700) != 0) {
        if (!(create && errno == EEXIST && IsDir(next))) return false;
      }
    }
    folder = next;
  }
  if (!IsDir(folder)) return false;
  folder_ = folder;
  // What a writer killed before its rename left.
  RemoveStaleTempFiles(Utf8ToUtf16(folder_));
  return true;
}

void RegKey::Close() { folder_.clear(); }

std::optional<RegValue> RegKey::GetValue(std::u16string_view name) const {
  if (!IsOpen()) return std::nullopt;
  for (auto& [n, v] : ReadValues(folder_))
    if (SameText16(n, name)) return v;
  return std::nullopt;
}

bool RegKey::Store(std::u16string_view name, const RegValue* value) {
  if (!IsOpen() || !IsDir(folder_)) return false;
  WriterLock lock;
  // What a writer killed before its rename left.
  RemoveStaleTempFiles(Utf8ToUtf16(folder_));
  // A file that does not read whole is left as it is: writing back what could be read of it
  // would drop the rest for good.
  bool damaged = false;
  ValueList values = ReadValues(folder_, &damaged);
  if (damaged) {
    std::fprintf(stderr, "zrs registry: %s/%s is damaged: left as it is, the value is not stored\n", folder_.c_str(),
                 kValuesFile);
    SetLastError(kErrorFileCorrupt, folder_ + "/" + kValuesFile + " is damaged");
    return false;
  }
  auto it = std::find_if(values.begin(), values.end(), [&](const auto& p) { return SameText16(p.first, name); });
  if (!value) {
    if (it == values.end()) return false;
    values.erase(it);
  } else if (it != values.end()) {
    it->second = *value;  // the name keeps the spelling it was created with
  } else {
    values.emplace_back(std::u16string(name), *value);
  }
  return WriteFileAtomic(Utf8ToUtf16(folder_ + "/" + kValuesFile), FormatValues(values), 0600);
}

bool RegKey::SetDWord(std::u16string_view name, uint32_t value) {
  RegValue v;
  v.type = REG_DWORD;
  v.dword = value;
  return Store(name, &v);
}

bool RegKey::SetString(std::u16string_view name, std::u16string_view value) {
  RegValue v;
  v.type = REG_SZ;
  v.text = value;
  return Store(name, &v);
}

bool RegKey::DeleteValue(std::u16string_view name) { return Store(name, nullptr); }

std::vector<std::u16string> RegKey::ValueNames() const {
  std::vector<std::u16string> names;
  if (IsOpen())
    for (auto& [n, v] : ReadValues(folder_)) names.push_back(n);
  return names;
}

std::vector<std::u16string> RegKey::SubKeyNames() const {
  std::vector<std::u16string> names;
  if (!IsOpen()) return names;
  for (const auto& e : ListDirectory(Utf8ToUtf16(folder_)))
    if (e.isDirectory) names.push_back(e.name);
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return CompareText16(a, b) < 0; });
  return names;
}

WaitEvent::WaitEvent() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

WaitEvent::~WaitEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void WaitEvent::Set() {
  uint64_t one = 1;
  // The counter only needs to be non-zero; a full counter is just as set.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void WaitEvent::Reset() {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
}

bool WaitEvent::IsSet() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool RegChangeNotify::Attach(const RegKey& key, bool watchSubTree, uint32_t filter) {
  Detach();
  if (!key.IsOpen()) return false;
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return false;
  filter_ = filter;
  subTree_ = watchSubTree;
  if (!AddWatches(key.Folder(), watchSubTree)) {
    Detach();
    return false;
  }
  return true;
}

bool RegChangeNotify::AddWatches(const std::string& folder, bool recurse) {
  uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF |
                  IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd_, folder.c_str(), mask) < 0) return false;
  if (recurse)
    for (const auto& e : ListDirectory(Utf8ToUtf16(folder)))
      if (e.isDirectory && !AddWatches(folder + "/" + Utf16ToUtf8(e.name), true)) return false;
  return true;
}

void RegChangeNotify::Detach() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RegChangeNotify::IsWatchedChange(const void* raw) const {
  const auto* ev = static_cast<const inotify_event*>(raw);
  // The key itself removed or renamed: every watcher hears of it.
  if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) return true;
  std::string name = ev->len ? std::string(ev->name) : std::string();
  if (ev->mask & IN_ISDIR) return (filter_ & REG_NOTIFY_CHANGE_NAME) != 0;
  // Values are replaced by a rename over ".values"; its temporary files are not changes.
  if (name == kValuesFile) return (filter_ & REG_NOTIFY_CHANGE_LAST_SET) != 0;
  return false;
}

RegWaitResult RegChangeNotify::Wait(int timeoutMs, const WaitEvent* stop) {
  if (fd_ < 0) return RegWaitResult::Failed;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (stop && stop->IsSet()) return RegWaitResult::Stopped;
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return RegWaitResult::Timeout;
      wait = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, stop ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return RegWaitResult::Failed;
    }
    if (n == 0) continue;  // the deadline test above answers
    if (stop && (fds[1].revents & POLLIN)) return RegWaitResult::Stopped;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return RegWaitResult::Failed;
    if (!(fds[0].revents & POLLIN)) continue;
    alignas(inotify_event) char buf[8192];
    ssize_t len = ::read(fd_, buf, sizeof buf);
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return RegWaitResult::Failed;
    }
    bool changed = false;
    for (ssize_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->mask & IN_Q_OVERFLOW) changed = true;  // events were lost: assume the worst
      else if (IsWatchedChange(ev)) changed = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    if (changed) return RegWaitResult::Changed;
  }
}

}  // namespace plat
