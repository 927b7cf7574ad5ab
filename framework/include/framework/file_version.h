#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace zrs {

// The four numbers of a file's version record; False when the file has none.
bool GetFileVersion(std::u16string_view fileName, uint32_t& major, uint32_t& minor, uint32_t& release,
                    uint32_t& build);
// "Major.Minor.Release.Build", or empty.
std::u16string GetFileVersionString(std::u16string_view fileName);

}  // namespace zrs
