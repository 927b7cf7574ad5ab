#pragma once
// zrvk.h: the on-screen keyboard library ZrVK as our code calls it: a form is made, given its
// texts, shown, asked for what the user typed, and closed. Texts are zero-terminated UTF-16.
//
// GetInputValue lengths are in characters and never count a terminating zero: with a null
// buffer it sets *length to the length of the value; with a buffer, *length is the buffer's
// capacity, the value's characters are copied without a zero (status kZrVKBufferTooSmall when
// they do not fit) and *length becomes their number.
#include <cstdint>

#include "platform/winbase.h"

extern "C" {
typedef void* TZrVKForm;
typedef TZrVKForm(ZRS_STDCALL* TZrVKNewForm)();
typedef int32_t(ZRS_STDCALL* TZrVKSetParamData)(TZrVKForm form, int32_t paramId, int32_t value, const char16_t* text,
                                                  const char16_t* fieldName);
typedef int32_t(ZRS_STDCALL* TZrVKShow)(TZrVKForm form);
typedef int32_t(ZRS_STDCALL* TZrVKGetInputValue)(TZrVKForm form, const char16_t* fieldName, char16_t* buffer,
                                                   int32_t* length);
typedef void(ZRS_STDCALL* TZrVKClose)(TZrVKForm form);
// Optional: 1 when Show can ask someone (a window can be shown, or an answer script is set),
// 0 when it could only answer kNoDisplay. A keyboard without this entry can always be shown.
typedef int32_t(ZRS_STDCALL* TZrVKCanShow)();
}

namespace zrvk {

// Parameter ids of SetParamData.
constexpr int32_t kParamPrompt = 101;     // text: the prompt; value 1
constexpr int32_t kParamMaxLength = 109;  // value: the longest input
constexpr int32_t kParamCaption = 105;    // text: the window caption
constexpr int32_t kParamHint = 106;       // text: the hint under the keys
constexpr int32_t kParamSystemKeyboard = 113;  // text "TRUE": the system keyboard may type too

// Status codes.
constexpr int32_t kOk = 0;
constexpr int32_t kCancelled = 1;        // the user closed the window without OK
constexpr int32_t kBadForm = 2;          // not a form of this library
constexpr int32_t kBadParameter = 3;     // unknown id, missing text or field
constexpr int32_t kBufferTooSmall = 4;
constexpr int32_t kNoDisplay = 5;        // no window can be shown and no answer script is set

}  // namespace zrvk
