#pragma once
// CryptoCom engine objects over a key set of the target's own: the library's home, the key set,
// its public-key file and the abonents' folder all under one folder of the target's, and a
// password callback that answers every request.
//
//   ccomfuzz::UseHome(dir);                                   // before the first object
//   zrs::TCryptoCom3xEngine* e = ccomfuzz::MakeEngine(dir, u"0");
//   ccomfuzz::MakeKeySet(*e, "my_target");                    // once, by one of the objects
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "ce_ccm3x.h"
#include "platform/text.h"
#include "testsupport/fuzz_files.h"

namespace ccomfuzz {

inline const std::u16string kOwner = u"Fuzz Owner";

inline plat::BOOL32 ZRS_STDCALL AnswerPassword(char16_t* buf, int32_t size) {
  static const char16_t kPassword[] = u"fuzz-password";
  if (size < int32_t(sizeof kPassword / sizeof kPassword[0])) return 0;
  for (size_t i = 0; i < sizeof kPassword / sizeof kPassword[0]; ++i) buf[i] = kPassword[i];
  return 1;
}

inline void UseHome(const std::string& dir) {
  setenv("ZRS_CCOM_HOME", (dir + "/home").c_str(), 1);
  fuzzsupport::MakeDirs(dir + "/abonents");
}

// An object over the key set under dir (its own public-key file "self.pub"), signing in the
// given mode ("0" or "1").
inline zrs::TCryptoCom3xEngine* MakeEngine(const std::string& dir, const char16_t* signMode) {
  auto* e = new zrs::TCryptoCom3xEngine();
  e->SetRootPath(plat::Utf8ToUtf16(dir + "/"));
  const std::pair<int, std::u16string> params[] = {
      {1, u"%ZrsRoot%self.pub"}, {2, u"%ZrsRoot%keys"}, {4, u"%ZrsRoot%abonents"}, {9, kOwner},
      {18, u"%ZrsRoot%self.pub"}, {19, u"%ZrsRoot%keys"}, {6, kOwner}, {23, signMode}};
  for (const auto& [i, v] : params)
    if (e->SetCryptoParamValue(i, v.c_str()) != 0) std::abort();
  e->SetPasswordRequest(AnswerPassword);
  return e;
}

inline void MakeKeySet(zrs::TCryptoCom3xEngine& e, const char* target) {
  if (e.GenerateNewSSK() != 0) {
    std::fprintf(stderr, "%s: no key set (is ccom.so beside the target?)\n", target);
    std::abort();
  }
}

}  // namespace ccomfuzz
