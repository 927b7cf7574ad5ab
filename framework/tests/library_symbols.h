#pragma once
// What a built library exports, read with binutils as an outside tool would: the tests of
// every library of the engine half check their export lists and that nothing keeps them loaded.
#include <cstdio>
#include <set>
#include <string>

#include "framework/engine_entry_points.h"

namespace zrs::test {

// The names that `nm -D --defined-only` lists for a library file.
inline std::set<std::string> DynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  std::string cmd = "nm -D --defined-only '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    auto pos = s.rfind(' ');
    names.insert(pos == std::string::npos ? s : s.substr(pos + 1));
  }
  pclose(p);
  return names;
}

inline std::set<std::string> ExpectedEngineExports() {
  std::set<std::string> names(std::begin(kEngineEntryNames), std::end(kEngineEntryNames));
  names.insert("SetCryptDebugCallBackProc");
  return names;
}

// How many STB_GNU_UNIQUE symbols the library has (they would keep it from unloading).
inline int UniqueSymbolCount(const std::string& path) {
  std::string cmd = "readelf --dyn-syms -W '" + path + "' 2>/dev/null | grep -c UNIQUE";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int n = -1;
  if (std::fscanf(p, "%d", &n) != 1) n = -1;
  pclose(p);
  return n;
}

}  // namespace zrs::test
