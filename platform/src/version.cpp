#include "platform/version.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace plat {

namespace {

bool ReadAt(int fd, void* buf, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Reads the version section of a 64-bit ELF file: only the headers and the section itself.
bool FindRecord(int fd, FileVersionRecord& rec) {
  Elf64_Ehdr eh;
  if (!ReadAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return false;
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
    return false;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) return false;
  const Elf64_Shdr& strtab = sections[eh.e_shstrndx];
  if (strtab.sh_size > (1u << 20)) return false;
  std::string names(strtab.sh_size, '\0');
  if (!ReadAt(fd, names.data(), names.size(), strtab.sh_offset)) return false;
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_name >= names.size() || std::strcmp(names.c_str() + sh.sh_name, ZRS_VERSION_SECTION) != 0) continue;
    if (sh.sh_size < sizeof rec || !ReadAt(fd, &rec, sizeof rec, sh.sh_offset)) return false;
    return std::memcmp(rec.magic, "ZRSVER1", 8) == 0;
  }
  return false;
}

}  // namespace

bool GetFileVersion(std::u16string_view fileName, uint16_t& major, uint16_t& minor, uint16_t& release,
                    uint16_t& build) {
  int fd = ::open(MapPath(fileName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FileVersionRecord rec{};
  bool found = FindRecord(fd, rec);
  ::close(fd);
  if (!found) return false;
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
