#pragma once
// capi_texts: small texts of the CryptoAPI engine's log lines and reports.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace zrs {

// "Error on TCryptoAPI20_DLL.<where>:<class>: <message>", the text an exception caught inside a
// wrapper operation is raised again with.
std::u16string WrapperExceptionText(const char* where, const std::exception& e);

// A number as decimal text, for log lines and reports.
std::u16string NumText(int64_t v);
// An 8-bit (code page 1251) text as UTF-16.
std::u16string AnsiText(std::string_view s);

}  // namespace zrs
