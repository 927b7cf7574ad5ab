// Test library A: loads other libraries through the engine loader and logs through its callback.
#include <cstdint>

#include "framework/debug_log.h"
#include "framework/engine_loader.h"
#include "platform/text.h"

ZRS_DEFINE_DEBUG_CALLBACK_EXPORT

ZRS_EXPORT void* ZRS_STDCALL LibALoad(const char16_t* fileName) {
  return zrs::LoadEngineLibrary(plat::FromPtr16(fileName));
}

ZRS_EXPORT void ZRS_STDCALL LibALog(const char16_t* text) { zrs::CryptDebugOut(plat::FromPtr16(text)); }

#include "framework/exceptions.h"
#include "framework/ext_libs.h"

// 0 when the root was set, 1 when it was refused (the refusal text goes to the log).
ZRS_EXPORT int ZRS_STDCALL LibASetRoot(const char16_t* root) {
  try {
    zrs::SetLibRootPath(plat::FromPtr16(root));
    return 0;
  } catch (const zrs::Exception& e) {
    zrs::CryptDebugOut(e.Message());
    return 1;
  }
}
