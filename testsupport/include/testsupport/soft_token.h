#pragma once
// Soft PKCS#11 tokens set up as an administrator would: the token initialised through the
// library file with an SO PIN, and the user PIN set.
//
//   zrs::testsupport::InitSoftTokens(bin + "rtPKCS11ECP.so", {0});   // SO 87654321, user 12345678
// (the test program needs standins/pkcs11/include on its include path).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "pkcs11/pkcs11_consts.h"

namespace zrs::testsupport {

constexpr const char* kSoftTokenSOPin = "87654321";
constexpr const char* kSoftTokenUserPin = "12345678";

// Initialises the tokens of the slots with the SO PIN and the user PIN above through the library
// file; the library stays initialised, so an engine that loads it never finalises it under us,
// unless finalize asks to leave it as an engine finds it in a user's process.
inline void InitSoftTokens(const std::string& library, std::initializer_list<CK_SLOT_ID> slots,
                           bool finalize = false) {
  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  ASSERT_NE(get, nullptr);
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(get(&f), CKR_OK);
  // Still initialised by an earlier setup of this process (over another home, perhaps): the
  // library reads its home when initialised, so it starts again over the current one.
  CK_RV rv = f->C_Initialize(nullptr);
  if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    rv = f->C_Initialize(nullptr);
  }
  ASSERT_EQ(rv, CKR_OK);
  auto u = [](const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); };
  for (CK_SLOT_ID slot : slots) {
    char label[32];
    std::memset(label, ' ', sizeof label);
    ASSERT_EQ(f->C_InitToken(slot, u(kSoftTokenSOPin), 8, reinterpret_cast<CK_UTF8CHAR_PTR>(label)), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    ASSERT_EQ(f->C_Login(h, CKU_SO, u(kSoftTokenSOPin), 8), CKR_OK);
    ASSERT_EQ(f->C_InitPIN(h, u(kSoftTokenUserPin), 8), CKR_OK);
    ASSERT_EQ(f->C_CloseSession(h), CKR_OK);
  }
  if (finalize) {
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  }
}

}  // namespace zrs::testsupport
