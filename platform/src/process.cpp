#include "platform/process.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace plat {

namespace {
std::u16string ReadLink(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return Utf8ToUtf16(std::string(buf, static_cast<size_t>(n)));
}
}  // namespace

std::u16string GetExePath() { return ReadLink("/proc/self/exe"); }

std::u16string GetExeDir() {
  std::u16string e = GetExePath();
  return e.substr(0, e.rfind(u'/') + 1);
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }
uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

std::u16string GetProcessImagePath(uint32_t pid) {
  if (pid == 0) return {};
  std::u16string p = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  if (p.size() > 260) p.resize(260);
  return p;
}

uint32_t FindProcessByImagePath(std::u16string_view path) {
  std::vector<uint32_t> pids;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      unsigned long v = std::strtoul(e->d_name, &end, 10);
      if (end && *end == 0 && v > 0) pids.push_back(static_cast<uint32_t>(v));
    }
    closedir(d);
  }
  std::sort(pids.begin(), pids.end());
  bool nameOnly = path.find_first_of(u"\\/") == std::u16string_view::npos;
  for (uint32_t pid : pids) {
    std::u16string img = GetProcessImagePath(pid);
    if (img.empty()) continue;
    if (nameOnly ? SameText16(ExtractFileName(img), path) : SameText16(img, path)) return pid;
  }
  return 0;
}

}  // namespace plat
