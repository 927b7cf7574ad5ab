#include "portgate/key_password_store.h"


#include "platform/env.h"
#include "platform/files.h"

namespace portgate {

std::u16string KeyPasswordFileName() { return plat::GetConfigDir() + u"/Zrs/ZrsPlugin/KeyPassword"; }

bool LoadKeyPassword(std::string& out) {
  out.clear();
  std::u16string path = KeyPasswordFileName();
  if (!plat::FileExists(path)) return false;
  return plat::ReadFileBytes(path, out);
}

bool SaveKeyPassword(std::string_view password) {
  std::u16string path = KeyPasswordFileName();
  if (password.empty()) return !plat::FileExists(path) || plat::DeleteFile(path);
  std::u16string dir = plat::ExtractFileDir(path);
  if (!plat::DirectoryExists(dir) && !plat::ForceDirectories(dir, 0700)) return false;
  return plat::WriteFileAtomic(path, password, 0600);
}

}  // namespace portgate
