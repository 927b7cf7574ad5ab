#include "portgate/log.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace portgate {

namespace {
// Records share the slot under the read lock; creating and freeing take it alone. (A plain
// reader-writer lock rather than std::atomic<std::shared_ptr>, whose internal spin lock
// ThreadSanitizer cannot see.) Never destroyed: objects destroyed at exit still log through it.
struct TLogerSlot {
  std::shared_mutex lock;
  std::shared_ptr<THostLoger> loger;
};
TLogerSlot& LogerSlot() {
  static auto* slot = new TLogerSlot;
  return *slot;
}
}  // namespace

std::shared_ptr<THostLoger> HostLoger() {
  auto& slot = LogerSlot();
  std::shared_ptr<THostLoger> l;
  {
    std::shared_lock<std::shared_mutex> read(slot.lock);
    l = slot.loger;
  }
  if (!l) {
    std::lock_guard<std::shared_mutex> write(slot.lock);
    if (!slot.loger) slot.loger = std::make_shared<THostLoger>();
    l = slot.loger;
  }
  l->IsActive();  // reads the INI file and opens the log once
  return l;
}

void FreeHostLoger() {
  std::shared_ptr<THostLoger> l;
  {
    auto& slot = LogerSlot();
    std::lock_guard<std::shared_mutex> write(slot.lock);
    l.swap(slot.loger);
  }
  // Freed here, or by the last call still using it.
}

void LogMessage(const LogSender& sender, std::string_view msg, uint8_t level, std::string_view data) {
  try {
    auto l = HostLoger();
    if (!l->IsActive() || level == 4) return;
    std::vector<std::string> names;
    if (!data.empty()) names.emplace_back(data);
    if (level == 0)
      l->TraceError(sender.ref, std::string(msg), names);
    else
      l->TraceMessage(sender.ref, std::string(msg), names);
  } catch (...) {
    // Logging never fails its caller.
  }
}

std::string ExceptionText(std::string_view operation, const std::exception& e) {
  std::string text = "Exception " + ClassNameOf(typeid(e)) + ": " + e.what();
  if (!operation.empty()) text = std::string(operation) + ": " + text;
  return text;
}

void LogException(const LogSender& sender, std::string_view operation, const std::exception& e) {
  LogMessage(sender, ExceptionText(operation, e), 0, {});
}

std::string RedactHeaderLines(std::string_view headers) {
  static const char* const kSecret[] = {"cookie", "set-cookie", "authorization", "proxy-authorization"};
  std::string out;
  size_t i = 0;
  while (i < headers.size()) {
    size_t nl = headers.find('\n', i);
    size_t end = nl == std::string_view::npos ? headers.size() : nl + 1;
    std::string_view line = headers.substr(i, end - i);
    size_t colon = line.find(':');
    bool secret = false;
    if (colon != std::string_view::npos) {
      std::string name = LowerAscii(Trim33(line.substr(0, colon)));
      for (const char* s : kSecret) secret = secret || name == s;
    }
    if (secret) {
      out.append(line.substr(0, colon + 1));
      out += " <hidden>";
      if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n")
        out += "\r\n";
      else if (!line.empty() && line.back() == '\n')
        out += "\n";
    } else {
      out.append(line);
    }
    i = end;
  }
  return out;
}

std::string LogSafe(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(value.size(), kLogValueBytes) + 32);
  size_t i = 0;
  for (; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    // Cut only between characters: a UTF-8 sequence that has begun is finished.
    if (out.size() >= kLogValueBytes && (c & 0xC0) != 0x80) break;
    std::string_view rest = value.substr(i);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == '\\') {
      out += "\\\\";  // a backslash sent cannot pass for the start of an escape
    } else if (rest.substr(0, 2) == "\xC2\x85" || rest.substr(0, 3) == "\xE2\x80\xA8" || rest.substr(0, 3) == "\xE2\x80\xA9") {
      // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR end a line for some readers.
      out += rest[0] == '\xC2' ? "\\u0085" : rest[2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += rest[0] == '\xC2' ? 1 : 2;
    } else {
      out += value[i];
    }
  }
  if (i < value.size()) out += "... (" + std::to_string(value.size()) + " bytes)";
  return out;
}

std::string BodyLengthText(size_t length) { return std::to_string(length) + " bytes"; }

}  // namespace portgate
