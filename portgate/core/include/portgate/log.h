#pragma once
// The gateway's log calls. Every unit logs through LogMessage / LogException; whether anything
// is written is decided once, on first use, by [Log] FileName in the INI file.
//
// Levels: 0 error, 1 warning, 2 progress, 3 request/reply/per-domain data, 4 never written,
// 5 clean-up. Level 3 lines must not carry secrets: log bodies as BodyLengthText and header
// lines through RedactHeaderLines.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "portgate/sys_utils.h"
#include "portgate/trace.h"

namespace portgate {

// The sender of a log record: an object (its class name and address) or none.
struct LogSender {
  TObjectRef ref;
  LogSender() = default;
  LogSender(std::nullptr_t) {}
  LogSender(const TObjectRef& r) : ref(r) {}
  template <class T>
  LogSender(const T* object) : ref(ObjectRef(object)) {}
};

class THostLoger : public TZrPluginLogerBase {};

// The process-wide logger, created (and its INI file read) on first use.
std::shared_ptr<THostLoger> HostLoger();
// Frees the logger (its file is closed); the next log call creates a new one that reads the
// INI file again. For program exit and tests.
void FreeHostLoger();

void LogMessage(const LogSender& sender, std::string_view msg, uint8_t level, std::string_view data = {});
void LogException(const LogSender& sender, std::string_view operation, const std::exception& e);
// "Exception <class>: <message>", prefixed by "<operation>: " when there is one.
std::string ExceptionText(std::string_view operation, const std::exception& e);

// Header lines (CR LF or LF separated) with the values of Cookie, Set-Cookie, Authorization
// and Proxy-Authorization replaced by "<hidden>".
std::string RedactHeaderLines(std::string_view headers);
// A value that came from a client, fit for a log record: bytes below 0x20 and DEL as "\xHH",
// "\" doubled, U+0085, U+2028 and U+2029 as "\uHHHH", so that no value can end a line or forge
// a record; past kLogValueBytes of that the value is cut and ends with "... (<length> bytes)".
inline constexpr size_t kLogValueBytes = 256;
std::string LogSafe(std::string_view value);
// What a level-3 line says instead of a request or reply body: "<n> bytes".
std::string BodyLengthText(size_t length);

}  // namespace portgate
