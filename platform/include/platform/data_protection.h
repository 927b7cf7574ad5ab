#pragma once
// data_protection: the per-user data protection that Windows gives with CryptProtectData. Data
// is sealed with AES-256-GCM (a fresh nonce for each seal) under the user's master key, a random
// 256-bit key made on first use and kept in the user's Secret Service when one answers on the
// session bus (user_secret.h), else in a file only the user can read:
// $ZRS_PROTECT_HOME/master.key (default $XDG_DATA_HOME/zrs/protect, 0600 in a 0700 folder).
// A key found in either place keeps opening what it sealed; a new one is made only where none is.
//
// How to use it
// -------------
//   std::string sealed;
//   if (!plat::ProtectData(secret, "myapp key", sealed)) ...  // sealed: binary, starts with the mark
//   plat::TWiped<std::string> clear;
//   if (!plat::UnprotectData(sealed, "myapp key", *clear)) ... // wrong purpose or key: false
#include <string>
#include <string_view>

namespace plat {

// The master key's file when no Secret Service keeps it.
std::u16string DataProtectionKeyFile();
// Whether data has the sealed form's mark (it may still fail to open).
bool IsProtectedData(std::string_view data);
// purpose is bound to the sealed data (authenticated, not stored): data sealed for one purpose
// does not open for another. False, with nothing sealed, when no master key can be had.
bool ProtectData(std::string_view plain, std::string_view purpose, std::string& sealed);
// False when the data is not sealed, was changed, was sealed for another purpose or under a key
// this user does not have; plain is then empty.
bool UnprotectData(std::string_view sealed, std::string_view purpose, std::string& plain);

}  // namespace plat
