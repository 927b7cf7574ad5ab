// The Message-PRO engine of the engine_cms target, over the library's stand-in: its own PSE key
// (GOST R 34.10-2012, made as key generation makes it) under a certificate of the target's
// authority, which it trusts; the target's user is its partner, so that the user's signatures
// reach the whole check and the engine's own envelopes open.
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>

#include "engine_cms.h"
#include "mpro2x_engine.h"
#include "platform/text.h"
#include "testsupport/fuzz_files.h"
#include "testsupport/fuzz_pki.h"

namespace enginecms {
namespace {

plat::BOOL32 ZRS_STDCALL AnswerPassword(const char16_t*, char16_t* buf, int32_t size) {
  static const std::u16string kPassword = u"fuzz key password";
  if (size < static_cast<int32_t>(kPassword.size())) return 0;
  std::copy(kPassword.begin(), kPassword.end(), buf);
  return 1;
}

}  // namespace

zrs::TCryptoEngine* MakeMproEngine(const std::string& dir) {
  setenv("ZRS_MESPRO3_HOME", (dir + "/mespro3").c_str(), 1);
  const std::string home = dir + "/mpro";
  for (const std::string& sub : {dir + "/mespro3", home + "/keys", home + "/certs", home + "/ca"})
    fuzzsupport::MakeDirs(sub);
  auto* e = new zrs::TMPro2xCryptoEngine();
  const std::pair<std::u16string_view, std::string> params[] = {
      {u"Private disk/directory", home + "/keys"}, {u"New Keys Path", home + "/keys"},
      {u"New keys algorithm", "6"},               {u"Certificate request", home + "/req.pem"},
      {u"Common name", "Fuzz Signer"},            {u"Certificates directory", home + "/certs"},
      {u"CA directory", home + "/ca"},            {u"Private keys timeout", "3600"}};
  for (const auto& [name, value] : params) SetNamed(*e, name, plat::Utf8ToUtf16(value));
  if (e->Import(15, 0, reinterpret_cast<void*>(&AnswerPassword), 0) != 0 || e->GenerateNewSEK() != 0) std::abort();
  const std::string own = fuzzpki::IssueForRequest(fuzzsupport::ReadFile(home + "/req.pem"), 0x5151);
  if (own.empty() || !fuzzsupport::WriteFile(home + "/certs/self.cer", own) ||
      !fuzzsupport::WriteFile(home + "/certs/user.cer", fuzzpki::Pki().userDer) ||
      !fuzzsupport::WriteFile(home + "/ca/ca.cer", fuzzpki::Pki().caDer))
    std::abort();
  SetNamed(*e, u"Current certificate", plat::Utf8ToUtf16(home + "/certs/self.cer"));
  // The library's state stays reachable at exit as long as the library stays mapped; the
  // process's static teardown would unmap it and show that state as leaked.
  std::string loaded;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string_view name = info->dlpi_name;
        if (name.ends_with("/mespro3.so")) *static_cast<std::string*>(out) = name;
        return 0;
      },
      &loaded);
  if (loaded.empty() || !dlopen(loaded.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) std::abort();
  return e;
}

}  // namespace enginecms
