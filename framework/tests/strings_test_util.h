#pragma once
// Helpers of the string, codec and file-utility tests: a temporary folder, file setup, and a
// capture of the debug log.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "framework/debug_log.h"
#include "platform/text.h"

namespace zrs::strtest {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zrs_strings_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::u16string Path16() const { return plat::Utf8ToUtf16(path_); }
  // A path inside the folder, in the Windows form the routines take.
  std::u16string Win(const std::string& rel) const {
    std::u16string r = plat::Utf8ToUtf16(rel);
    for (auto& c : r)
      if (c == u'/') c = u'\\';
    return Path16() + u"\\" + r;
  }
  std::string Unix(const std::string& rel) const { return path_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(Unix(rel)).parent_path());
    std::ofstream(Unix(rel), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream f(Unix(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void MakeDir(const std::string& rel) const { std::filesystem::create_directories(Unix(rel)); }

 private:
  std::string path_;
};

// Collects debug-log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    Lines().clear();
    SetCryptDebugCallBackProc(&Collect);
    Lines().clear();
  }
  ~LogCapture() { SetCryptDebugCallBackProc(nullptr); }
  std::vector<std::u16string> Take() {
    std::lock_guard<std::mutex> g(Lock());
    return Lines();
  }

 private:
  static void ZRS_STDCALL Collect(const char16_t* text) {
    std::lock_guard<std::mutex> g(Lock());
    Lines().push_back(text);
  }
  static std::vector<std::u16string>& Lines() {
    static std::vector<std::u16string> v;
    return v;
  }
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
};

}  // namespace zrs::strtest
