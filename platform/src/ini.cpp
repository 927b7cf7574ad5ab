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

std::u16string IniReadString(std::u16string_view fileName, std::u16string_view section,
                             std::u16string_view ident, std::u16string_view def) {
  std::string raw;
  if (!ReadFileBytes(fileName, raw)) return std::u16string(def);
  if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
  std::u16string text = Utf8ToUtf16(raw);
  std::u16string_view rest(text);
  bool inSection = false;
  while (!rest.empty()) {
    size_t nl = rest.find(u'\n');
    std::u16string_view line = Trim(rest.substr(0, nl));
    rest = nl == std::u16string_view::npos ? std::u16string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == u';') continue;
    if (line.front() == u'[') {
      size_t close = line.find(u']');
      inSection = close != std::u16string_view::npos && SameText16(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos || !SameText16(Trim(line.substr(0, eq)), ident)) continue;
    std::u16string_view v = Trim(line.substr(eq + 1));
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return std::u16string(v);
  }
  return std::u16string(def);
}

}  // namespace plat
