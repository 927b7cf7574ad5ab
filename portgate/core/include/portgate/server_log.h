#pragma once
// The log calls of the listeners, the command host, the library manager, the TLS material and
// the Local Storage writer: the program log, plus a receiver that a test may install to see
// every line whether or not a log file is written.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "portgate/log.h"

namespace portgate {

void ServerLog(const LogSender& sender, std::string_view msg, int level, std::string_view data = {});
// The error line of a caught exception: "<operation>: Exception <class>: <message>".
void ServerLogException(const LogSender& sender, std::string_view operation, const std::exception& e);
// The same for something caught that is no std::exception.
void ServerLogUnknownException(const LogSender& sender, std::string_view operation);

// Header lines as one log data text, each ended by CR LF.
std::string JoinHeaderLines(const std::vector<std::string>& lines);

using ServerLogSink = std::function<void(std::string_view msg, int level, std::string_view data)>;
// Installs an extra receiver of every line (empty function: none).
void SetServerLogSink(ServerLogSink sink);

}  // namespace portgate
