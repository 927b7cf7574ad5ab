/*
 * Looks up one value in an INI file: the bytes are read, decoded to UTF-16, then scanned line by
 * line until the key turns up in the wanted section. Section and key names match without case, and
 * the caller's default comes back when the file cannot be read or the key is not found.
 */
#include "platform/ini.h"

#include "platform/files.h"
#include "platform/text.h"

namespace plat {

namespace {
std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t' || s.back() == u'\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The file's text by its encoding, as Windows reads INI files: a byte-order mark names UTF-8 or
// UTF-16; without one, text that is valid UTF-8 is UTF-8 and anything else is the ANSI code
// page (1251).
std::u16string DecodeIniText(std::string_view raw) {
  if (raw.substr(0, 3) == "\xEF\xBB\xBF") return Utf8ToUtf16(raw.substr(3));
  const bool le = raw.substr(0, 2) == "\xFF\xFE", be = raw.substr(0, 2) == "\xFE\xFF";
  if (le || be) {
    std::u16string text;
    // Each pair of bytes makes one unit: 41 04 in little-endian order gives 0x0441. A lone last
    // byte is dropped.
    for (size_t i = 2; i + 1 < raw.size(); i += 2) {
      auto lo = static_cast<unsigned char>(raw[le ? i : i + 1]), hi = static_cast<unsigned char>(raw[le ? i + 1 : i]);
      text.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
    return text;
  }
  std::u16string text;
  if (Utf8ToUtf16Strict(raw, text)) return text;
  return Cp1251ToUtf16(raw);
}

std::u16string IniReadString(std::u16string_view fileName, std::u16string_view section,
                             std::u16string_view ident, std::u16string_view def) {
  std::string raw;
  if (!ReadFileBytes(fileName, raw)) return std::u16string(def);
  return IniReadStringFromBytes(raw, section, ident, def);
}

std::u16string IniReadStringFromBytes(std::string_view raw, std::u16string_view section, std::u16string_view ident,
                                      std::u16string_view def) {
  std::u16string text = DecodeIniText(raw);
  std::u16string_view rest(text);
  bool inSection = false;
  while (!rest.empty()) {
    size_t nl = rest.find(u'\n');
    std::u16string_view line = Trim(rest.substr(0, nl));
    rest = nl == std::u16string_view::npos ? std::u16string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == u';') continue;
    if (line.front() == u'[') {
      size_t close = line.find(u']');
      // A header without ']' ends the current section, so the lines after it are skipped until a
      // matching header.
      inSection = close != std::u16string_view::npos && SameText16(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    // Only the first '=' splits, so "a=b=c" has the value "b=c".
    size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos || !SameText16(Trim(line.substr(0, eq)), ident)) continue;
    std::u16string_view v = Trim(line.substr(eq + 1));
    // The size test keeps a lone quote from counting as a pair. Blanks inside the quotes stay, as
    // trimming came first.
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return std::u16string(v);
  }
  return std::u16string(def);
}

}  // namespace plat
