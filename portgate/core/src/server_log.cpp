#include "portgate/server_log.h"

#include <mutex>

namespace portgate {
namespace {
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
ServerLogSink& Sink() {
  static ServerLogSink s;
  return s;
}
}  // namespace

void ServerLog(const LogSender& sender, std::string_view msg, int level, std::string_view data) {
  if (level == 4) return;
  LogMessage(sender, msg, static_cast<uint8_t>(level), data);
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) Sink()(msg, level, data);
}

void ServerLogException(const LogSender& sender, std::string_view operation, const std::exception& e) {
  ServerLog(sender, ExceptionText(operation, e), 0);
}

void ServerLogUnknownException(const LogSender& sender, std::string_view operation) {
  std::string text = "Exception: unknown exception";
  if (!operation.empty()) text = std::string(operation) + ": " + text;
  ServerLog(sender, text, 0);
}

void SetServerLogSink(ServerLogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

std::string JoinHeaderLines(const std::vector<std::string>& lines) {
  std::string r;
  for (const auto& l : lines) r.append(l).append("\r\n");
  return r;
}

}  // namespace portgate
