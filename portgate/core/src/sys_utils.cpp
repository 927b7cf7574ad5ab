#include "portgate/sys_utils.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/version.h"

namespace portgate {

namespace {

std::u16string W(std::string_view s) { return plat::Utf8ToUtf16(s); }
std::string U(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

}  // namespace

// ---- System information ---------------------------------------------------------------------

std::string GetWindowsVersionName(uint32_t major, uint32_t minor, uint32_t build, std::string_view servicePack) {
  std::string name;
  if (major == 5) {
    if (minor == 0) name = "Windows 2000";
    else if (minor == 1) name = "Windows XP";
    else if (minor == 2) name = "Windows XP64";
  } else if (major == 6) {
    if (minor == 0) name = "Vista";
    else if (minor == 1) name = "Windows 7";
    else if (minor == 2) name = "Windows 8";
    else if (minor == 3) name = "Windows 8.1";
  } else if (major == 10) {
    name = "Windows 10";
  } else {
    name = std::to_string(major) + "." + std::to_string(minor);
  }
  name += " Build " + std::to_string(build);
  if (!servicePack.empty()) name += " (" + std::string(servicePack) + ")";
  return name;
}

bool IsWindows64() {
  struct utsname u{};
  if (uname(&u) != 0) return sizeof(void*) == 8;
  std::string m = u.machine;
  return m.find("64") != std::string::npos || m == "s390x";
}

std::string GetOSDescription() {
  struct utsname u{};
  std::string name = "Unknown";
  if (uname(&u) == 0) name = std::string(u.sysname) + " " + u.release;
  return name + " " + (IsWindows64() ? "64" : "32") + "-bit";
}

std::string GetModuleFileVersion(const std::string& fileName) {
  std::u16string v = plat::GetFileVersionString(W(fileName));
  return v.empty() ? "0.0.0.0" : U(v);
}

std::string GetComputerNameStr() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string GetExeModuleName() { return U(plat::GetExePath()); }

std::string GetThisModuleName() {
  std::string name = U(plat::GetSelfModuleFileName());
  // The loader names the program as it was started ("./portgate"); that is no path once the
  // working folder changes. This code is linked into the program, so its full path stands.
  if (name.empty() || name.front() != '/') return GetExeModuleName();
  return name;
}

std::string GetLoadedModulePath(const std::string& name) {
  plat::HMODULE h = plat::GetModuleHandle(W(name));
  return h ? U(plat::GetModuleFileName(h)) : std::string();
}

std::string GetModulePath(void* handle) {
  if (!handle) return {};
  return Trim33(U(plat::GetModuleFileName(handle)));
}

std::string SearchFile(const std::string& name) {
  if (name.empty()) return {};
  if (name.find_first_of("\\/") != std::string::npos) return FileExists(name) ? name : std::string();
  std::vector<std::string> dirs = {U(plat::GetExeDir())};
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) dirs.emplace_back(cwd);
  for (auto& d : plat::SplitEnvPath(plat::GetEnvPath())) dirs.push_back(U(d));
  for (auto& d : dirs) {
    std::string p = d;
    if (!p.empty() && p.back() != '/' && p.back() != '\\') p += '/';
    p += name;
    if (FileExists(p)) return p;
  }
  return {};
}

// ---- Files ------------------------------------------------------------------------------------

std::string ExtractFileName(const std::string& path) {
  size_t p = path.find_last_of("\\/");
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string ExtractFileDir(const std::string& path) { return U(plat::ExtractFileDir(W(path))); }

std::string ChangeFileExt(const std::string& path, std::string_view ext) {
  size_t slash = path.find_last_of("\\/");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + std::string(ext);
  return path.substr(0, dot) + std::string(ext);
}

std::string ReplaceFileDir(const std::string& path, const std::string& folder) {
  std::string f = folder;
  if (f.empty() || (f.back() != '\\' && f.back() != '/')) f += '\\';
  return f + ExtractFileName(path);
}

bool FileExists(const std::string& path) { return plat::FileExists(W(path)); }

size_t SkipUtf8Bom(std::string_view data) {
  return data.size() >= 3 && data.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

bool FileHasNoContent(const std::string& fileName) {
  auto size = plat::FileSize(W(fileName));
  if (!size || *size == 0) return true;
  if (*size != 3) return false;
  std::string data;
  if (!plat::ReadFileBytes(W(fileName), data)) return false;
  return SkipUtf8Bom(data) == data.size();
}

bool AppendToFile(const std::string& fileName, std::string_view bytes, bool overwrite) {
  std::string path = plat::MapPath(W(fileName));
  if (overwrite) ::unlink(path.c_str());
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    std::string dir = ExtractFileDir(fileName);
    if (!dir.empty() && !plat::ForceDirectories(W(dir))) return false;
    path = plat::MapPath(W(fileName));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = plat::WriteAllToFd(fd, bytes);
  int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok) errno = saved;
  return ok;
}

bool AppendLineToFile(const std::string& fileName, std::string_view text) {
  return AppendToFile(fileName, text, false) && AppendToFile(fileName, "\r\n", false);
}

std::optional<int64_t> GetFileDate(const std::string& fileName) {
  struct stat st{};
  if (stat(plat::MapPath(W(fileName)).c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtime);
}

std::string MakeUniqueFileName(const std::string& name) {
  if (!plat::FileExists(W(name)) && !plat::DirectoryExists(W(name))) return name;
  std::string ext;
  std::string base = name;
  size_t slash = name.find_last_of("\\/");
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    ext = name.substr(dot);
    base = name.substr(0, dot);
  }
  for (unsigned n = 1;; ++n) {
    std::string candidate = base + "_" + std::to_string(n) + ext;
    if (!plat::FileExists(W(candidate)) && !plat::DirectoryExists(W(candidate))) return candidate;
  }
}

// ---- Texts ------------------------------------------------------------------------------------

std::string LowerAscii(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

size_t PosText(std::string_view sub, std::string_view text, size_t from) {
  if (sub.empty() || from < 1 || text.size() + 1 < from + sub.size()) return 0;
  size_t p = LowerAscii(text).find(LowerAscii(sub), from - 1);
  return p == std::string::npos ? 0 : p + 1;
}

void FetchPart(std::string& text, std::string_view delimiter, std::string& part) {
  size_t p = delimiter.empty() ? std::string::npos : text.find(delimiter);
  if (p == std::string::npos) {
    part = std::move(text);
    text.clear();
    return;
  }
  part = text.substr(0, p);
  text.erase(0, p + delimiter.size());
}

void GetBetween(std::string_view text, std::string_view startMark, std::string_view endMark, std::string& part,
                size_t& endPos, size_t& startPos) {
  part.clear();
  size_t s = PosText(startMark, text, startPos);
  if (s == 0) {
    endPos = 0;
    return;
  }
  startPos = s + startMark.size();
  size_t e = PosText(endMark, text, startPos);
  endPos = e == 0 ? 0 : e - 1;
  if (endPos >= startPos) part = std::string(text.substr(startPos - 1, endPos - startPos + 1));
}

std::string BoolToText(bool value) { return value ? "TRUE" : "FALSE"; }

std::string IntToStr(int64_t value) { return std::to_string(value); }

std::string IndentLines(std::string_view text, std::string_view prefix, std::string_view lineBreak) {
  if (text.empty() || prefix.empty() || lineBreak.empty()) return std::string(text);
  std::string out(prefix);
  size_t i = 0;
  while (i < text.size()) {
    size_t p = text.find(lineBreak, i);
    if (p == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, p - i + lineBreak.size()));
    i = p + lineBreak.size();
    if (i < text.size()) out.append(prefix);
  }
  return out;
}

std::string Trim33(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) < 33) --e;
  return std::string(s.substr(b, e - b));
}

