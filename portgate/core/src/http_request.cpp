#include "portgate/http_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>

#include "portgate/server_log.h"
#include "portgate/sys_utils.h"

namespace portgate {
namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The text before the first space, trimmed; `rest` becomes what follows it, trimmed.
std::string_view CutField(std::string_view s, std::string_view& rest, bool& hadSpace) {
  size_t p = s.find(' ');
  hadSpace = p != std::string_view::npos;
  if (!hadSpace) {
    rest = {};
    return TrimSpaces(s);
  }
  rest = TrimSpaces(s.substr(p + 1));
  return TrimSpaces(s.substr(0, p));
}

bool StartsWithNoCase(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && SameTextAscii(s.substr(0, p.size()), p);
}

}  // namespace

bool ParseRequestLine(std::string_view line, std::string& method, std::string& uri, std::string& protocol) {
  std::string_view rest, rest2, ignored;
  bool hadSpace = false, b = false;
  std::string_view m = CutField(line, rest, hadSpace);
  std::string_view u = CutField(rest, rest2, b);
  std::string_view p = CutField(rest2, ignored, b);
  method.assign(m);
  uri.assign(u);
  protocol.assign(p);
  return !m.empty() && hadSpace && !rest.empty() && !u.empty();
}

std::string GetHeaderValue(std::string_view name, const std::vector<std::string>& headers) {
  for (const auto& h : headers) {
    std::string_view line(h);
    if (!StartsWithNoCase(line, name) || line.substr(name.size(), 2) != ": ") continue;
    size_t colon = line.find(": ");
    std::string_view v = line.substr(colon + 2);
    while (!v.empty() && static_cast<unsigned char>(v.front()) <= ' ') v.remove_prefix(1);
    while (!v.empty() && static_cast<unsigned char>(v.back()) <= ' ') v.remove_suffix(1);
    if (!v.empty()) return std::string(v);
  }
  return {};
}

namespace {
bool IsFieldSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimFieldSpace(std::string_view s) {
  while (!s.empty() && IsFieldSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsFieldSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether the header line's field name is `name` (any case, blanks around it ignored), and its value.
bool IsField(std::string_view line, std::string_view name, std::string_view& value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !SameTextAscii(TrimFieldSpace(line.substr(0, colon)), name)) return false;
  value = TrimFieldSpace(line.substr(colon + 1));
  return true;
}
}  // namespace

int64_t ParseContentLength(const std::vector<std::string>& headers) {
  // Every Content-Length line counts, however it is spelt: two framings of one body are refused,
  // since a proxy or browser in between may have read the other one.
  int64_t length = -1;
  for (const auto& line : headers) {
    std::string_view v;
    if (!IsField(line, "content-length", v)) continue;
    if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return -2;
    int64_t n = std::stoll(std::string(v));
    if (length >= 0 && n != length) return -2;
    length = n;
  }
  return length;
}

bool HasTransferEncoding(const std::vector<std::string>& headers) {
  std::string_view v;
  return std::any_of(headers.begin(), headers.end(),
                     [&](const std::string& line) { return IsField(line, "transfer-encoding", v); });
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = LowerAscii(Trim33(host));
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return false;
    std::string_view rest = std::string_view(h).substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return h.substr(1, close - 1) == "::1";
  }
  size_t colon = h.find(':');
  if (colon != std::string::npos) {
    std::string_view port = std::string_view(h).substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    h.resize(colon);
  }
  if (!h.empty() && h.back() == '.') h.pop_back();  // the root label
  // Host-name characters in non-empty labels only: a suffix test alone passes "evil.com/.localhost".
  if (h.empty() || h.front() == '.' || h.back() == '.' || h.find("..") != std::string::npos ||
      !std::all_of(h.begin(), h.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }))
    return false;
  if (h == "localhost") return true;
  constexpr std::string_view kSuffix = ".localhost";
  if (h.size() > kSuffix.size() && h.compare(h.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) return true;
  in_addr a{};
  // Only the dotted-quad form: inet_aton's short forms ("127.1") are not host names browsers send.
  int dots = static_cast<int>(std::count(h.begin(), h.end(), '.'));
  return dots == 3 && inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool HostHeadersAreLoopback(const std::vector<std::string>& headers) {
  for (const auto& line : headers) {
    std::string_view l(line);
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || !SameTextAscii(Trim33(l.substr(0, colon)), "host")) continue;
    if (!IsLoopbackHost(l.substr(colon + 1))) return false;
  }
  return true;
}

