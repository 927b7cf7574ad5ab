#include "portgate/ini_file.h"

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/text.h"
#include "portgate/sys_utils.h"

namespace portgate {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  return plat::SameText16(plat::Utf8ToUtf16(a), plat::Utf8ToUtf16(b));
}

// Section name of a "[...]" line, or nullopt.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = TrimBlanks(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return std::string_view();  // a broken header still ends the section
  return TrimBlanks(line.substr(1, close - 1));
}

bool IsKeyLine(std::string_view line, std::string_view key, std::string_view* value) {
  line = TrimBlanks(line);
  if (line.empty() || line.front() == ';') return false;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || !SameName(TrimBlanks(line.substr(0, eq)), key)) return false;
  if (value) *value = TrimBlanks(line.substr(eq + 1));
  return true;
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// A value as it must stand in the file to read back unchanged.
std::string FileValue(const std::string& value) {
  std::string v;
  for (char c : value)
    if (static_cast<unsigned char>(c) >= 32 || c == '\t') v += c;  // a line cannot hold a line break
  bool blanksAround = !v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t');
  bool quoted = v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
  return blanksAround || quoted ? "\"" + v + "\"" : v;
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {
  std::string raw;
  if (!plat::ReadFileBytes(plat::Utf8ToUtf16(fileName_), raw)) return;
  if (SkipUtf8Bom(raw) == 3) {
    bom_ = true;
    raw.erase(0, 3);
  }
  size_t i = 0;
  while (i < raw.size()) {
    size_t nl = raw.find('\n', i);
    std::string line = raw.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
}

long TIniFile::FindKey(const std::string& section, const std::string& key, long* sectionEnd) const {
  bool inSection = false;
  long found = -1;
  for (size_t i = 0; i < lines_.size() && found < 0; ++i) {
    if (auto s = SectionOf(lines_[i]))
      inSection = SameName(*s, section);
    else if (inSection && IsKeyLine(lines_[i], key, nullptr))
      found = static_cast<long>(i);
  }
  if (sectionEnd) {
    // After the last non-blank line of the first section of that name.
    *sectionEnd = -1;
    for (size_t i = 0; i < lines_.size(); ++i) {
      auto s = SectionOf(lines_[i]);
      if (!s || !SameName(*s, section)) continue;
      *sectionEnd = static_cast<long>(i) + 1;
      for (size_t j = i + 1; j < lines_.size() && !SectionOf(lines_[j]); ++j)
        if (!TrimBlanks(lines_[j]).empty()) *sectionEnd = static_cast<long>(j) + 1;
      break;
    }
  }
  return found;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
  return FindKey(section, key) >= 0;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
  long i = FindKey(section, key);
  if (i < 0) return def;
  std::string_view v;
  IsKeyLine(lines_[static_cast<size_t>(i)], key, &v);
  return Unquote(v);
}

bool TIniFile::StrToIntDef(const std::string& text, int32_t& value) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s.front() == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * base + d;
    if (v > 0x100000000LL) return false;
  }
  if (neg) v = -v;
  if (base == 16 && !neg && v > INT32_MAX && v <= UINT32_MAX) v -= 0x100000000LL;  // "$FFFFFFFF" is -1
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const {
  int32_t v;
  return StrToIntDef(ReadString(section, key, ""), v) ? v : def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  std::string v = ReadString(section, key, "");
  if (v.empty()) return def;
  return v[0] == '1';
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  std::string k = Trim33(key);
  std::string line = k + "=" + FileValue(value);
  long sectionEnd = -1;
  long i = FindKey(section, k, &sectionEnd);
  if (i >= 0) {
    // Keep the key as spelled in the file.
    std::string& old = lines_[static_cast<size_t>(i)];
    std::string oldKey(TrimBlanks(std::string_view(old).substr(0, old.find('='))));
    line = oldKey + "=" + FileValue(value);
    if (old != line) {
      old = line;
      modified_ = true;
    }
    return;
  }
  if (sectionEnd < 0) {
    lines_.push_back("[" + section + "]");
    lines_.push_back(line);
  } else {
    lines_.insert(lines_.begin() + sectionEnd, line);
  }
  modified_ = true;
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TIniFile::UpdateFile() {
  if (!modified_) return;
  std::u16string path = plat::Utf8ToUtf16(fileName_);
  std::u16string dir = plat::ExtractFileDir(path);
  // The folder is made for the user alone; without it the first save would be lost.
  if (!dir.empty() && !plat::DirectoryExists(dir) && !plat::ForceDirectories(dir, 0700))
    throw EIniFileError("Cannot create file \"" + fileName_ + "\". " + std::strerror(errno));
  std::string data = bom_ ? "\xEF\xBB\xBF" : "";
  for (auto& l : lines_) data += l + "\r\n";
  if (!plat::WriteFileAtomic(path, data, 0600))
    throw EIniFileError("Cannot create file \"" + fileName_ + "\". " + std::strerror(errno));
  modified_ = false;
}

std::string ReadIniValue(const std::string& fileName, const std::string& section, const std::string& key,
                         const std::string& def) {
  try {
    return TIniFile(fileName).ReadString(section, key, def);
  } catch (...) {
    return def;
  }
}

}  // namespace portgate
