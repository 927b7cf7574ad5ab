#include "portgate/key_password_store.h"

#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/env.h"
#include "platform/secure_wipe.h"
#include "platform/user_secret.h"

namespace portgate {

namespace {

const plat::UserSecretPlace kPassPhrasePlace{"org.zrs.portgate.KeyPassword", "portgate",
                                             "portgate TLS key pass phrase"};
// What the file's sealed pass phrase is bound to.
constexpr char kPurpose[] = "portgate KeyPassword";

bool FileStore(std::string_view password) {
  std::u16string path = KeyPasswordFileName();
  if (password.empty()) return !plat::FileExists(path) || plat::DeleteFile(path);
  std::u16string dir = plat::ExtractFileDir(path);
  if (!plat::DirectoryExists(dir) && !plat::ForceDirectories(dir, 0700)) return false;
  std::string sealed;
  return plat::ProtectData(password, kPurpose, sealed) && plat::WriteFileAtomic(path, sealed, 0600);
}

bool FileLoad(std::string& out) {
  std::u16string path = KeyPasswordFileName();
  plat::TWiped<std::string> raw;
  if (!plat::FileExists(path) || !plat::ReadFileBytes(path, *raw)) return false;
  // An empty file keeps no pass phrase, as saving an empty one keeps none.
  if (raw->empty()) return false;
  if (plat::IsProtectedData(*raw)) return plat::UnprotectData(*raw, kPurpose, out);
  // Kept in clear by an earlier version: sealed now.
  out.assign(raw->data(), raw->size());
  FileStore(out);
  return true;
}

}  // namespace

std::u16string KeyPasswordFileName() { return plat::GetConfigDir() + u"/Zrs/ZrsPlugin/KeyPassword"; }

bool LoadKeyPassword(std::string& out) {
  out.clear();
  return plat::LookupUserSecret(kPassPhrasePlace, out) == plat::SecretLookup::Found || FileLoad(out);
}

bool SaveKeyPassword(std::string_view password) {
  // Kept in the Secret Service, the file copy goes; without one, the file keeps it sealed.
  if (plat::StoreUserSecret(kPassPhrasePlace, password)) return FileStore({});
  return FileStore(password);
}

}  // namespace portgate
