#pragma once
// Reading one HTTP/1.0-style request from a connection: the request line, the header lines and
// the body, each bounded in size and in time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "portgate/socket.h"

namespace portgate {

struct TServerLimits {
  size_t MaxLineLength = 8 * 1024;     // request line and each header line, without CR LF
  size_t MaxHeaderCount = 100;
  int64_t MaxBodySize = 32 * 1024 * 1024;
  int64_t MaxBodyBytesInFlight = 256 * 1024 * 1024;  // all bodies being read or served at once
  std::chrono::milliseconds ReadTimeout{20000};       // each wait for data
  std::chrono::milliseconds HeadDeadline{10000};      // request line and headers, from accept
  std::chrono::milliseconds RequestDeadline{60000};   // the whole request, from accept
  std::chrono::milliseconds HandshakeTimeout{10000};  // the TLS handshake
  std::chrono::milliseconds SendTimeout{20000};       // the whole reply
  size_t MaxConnections = 128;  // connections served at one time, not counting those waiting for the user
  // Of those, connections reading a body at one time: at this cap the one with the longest time
  // still to go is closed for a newcomer, so that slow bodies cannot hold the connection cap.
  size_t MaxBodyConnections = 32;
  // Once a body has started it must arrive at this average rate (bytes per second) after the grace.
  int64_t MinBodyRate = 256 * 1024;
  std::chrono::milliseconds BodyRateGrace{2000};
};

// The bytes that requests hold at one time, process-wide: their bodies as they are received,
// and what their commands hold (the library's copy, the reply) until the reply is out.
class TBodyBudget {
 public:
  static TBodyBudget& Instance();
  // Takes n bytes unless that would pass the cap.
  bool Take(int64_t n, int64_t cap);
  void Give(int64_t n);
  int64_t InUse() const { return inUse_.load(); }

 private:
  std::atomic<int64_t> inUse_{0};
};

// A request's share of the budget, given back when the request goes.
class TBodyGrant {
 public:
  TBodyGrant() = default;
  ~TBodyGrant() { Release(); }
  TBodyGrant(const TBodyGrant&) = delete;
  TBodyGrant& operator=(const TBodyGrant&) = delete;
  // Adds n bytes to the share unless the budget would pass the cap.
  bool Add(int64_t n, int64_t cap);
  // Gives back up to n bytes of the share.
  void Give(int64_t n);
  void Release();
  int64_t Bytes() const { return bytes_; }

 private:
  int64_t bytes_ = 0;
};

struct THttpRequest {
  TBodyGrant BodyGrant;  // declared first: given back after the body is freed
  std::string Method, URI, Protocol;
  std::vector<std::string> Headers;
  std::string Body;
};

// What reading a request came to: a request to route, a request to refuse with a status of
// its own, or nothing to answer.
// TooManyBodies: at the cap of connections sending a body, this one would take the longest.
enum class TReadResult {
  Ok, Fail, BodyTooLarge, BadContentLength, LengthRequired, OverBudget, ForeignHost, TooSlow, TooManyBodies
};

// While a request's command runs on this thread, what the command holds besides the body is
// charged to the request's share; the charge stays until the request goes.
class TCommandMemoryScope {
 public:
  TCommandMemoryScope(TBodyGrant& grant, int64_t cap);
  ~TCommandMemoryScope();
  TCommandMemoryScope(const TCommandMemoryScope&) = delete;
  TCommandMemoryScope& operator=(const TCommandMemoryScope&) = delete;
  // Whether a charge was refused: the command was not run or its reply not taken.
  static bool Refused();
};
// Charges bytes to the request served on this thread; false when over the budget (always true
// without such a request).
bool ChargeCommandMemory(int64_t bytes);
void RefundCommandMemory(int64_t bytes);
enum class TLineResult { Line, Empty, Fail };

// The request line cut into Method, URI and Protocol; false when Method or URI is missing.
bool ParseRequestLine(std::string_view line, std::string& method, std::string& uri, std::string& protocol);
// The trimmed value of the first header "Name: value" (name without case) whose value is not empty.
std::string GetHeaderValue(std::string_view name, const std::vector<std::string>& headers);
// Content-Length as a decimal count: -1 when absent, -2 when a line of it is not a number or
// two lines differ. The field name is matched in any case, with blanks around it.
int64_t ParseContentLength(const std::vector<std::string>& headers);
// Whether any line names Transfer-Encoding, spelt as it may be.
bool HasTransferEncoding(const std::vector<std::string>& headers);
// Whether a Host value names this machine's loopback interface: 127.0.0.0/8, [::1], "localhost"
// or a name ending in ".localhost" made of host-name characters in non-empty labels (any case,
// optional port).
bool IsLoopbackHost(std::string_view host);
// Every Host header line names loopback (no Host line passes: only browsers are fooled by a
// name that resolves here, and they always send one).
bool HostHeadersAreLoopback(const std::vector<std::string>& headers);

class TRequestReader {
 public:
  // start: when the connection was accepted; the head and request deadlines count from it.
  TRequestReader(TConnection& conn, const TServerLimits& limits, const std::atomic<bool>* stop, Clock::time_point start)
      : conn_(conn),
        limits_(limits),
        stop_(stop),
        deadline_(std::min(start + limits.HeadDeadline, start + limits.RequestDeadline)),
        requestDeadline_(start + limits.RequestDeadline) {}

  // The head and then the body.
  TReadResult Read(THttpRequest& req);
  // The request line and headers, and the checks that need no body: Host, framing, size.
  TReadResult ReadHead(THttpRequest& req);
  // The body that the head announced, charged to the budget as it arrives; `received` (may be
  // null) follows how many of its bytes have arrived.
  TReadResult ReadBody(THttpRequest& req, std::atomic<int64_t>* received = nullptr);
  // The body length that the head announced; -1 for none.
  int64_t BodyLength() const { return bodyLength_; }

 private:
  TLineResult ReadLine(std::string& line);
  bool ReadRequestLine(THttpRequest& req);
  bool ReadHeaders(THttpRequest& req);
  bool Fill();
  Clock::time_point ReadDeadline() const;

  TConnection& conn_;
  const TServerLimits& limits_;
  const std::atomic<bool>* stop_;
  Clock::time_point deadline_;  // the head's until it has arrived, then the whole request's
  Clock::time_point requestDeadline_;
  Clock::time_point rateDue_ = Clock::time_point::max();  // when the body falls below its minimum rate
  int64_t bodyLength_ = -1;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace portgate
