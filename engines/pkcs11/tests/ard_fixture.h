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
// library file; the library stays initialised, so the engine never finalises it, unless
// finalize asks to leave it as the engine will find it in a process of a user's.
inline void InitTokens(const std::string& library, std::initializer_list<CK_SLOT_ID> slots, bool finalize = false) {
  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(get(&f), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  auto u = [](const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); };
  for (CK_SLOT_ID slot : slots) {
    char label[32];
    std::memset(label, ' ', sizeof label);
    ASSERT_EQ(f->C_InitToken(slot, u("87654321"), 8, reinterpret_cast<CK_UTF8CHAR_PTR>(label)), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    ASSERT_EQ(f->C_Login(h, CKU_SO, u("87654321"), 8), CKR_OK);
    ASSERT_EQ(f->C_InitPIN(h, u("12345678"), 8), CKR_OK);
    ASSERT_EQ(f->C_CloseSession(h), CKR_OK);
  }
  if (finalize) {
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  }
}

}  // namespace zrs::ardtest
