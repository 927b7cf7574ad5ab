// last_crypto_error: LastCryptoError and the small text conversions of log lines.
#include "last_crypto_error.h"

#include <typeinfo>

#include "capi2_h.h"
#include "platform/text.h"

namespace zrs {

// Turns failures into result codes and UTF-16 log text. LastCryptoError has to follow the failed
// call directly, since another Windows call may overwrite the thread's error; an error of 5
// returns 5, and 0 returns aFallback.
int32_t LastCryptoError(std::u16string_view aStep, int32_t aFallback) {
  int32_t code = TCryptoAPI20_DLL::LogLastError(aStep);
  return code ? code : aFallback;
}

std::u16string WrapperExceptionText(const char* where, const std::exception& e) {
  return AnsiText(std::string("Error on TCryptoAPI20_DLL.") + where + ":" + typeid(e).name() + ": " + e.what());
}

std::u16string NumText(int64_t v) { return plat::Utf8ToUtf16(std::to_string(v)); }

std::u16string AnsiText(std::string_view s) { return plat::Cp1251ToUtf16(s); }

}  // namespace zrs
