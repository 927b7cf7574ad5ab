#include "portgate/http_daemon.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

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

struct TConnRecord {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
};

struct TConnList {
  std::mutex lock;
  std::list<std::shared_ptr<TConnRecord>> threads;
};

TConnList& ConnectionThreads() {
  static TConnList* list = new TConnList;  // lives to the process end: threads may outlive statics
  return *list;
}

void JoinAll(std::vector<std::shared_ptr<TConnRecord>>& recs) {
  for (auto& r : recs)
    if (r->thread.joinable()) r->thread.join();
}

void ReapFinished() {
  std::vector<std::shared_ptr<TConnRecord>> finished;
  {
    TConnList& l = ConnectionThreads();
    std::lock_guard<std::mutex> lock(l.lock);
    for (auto it = l.threads.begin(); it != l.threads.end();) {
      if ((*it)->done.load()) {
        finished.push_back(*it);
        it = l.threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  JoinAll(finished);
}

void BlockSigPipe() {
  // A TLS write to a peer that has gone must fail with EPIPE, not end the program.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

class TConnectionThread {
 public:
  TConnectionThread(TConnRecord& rec, int fd, IServerHost& host, const TServerLimits& limits, bool tls,
                    std::shared_ptr<SSL_CTX> ctx)
      : rec_(rec), conn_(fd), host_(host), limits_(limits), tls_(tls), ctx_(std::move(ctx)) {}

  void Execute() {
    const char* op = tls_ ? "TsslThread.Execute" : "ThttpThread.Execute";
    try {
      start_ = Clock::now();
      if (tls_ && !AcceptSSL()) return;
      Serve();
    } catch (const std::exception& e) {
      ServerLogException(this, op, e);
    } catch (...) {
      ServerLogUnknownException(this, op);
    }
  }

 private:
  bool AcceptSSL() {
    ServerLog(this, "Accepting SSL connection ...", 2);
    ServerLog(this, "Initializing SSL connection...", 2);
    ServerLog(this, "SSL connection initialized!", 2);
    auto deadline = std::min(start_ + limits_.HandshakeTimeout, start_ + limits_.RequestDeadline);
    if (conn_.AcceptTls(ctx_.get(), deadline, &rec_.stop)) return true;
    ServerLog(this, "Error while accepting SSL connection (" + std::to_string(conn_.LastError()) + ")", 0,
              conn_.LastErrorText());
    return false;
  }

  void Serve() {
    THttpRequest req;
    TRequestReader reader(conn_, limits_, &rec_.stop, start_ + limits_.RequestDeadline);
    TReadResult r = reader.Read(req);
    if (r == TReadResult::Fail) return;
    std::vector<std::string> headers;
    std::string reply;
    int32_t status;
    if (r == TReadResult::BodyTooLarge) {
      ServerLog(this, "Request body too large", 1, GetHeaderValue("CONTENT-LENGTH", req.Headers));
      status = 413;
      headers = {"Content-Type: text/html; charset=utf-8"};
    } else if (r == TReadResult::BadContentLength) {
      ServerLog(this, "Malformed Content-Length", 1, GetHeaderValue("CONTENT-LENGTH", req.Headers));
      status = 400;
      headers = {"Content-Type: text/html; charset=utf-8"};
    } else {
      status = RouteRequest(host_, req, headers, reply);
    }
    SendReply(req, status, headers, reply);
  }

  void SendReply(const THttpRequest& req, int32_t status, const std::vector<std::string>& headers,
                 const std::string& body) {
    std::string head = BuildReplyHead(status, req.Protocol, headers, body.size(), host_.GetServerName(),
                                      std::time(nullptr));
    auto deadline = Clock::now() + limits_.SendTimeout;
    if (conn_.SendAll(head, deadline, &rec_.stop) != TIoResult::Ok) {
      ServerLog(this, "Error while sending reply (" + std::to_string(conn_.LastError()) + ")", 0,
                conn_.LastErrorText());
      return;
    }
    if (!body.empty() && conn_.SendAll(body, deadline, &rec_.stop) != TIoResult::Ok) {
      ServerLog(this, "Error while sending reply (" + std::to_string(conn_.LastError()) + ")", 0,
                conn_.LastErrorText());
      return;
    }
    ServerLog(this, "Reply: SendReply done.", 3);
    conn_.CloseGracefully(Clock::now() + kDrainTime, kDrainBytes, &rec_.stop);
  }

  TConnRecord& rec_;
  TConnection conn_;
  IServerHost& host_;
  TServerLimits limits_;
  bool tls_;
  std::shared_ptr<SSL_CTX> ctx_;
  Clock::time_point start_;
};

}  // namespace

ThttpDaemon::ThttpDaemon(int32_t port, IServerHost& host, TOnConnect onConnect, const TServerLimits& limits)
    : ThttpDaemon(port, host, std::move(onConnect), limits, true) {}

ThttpDaemon::ThttpDaemon(int32_t port, IServerHost& host, TOnConnect onConnect, const TServerLimits& limits,
                         bool startNow)
    : host_(host), onConnect_(std::move(onConnect)), limits_(limits) {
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
  ReapFinished();
  std::shared_ptr<SSL_CTX> ctx = IsTls() ? TlsContext() : nullptr;
  TConnList& l = ConnectionThreads();
  std::lock_guard<std::mutex> lock(l.lock);
  size_t active = 0;
  for (const auto& r : l.threads)
    if (!r->done.load()) ++active;
  if (active >= limits_.MaxConnections) {
    TConnection dropped(socket);  // closed at once: a flood must not pin the server
    ServerLog(this, "Too many connections, connection refused", 1, std::to_string(active));
    return;
  }
  auto rec = std::make_shared<TConnRecord>();
  l.threads.push_back(rec);
  IServerHost* host = &host_;
  TServerLimits limits = limits_;
  bool tls = IsTls();
  try {
    rec->thread = std::thread([rec, socket, host, limits, tls, ctx]() mutable {
      BlockSigPipe();
      {
        TConnectionThread t(*rec, socket, *host, limits, tls, std::move(ctx));
        t.Execute();
      }
      rec->done = true;
    });
  } catch (const std::exception& e) {
    // No thread for this connection: close it and keep accepting the next ones.
    l.threads.pop_back();
    TConnection dropped(socket);
    ServerLogException(this, "CreateThread", e);
  }
}

TsslDaemon::TsslDaemon(int32_t port, IServerHost& host, TOnConnect onConnect,
                       std::shared_ptr<TTlsMaterial> material, const TServerLimits& limits)
    : ThttpDaemon(port, host, std::move(onConnect), limits, false), material_(std::move(material)) {
  Start();
}

TsslDaemon::~TsslDaemon() { Stop(); }

std::shared_ptr<SSL_CTX> TsslDaemon::TlsContext() const { return material_ ? material_->Context() : nullptr; }

size_t ConnectionThreadCount() {
  TConnList& l = ConnectionThreads();
  std::lock_guard<std::mutex> lock(l.lock);
  size_t n = 0;
  for (const auto& r : l.threads)
    if (!r->done.load()) ++n;
  return n;
}

void CleanupThreads() {
  std::vector<std::shared_ptr<TConnRecord>> all;
  {
    TConnList& l = ConnectionThreads();
    std::lock_guard<std::mutex> lock(l.lock);
    all.assign(l.threads.begin(), l.threads.end());
    l.threads.clear();
  }
  size_t running = 0;
  for (auto& r : all) {
    r->stop = true;
    if (!r->done.load()) ++running;
  }
  if (running > 0) ServerLog(nullptr, "Server threads cleanup: " + std::to_string(running) + " threads.", 5);
  JoinAll(all);
}

}  // namespace portgate
