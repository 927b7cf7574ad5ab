#include "framework/ext_libs.h"

#include <mutex>

#include "framework/exceptions.h"
#include "framework/zr_sys_tools.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"

namespace zrs {

namespace {

struct RootState {
  std::mutex lock;
  std::u16string root;
  std::vector<std::u16string> searchList;
};

RootState& State() {
  static RootState s;
  return s;
}

bool HasDirPart(std::u16string_view name) { return name.find_first_of(u"\\/:") != std::u16string_view::npos; }

}  // namespace

void SetLibRootPath(std::u16string_view root) {
  // No root is not the root "\": it would put "\EXE\" and its kin on PATH and refuse every
  // real root afterwards.
  if (root.empty()) return;
  std::u16string withSlash = plat::IncludeTrailingBackslash(root);
  RootState& s = State();
  std::vector<std::u16string> dirs;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.root.empty()) {
      if (s.root == withSlash) return;
      throw Exception(u"Could not set ZrsRoot to '" + std::u16string(root) + u"'. Already set to '" + s.root + u"'.");
    }
    s.root = withSlash;
    dirs = {withSlash + u"EXE\\", withSlash + u"SYSTEM\\", withSlash + u"USER\\"};
    s.searchList = dirs;
  }
  AddDirsToEnvPath(dirs);
}

std::u16string GetLibRootPath() {
  std::lock_guard<std::mutex> g(State().lock);
  return State().root;
}

std::vector<std::u16string> GetLibSearchList() {
  std::lock_guard<std::mutex> g(State().lock);
  return State().searchList;
}

void ResetLibRootPath() {
  std::lock_guard<std::mutex> g(State().lock);
  State().root.clear();
  State().searchList.clear();
}

std::u16string FindLibraryFile(std::u16string_view fileName) {
  std::u16string file(fileName);
  if (HasDirPart(file) || plat::IsSystemLibraryName(file)) return file;
  // A Windows name stands for the Linux file the loader would open in that folder.
  std::u16string linuxName = plat::Utf8ToUtf16(plat::MapLibraryFileName(file));
  auto holds = [&](const std::u16string& dir) { return plat::FileExists(plat::IncludeTrailingBackslash(dir) + linuxName); };
  std::u16string exeDir = plat::GetExeDir();
  if (holds(exeDir)) return exeDir + file;
  for (const auto& dir : GetLibSearchList())
    if (holds(dir)) return dir + file;
  return file;
}

plat::HMODULE ZrLoadLibrary(std::u16string_view fileName) {
  // There are no error boxes to suppress here: a missing file is only a result.
  return plat::LoadLibrary(FindLibraryFile(fileName));
}

}  // namespace zrs
