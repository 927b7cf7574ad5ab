// The token engine's token list over any bytes: the vendor library is the card_replies stub
// (engines/cryptoapi/tests/fuzz/card_replies_stub.cpp) under the name the engine loads, which
// answers the slot list, each slot's information and each token's information from the input
// (replies cut at the part separator). The list is read with the debug log on, so that the
// slot and token texts are made too; then each serial number the list gives is looked up.
// Beyond ending in a result: every line of the list finds its token again (a blank serial number
// gives an empty line), and the list has no more lines than the library gave slots.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "altok_token.h"
#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"
#include "testsupport/fuzz_checks.h"
#include "testsupport/fuzz_files.h"

namespace {

using Script = void (*)(const char*, size_t);
Script gScript = nullptr;
zrs::ard::TARDToken_DLL* gToken = nullptr;

void ZRS_STDCALL DropLog(const char16_t*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The stub under the JaCarta library's name, in the target's folder, found through the
  // engine's library path.
  plat::HMODULE stub = plat::LoadLibrary(u"card_replies_stub");
  if (!stub) {
    std::fprintf(stderr, "token_list: card_replies_stub.so not found beside the target\n");
    std::abort();
  }
  const std::string dir = fuzzsupport::TempDir("fuzz-token-list");
  std::filesystem::copy_file(plat::Utf16ToUtf8(plat::GetModuleFileName(stub)), dir + "/jcPKCS11.so",
                             std::filesystem::copy_options::overwrite_existing);
  setenv("ZRS_PATH", dir.c_str(), 1);
  plat::HMODULE lib = plat::LoadLibrary(u"jcPKCS11.dll");
  gScript = lib ? reinterpret_cast<Script>(plat::GetProcAddress(lib, "card_replies_script")) : nullptr;
  if (!gScript) {
    std::fprintf(stderr, "token_list: jcPKCS11.so beside the target is not the stub\n");
    std::abort();
  }
  zrs::SetCryptDebugCallBackProc(DropLog);
  zrs::ard::TUserParam params;
  int64_t loadError = 0;
  gToken = new zrs::ard::TARDToken_DLL(params, loadError);
  if (loadError != 0 || !gToken->IsAllFunctionInited()) {
    std::fprintf(stderr, "token_list: the stub does not load as the token library (%lld)\n",
                 static_cast<long long>(loadError));
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  gScript(input.data(), input.size());
  std::u16string list;
  if (gToken->GetTokenSerialList(list) != 0) return 0;
  const size_t slots = input.size() / sizeof(CK_SLOT_ID);
  size_t lines = 0;
  for (size_t at = 0; !list.empty() && at != std::u16string::npos; ++lines) {
    const size_t end = list.find(u"\r\n", at);
    const std::u16string serial = list.substr(at, end == std::u16string::npos ? end : end - at);
    at = end == std::u16string::npos ? end : end + 2;
    // A token whose serial number is blank has an empty line: it cannot be chosen by serial.
    if (serial.empty()) continue;
    // The list was read above: finding a serial of it reads nothing more from the library.
    int index = -1;
    ZRS_FUZZ_REQUIRE(gToken->FindSlotBySerial(plat::Utf16ToCp1251(serial), index) == 0);
    ZRS_FUZZ_REQUIRE(index >= 0);
  }
  ZRS_FUZZ_REQUIRE(lines <= slots);
  return 0;
}
