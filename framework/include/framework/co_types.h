#pragma once
// Callbacks that callers install in an engine. All are stdcall; texts are zero-terminated UTF-16.
#include <cstdint>

#include "platform/winbase.h"

namespace zrs {

// True (non-zero) when a password was entered into aBuff, False when the user cancelled.
using TPassRequestFunc = plat::BOOL32(ZRS_STDCALL*)(char16_t* aBuff, int32_t aBuffSize);
using TPassRequestExFunc = plat::BOOL32(ZRS_STDCALL*)(const char16_t* KeyName, char16_t* aBuff, int32_t aBuffSize);
using TPassRequestEx2Func = plat::BOOL32(ZRS_STDCALL*)(const char16_t* KeyName, char16_t* aBuff, int32_t aBuffSize,
                                                       int32_t Flags);

// Passed as a 32-bit value.
enum TTMRequest : int32_t { StartTMRequest = 0, StopTMRequest = 1 };
using TTMRequestFunc = int32_t(ZRS_STDCALL*)(int32_t aRequestOperation);
using TDelKeyRequestFunc = int32_t(ZRS_STDCALL*)(const char16_t* aKeyName, void* aData, int32_t aSize);
using TShowInfoFunc = int32_t(ZRS_STDCALL*)(int32_t aType, const char16_t* aInfo);

// Window handles cross the boundary as 32-bit values.
using TWindowHandle = uint32_t;

}  // namespace zrs
