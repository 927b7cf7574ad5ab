#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

std::u16string GetExePath();  // full path of the program
std::u16string GetExeDir();   // its folder, with a trailing "/"
uint32_t GetCurrentProcessId();
uint32_t GetCurrentThreadId();
// Image path of a running process; empty for 0 or on failure. At most 260 characters.
std::u16string GetProcessImagePath(uint32_t pid);
// First process (ascending id, 0 skipped) whose image path equals path without case;
// a path without folder compares the image's file name. 0 when none.
uint32_t FindProcessByImagePath(std::u16string_view path);

}  // namespace plat
