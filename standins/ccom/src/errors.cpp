// Errors of the library.
#include "errors.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace ccom {
namespace {

// Trivially destructible: callers may still call in from their own exit-time destructors, after
// this thread's non-trivial thread_locals are gone.
struct ThreadErrors {
  uint32_t last;
  size_t length;
  char text[8192];
};
thread_local ThreadErrors tErrors;

}  // namespace

void Fail(uint32_t code, const std::string& detail) { throw Error(code, detail); }

void ClearLastError() { tErrors.last = 0; }

void SetLastError(uint32_t code, const char* function, const std::string& detail) {
  tErrors.last = code;
  std::string line = std::string(function) + ": error " + std::to_string(code);
  if (!detail.empty()) line += ": " + detail;
  line += "\n";
  line.resize(std::min(line.size(), sizeof tErrors.text));
  if (tErrors.length + line.size() > sizeof tErrors.text) tErrors.length = 0;  // nobody collects them
  std::memcpy(tErrors.text + tErrors.length, line.data(), line.size());
  tErrors.length += line.size();
}

uint32_t LastError() { return tErrors.last; }

std::string TakeErrorText() {
  std::string t(tErrors.text, tErrors.length);
  tErrors.length = 0;
  return t;
}

namespace {
// The number a "NAME=NUMBER[,NAME=NUMBER...]" switch gives the name: -1 when the name is not
// listed, 0 when it is listed without a number.
long SwitchValue(const char* variable, const char* function) {
  const char* spec = std::getenv(variable);
  if (!spec || !*spec) return -1;
  std::string_view s(spec), name(function);
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    size_t eq = item.find('=');
    if (item.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return 0;
    return std::strtol(std::string(item.substr(eq + 1)).c_str(), nullptr, 10);
  }
  return -1;
}
}  // namespace

uint32_t InjectedFailure(const char* function) {
  long v = SwitchValue("ZRS_CCOM_FAIL", function);
  if (v < 0) return 0;
  return v ? uint32_t(v) : 12;
}

void KillPoint(const char* function, int step) {
  if (SwitchValue("ZRS_CCOM_KILL", function) == step) ::raise(SIGKILL);
}

}  // namespace ccom
