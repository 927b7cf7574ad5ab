#pragma once
// The log calls of the listeners, the command host, the library manager, the TLS material and
// the Local Storage writer: the program log, plus a receiver that a test may install to see
// every line whether or not a log file is written.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "portgate/log.h"

namespace portgate {

void ServerLog(const LogSender& sender, std::string_view msg, int level, std::string_view data = {});

// The records of one connection served on this thread: records held back (the request line
// and headers, the handshake's progress) go out before its next record, or when it ends (then
// under the gate of refusals); a gated record that is left out leaves out the connection's
// other records too.
class TRequestLogScope {
 public:
  TRequestLogScope();
  ~TRequestLogScope();
  TRequestLogScope(const TRequestLogScope&) = delete;
  TRequestLogScope& operator=(const TRequestLogScope&) = delete;

 private:
  friend void ServerLog(const LogSender&, std::string_view, int, std::string_view);
  friend void ServerLogHeld(std::string_view, int, std::string);
  friend bool GatedLog(const LogSender&, std::string_view, std::string_view, int, std::string_view, std::string_view);
  struct TRecord {
    std::string msg;
    int level;
    std::string data;
  };
  TRequestLogScope* outer_;
  std::vector<TRecord> pending_;
  bool muted_ = false;
};

// A record of the connection served on this thread, held back until its next record (written
// at once without such a connection).
void ServerLogHeld(std::string_view msg, int level, std::string data = {});

// A refusal of a request or connection. Refusals of one kind for one page (`page`: its origin,
// or what else tells the refused apart) are written once per interval, the record then saying
// how many were left out since the last; above the size limit of the log file none are
// written, and one record says so. True when the record was written.
bool ServerLogRefusal(const LogSender& sender, std::string_view msg, std::string_view page, int level,
                      std::string_view data = {});
// A record of a request that no trusted page sent (an unknown route, the status page, a refused
// page): under the same gate and size limit as refusals, keyed by `msg` and `page`.
bool ServerLogUntrusted(const LogSender& sender, std::string_view msg, std::string_view page, int level,
                        std::string_view data = {});
// Defaults of the [Log] settings RefusalInterval (seconds) and RefusalLogLimit (MiB; 0: no limit).
inline constexpr int64_t kDefaultRefusalIntervalSeconds = 60;
inline constexpr int64_t kDefaultRefusalLogLimitMb = 64;
// Replaces the settings read from the INI file; forgets the refusals seen (tests).
void SetRefusalLogLimits(std::chrono::milliseconds interval, int64_t maxLogSize);
// Forgets the refusals seen; the settings are read from the INI file again on the next refusal.
void ResetRefusalLog();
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
