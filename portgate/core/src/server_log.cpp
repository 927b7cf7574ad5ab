#include "portgate/server_log.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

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

std::atomic<bool> g_hasSink{false};  // spares every record the sink's lock while none is set

thread_local TRequestLogScope* t_request = nullptr;

void Write(const LogSender& sender, std::string_view msg, int level, std::string_view data) {
  LogMessage(sender, msg, static_cast<uint8_t>(level), data);
  if (!g_hasSink.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) Sink()(msg, level, data);
}

// Repeated refusals of one kind and page: one record per interval, with the count of those left
// out since the last one; none at all once the log file has reached the limit.
class TRefusalGate {
 public:
  static TRefusalGate& Instance() {
    static auto* gate = new TRefusalGate;  // connection threads may outlive statics
    return *gate;
  }

  // Whether to write the record; `repeats` is how many were left out since the last one.
  bool Admit(const std::string& key, uint64_t& repeats, bool& sayStopped) {
    std::lock_guard<std::mutex> lock(m_);
    LoadSettingsLocked();
    sayStopped = false;
    if (limit_ > 0 && HostLoger()->Tracer().FileSize() >= limit_) {
      sayStopped = !stopSaid_;
      stopSaid_ = true;
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    auto it = seen_.find(key);
    if (it != seen_.end() && now - it->second.since < interval_) {
      ++it->second.leftOut;
      return false;
    }
    if (it == seen_.end()) {
      if (seen_.size() >= kMaxKeys) std::erase_if(seen_, [&](const auto& e) { return now - e.second.since >= interval_; });
      if (seen_.size() >= kMaxKeys) seen_.clear();  // a flood of distinct pages: start counting afresh
      it = seen_.emplace(key, TSeen{}).first;
    }
    repeats = it->second.leftOut;
    it->second = {now, 0};
    return true;
  }

  void Set(std::chrono::milliseconds interval, int64_t limit) {
    std::lock_guard<std::mutex> lock(m_);
    loaded_ = true;
    interval_ = interval;
    limit_ = limit;
    seen_.clear();
    stopSaid_ = false;
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(m_);
    loaded_ = false;
    interval_ = std::chrono::seconds(kDefaultRefusalIntervalSeconds);
    limit_ = kDefaultRefusalLogLimitMb << 20;
    seen_.clear();
    stopSaid_ = false;
  }

  int64_t Limit() {
    std::lock_guard<std::mutex> lock(m_);
    LoadSettingsLocked();
    return limit_;
  }

 private:
  static constexpr size_t kMaxKeys = 4096;
  struct TSeen {
    std::chrono::steady_clock::time_point since;
    uint64_t leftOut = 0;
  };

  void LoadSettingsLocked() {
    if (loaded_) return;
    loaded_ = true;
    std::string ini = GetHostIniFileName();
    if (!FileExists(ini)) return;
    auto number = [&](const char* key, int64_t fallback) -> int64_t {
      std::string v = Trim33(ReadIniValue(ini, "Log", key, ""));
      try {
        return v.empty() ? fallback : static_cast<int64_t>(std::stoll(v));
      } catch (...) {
        return fallback;
      }
    };
    interval_ = std::chrono::seconds(std::max<int64_t>(0, number("RefusalInterval", kDefaultRefusalIntervalSeconds)));
    limit_ = std::max<int64_t>(0, number("RefusalLogLimit", kDefaultRefusalLogLimitMb)) << 20;
  }

  std::mutex m_;
  bool loaded_ = false;
  std::chrono::milliseconds interval_ = std::chrono::seconds(kDefaultRefusalIntervalSeconds);
  int64_t limit_ = kDefaultRefusalLogLimitMb << 20;
  std::unordered_map<std::string, TSeen> seen_;
  bool stopSaid_ = false;
};

}  // namespace

TRequestLogScope::TRequestLogScope() : outer_(t_request) { t_request = this; }

// Writes the record unless the gate leaves it out; `repeatsNote` follows the count of those left
// out since the last record. A record left out leaves out the rest of the connection's records.
bool GatedLog(const LogSender& sender, std::string_view msg, std::string_view page, int level, std::string_view data,
              std::string_view repeatsNote) {
  std::string key(msg);
  key.append("\n").append(page);
  uint64_t repeats = 0;
  bool sayStopped = false;
  if (!TRefusalGate::Instance().Admit(key, repeats, sayStopped)) {
    if (sayStopped)
      Write(nullptr,
            "Log file above " + std::to_string(TRefusalGate::Instance().Limit()) +
                " bytes, refusals and requests of untrusted pages are no longer logged",
            1, {});
    if (TRequestLogScope* r = t_request) {
      r->muted_ = true;
      r->pending_.clear();
    }
    return false;
  }
  if (repeats == 0) {
    ServerLog(sender, msg, level, data);
  } else {
    std::string d(data);
    if (!d.empty()) d += "\r\n";
    d += std::string(repeatsNote) + " " + std::to_string(repeats) + " more times since the last record";
    ServerLog(sender, msg, level, d);
  }
  return true;
}

TRequestLogScope::~TRequestLogScope() {
  // A connection that ended without a further record still leaves the ones it held back, as
  // often as the gate lets through: no page sent them as a trusted request.
  if (!muted_ && !pending_.empty()) {
    std::vector<TRecord> pending;
    pending.swap(pending_);
    TRecord last = std::move(pending.back());
    pending.pop_back();
    pending_ = std::move(pending);
    GatedLog(nullptr, last.msg, "connection ended without a reply", last.level, last.data, "Ended");
  }
  t_request = outer_;
}

void ServerLog(const LogSender& sender, std::string_view msg, int level, std::string_view data) {
  if (level == 4) return;
  if (TRequestLogScope* r = t_request) {
    if (r->muted_) return;
    if (!r->pending_.empty()) {
      std::vector<TRequestLogScope::TRecord> pending;
      pending.swap(r->pending_);
      for (auto& p : pending) Write(nullptr, p.msg, p.level, p.data);
    }
  }
  Write(sender, msg, level, data);
}

void ServerLogHeld(std::string_view msg, int level, std::string data) {
  if (TRequestLogScope* r = t_request) {
    if (!r->muted_) r->pending_.push_back({std::string(msg), level, std::move(data)});
    return;
  }
  ServerLog(nullptr, msg, level, data);
}

bool ServerLogRefusal(const LogSender& sender, std::string_view msg, std::string_view page, int level,
                      std::string_view data) {
  return GatedLog(sender, msg, page, level, data, "Refused");
}

bool ServerLogUntrusted(const LogSender& sender, std::string_view msg, std::string_view page, int level,
                        std::string_view data) {
  return GatedLog(sender, msg, page, level, data, "Answered");
}

void SetRefusalLogLimits(std::chrono::milliseconds interval, int64_t maxLogSize) {
  TRefusalGate::Instance().Set(interval, maxLogSize);
}

void ResetRefusalLog() { TRefusalGate::Instance().Reset(); }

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
  g_hasSink.store(static_cast<bool>(Sink()), std::memory_order_release);
}

std::string JoinHeaderLines(const std::vector<std::string>& lines) {
  std::string r;
  for (const auto& l : lines) r.append(LogSafe(l)).append("\r\n");
  return r;
}

}  // namespace portgate
