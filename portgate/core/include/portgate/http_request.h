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
  std::chrono::milliseconds ReadTimeout{20000};       // each wait for data
  std::chrono::milliseconds RequestDeadline{60000};   // the whole request, from accept
  std::chrono::milliseconds HandshakeTimeout{10000};  // the TLS handshake
  std::chrono::milliseconds SendTimeout{20000};       // the whole reply
  size_t MaxConnections = 128;                        // connection threads at one time
};

struct THttpRequest {
  std::string Method, URI, Protocol;
  std::vector<std::string> Headers;
  std::string Body;
};

// What reading a request came to: a request to route, a request to refuse with a status of
// its own, or nothing to answer.
enum class TReadResult { Ok, Fail, BodyTooLarge, BadContentLength };
enum class TLineResult { Line, Empty, Fail };

// The request line cut into Method, URI and Protocol; false when Method or URI is missing.
bool ParseRequestLine(std::string_view line, std::string& method, std::string& uri, std::string& protocol);
// The trimmed value of the first header "Name: value" (name without case) whose value is not empty.
std::string GetHeaderValue(std::string_view name, const std::vector<std::string>& headers);
// Content-Length as a decimal count: -1 when absent, -2 when present but not a number.
int64_t ParseContentLength(const std::vector<std::string>& headers);

class TRequestReader {
 public:
  TRequestReader(TConnection& conn, const TServerLimits& limits, const std::atomic<bool>* stop,
                 Clock::time_point deadline)
      : conn_(conn), limits_(limits), stop_(stop), deadline_(deadline) {}

  TReadResult Read(THttpRequest& req);

 private:
  TLineResult ReadLine(std::string& line);
  bool ReadRequestLine(THttpRequest& req);
  bool ReadHeaders(THttpRequest& req);
  TReadResult ReadBody(THttpRequest& req);
  bool Fill();
  Clock::time_point ReadDeadline() const;

  TConnection& conn_;
  const TServerLimits& limits_;
  const std::atomic<bool>* stop_;
  Clock::time_point deadline_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace portgate
