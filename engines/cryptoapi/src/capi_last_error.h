#pragma once
// capi_last_error: a failed CryptoAPI call becomes a result: the thread's last error, or the
// fallback when the call left none; either way the step is logged.
#include <cstdint>
#include <string_view>

#include "capi2_h.h"
#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs {

// Code 81: a CryptoAPI call failed with last error 0.
constexpr int32_t kCapiNoWindowsError = 81;

inline int32_t CapiFailure(std::u16string_view aStep, int32_t aFallback = kCapiNoWindowsError) {
  uint32_t code = plat::GetLastError();
  if (code) return TCryptoAPI20_DLL::LogLastError(aStep);
  CryptDebugOut(u"Error 0 replaced by " + plat::Utf8ToUtf16(std::to_string(aFallback)) + u": " +
                std::u16string(aStep));
  return aFallback;
}

}  // namespace zrs
