#pragma once
// Where the private key's pass phrase is kept between runs: never in the INI file, never in the
// log. It lives in a file that only the user can read, in the program's per-user folder.
#include <string>
#include <string_view>

namespace portgate {

// $XDG_CONFIG_HOME/Zrs/ZrsPlugin/KeyPassword (mode 0600 in a 0700 folder).
std::u16string KeyPasswordFileName();
// False when no pass phrase is kept (out is then empty).
bool LoadKeyPassword(std::string& out);
// Keeps the pass phrase; an empty one removes the file.
bool SaveKeyPassword(std::string_view password);

}  // namespace portgate
