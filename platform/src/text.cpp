#include "platform/text.h"

#include "cp1251_tables.h"

namespace plat {

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  AppendUtf8(s, out);
  return out;
}

void AppendUtf8(std::u16string_view s, std::string& out) {
  // The worst case is reserved first, so the text never moves and leaves no copy behind.
  out.reserve(out.size() + 3 * s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // lone surrogate
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

namespace {

// Decodes UTF-8. Strict: false at the first invalid sequence (truncated, overlong, surrogate,
// past U+10FFFF). Otherwise each invalid byte becomes U+FFFD and decoding goes on.
bool DecodeUtf8(std::string_view s, std::u16string& out, bool strict) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    uint32_t c = 0;
    size_t extra = 0;
    if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
    }
    bool ok = extra > 0 && s.size() - i > extra;  // the whole sequence is there
    for (size_t k = 1; ok && k <= extra; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (t & 0x3F);
    }
    static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (ok && (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      if (strict) return false;
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return true;
}

}  // namespace

std::u16string DecimalText(uint64_t v) {
  char16_t digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  } while (v);
  std::u16string out(n, u'0');
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return out;
}

std::u16string DecimalText(int64_t v) {
  if (v >= 0) return DecimalText(static_cast<uint64_t>(v));
  // The magnitude of INT64_MIN does not fit int64_t; unsigned negation gives it exactly.
  return u"-" + DecimalText(0 - static_cast<uint64_t>(v));
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  DecodeUtf8(s, out, false);
  return out;
}

bool Utf8ToUtf16Strict(std::string_view s, std::u16string& out) {
  std::u16string r;
  if (!DecodeUtf8(s, r, true)) return false;
  out = std::move(r);
  return true;
}

std::u16string Cp1251ToUtf16(std::string_view s) {
  std::u16string out(s.size(), u'\0');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    out[i] = b < 0x80 ? static_cast<char16_t>(b) : detail::kCp1251High[b - 0x80];
  }
  return out;
}

namespace {
// Reverse map of the high half, built once.
struct ReverseCp1251 {
  unsigned char map[0x2200 - 0x80];  // covers U+0080..U+21FF, every target of the code page
  ReverseCp1251() {
    for (auto& m : map) m = '?';
    for (int b = 0x80; b < 0x100; ++b) {
      char16_t u = detail::kCp1251High[b - 0x80];
      if (u >= 0x80 && u < 0x2200) map[u - 0x80] = static_cast<unsigned char>(b);
    }
  }
};
}  // namespace

std::string Utf16ToCp1251(std::u16string_view s) {
  std::string out;
  AppendCp1251(s, out);
  return out;
}

void AppendCp1251(std::u16string_view s, std::string& out) {
  static const ReverseCp1251 rev;
  out.reserve(out.size() + s.size());
  for (char16_t u : s) {
    if (u < 0x80)
      out += static_cast<char>(u);
    else if (u < 0x2200)
      out += static_cast<char>(rev.map[u - 0x80]);
    else
      out += '?';
  }
}

char Cp1251Upper(char c) { return static_cast<char>(detail::kCp1251Upper[static_cast<unsigned char>(c)]); }
char Cp1251Lower(char c) { return static_cast<char>(detail::kCp1251Lower[static_cast<unsigned char>(c)]); }

std::string Cp1251UpperStr(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Cp1251Upper(c);
  return out;
}

std::string Cp1251LowerStr(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Cp1251Lower(c);
  return out;
}

int CompareTextCp1251(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int x = detail::kCp1251Upper[static_cast<unsigned char>(a[i])];
    int y = detail::kCp1251Upper[static_cast<unsigned char>(b[i])];
    if (x != y) return x - y;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool SameTextCp1251(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareTextCp1251(a, b) == 0;
}

char16_t Upper16(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  if (c >= 0x460 && c <= 0x4FF && (c & 1) && !(c >= 0x482 && c <= 0x489)) return static_cast<char16_t>(c - 1);
  if (c >= 0x100 && c <= 0x17F && (c & 1) && c != 0x131 && c != 0x138 && c != 0x149) return static_cast<char16_t>(c - 1);
  return c;
}

char16_t Lower16(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
  if (c == 0x178) return 0xFF;
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
  if (c >= 0x460 && c <= 0x4FF && !(c & 1) && !(c >= 0x482 && c <= 0x489)) return static_cast<char16_t>(c + 1);
  if (c >= 0x100 && c <= 0x17F && !(c & 1) && c != 0x130 && c != 0x138 && c != 0x148) return static_cast<char16_t>(c + 1);
  return c;
}

std::u16string UpperCase16(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = Upper16(c);
  return out;
}

std::u16string LowerCase16(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = Lower16(c);
  return out;
}

int CompareText16(std::u16string_view a, std::u16string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int x = Upper16(a[i]);
    int y = Upper16(b[i]);
    if (x != y) return x - y;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool SameText16(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && CompareText16(a, b) == 0;
}

size_t StrLen16(const char16_t* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

std::u16string FromPtr16(const char16_t* s) { return s ? std::u16string(s, StrLen16(s)) : std::u16string(); }

}  // namespace plat
