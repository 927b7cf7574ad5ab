#pragma once
// ard_fixture.h: what the token engine's tests share: files and shell commands in the test
// folder, and soft tokens set up through the library as an administrator would.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "pkcs11/pkcs11_consts.h"
#include "testsupport/soft_token.h"

namespace zrs::ardtest {

inline std::string gDir;  // the test folder

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}
// Runs a command in the test folder; its output (both streams) goes to *out.
inline int Shell(const std::string& cmd, std::string* out = nullptr) {
  const std::string log = gDir + "/cmd.out";
  int st = std::system(("cd '" + gDir + "' && (" + cmd + ") > '" + log + "' 2>&1").c_str());
  if (out) *out = ReadFile(log);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Initialises the tokens of the slots with SO PIN 87654321 and user PIN 12345678 through the
// library file (testsupport's one recipe); the library stays initialised, so the engine never
// finalises it, unless finalize asks to leave it as the engine will find it in a user's process.
inline void InitTokens(const std::string& library, std::initializer_list<CK_SLOT_ID> slots, bool finalize = false) {
  testsupport::InitSoftTokens(library, slots, finalize);
}

}  // namespace zrs::ardtest
