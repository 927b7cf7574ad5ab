#pragma once
// File versions. Our libraries and programs carry a version record in an ELF section
// of their own; GetFileVersion reads it back from the file.
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

struct FileVersionRecord {
  char magic[8];  // "ZRSVER1"
  uint16_t major, minor, release, build;
};

bool GetFileVersion(std::u16string_view fileName, uint16_t& major, uint16_t& minor, uint16_t& release,
                    uint16_t& build);
std::u16string GetFileVersionString(std::u16string_view fileName);

}  // namespace plat

#define ZRS_VERSION_SECTION ".zrs_version"
#define ZRS_DEFINE_FILE_VERSION(ma, mi, re, bu)                                                  \
  extern "C" __attribute__((used, section(ZRS_VERSION_SECTION), visibility("hidden")))          \
  const ::plat::FileVersionRecord zrs_file_version_record = {{'Z', 'R', 'S', 'V', 'E', 'R', '1', 0}, \
                                                            ma, mi, re, bu}
