#pragma once
// What the fuzz targets over stored files share: one temporary folder per process (reused by
// every input, so nothing grows), writing an input as a file, cutting an input into parts.
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzsupport {

// Folders of earlier runs under base whose process is gone: a run that ends abruptly (a timeout,
// a deadly signal, an out-of-memory stop) leaves its folder, and the next run removes it.
inline void RemoveAbandonedDirs(const std::string& base, const std::string& tag) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(tag + "-", 0) != 0) continue;
    const char* rest = name.c_str() + tag.size() + 1;
    char* end = nullptr;
    const long pid = std::strtol(rest, &end, 10);
    if (end == rest || *end != '-' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code rec;
    std::filesystem::remove_all(entry.path(), rec);
  }
}

// The process's folder "<tmp>/<tag>-<pid>-XXXXXX" (0700), made on first use; removed at exit,
// when a sanitizer stops the run, else by the next run of any target with the same tag. The
// readers under test replace files durably: in memory (/dev/shm) a sync costs nothing.
inline const std::string& TempDir(const char* tag) {
  static const std::string dir = [tag] {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/";
    RemoveAbandonedDirs(base, tag);
    std::string tmpl = std::string(base) + tag + "-" + std::to_string(::getpid()) + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    static std::string removeAtExit;
    removeAtExit = tmpl;
    auto remove = [] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    };
    std::atexit(remove);
    __sanitizer_set_death_callback(remove);
    return tmpl;
  }();
  return dir;
}

// Seeds that a target makes when it starts (its keys are made at run time, never kept in the
// tree): the folder joins the run's corpus folders, after those named. Not when the run reads
// single inputs (a finding replayed), which a folder among them would turn into a fuzzing run.
inline void AddSeedFolder(int* argc, char*** argv, const std::string& folder) {
  bool anyFolder = false;
  for (int i = 1; i < *argc; ++i) {
    struct stat st {};
    if ((*argv)[i][0] != '-' && ::stat((*argv)[i], &st) == 0 && S_ISDIR(st.st_mode)) anyFolder = true;
  }
  if (!anyFolder) return;
  static std::vector<char*> args;
  static std::string added;
  added = folder;
  args.assign(*argv, *argv + *argc);
  args.push_back(added.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
}

inline void MakeDirs(const std::string& path) {
  for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
    ::mkdir(path.substr(0, p).c_str(), 0700);
  ::mkdir(path.c_str(), 0700);
}

// Writes the bytes as the whole file (the folder must exist); false when it cannot.
inline bool WriteFile(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

inline std::string ReadFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The separator between the parts of one input that stands for several files.
constexpr std::string_view kPartSeparator = "\n--part--\n";

// Exactly n parts: the input cut at the separators; missing parts are empty, the last part
// keeps whatever follows.
inline std::vector<std::string_view> SplitParts(std::string_view input, size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    size_t at = input.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kPartSeparator.size());
  }
  parts.push_back(input);
  parts.resize(n);
  return parts;
}

// A target over several readers: the first byte of an input picks the reader, which reads the
// rest.
using Reader = void (*)(std::string_view input);
template <size_t N>
int RunPickedReader(const uint8_t* data, size_t size, const Reader (&readers)[N]) {
  if (size == 0) return 0;
  readers[data[0] % N](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}

inline std::string JoinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += kPartSeparator;
    out += parts[i];
  }
  return out;
}

}  // namespace fuzzsupport
