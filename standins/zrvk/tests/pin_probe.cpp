// A library that runs the framework's PIN entry from its own folder, for the keyboard tests.
#include <cstring>

#include "framework/zrvk_lib.h"
#include "platform/winbase.h"

// RequestPin for keyName; the PIN (at most capacity - 1 characters and a zero) goes to pin,
// which keeps its old content when the request fails.
ZRS_EXPORT int32_t ProbeRequestPin(const char16_t* keyName, int32_t maxLen, char16_t* pin, int32_t capacity) {
  std::u16string value(pin);
  int32_t status = zrs::RequestPin(keyName, value, maxLen, false);
  if (status == 0 && capacity > 0) {
    const size_t n = std::min<size_t>(value.size(), static_cast<size_t>(capacity - 1));
    std::memcpy(pin, value.data(), n * sizeof(char16_t));
    pin[n] = 0;
  }
  return status;
}

// LoadKeyboardLib from the probe's folder: 1 when the keyboard is available.
ZRS_EXPORT int32_t ProbeKeyboardAvailable() { return zrs::LoadKeyboardLib() ? 1 : 0; }
