#pragma once
// The log calls of the listeners, the command host, the library manager, the TLS material and
// the Local Storage writer. They forward to the program log; a test may add a sink of its own
// to see the lines.
#include <functional>
#include <string>
#include <string_view>

namespace portgate {

// Levels as the program uses them: 0 error, 1 warning, 2 progress, 3 request/reply data,
// 4 never written, 5 clean-up.
void ServerLog(const void* sender, std::string_view msg, int level, std::string_view data = {});
// One error line for a caught exception: "<operation>: Exception <class>: <message>".
void ServerLogException(const void* sender, std::string_view operation, std::string_view exceptionClass,
                        std::string_view message);
void ServerLogException(const void* sender, std::string_view operation, const std::exception& e);

using ServerLogSink = std::function<void(std::string_view msg, int level, std::string_view data)>;
// Installs an extra receiver of every line (empty function: none). Not for use while
// other threads log.
void SetServerLogSink(ServerLogSink sink);

}  // namespace portgate
