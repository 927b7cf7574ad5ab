#include "portgate/http_daemon.h"

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <deque>
#include <list>
#include <vector>

#include "portgate/http_reply.h"
#include "portgate/server_log.h"
#include "portgate/tls_material.h"

namespace portgate {
namespace {

constexpr auto kAcceptWait = std::chrono::milliseconds(1000);
// After the reply the peer's unread input is drained briefly, so that closing does not reset
// the connection before the peer has read the reply.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
constexpr size_t kDrainBytes = 256 * 1024;
// A worker with nothing to do for this long ends; a burst leaves no crowd of idle threads.
constexpr auto kWorkerIdle = std::chrono::seconds(30);

const char* const kContentType = "Content-Type: text/html; charset=utf-8";

// Request bodies and replies are blocks of up to tens of MiB. Mapped on their own, a freed one
// goes back to the system at once and a new one takes only the pages that its bytes fill, as
// the budget counts them; glibc's sliding threshold would soon serve them from a heap whose
// freed pages stay resident and are handed out again whole.
void MapLargeBlocksOnTheirOwn() {
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    return true;
  }();
  (void)done;
}

void BlockSigPipe() {
  // A TLS write to a peer that has gone must fail with EPIPE, not end the program.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// What a connection that is about to read a body is given.
enum class TBodySlot { Free, OtherClosed, Refused };

// One accepted connection waiting for a worker.
struct TJob {
  int fd = -1;
  IServerHost* host = nullptr;
  TServerLimits limits;
  bool tls = false;
  std::shared_ptr<SSL_CTX> ctx;
  Clock::time_point accepted;
};

struct TWorker {
  std::thread thread;
  std::atomic<bool> stop{false};  // ends the connection it serves at once
  // Whether its connection is still in its handshake or head (cleared without the pool's lock,
  // so that a request pays no extra wait for it), and since when it is accepted (pool's lock).
  std::atomic<bool> inHead{false};
  Clock::time_point accepted;
  // Whether its connection has had its reply and only drains the peer's unread input.
  std::atomic<bool> answered{false};
  // While its connection reads a body (pool's lock): the length announced and since when; the
  // bytes received so far are counted by the reader.
  bool inBody = false;
  int64_t bodyLength = 0;
  Clock::time_point bodyStart;
  std::atomic<int64_t> bodyReceived{0};
};

// How long a body still takes at the rate it has kept so far (at least the minimum rate, which
// is also what one that has only just begun is given).
double SecondsToGo(const TWorker& w, Clock::time_point now, int64_t minRate) {
  const double received = static_cast<double>(w.bodyReceived.load(std::memory_order_relaxed));
  const double elapsed = std::chrono::duration<double>(now - w.bodyStart).count();
  double rate = elapsed > 0 ? received / elapsed : 0;
  rate = std::max({rate, static_cast<double>(minRate), 1.0});
  return std::max(0.0, static_cast<double>(w.bodyLength) - received) / rate;
}

// The connection threads of every listener: workers that serve one connection after another.
// Connections served at one time are capped; one that waits for the user's answer does not
// count, and a new worker takes its place.
class TConnectionPool {
 public:
  static TConnectionPool& Instance() {
    static TConnectionPool* pool = new TConnectionPool;  // lives to the process end: workers may outlive statics
    return *pool;
  }

  // Hands the connection to a worker. False, and the job left to the caller, when the cap is
  // reached or the pool is being cleaned up; `counted` tells how many were counted against the cap.
  // `closedOldest` tells whether a connection in its head or already answered was closed to make room.
  bool Submit(TJob& job, size_t& counted, bool& closedOldest);
  size_t Busy();
  void Cleanup();
  void WaitBegins();
  void WaitEnds();
  // The connection of this worker has sent its head: it can no longer be closed for a newcomer.
  void HeadDone(TWorker& w);
  // The connection of this worker begins to read a body of `length` bytes. At the cap of
  // connections reading a body, the one with the longest time still to go is closed, the
  // newcomer included (Refused), so that slow bodies cannot keep prompt ones out.
  TBodySlot BodyBegins(TWorker& w, int64_t length, const TServerLimits& limits);
  void BodyEnds(TWorker& w);

 private:
  // At the cap, a connection that has had its reply, else the one that has been longest in its
  // handshake or head, is closed for the newcomer, so that slow, idle or unread clients cannot
  // keep prompt ones out. Under the lock.
  bool CloseOldestInHeadLocked();
  void Run(const std::shared_ptr<TWorker>& self);
  void TakeFinished(std::vector<std::shared_ptr<TWorker>>& out);

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<TJob> jobs_;
  std::list<std::shared_ptr<TWorker>> workers_;
  std::vector<std::shared_ptr<TWorker>> finished_;  // ended on their own, to be joined
  size_t idle_ = 0, busy_ = 0, waiting_ = 0;
  bool stopping_ = false;
};

void JoinAll(std::vector<std::shared_ptr<TWorker>>& workers) {
  for (auto& w : workers)
    if (w->thread.joinable()) w->thread.join();
}

class TConnectionThread : public IQuestionWaiter {
 public:
  TConnectionThread(TJob& job, TWorker& worker)
      : worker_(worker), stop_(worker.stop), conn_(job.fd), host_(*job.host), limits_(job.limits), tls_(job.tls), ctx_(std::move(job.ctx)),
        start_(job.accepted) {
    job.fd = -1;  // the connection owns it now
  }

  void Execute() {
    const char* op = tls_ ? "TsslThread.Execute" : "ThttpThread.Execute";
    TRequestLogScope records;
    try {
      if (tls_ && !AcceptSSL()) return;
      Serve();
    } catch (const std::exception& e) {
      ServerLogException(this, op, e);
    } catch (...) {
      ServerLogUnknownException(this, op);
    }
  }

  // A question waits only while its page's client is there and the server is not stopping.
  bool ClientGone() override { return stop_.load() || conn_.PeerGone(); }
  void WaitBegins() override { TConnectionPool::Instance().WaitBegins(); }
  void WaitEnds() override { TConnectionPool::Instance().WaitEnds(); }

 private:
  bool AcceptSSL() {
    // Held back: a failed handshake that is left out of the log leaves these out too.
    ServerLogHeld("Accepting SSL connection ...", 2);
    ServerLogHeld("Initializing SSL connection...", 2);
    ServerLogHeld("SSL connection initialized!", 2);
    auto deadline = std::min(start_ + limits_.HandshakeTimeout, start_ + limits_.RequestDeadline);
    if (conn_.AcceptTls(ctx_.get(), deadline, &stop_)) return true;
    ServerLogRefusal(this, "Error while accepting SSL connection (" + std::to_string(conn_.LastError()) + ")", {}, 0,
                     conn_.LastErrorText());
    return false;
  }

  // A request refused before routing: its status, the log line and what the line shows.
  int32_t Refuse(int32_t status, const std::string& why, const std::string& data, const THttpRequest& req,
                 std::vector<std::string>& headers) {
    ServerLogRefusal(this, why, GetHeaderValue("origin", req.Headers), 1, LogSafe(data));
    headers = {kContentType};
    return status;
  }

  void Serve() {
    THttpRequest req;
    TRequestReader reader(conn_, limits_, &stop_, start_);
    TReadResult r = reader.ReadHead(req);
    if (r == TReadResult::Fail) return;
    TConnectionPool::Instance().HeadDone(worker_);
    std::vector<std::string> headers;
    std::string reply;
    int32_t status = 500;
    TAdmission admission = TAdmission::TrustedPage;
    if (r == TReadResult::Ok) {
      // The page's trust is settled before a byte of its body is read or charged, and a route
      // that needs no body has none read.
      admission = AdmitBeforeBody(host_, req, headers, status, this);
      if (admission == TAdmission::TrustedPage) r = ReadBody(reader, req);
      if (r == TReadResult::Fail) return;
    }
    switch (r) {
      case TReadResult::Ok:
        break;
      case TReadResult::BodyTooLarge:
        status = Refuse(413, "Request body too large", GetHeaderValue("CONTENT-LENGTH", req.Headers), req, headers);
        break;
      case TReadResult::BadContentLength:
        status = Refuse(400, "Malformed Content-Length", GetHeaderValue("CONTENT-LENGTH", req.Headers), req, headers);
        break;
      case TReadResult::LengthRequired:
        status = Refuse(411, "Transfer-Encoding is not accepted, request refused",
                        GetHeaderValue("TRANSFER-ENCODING", req.Headers), req, headers);
        break;
      case TReadResult::OverBudget:
        status = Refuse(503, "Request bodies over their memory budget, request refused",
                        GetHeaderValue("CONTENT-LENGTH", req.Headers), req, headers);
        break;
      case TReadResult::TooSlow:
        status = Refuse(408, "Request body below its minimum rate, request refused",
                        GetHeaderValue("CONTENT-LENGTH", req.Headers), req, headers);
        break;
      case TReadResult::TooManyBodies:
        status = Refuse(503, "Too many connections sending a body, request refused",
                        GetHeaderValue("CONTENT-LENGTH", req.Headers), req, headers);
        break;
      case TReadResult::ForeignHost:
        status = Refuse(403, "Host is not a loopback name, request refused", GetHeaderValue("HOST", req.Headers),
                        req, headers);
        break;
      case TReadResult::Fail:
        return;
    }
    if (r == TReadResult::Ok && admission != TAdmission::Refused) {
      TCommandMemoryScope charge(req.BodyGrant, limits_.MaxBodyBytesInFlight);
      status = RouteRequest(host_, req, headers, reply, this, admission == TAdmission::TrustedPage);
    }
    // The body's memory and its share go before the reply is sent; what the command holds (the
    // reply) stays charged until the reply is out. Freed by a swap: assigning an empty string
    // keeps the block.
    const auto bodyBytes = static_cast<int64_t>(req.Body.size());
    std::string().swap(req.Body);
    req.BodyGrant.Give(bodyBytes);
    SendReply(req, status, headers, reply);
    std::string().swap(reply);
    req.BodyGrant.Release();
  }

  // The body, read as one of the connections that send a body, whose number is capped.
  TReadResult ReadBody(TRequestReader& reader, THttpRequest& req) {
    if (reader.BodyLength() <= 0) return reader.ReadBody(req);
    TConnectionPool& pool = TConnectionPool::Instance();
    TBodySlot slot = pool.BodyBegins(worker_, reader.BodyLength(), limits_);
    if (slot == TBodySlot::Refused) return TReadResult::TooManyBodies;
    if (slot == TBodySlot::OtherClosed)
      ServerLogRefusal(this, "Too many connections sending a body, the one with the longest time to go closed", {},
                       1, std::to_string(limits_.MaxBodyConnections));
    struct TBodyEnd {
      TWorker& w;
      ~TBodyEnd() { TConnectionPool::Instance().BodyEnds(w); }
    } end{worker_};
    return reader.ReadBody(req, &worker_.bodyReceived);
  }

  void SendReply(const THttpRequest& req, int32_t status, const std::vector<std::string>& headers,
                 const std::string& body) {
    std::string head = BuildReplyHead(status, req.Protocol, headers, body.size(), host_.GetServerName(),
                                      std::time(nullptr));
    auto deadline = Clock::now() + limits_.SendTimeout;
    if (conn_.SendAll(head, deadline, &stop_) != TIoResult::Ok ||
        (!body.empty() && conn_.SendAll(body, deadline, &stop_) != TIoResult::Ok)) {
      ServerLog(this, "Error while sending reply (" + std::to_string(conn_.LastError()) + ")", 0,
                conn_.LastErrorText());
      return;
    }
    ServerLog(this, "Reply: SendReply done.", 3);
    worker_.answered = true;  // from here on it may be closed for a newcomer
    conn_.CloseGracefully(Clock::now() + kDrainTime, kDrainBytes, &stop_);
  }

  TWorker& worker_;
  std::atomic<bool>& stop_;
  TConnection conn_;
  IServerHost& host_;
  TServerLimits limits_;
  bool tls_;
  std::shared_ptr<SSL_CTX> ctx_;
  Clock::time_point start_;
};

void TConnectionPool::TakeFinished(std::vector<std::shared_ptr<TWorker>>& out) {
  for (auto& w : finished_) out.push_back(std::move(w));
  finished_.clear();
}

bool TConnectionPool::Submit(TJob& job, size_t& counted, bool& closedOldest) {
  std::vector<std::shared_ptr<TWorker>> ended;
  bool ok = false;
  closedOldest = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    TakeFinished(ended);
    counted = busy_ + jobs_.size() - std::min(waiting_, busy_ + jobs_.size());
    if (!stopping_ && counted >= job.limits.MaxConnections) closedOldest = CloseOldestInHeadLocked();
    if (!stopping_ && (counted < job.limits.MaxConnections || closedOldest)) {
      jobs_.push_back(std::move(job));
      if (idle_ >= jobs_.size()) {
        cv_.notify_one();
        ok = true;
      } else {
        try {
          auto w = std::make_shared<TWorker>();
          w->thread = std::thread([this, w] { Run(w); });
          workers_.push_back(std::move(w));
          ok = true;
        } catch (...) {
          // No thread for it: the caller closes the connection and keeps accepting.
          job = std::move(jobs_.back());
          jobs_.pop_back();
          ok = false;
        }
      }
    }
  }
  JoinAll(ended);
  return ok;
}

void TConnectionPool::Run(const std::shared_ptr<TWorker>& self) {
  BlockSigPipe();
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    ++idle_;
    bool got = cv_.wait_for(lock, kWorkerIdle, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (stopping_ || !got) break;
    TJob job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    self->stop = false;  // the previous connection's end
    self->inHead = true;
    self->answered = false;
    self->accepted = job.accepted;
    lock.unlock();
    {
      TConnectionThread t(job, *self);
      t.Execute();
    }
    lock.lock();
    self->inHead = false;
    self->answered = false;
    --busy_;
  }
  if (stopping_) return;  // the clean-up holds this worker and joins it
  workers_.remove(self);
  finished_.push_back(self);
}

size_t TConnectionPool::Busy() {
  std::lock_guard<std::mutex> lock(m_);
  return busy_;
}

bool TConnectionPool::CloseOldestInHeadLocked() {
  for (auto& w : workers_)
    if (w->answered.exchange(false)) {
      w->stop = true;
      return true;
    }
  TWorker* oldest = nullptr;
  for (auto& w : workers_)
    if (w->inHead.load() && (!oldest || w->accepted < oldest->accepted)) oldest = w.get();
  // A head that has just arrived keeps its connection.
  if (!oldest || !oldest->inHead.exchange(false)) return false;
  oldest->stop = true;
  return true;
}

void TConnectionPool::HeadDone(TWorker& w) { w.inHead.store(false); }

TBodySlot TConnectionPool::BodyBegins(TWorker& w, int64_t length, const TServerLimits& limits) {
  std::lock_guard<std::mutex> lock(m_);
  const auto now = Clock::now();
  size_t reading = 0;
  TWorker* slowest = nullptr;
  double slowestToGo = -1;
  for (auto& o : workers_) {
    if (!o->inBody || o.get() == &w) continue;
    ++reading;
    double toGo = SecondsToGo(*o, now, limits.MinBodyRate);
    if (toGo > slowestToGo) slowestToGo = toGo, slowest = o.get();
  }
  TBodySlot slot = TBodySlot::Free;
  if (reading >= limits.MaxBodyConnections) {
    // The newcomer has sent nothing yet: it is taken at the minimum rate.
    const double newToGo = static_cast<double>(length) / static_cast<double>(std::max<int64_t>(limits.MinBodyRate, 1));
    if (!slowest || slowestToGo <= newToGo) return TBodySlot::Refused;
    slowest->inBody = false;
    slowest->stop = true;
    slot = TBodySlot::OtherClosed;
  }
  w.inBody = true;
  w.bodyLength = length;
  w.bodyStart = now;
  w.bodyReceived.store(0, std::memory_order_relaxed);
  return slot;
}

void TConnectionPool::BodyEnds(TWorker& w) {
  std::lock_guard<std::mutex> lock(m_);
  w.inBody = false;
}

void TConnectionPool::WaitBegins() {
  std::lock_guard<std::mutex> lock(m_);
  ++waiting_;
}

void TConnectionPool::WaitEnds() {
  std::lock_guard<std::mutex> lock(m_);
  --waiting_;
}

void TConnectionPool::Cleanup() {
  std::vector<std::shared_ptr<TWorker>> all;
  std::deque<TJob> queued;
  size_t running;
  {
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
    all.assign(workers_.begin(), workers_.end());
    workers_.clear();
    TakeFinished(all);
    queued.swap(jobs_);
    for (auto& w : all) w->stop = true;
    running = busy_;
    cv_.notify_all();
  }
  for (auto& j : queued) TConnection dropped(j.fd);
  if (running > 0) ServerLog(nullptr, "Server threads cleanup: " + std::to_string(running) + " threads.", 5);
  // Joined outside the lock: a worker takes it to finish its connection.
  JoinAll(all);
  std::lock_guard<std::mutex> lock(m_);
  stopping_ = false;
}

}  // namespace

