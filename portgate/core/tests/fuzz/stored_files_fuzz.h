#pragma once
// The OpenSSL engine's part of the stored-files target, in a unit of its own: the engine's
// headers are those of the library it binds, not the system's OpenSSL that the gateway uses.
#include <string>
#include <string_view>

// The password of every encrypted key the target reads (seeds are written under it).
inline constexpr char kFuzzKeyPassword[] = "fuzz-pass";

void InitKeyFiles(const std::string& dir);
void KeyFile(std::string_view input);