std::string HexUpper(uint64_t value, int minDigits) {
  char buf[32];
  if (minDigits > 16) {
    std::snprintf(buf, sizeof buf, "%0*llX", minDigits, static_cast<unsigned long long>(value));
    return buf;
  }
  // Log records carry several of these: digits by hand, not through the formatted print.
  static const char kDigits[] = "0123456789ABCDEF";
  int n = 0;
  do {
    buf[sizeof buf - 1 - n++] = kDigits[value & 15];
    value >>= 4;
  } while (value != 0);
  while (n < minDigits) buf[sizeof buf - 1 - n++] = '0';
  return std::string(buf + sizeof buf - n, static_cast<size_t>(n));
}

namespace {
std::string DemangledClassName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && d ? d.get() : type.name();
  // Class names as the log shows them carry no namespaces or template arguments.
  size_t angle = name.find('<');
  std::string head = angle == std::string::npos ? name : name.substr(0, angle);
  size_t colon = head.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}
}  // namespace

std::string ClassNameOf(const std::type_info& type) {
  // Every log record of an object names its class: demangled once per type. Never freed, so
  // that objects destroyed at exit can still log.
  struct TNames {
    std::shared_mutex lock;
    std::unordered_map<const std::type_info*, std::string> byType;
  };
  static auto* names = new TNames;
  {
    std::shared_lock<std::shared_mutex> lock(names->lock);
    auto it = names->byType.find(&type);
    if (it != names->byType.end()) return it->second;
  }
  std::string name = DemangledClassName(type);
  std::unique_lock<std::shared_mutex> lock(names->lock);
  names->byType.emplace(&type, name);
  return name;
}

std::string VarRecToStr(const TVarRec& v) {
  struct Visitor {
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(bool x) const { return BoolToText(x); }
    std::string operator()(double x) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.15G", x);
      return buf;
    }
    std::string operator()(const std::string& x) const { return x; }
    std::string operator()(const TObjectRef& o) const {
      if (!o.address) return {};
      return o.className + "(" + HexUpper(reinterpret_cast<uintptr_t>(o.address), 4) + ")";
    }
    std::string operator()(const TPointerArg& p) const { return HexUpper(reinterpret_cast<uintptr_t>(p.value), 4); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace portgate