ThttpDaemon::ThttpDaemon(int32_t port, IServerHost& host, TOnConnect onConnect, const TServerLimits& limits)
    : ThttpDaemon(port, host, std::move(onConnect), limits, true) {}

ThttpDaemon::ThttpDaemon(int32_t port, IServerHost& host, TOnConnect onConnect, const TServerLimits& limits,
                         bool startNow)
    : host_(host), onConnect_(std::move(onConnect)), limits_(limits) {
  MapLargeBlocksOnTheirOwn();
  if (port < 0 || port > 65535 || !listener_.Listen(static_cast<uint16_t>(port))) {
    listenError_ = (port < 0 || port > 65535) ? EINVAL : listener_.LastError();
    ServerLog(this, "Failed to listen on port " + std::to_string(port), 0, std::strerror(listenError_));
    return;
  }
  if (startNow) Start();
}

ThttpDaemon::~ThttpDaemon() { Stop(); }

void ThttpDaemon::Start() {
  if (!listener_.IsListening() || thread_.joinable()) return;
  thread_ = std::thread([this] { Execute(); });
  listening_ = true;
}

void ThttpDaemon::Stop() {
  terminated_ = true;
  if (thread_.joinable()) {
    listener_.Interrupt();
    thread_.join();
  }
  listening_ = false;
  listener_.Close();
}

