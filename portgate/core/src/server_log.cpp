#include "portgate/server_log.h"

#include <mutex>
#include <typeinfo>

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

void ServerLog(const void* sender, std::string_view msg, int level, std::string_view data) {
  (void)sender;
  if (level == 4) return;
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) Sink()(msg, level, data);
}

void ServerLogException(const void* sender, std::string_view operation, std::string_view exceptionClass,
                        std::string_view message) {
  std::string text = "Exception ";
  text.append(exceptionClass).append(": ").append(message);
  if (!operation.empty()) text = std::string(operation) + ": " + text;
  ServerLog(sender, text, 0);
}

void ServerLogException(const void* sender, std::string_view operation, const std::exception& e) {
  ServerLogException(sender, operation, typeid(e).name(), e.what());
}

void SetServerLogSink(ServerLogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace portgate
