#pragma once
// Where the private key's pass phrase is kept between runs: never in the INI file, never in the
// log. It lives in the user's Secret Service (attribute application=portgate) when one answers
// on the session bus, else in a file that only the user can read, in the program's per-user
// folder, sealed with the user's data protection (platform/data_protection.h).
#include <string>
#include <string_view>

namespace portgate {

// The fallback file: $XDG_CONFIG_HOME/Zrs/ZrsPlugin/KeyPassword (mode 0600 in a 0700 folder).
// A pass phrase that an earlier version kept there in clear is read and sealed.
std::u16string KeyPasswordFileName();
// False when no pass phrase is kept (out is then empty).
bool LoadKeyPassword(std::string& out);
// Keeps the pass phrase; an empty one removes it.
bool SaveKeyPassword(std::string_view password);

}  // namespace portgate