void ThttpDaemon::Execute() {
  try {
    while (!terminated_.load()) {
      int s = listener_.Accept(kAcceptWait);
      if (s < 0) {
        if (terminated_.load()) break;
        if (listener_.LastError() != 0) {
          ServerLog(this, "Accept failed", 0, listener_.LastErrorText());
          std::this_thread::sleep_for(std::chrono::milliseconds(100));  // e.g. out of descriptors
        }
        continue;
      }
      if (terminated_.load()) {
        TConnection dropped(s);
        break;
      }
      CreateThread(s);
      if (onConnect_) onConnect_();
    }
  } catch (const std::exception& e) {
    ServerLogException(this, "ThttpDaemon.Execute", e);
  }
}

void ThttpDaemon::CreateThread(int socket) {
  TJob job;
  job.fd = socket;
  job.host = &host_;
  job.limits = limits_;
  job.tls = IsTls();
  job.ctx = job.tls ? TlsContext() : nullptr;
  job.accepted = Clock::now();
  size_t counted = 0;
  bool closedOldest = false;
  bool ok = TConnectionPool::Instance().Submit(job, counted, closedOldest);
  if (closedOldest)
    ServerLogRefusal(this, "Too many connections, oldest connection without a request closed", {}, 1,
                     std::to_string(counted));
  if (ok) return;
  ServerLogRefusal(this, "Too many connections, connection refused", {}, 1, std::to_string(counted));
  TConnection dropped(job.fd);  // closed at once: a flood must not pin the server
}

TsslDaemon::TsslDaemon(int32_t port, IServerHost& host, TOnConnect onConnect,
                       std::shared_ptr<TTlsMaterial> material, const TServerLimits& limits)
    : ThttpDaemon(port, host, std::move(onConnect), limits, false), material_(std::move(material)) {
  Start();
}

TsslDaemon::~TsslDaemon() { Stop(); }

std::shared_ptr<SSL_CTX> TsslDaemon::TlsContext() const { return material_ ? material_->Context() : nullptr; }

size_t ConnectionThreadCount() { return TConnectionPool::Instance().Busy(); }

void CleanupThreads() { TConnectionPool::Instance().Cleanup(); }

}  // namespace portgate
