#pragma once
// Environment with Windows semantics: names compare without case, PATH is ";"-separated
// (kept apart from the Linux PATH so that child processes are not disturbed), and the
// Windows folder variables name per-user Linux folders.
#include <string>
#include <string_view>
#include <vector>

namespace plat {

std::u16string GetEnvVar(std::u16string_view name);
bool SetEnvVar(std::u16string_view name, std::u16string_view value);

// The ";"-separated search path that the library loader reads.
std::u16string GetEnvPath();
void SetEnvPath(std::u16string_view value);
std::vector<std::u16string> SplitEnvPath(std::u16string_view value);

// Per-user folders: AppData/LocalAppData ($XDG_CONFIG_HOME or ~/.config) and a temporary
// folder that only the user can read ($XDG_RUNTIME_DIR, else a 0700 folder under $TMPDIR or /tmp).
std::u16string GetConfigDir();
std::u16string GetUserTempDir();
std::u16string GetHomeDir();
// The per-user folder that stands for a Windows drive letter: $XDG_DATA_HOME (else
// ~/.local/share) + "/zrs/drives/<letter in lower case>".
std::u16string GetDriveDir(char16_t letter);

}  // namespace plat
