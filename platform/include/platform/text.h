#pragma once
// Texts: UTF-16 (char16_t) at the boundary, UTF-8 towards Linux, code page 1251 for the
// system's 8-bit texts. None of this depends on the process locale.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

std::string Utf16ToUtf8(std::u16string_view s);
// Appends the conversion to out, which grows once: a secret is converted straight into the
// wiping holder that keeps it, and no temporary copy is left in freed memory.
void AppendUtf8(std::u16string_view s, std::string& out);
std::u16string Utf8ToUtf16(std::string_view s);  // invalid sequences become U+FFFD
// False (out unchanged) when s is not valid UTF-8.
bool Utf8ToUtf16Strict(std::string_view s, std::u16string& out);

// The decimal digits of an integer, with a leading '-' when it is negative.
std::u16string DecimalText(int64_t v);
std::u16string DecimalText(uint64_t v);
template <std::integral T>
std::u16string DecimalText(T v) {
  if constexpr (std::is_signed_v<T>) {
    return DecimalText(static_cast<int64_t>(v));
  } else {
    return DecimalText(static_cast<uint64_t>(v));
  }
}

// Code page 1251. Characters the code page lacks become '?'.
std::string Utf16ToCp1251(std::u16string_view s);
void AppendCp1251(std::u16string_view s, std::string& out);
std::u16string Cp1251ToUtf16(std::string_view s);

// Case mapping of code page 1251 characters (Latin and Cyrillic).
char Cp1251Upper(char c);
char Cp1251Lower(char c);
std::string Cp1251UpperStr(std::string_view s);
std::string Cp1251LowerStr(std::string_view s);
// <0, 0, >0 comparing both texts upper-cased through the code page table.
int CompareTextCp1251(std::string_view a, std::string_view b);
bool SameTextCp1251(std::string_view a, std::string_view b);

// Case mapping of UTF-16 texts for the scripts the system handles (ASCII, Latin-1, Cyrillic).
char16_t Upper16(char16_t c);
char16_t Lower16(char16_t c);
std::u16string UpperCase16(std::u16string_view s);
std::u16string LowerCase16(std::u16string_view s);
int CompareText16(std::u16string_view a, std::u16string_view b);
bool SameText16(std::u16string_view a, std::u16string_view b);

// Length of a zero-terminated UTF-16 text; 0 for null.
size_t StrLen16(const char16_t* s);
// A zero-terminated UTF-16 text as a string; empty for null.
std::u16string FromPtr16(const char16_t* s);

}  // namespace plat
