#include "framework/file_version.h"

#include "platform/version.h"

namespace zrs {

bool GetFileVersion(std::u16string_view fileName, uint32_t& major, uint32_t& minor, uint32_t& release,
                    uint32_t& build) {
  uint16_t a, b, c, d;
  if (!plat::GetFileVersion(fileName, a, b, c, d)) return false;
  major = a;
  minor = b;
  release = c;
  build = d;
  return true;
}

std::u16string GetFileVersionString(std::u16string_view fileName) { return plat::GetFileVersionString(fileName); }

}  // namespace zrs
