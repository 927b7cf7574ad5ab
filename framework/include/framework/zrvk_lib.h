#pragma once
// zrvk_lib.h (ZrVKLib): PIN and password entry through the on-screen keyboard library ZrVK,
// loaded by the name "ZrVK.DLL" from this library's own folder, else through the library search.
#include <cstdint>
#include <string>
#include <string_view>

namespace zrs {

// Statuses of this unit besides the keyboard's own (zrvk.h): the library cannot be loaded,
// or lacks an entry point.
constexpr int32_t kZrVKNotLoaded = 1;
constexpr int32_t kZrVKNoShow = 10;
constexpr int32_t kZrVKNoSetParamData = 11;
constexpr int32_t kZrVKNoEntry = 13;  // NewForm, GetInputValue or Close

// True when the keyboard library is loaded (loading it when needed) and can be shown: a library
// whose optional "CanShow" answers 0 (no display) is not available. It stays loaded until the
// end of the next RequestPassword.
bool LoadKeyboardLib();

// Runs the keyboard dialog: 0 with the entered text in value, else the first failing status
// (value unchanged). maxLen -1 sends no maximum length.
int32_t RequestPassword(std::u16string_view caption, std::u16string_view prompt, std::u16string_view hint, bool flag,
                        int32_t maxLen, std::u16string& value);

// RequestPassword with the PIN texts for the key; maxLen -1 means 255.
int32_t RequestPin(std::u16string_view keyName, std::u16string& pin, int32_t maxLen, bool flag);

}  // namespace zrs
