#pragma once
// Environment, module, process and INI routines of the engine half.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winbase.h"

namespace zrs {

// Puts the directories in front of PATH (";"-separated, compared without case), each once.
void AddDirsToEnvPath(const std::vector<std::u16string>& dirs);
std::u16string GetSelfModuleFileName();
std::u16string GetTrimmedModuleName(plat::HMODULE module);
std::u16string IniReadStringSafe(std::u16string_view fileName, std::u16string_view section,
                                 std::u16string_view ident, std::u16string_view def);
std::u16string GetProcessImagePath(uint32_t processId);
uint32_t FindProcessByImagePath(std::u16string_view path);

}  // namespace zrs
