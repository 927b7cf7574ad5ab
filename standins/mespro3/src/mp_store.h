#pragma once
// mp_store: PSE key stores on disk and on tokens, their passwords, key files and token sessions.
//
// A key store is a folder with the file "mespro.pse" (a salted PBKDF2 check of the store's
// password; the password itself is never stored) and one "<name>.key" file per key: the public
// key in clear and the private key as encrypted PKCS#8, under the store's password or under a
// password of its own. On a token the store's password is the token's PIN. The check file names
// its PBKDF2 round count ("iter="); a store that names more than kMaxStoreIterations rounds is
// not read, nor a key whose encryption names more. "mespro.lck" serialises every writer of the
// store (password changes, new keys, the store's creation), also across processes; an opening
// of the store takes it to remove what a killed writer left and to finish a password change
// that stopped after its check file was switched.
#include <string>

#include "mp_core.h"

namespace mp {

constexpr int kMaxStoreIterations = 1000000;

int32_t PseGenerate(const char* path, const char* password, bool ask);
int32_t PseChangePassword(const char* path, const char* oldPassword, const char* newPassword);
int32_t NewKeys(const char* psePath, const char* psePassword, const char* keyFile, const char* keyPassword);
// True when the store holds the private key of the public key; keyFileOut (1024 bytes) gets its path.
bool StoreHoldsKey(EVP_PKEY* pub, const char* psePath, char* keyFileOut);
// Adds the store's keys (or the one key file) to the library's loaded keys.
int32_t AddStoreKeys(const char* psePath, const char* keyFile);
// The key NewKeysGenerationEx made last in the store (keyFile null) or that key file of it, loaded.
PkeyPtr StoreKey(const char* psePath, const char* keyFile);
// A loaded private key whose public half is pub.
PkeyPtr FindLoadedKey(EVP_PKEY* pub);
PkeyPtr GenerateKey(const std::string& algorithm);

const char* KeyFileForPassword();
bool TokenPinRequired(const char* path);
bool TokenLogout(const char* path);
int32_t TokenInfo(const char* path, int32_t type, std::string& out);
bool TokenInserted(const char* family, int32_t slot);
// The library is shut: token sessions end and every loaded key and certificate is dropped.
void CloseSessions();

}  // namespace mp
