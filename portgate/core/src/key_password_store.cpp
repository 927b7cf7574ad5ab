#include "portgate/key_password_store.h"

#include <libsecret/secret.h>

#include <cstdlib>

#include "platform/env.h"
#include "platform/files.h"

namespace portgate {

namespace {

const SecretSchema* PassPhraseSchema() {
  static const SecretSchema schema = {
      "org.zrs.portgate.KeyPassword",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kApplication = "portgate";

// A Secret Service can only answer on a session bus; without one libsecret is not asked at
// all, so that nothing tries to start a bus.
bool HaveSessionBus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
}

bool SecretLookup(std::string& out) {
  if (!HaveSessionBus()) return false;
  GError* error = nullptr;
  gchar* pw = secret_password_lookup_sync(PassPhraseSchema(), nullptr, &error, "application", kApplication, nullptr);
  if (error) g_error_free(error);
  if (!pw) return false;
  out = pw;
  secret_password_free(pw);  // wipes the copy libsecret made
  return true;
}

bool SecretStore(std::string_view password) {
  if (!HaveSessionBus()) return false;
  GError* error = nullptr;
  gboolean ok;
  if (password.empty()) {
    secret_password_clear_sync(PassPhraseSchema(), nullptr, &error, "application", kApplication, nullptr);
    ok = error == nullptr;  // nothing to clear is fine too
  } else {
    std::string z(password);
    ok = secret_password_store_sync(PassPhraseSchema(), SECRET_COLLECTION_DEFAULT, "portgate TLS key pass phrase",
                                    z.c_str(), nullptr, &error, "application", kApplication, nullptr);
    std::fill(z.begin(), z.end(), '\0');
  }
  if (error) g_error_free(error);
  return ok;
}

bool FileLoad(std::string& out) {
  std::u16string path = KeyPasswordFileName();
  return plat::FileExists(path) && plat::ReadFileBytes(path, out);
}

bool FileStore(std::string_view password) {
  std::u16string path = KeyPasswordFileName();
  if (password.empty()) return !plat::FileExists(path) || plat::DeleteFile(path);
  std::u16string dir = plat::ExtractFileDir(path);
  if (!plat::DirectoryExists(dir) && !plat::ForceDirectories(dir, 0700)) return false;
  return plat::WriteFileAtomic(path, password, 0600);
}

}  // namespace

std::u16string KeyPasswordFileName() { return plat::GetConfigDir() + u"/Zrs/ZrsPlugin/KeyPassword"; }

bool LoadKeyPassword(std::string& out) {
  out.clear();
  return SecretLookup(out) || FileLoad(out);
}

bool SaveKeyPassword(std::string_view password) {
  // Kept in the Secret Service, the file copy goes; without one, the file keeps it.
  if (SecretStore(password)) return FileStore({});
  return FileStore(password);
}

}  // namespace portgate
