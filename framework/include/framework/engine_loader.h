#pragma once
// Loading of engine libraries and back ends by file name, with every step in the debug log.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/winbase.h"

namespace zrs {

// A handle value of 32 or less means failure.
inline bool IsValidModuleHandle(plat::HMODULE h) { return reinterpret_cast<uintptr_t>(h) > 32; }

plat::HMODULE LoadEngineLibrary(std::u16string_view fileName);
// "System error %d. %s" for the calling thread's last system error.
std::u16string GetLastSystemErrorText();

}  // namespace zrs
