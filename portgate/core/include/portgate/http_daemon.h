#pragma once
// The listeners: one accept thread per port on 127.0.0.1, one thread per accepted connection,
// one request and one reply per connection. The HTTPS listener runs the TLS handshake first.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "portgate/http_request.h"
#include "portgate/routes.h"
#include "portgate/socket.h"

namespace portgate {

class TTlsMaterial;

class ThttpDaemon {
 public:
  using TOnConnect = std::function<void()>;

  // Binds and listens at once (port 0: any free port), then starts the accept thread when that
  // worked. The host must outlive every connection thread (see CleanupThreads).
  ThttpDaemon(int32_t port, IServerHost& host, TOnConnect onConnect, const TServerLimits& limits = {});
  virtual ~ThttpDaemon();
  ThttpDaemon(const ThttpDaemon&) = delete;
  ThttpDaemon& operator=(const ThttpDaemon&) = delete;

  // Requests termination and waits for the accept thread (it notices within 1000 ms).
  // Connection threads that run go on until they end. Idempotent.
  void Stop();
  // Whether the port is bound and the accept thread runs.
  bool IsListening() const { return listening_; }
  uint16_t Port() const { return listener_.BoundPort(); }
  int ListenError() const { return listenError_; }

 protected:
  // For derived listeners: binds and listens but leaves starting the accept thread to Start, so
  // that the thread never meets a half-built object.
  ThttpDaemon(int32_t port, IServerHost& host, TOnConnect onConnect, const TServerLimits& limits, bool startNow);
  void Start();
  virtual bool IsTls() const { return false; }
  // The TLS context for a new connection; null for plain HTTP.
  virtual std::shared_ptr<SSL_CTX> TlsContext() const { return nullptr; }

 private:
  void Execute();
  void CreateThread(int socket);

  IServerHost& host_;
  TOnConnect onConnect_;
  TServerLimits limits_;
  TTcpListener listener_;
  bool listening_ = false;
  int listenError_ = 0;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

class TsslDaemon : public ThttpDaemon {
 public:
  // The material is prepared by the caller before; a listener whose material is unusable still
  // listens, and every handshake fails and is logged.
  TsslDaemon(int32_t port, IServerHost& host, TOnConnect onConnect, std::shared_ptr<TTlsMaterial> material,
             const TServerLimits& limits = {});
  ~TsslDaemon() override;

 protected:
  bool IsTls() const override { return true; }
  std::shared_ptr<SSL_CTX> TlsContext() const override;

 private:
  std::shared_ptr<TTlsMaterial> material_;
};

// Running connection threads of every listener.
size_t ConnectionThreadCount();
// Asks every connection thread to end and waits for all of them (outside the list's lock).
void CleanupThreads();

}  // namespace portgate
