#include "platform/version.h"

#include <elf.h>

#include <cstring>

#include "platform/files.h"
#include "platform/text.h"

namespace plat {

namespace {
// Reads the version section of a 64-bit ELF file.
bool FindRecord(const std::string& img, FileVersionRecord& rec) {
  if (img.size() < sizeof(Elf64_Ehdr) || std::memcmp(img.data(), ELFMAG, SELFMAG) != 0) return false;
  Elf64_Ehdr eh;
  std::memcpy(&eh, img.data(), sizeof eh);
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr)) return false;
  auto section = [&](size_t i, Elf64_Shdr& sh) {
    size_t off = eh.e_shoff + i * sizeof(Elf64_Shdr);
    if (off + sizeof sh > img.size()) return false;
    std::memcpy(&sh, img.data() + off, sizeof sh);
    return true;
  };
  Elf64_Shdr strtab;
  if (eh.e_shstrndx >= eh.e_shnum || !section(eh.e_shstrndx, strtab)) return false;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!section(i, sh)) return false;
    size_t nameOff = strtab.sh_offset + sh.sh_name;
    if (nameOff >= img.size()) continue;
    const char* name = img.data() + nameOff;
    size_t maxLen = img.size() - nameOff;
    if (strnlen(name, maxLen) == maxLen || std::strcmp(name, ZRS_VERSION_SECTION) != 0) continue;
    if (sh.sh_size < sizeof rec || sh.sh_offset + sizeof rec > img.size()) return false;
    std::memcpy(&rec, img.data() + sh.sh_offset, sizeof rec);
    return std::memcmp(rec.magic, "ZRSVER1", 8) == 0;
  }
  return false;
}
}  // namespace

bool GetFileVersion(std::u16string_view fileName, uint16_t& major, uint16_t& minor, uint16_t& release,
                    uint16_t& build) {
  std::string img;
  FileVersionRecord rec{};
  if (!ReadFileBytes(fileName, img) || !FindRecord(img, rec)) return false;
  major = rec.major;
  minor = rec.minor;
  release = rec.release;
  build = rec.build;
  return true;
}

std::u16string GetFileVersionString(std::u16string_view fileName) {
  uint16_t a, b, c, d;
  if (!GetFileVersion(fileName, a, b, c, d)) return {};
  return Utf8ToUtf16(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
                     std::to_string(d));
}

}  // namespace plat
