#include "framework/zr_sys_tools.h"

#include "platform/env.h"
#include "platform/ini.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"

namespace zrs {

namespace {
// Whether dir (lower case) occurs in path (lower case) as a whole entry end: the occurrence
// ends the text or is followed by ";".
bool ContainsEntry(const std::u16string& path, const std::u16string& dir) {
  for (size_t pos = path.find(dir); pos != std::u16string::npos; pos = path.find(dir, pos + 1)) {
    size_t end = pos + dir.size();
    if (end == path.size() || path[end] == u';') return true;
  }
  return false;
}
}  // namespace

void AddDirsToEnvPath(const std::vector<std::u16string>& dirs) {
  const std::u16string original = plat::GetEnvPath();
  std::u16string path = original;
  for (const auto& dir : dirs) {
    if (path.empty()) {
      path = dir;
      continue;
    }
    if (ContainsEntry(plat::LowerCase16(path), plat::LowerCase16(dir))) continue;
    path = dir + u";" + path;
  }
  if (!plat::SameText16(path, original)) plat::SetEnvPath(path);
}

std::u16string GetSelfModuleFileName() {
  std::u16string f = plat::GetSelfModuleFileName();
  if (f.rfind(u"\\\\?\\", 0) == 0) f.erase(0, 4);
  return f;
}

std::u16string GetTrimmedModuleName(plat::HMODULE module) {
  std::u16string f = plat::GetModuleFileName(module);
  size_t b = f.find_first_not_of(u' ');
  size_t e = f.find_last_not_of(u' ');
  return b == std::u16string::npos ? std::u16string() : f.substr(b, e - b + 1);
}

std::u16string IniReadStringSafe(std::u16string_view fileName, std::u16string_view section,
                                 std::u16string_view ident, std::u16string_view def) {
  try {
    return plat::IniReadString(fileName, section, ident, def);
  } catch (...) {
    return std::u16string(def);
  }
}

std::u16string GetProcessImagePath(uint32_t processId) { return plat::GetProcessImagePath(processId); }

uint32_t FindProcessByImagePath(std::u16string_view path) { return plat::FindProcessByImagePath(path); }

}  // namespace zrs
