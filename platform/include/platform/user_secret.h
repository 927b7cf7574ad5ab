#pragma once
// user_secret: secrets kept for the current user in the Secret Service (the desktop's keyring,
// reached through libsecret on the session bus). Without a session bus nothing is asked, so that
// nothing tries to start one; callers then keep their secret in a file only the user can read.
#include <string>
#include <string_view>

namespace plat {

// Where a secret lives in the Secret Service: a schema with the one attribute "application".
struct UserSecretPlace {
  const char* schema;       // e.g. "org.zrs.portgate.KeyPassword"
  const char* application;  // the value of the attribute "application"
  const char* label;        // the item's label that keyring tools show
};

// Whether a session bus is named, so that a Secret Service may answer.
bool HaveSessionBus();

enum class SecretLookup { Found, Missing, NoService };
// Found: out holds the secret. Missing: the Secret Service answered and keeps none. NoService:
// no session bus, or the service did not answer (out empty then).
SecretLookup LookupUserSecret(const UserSecretPlace& place, std::string& out);
// Keeps the secret (text without NUL); an empty one removes it. False when no service answered.
bool StoreUserSecret(const UserSecretPlace& place, std::string_view secret);

}  // namespace plat
