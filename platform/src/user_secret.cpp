// user_secret: secrets of the current user in the Secret Service, through libsecret.
#include "platform/user_secret.h"

#include <libsecret/secret.h>

#include <cstdlib>

#include "platform/secure_wipe.h"

namespace plat {

namespace {

SecretSchema SchemaOf(const UserSecretPlace& place) {
  SecretSchema schema = {};
  schema.name = place.schema;
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

}  // namespace

bool HaveSessionBus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
}

SecretLookup LookupUserSecret(const UserSecretPlace& place, std::string& out) {
  out.clear();
  if (!HaveSessionBus()) return SecretLookup::NoService;
  const SecretSchema schema = SchemaOf(place);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(&schema, nullptr, &error, "application", place.application, nullptr);
  if (error) {
    g_error_free(error);
    if (secret) secret_password_free(secret);
    return SecretLookup::NoService;
  }
  if (!secret) return SecretLookup::Missing;
  out = secret;
  secret_password_free(secret);  // wipes the copy libsecret made
  return SecretLookup::Found;
}

bool StoreUserSecret(const UserSecretPlace& place, std::string_view secret) {
  if (!HaveSessionBus()) return false;
  const SecretSchema schema = SchemaOf(place);
  GError* error = nullptr;
  gboolean ok;
  if (secret.empty()) {
    secret_password_clear_sync(&schema, nullptr, &error, "application", place.application, nullptr);
    ok = error == nullptr;  // nothing to clear is fine too
  } else {
    TWiped<std::string> z{secret};
    ok = secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, place.label, z->c_str(), nullptr, &error,
                                    "application", place.application, nullptr);
  }
  if (error) g_error_free(error);
  return ok;
}

}  // namespace plat
