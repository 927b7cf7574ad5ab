#pragma once
// last_crypto_error: LastCryptoError, how a failed CryptoAPI call becomes a result code.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace zrs {

// The thread's last Windows error, logged with the step; the fallback when that error is 0.
int32_t LastCryptoError(std::u16string_view aStep, int32_t aFallback);

// "Error on TCryptoAPI20_DLL.<where>:<class>: <message>", the text an exception caught inside a
// wrapper operation is raised again with.
std::u16string WrapperExceptionText(const char* where, const std::exception& e);

// A number as decimal text, for log lines and reports.
std::u16string NumText(int64_t v);
// An 8-bit (code page 1251) text as UTF-16.
std::u16string AnsiText(std::string_view s);

}  // namespace zrs
