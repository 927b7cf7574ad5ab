// zrsreg: reads and sets values of the current user's registry store, the one the gateway
// watches for proxy settings.
//
//   zrsreg query  <key> [<name>]
//   zrsreg set    <key> <name> REG_DWORD <number>
//   zrsreg set    <key> <name> REG_SZ <text>
//   zrsreg delete <key> <name>
//
// <key> starts with HKCU\ or HKEY_CURRENT_USER\. Exit code 0: done; 1: key or value missing,
// or the store could not be written; 2: bad command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"
#include "platform/text.h"

namespace {

int Usage() {
  std::fputs(
      "usage: zrsreg query  <key> [<name>]\n"
      "       zrsreg set    <key> <name> REG_DWORD|REG_SZ <value>\n"
      "       zrsreg delete <key> <name>\n"
      "<key>: HKCU\\<path> (the store lies in $ZRS_REGISTRY_DIR, default ~/.config/zrs/registry)\n",
      stderr);
  return 2;
}

// The path below HKEY_CURRENT_USER; false for any other root.
bool SplitRoot(const std::string& key, std::u16string& path) {
  std::u16string k = plat::Utf8ToUtf16(key);
  for (std::u16string root : {u"HKCU", u"HKEY_CURRENT_USER"}) {
    if (k.size() >= root.size() && plat::SameText16(k.substr(0, root.size()), root) &&
        (k.size() == root.size() || k[root.size()] == u'\\')) {
      path = k.substr(root.size());
      return true;
    }
  }
  return false;
}

void Print(const std::u16string& name, const plat::RegValue& v) {
  std::string n = plat::Utf16ToUtf8(name.empty() ? u"(Default)" : name);
  if (v.type == plat::REG_DWORD)
    std::printf("    %s    REG_DWORD    0x%x\n", n.c_str(), v.dword);
  else
    std::printf("    %s    REG_SZ    %s\n", n.c_str(), plat::Utf16ToUtf8(v.text).c_str());
}

bool ParseNumber(const std::string& s, uint32_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);  // decimal or 0x...
  if (*end || errno || v > 0xFFFFFFFFull || s[0] == '-') return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  std::u16string path;
  if (!SplitRoot(argv[2], path)) {
    std::fprintf(stderr, "zrsreg: only HKCU keys are kept: %s\n", argv[2]);
    return 2;
  }
  plat::RegKey key;
  if (cmd == "query" && (argc == 3 || argc == 4)) {
    if (!key.Open(plat::HKEY_CURRENT_USER, path, false)) {
      std::fprintf(stderr, "zrsreg: key not found: %s\n", argv[2]);
      return 1;
    }
    std::printf("%s\n", argv[2]);
    if (argc == 4) {
      std::u16string name = plat::Utf8ToUtf16(argv[3]);
      auto v = key.GetValue(name);
      if (!v) {
        std::fprintf(stderr, "zrsreg: value not found: %s\n", argv[3]);
        return 1;
      }
      Print(name, *v);
      return 0;
    }
    for (const auto& name : key.ValueNames())
      if (auto v = key.GetValue(name)) Print(name, *v);
    for (const auto& sub : key.SubKeyNames()) std::printf("%s\\%s\n", argv[2], plat::Utf16ToUtf8(sub).c_str());
    return 0;
  }
  if (cmd == "set" && argc == 6) {
    std::string type = argv[4];
    std::u16string name = plat::Utf8ToUtf16(argv[3]);
    uint32_t number = 0;
    if (type == "REG_DWORD" && !ParseNumber(argv[5], number)) {
      std::fprintf(stderr, "zrsreg: not a 32-bit number: %s\n", argv[5]);
      return 2;
    }
    if (type != "REG_DWORD" && type != "REG_SZ") return Usage();
    if (!key.Open(plat::HKEY_CURRENT_USER, path, true)) {
      std::fprintf(stderr, "zrsreg: cannot create key: %s\n", argv[2]);
      return 1;
    }
    bool ok = type == "REG_DWORD" ? key.SetDWord(name, number) : key.SetString(name, plat::Utf8ToUtf16(argv[5]));
    if (!ok) {
      std::fprintf(stderr, "zrsreg: cannot write the value\n");
      return 1;
    }
    return 0;
  }
  if (cmd == "delete" && argc == 4) {
    if (!key.Open(plat::HKEY_CURRENT_USER, path, false) || !key.DeleteValue(plat::Utf8ToUtf16(argv[3]))) {
      std::fprintf(stderr, "zrsreg: value not found: %s\n", argv[3]);
      return 1;
    }
    return 0;
  }
  return Usage();
}
