#pragma once
#include <string>
#include <string_view>

namespace plat {

// Value of Ident in Section of an INI file, Windows style: section and key compared without
// case, blanks around the value removed, one pair of enclosing quotes dropped, ";" lines are
// comments. Default when the file, section or key is missing or anything fails. The file is
// read by its encoding: a byte-order mark (UTF-8, UTF-16), else UTF-8 when it is valid UTF-8,
// else code page 1251, as Windows reads ANSI INI files.
std::u16string IniReadString(std::u16string_view fileName, std::u16string_view section,
                             std::u16string_view ident, std::u16string_view def);
// The same over the bytes of an INI file.
std::u16string IniReadStringFromBytes(std::string_view raw, std::u16string_view section, std::u16string_view ident,
                                      std::u16string_view def);
// The text of an INI file's bytes by the encoding rules above.
std::u16string DecodeIniText(std::string_view raw);

}  // namespace plat
