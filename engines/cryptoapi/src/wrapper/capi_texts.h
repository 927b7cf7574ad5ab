#pragma once
// capi_texts: small texts of the CryptoAPI engine's log lines, names and reports.
#include <cstdint>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

namespace zrs {

// "Error on TCryptoAPI20_DLL.<where>:<class>: <message>", the text an exception caught inside a
// wrapper operation is raised again with.
std::u16string WrapperExceptionText(const char* where, const std::exception& e);

// An 8-bit (code page 1251) text as UTF-16.
std::u16string AnsiText(std::string_view s);
// True when s begins with prefix, letter case aside.
bool StartsWithText(std::u16string_view s, std::u16string_view prefix);
// The text without its CR and LF characters (base64 split into lines).
std::string RemoveLineBreaks(std::string_view s);

// The last two decimal digits of v (0..99 as "00".."99"): days, months, hours of dates.
std::u16string TwoDigits(int v);
// "dd-mm-yyyy hh-nn-ss" of a broken-down local time, the stamp of key and container names.
std::u16string LocalDateText(const std::tm& local);
// " (dd-mm-yyyy hh-nn-ss)" of the local time t: 22 characters.
std::u16string KeyDateSuffix(std::time_t t);

}  // namespace zrs
