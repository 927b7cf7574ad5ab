// The OpenSSL engine's secret-key file reader: the wrapper of an engine with empty stores.
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/engine_param_def.h"
#include "ossl_engine.h"
#include "platform/text.h"
#include "stored_files_fuzz.h"
#include "testsupport/fuzz_files.h"

namespace {

zrs::TOSSLEngine* gEngine = nullptr;
zrs::TOpenSSL_DLL* gApi = nullptr;
std::string gKeyFile, gKeyAgain;

plat::BOOL32 ZRS_STDCALL Password(char16_t* buf, int32_t size) {
  const std::u16string pw = plat::Utf8ToUtf16(kFuzzKeyPassword);
  if (size < int32_t(pw.size())) return 0;
  std::copy(pw.begin(), pw.end(), buf);
  buf[pw.size()] = 0;
  return -1;
}

}  // namespace

void InitKeyFiles(const std::string& dir) {
  for (const char* d : {"keys", "abon", "ca", "crl"}) fuzzsupport::MakeDirs(dir + "/ossl/" + d);
  gEngine = new zrs::TOSSLEngine();
  zrs::TOSSLEngine* engine = gEngine;
  auto set = [&](int index0, const std::string& v) {
    const std::u16string text = plat::Utf8ToUtf16(v);
    engine->SetCryptoParamValue(index0 + 1, text.c_str());
  };
  set(zrs::opUserSecretKey, dir + "/ossl/keys/");
  set(zrs::opAbonentsDir, dir + "/ossl/abon");
  set(zrs::opCADir, dir + "/ossl/ca");
  set(zrs::opCRLDir, dir + "/ossl/crl");
  zrs::TOSSLParam p;
  engine->FillOSSLParam(p);
  if (engine->GetCryptoAPI(p, gApi) != 0 || !gApi) std::abort();
  gKeyFile = dir + "/ossl/keys/secret.key";
  gKeyAgain = dir + "/ossl/keys/again.key";
}

void KeyFile(std::string_view input) {
  fuzzsupport::WriteFile(gKeyFile, input);
  zrs::TPKeyPtr key(nullptr, {gApi});
  if (gApi->ReadSecretKeyFile(plat::Utf8ToUtf16(gKeyFile), key, Password) != 0) return;
  if (!key) std::abort();
  // A key that was read is written as the engine writes keys, and read again.
  std::string text;
  if (gApi->EncodeSecretKey(key.get(), text, Password) != 0) std::abort();
  fuzzsupport::WriteFile(gKeyAgain, text);
  zrs::TPKeyPtr again(nullptr, {gApi});
  if (gApi->ReadSecretKeyFile(plat::Utf8ToUtf16(gKeyAgain), again, Password) != 0 || !again) std::abort();
}
