/*
 * Answers Windows-style environment queries on Linux: names match without case, and some
 * well-known ones are computed from home, XDG and temporary folders instead of being looked up.
 * GetEnvVar and SetEnvVar are the general entry points; they divert PATH to a semicolon-separated
 * variable of its own and find the real spelling of other names by scanning environ. The PATH
 * functions and the general lookups share one mutex.
 */
#include "platform/env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/text.h"

extern char** environ;

namespace plat {

namespace {

// The Windows-style PATH lives in its own variable so that the Linux PATH stays intact.
constexpr const char* kWinPathVar = "ZRS_PATH";

std::mutex& EnvMutex() {
  static std::mutex m;
  return m;
}

// The real name of a variable that matches without case, or the name itself.
std::string FindEnvName(const std::string& name) {
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    std::string_view n(*e, eq - *e);
    if (SameTextCp1251(n, name)) return std::string(n);
  }
  return name;
}

std::u16string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? Utf8ToUtf16(v) : std::u16string();
}

}  // namespace

std::u16string GetHomeDir() {
  std::u16string h = EnvOrEmpty("HOME");
  if (!h.empty()) return h;
  if (passwd* pw = getpwuid(getuid())) return Utf8ToUtf16(pw->pw_dir);
  return u"/tmp";
}

std::u16string GetConfigDir() {
  std::u16string c = EnvOrEmpty("XDG_CONFIG_HOME");
  if (!c.empty()) return c;
  return GetHomeDir() + u"/.config";
}

std::u16string GetDriveDir(char16_t letter) {
  std::u16string data = EnvOrEmpty("XDG_DATA_HOME");
  if (data.empty()) data = GetHomeDir() + u"/.local/share";
  // Only ASCII capitals are folded, so 'C' and 'c' share the folder "c"; other characters go in
  // unchanged.
  const char16_t lower = letter >= u'A' && letter <= u'Z' ? static_cast<char16_t>(letter - u'A' + u'a') : letter;
  return data + u"/zrs/drives/" + lower;
}

std::u16string GetUserTempDir() {
  std::u16string r = EnvOrEmpty("XDG_RUNTIME_DIR");
  struct stat st{};
  if (!r.empty() && stat(Utf16ToUtf8(r).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid())
    return r;
  std::u16string base = EnvOrEmpty("TMPDIR");
  if (base.empty()) base = u"/tmp";
  std::u16string dir = base + u"/zrs-" + DecimalText(getuid());
  std::string d = Utf16ToUtf8(dir);
  // The result is ignored because the folder may already exist; the lstat below decides. It does
  // not follow links, so a symbolic link of that name fails the folder test and the home folder is
  // returned.
  mkdir(d.c_str(), 0700);
  // Only a folder of our own with no access for others is acceptable.
  if (lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) {
    if ((st.st_mode & 077) != 0) chmod(d.c_str(), 0700);
    return dir;
  }
  return GetHomeDir();
}

std::u16string GetEnvPath() {
  std::lock_guard<std::mutex> lock(EnvMutex());
  // A variable that is set but empty still counts, so an empty path does not bring the Linux PATH
  // back.
  if (const char* v = std::getenv(kWinPathVar)) return Utf8ToUtf16(v);
  std::string p = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (auto& c : p)
    if (c == ':') c = ';';
  return Utf8ToUtf16(p);
}

void SetEnvPath(std::u16string_view value) {
  std::lock_guard<std::mutex> lock(EnvMutex());
  setenv(kWinPathVar, Utf16ToUtf8(value).c_str(), 1);
}

std::vector<std::u16string> SplitEnvPath(std::u16string_view value) {
  std::vector<std::u16string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(u';', start);
    if (end == std::u16string_view::npos) end = value.size();
    // Empty pieces are skipped: "a;;b" gives "a" and "b", and an empty value gives no entries.
    if (end > start) out.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::u16string GetEnvVar(std::u16string_view name) {
  // This comes before the lock: GetEnvPath takes the same non-recursive mutex and would deadlock
  // under it.
  if (SameText16(name, u"PATH")) return GetEnvPath();
  if (SameText16(name, u"APPDATA") || SameText16(name, u"LOCALAPPDATA")) return GetConfigDir();
  if (SameText16(name, u"TEMP") || SameText16(name, u"TMP")) return GetUserTempDir();
  if (SameText16(name, u"USERPROFILE")) return GetHomeDir();
  std::lock_guard<std::mutex> lock(EnvMutex());
  std::string n = FindEnvName(Utf16ToUtf8(name));
  const char* v = std::getenv(n.c_str());
  return v ? Utf8ToUtf16(v) : std::u16string();
}

bool SetEnvVar(std::u16string_view name, std::u16string_view value) {
  if (SameText16(name, u"PATH")) {
    SetEnvPath(value);
    return true;
  }
  std::lock_guard<std::mutex> lock(EnvMutex());
  // Setting "foo" while "Foo" exists changes "Foo" instead of adding a second variable.
  std::string n = FindEnvName(Utf16ToUtf8(name));
  return setenv(n.c_str(), Utf16ToUtf8(value).c_str(), 1) == 0;
}

}  // namespace plat
