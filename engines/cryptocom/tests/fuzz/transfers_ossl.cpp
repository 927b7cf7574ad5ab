// The OpenSSL engine's part of the transfers target: an engine whose stores are empty folders.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/debug_log.h"
#include "framework/engine_param_def.h"
#include "platform/text.h"
#include "ossl_engine.h"
#include "testsupport/fuzz_files.h"
#include "transfer_checks.h"

namespace transfers_fuzz {
namespace {
zrs::TOSSLEngine* gOssl = nullptr;

// ZRS_FUZZ_DEBUG=1: the engines' debug log on standard error, to see how far an input got.
void ZRS_STDCALL DebugToStderr(const char16_t* text) { std::fprintf(stderr, "%s\n", plat::Utf16ToUtf8(text).c_str()); }
}  // namespace

void InitOsslEngine(const std::string& dir) {
  for (const char* d : {"keys", "abon", "ca", "crl"}) fuzzsupport::MakeDirs(dir + "/" + d);
  // The signer of the seed transfers, as the own certificate, a partner and its own authority:
  // the content of its transfers is read.
  const std::string signer = fuzzsupport::ReadFile(ZRS_FUZZ_TRANSFER_SIGNER);
  fuzzsupport::WriteFile(dir + "/self.cer", signer);
  fuzzsupport::WriteFile(dir + "/abon/partner.cer", signer);
  fuzzsupport::WriteFile(dir + "/ca/partner.cer", signer);
  if (std::getenv("ZRS_FUZZ_DEBUG")) zrs::SetCryptDebugCallBackProc(DebugToStderr);
  gOssl = new zrs::TOSSLEngine();
  auto set = [&](int index0, const std::string& v) {
    const std::u16string text(v.begin(), v.end());
    gOssl->SetCryptoParamValue(index0 + 1, text.c_str());
  };
  set(zrs::opUserSecretKey, dir + "/keys/");
  set(zrs::opUserCertificate, dir + "/self.cer");
  set(zrs::opAbonentsDir, dir + "/abon");
  set(zrs::opCADir, dir + "/ca");
  set(zrs::opCRLDir, dir + "/crl");
}

void OsslTransfer(std::string_view input) { EngineTransfer(*gOssl, std::string(input)); }

}  // namespace transfers_fuzz
