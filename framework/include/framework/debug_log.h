#pragma once
// The library's one debug-log callback. Nothing is logged until a caller installs it; the
// callback is handed on to every library that the engine loader loaded itself.
#include <string_view>

#include "platform/winbase.h"

namespace zrs {

using TCryptDebugCallBackProc = void(ZRS_STDCALL*)(const char16_t* text);

// Stores the callback (nullptr switches logging off) and passes it to every registered module.
void SetCryptDebugCallBackProc(TCryptDebugCallBackProc proc);
// Hands the current callback to a module once, through its own SetCryptDebugCallBackProc export.
void SetCryptDebugCallBackProcToLib(plat::HMODULE module);
bool IsCryptDebugOn();
void CryptDebugOut(std::u16string_view text);

}  // namespace zrs

// Defines the library's exported setter; placed once in every library of the engine half.
#define ZRS_DEFINE_DEBUG_CALLBACK_EXPORT                                                  \
  ZRS_EXPORT void ZRS_STDCALL SetCryptDebugCallBackProc(zrs::TCryptDebugCallBackProc aProc) { \
    zrs::SetCryptDebugCallBackProc(aProc);                                                \
  }