TBodyBudget& TBodyBudget::Instance() {
  static TBodyBudget* budget = new TBodyBudget;  // connection threads may outlive statics
  return *budget;
}

bool TBodyBudget::Take(int64_t n, int64_t cap) {
  int64_t now = inUse_.load();
  do {
    if (n > cap - now) return false;
  } while (!inUse_.compare_exchange_weak(now, now + n));
  return true;
}

void TBodyBudget::Give(int64_t n) { inUse_.fetch_sub(n); }

bool TBodyGrant::Add(int64_t n, int64_t cap) {
  if (n <= 0) return true;
  if (!TBodyBudget::Instance().Take(n, cap)) return false;
  bytes_ += n;
  return true;
}

void TBodyGrant::Give(int64_t n) {
  n = std::min(n, bytes_);
  if (n <= 0) return;
  TBodyBudget::Instance().Give(n);
  bytes_ -= n;
}

namespace {
struct TCommandCharge {
  TBodyGrant* grant = nullptr;
  int64_t cap = 0;
  bool refused = false;
};
thread_local TCommandCharge t_command;
}  // namespace

TCommandMemoryScope::TCommandMemoryScope(TBodyGrant& grant, int64_t cap) { t_command = {&grant, cap, false}; }

TCommandMemoryScope::~TCommandMemoryScope() { t_command = {}; }

bool TCommandMemoryScope::Refused() { return t_command.refused; }

bool ChargeCommandMemory(int64_t bytes) {
  if (!t_command.grant) return true;
  if (t_command.grant->Add(bytes, t_command.cap)) return true;
  t_command.refused = true;
  return false;
}

void RefundCommandMemory(int64_t bytes) {
  if (t_command.grant) t_command.grant->Give(bytes);
}

void TBodyGrant::Release() {
  if (bytes_ > 0) TBodyBudget::Instance().Give(bytes_);
  bytes_ = 0;
}

Clock::time_point TRequestReader::ReadDeadline() const {
  return std::min({deadline_, Clock::now() + limits_.ReadTimeout, rateDue_});
}

bool TRequestReader::Fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char chunk[16 * 1024];
  size_t got = 0;
  if (conn_.Receive(chunk, sizeof(chunk), got, ReadDeadline(), stop_) != TIoResult::Ok) return false;
  buf_.append(chunk, got);
  return true;
}

TLineResult TRequestReader::ReadLine(std::string& line) {
  line.clear();
  if (stop_ && stop_->load(std::memory_order_relaxed)) return TLineResult::Fail;
  for (;;) {
    size_t eol = buf_.find("\r\n", pos_);
    if (eol != std::string::npos) {
      if (eol - pos_ > limits_.MaxLineLength) return TLineResult::Fail;
      line.assign(buf_, pos_, eol - pos_);
      pos_ = eol + 2;
      return line.empty() ? TLineResult::Empty : TLineResult::Line;
    }
    // No line end yet: a line longer than the bound ends the request (+1 for a pending CR).
    if (buf_.size() - pos_ > limits_.MaxLineLength + 1) return TLineResult::Fail;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (!Fill()) return TLineResult::Fail;
  }
}

bool TRequestReader::ReadRequestLine(THttpRequest& req) {
  std::string line;
  if (ReadLine(line) != TLineResult::Line) return false;
  if (!ParseRequestLine(line, req.Method, req.URI, req.Protocol)) return false;
  // Held back until the request goes on: a refusal left out of the log leaves these out too.
  ServerLogHeld("Variables:", 3,
                "Method=" + LogSafe(req.Method) + "\r\nURI=" + LogSafe(req.URI) + "\r\nProtocol=" + LogSafe(req.Protocol));
  return true;
}

bool TRequestReader::ReadHeaders(THttpRequest& req) {
  req.Headers.clear();
  if (req.Protocol.empty()) return true;
  if (req.Protocol.compare(0, 5, "HTTP/") != 0) return false;
  for (;;) {
    std::string line;
    TLineResult r = ReadLine(line);
    if (r == TLineResult::Empty) break;  // the empty line ends the headers
    if (r == TLineResult::Fail) return false;
    if (req.Headers.size() >= limits_.MaxHeaderCount) return false;
    req.Headers.push_back(std::move(line));
  }
  ServerLogHeld("Headers:", 3, RedactHeaderLines(JoinHeaderLines(req.Headers)));
  return true;
}

TReadResult TRequestReader::ReadHead(THttpRequest& req) {
  if (!ReadRequestLine(req)) return TReadResult::Fail;
  if (!ReadHeaders(req)) return TReadResult::Fail;
  // A page on a name rebound to this machine is refused before its body is read.
  if (!HostHeadersAreLoopback(req.Headers)) return TReadResult::ForeignHost;
  deadline_ = requestDeadline_;
  // Any other framing than one Content-Length would be run as empty or garbled text.
  if (HasTransferEncoding(req.Headers)) return TReadResult::LengthRequired;
  bodyLength_ = ParseContentLength(req.Headers);
  if (bodyLength_ == -2) return TReadResult::BadContentLength;
  // Refused before a byte of it is read or a byte of memory is taken for it.
  if (bodyLength_ > limits_.MaxBodySize) return TReadResult::BodyTooLarge;
  return TReadResult::Ok;
}

TReadResult TRequestReader::ReadBody(THttpRequest& req, std::atomic<int64_t>* received) {
  req.Body.clear();
  if (bodyLength_ < 0) return TReadResult::Ok;
  if (stop_ && stop_->load(std::memory_order_relaxed)) return bodyLength_ == 0 ? TReadResult::Ok : TReadResult::Fail;
  size_t want = static_cast<size_t>(bodyLength_);
  // One block of the announced size, filled as the bytes arrive, so that it never grows by
  // copying; untouched pages take no memory, so the budget is charged for the bytes received
  // and a body that stalls holds no more than it has sent.
  req.Body.reserve(want);
  const Clock::time_point started = Clock::now();
  while (req.Body.size() < want) {
    if (pos_ < buf_.size()) {
      size_t take = std::min(want - req.Body.size(), buf_.size() - pos_);
      if (!req.BodyGrant.Add(static_cast<int64_t>(take), limits_.MaxBodyBytesInFlight)) {
        // A refused body's memory and share go at once, for the bodies still arriving.
        std::string().swap(req.Body);
        req.BodyGrant.Release();
        return TReadResult::OverBudget;
      }
      req.Body.append(buf_, pos_, take);
      pos_ += take;
      if (received) received->store(static_cast<int64_t>(req.Body.size()), std::memory_order_relaxed);
      continue;
    }
    // Once started, a body keeps up the minimum rate on average, after a short grace.
    rateDue_ = Clock::time_point::max();
    if (limits_.MinBodyRate > 0)
      rateDue_ = started + limits_.BodyRateGrace +
                 std::chrono::milliseconds(static_cast<int64_t>(req.Body.size()) * 1000 / limits_.MinBodyRate);
    const bool rateFirst = rateDue_ <= std::min(deadline_, Clock::now() + limits_.ReadTimeout);
    if (!Fill()) return rateFirst && conn_.LastError() == ETIMEDOUT ? TReadResult::TooSlow : TReadResult::Fail;
  }
  rateDue_ = Clock::time_point::max();
  // Bodies are commands and signatures: their length is logged, never their text.
  if (!req.Body.empty()) ServerLog(nullptr, "Data:", 3, BodyLengthText(req.Body.size()));
  return TReadResult::Ok;
}

TReadResult TRequestReader::Read(THttpRequest& req) {
  TReadResult r = ReadHead(req);
  return r == TReadResult::Ok ? ReadBody(req) : r;
}

}  // namespace portgate
