#pragma once
// The gateway's small socket layer: a loopback TCP listener and one accepted connection, plain
// or TLS. Every wait is bounded by a deadline and by a stop flag, so that no client can hold a
// connection thread for ever or keep it from ending when the server shuts down.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace portgate {

using Clock = std::chrono::steady_clock;

enum class TIoResult { Ok, Timeout, Closed, Error, Stopped };

// A listening socket on 127.0.0.1 only.
class TTcpListener {
 public:
  TTcpListener() = default;
  ~TTcpListener();
  TTcpListener(const TTcpListener&) = delete;
  TTcpListener& operator=(const TTcpListener&) = delete;

  // Binds 127.0.0.1:port (0: any free port) with SO_REUSEADDR and listens. False on failure,
  // with the reason in LastError/LastErrorText.
  // The backlog is the system's largest: a burst of connections must not have a prompt
  // client's SYN dropped (and sent again only a second later).
  bool Listen(uint16_t port, int backlog = SOMAXCONN);
  // Waits up to `wait` for a connection. The accepted socket, or -1 when none arrived (LastError
  // 0) or accept failed (LastError set).
  int Accept(std::chrono::milliseconds wait);
  void Close();
  // Wakes a thread waiting in Accept at once (it then sees no connection); for stopping.
  void Interrupt();

  bool IsListening() const { return fd_ >= 0; }
  uint16_t BoundPort() const { return port_; }
  int LastError() const { return lastError_; }
  std::string LastErrorText() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  int lastError_ = 0;
};

// One accepted connection; owns the socket and, after AcceptTls, the TLS session.
class TConnection {
 public:
  explicit TConnection(int fd);
  ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Server side of the TLS handshake, bounded by the deadline. On failure LastError holds the
  // TLS error number and LastErrorText the TLS layer's text.
  bool AcceptTls(SSL_CTX* ctx, Clock::time_point deadline, const std::atomic<bool>* stop);
  // Receives at least one byte (at most `cap`) unless the deadline passes, the stop flag is set,
  // the peer closes or an error occurs.
  TIoResult Receive(char* buf, size_t cap, size_t& got, Clock::time_point deadline, const std::atomic<bool>* stop);
  // Sends every byte or fails.
  TIoResult SendAll(std::string_view data, Clock::time_point deadline, const std::atomic<bool>* stop);
  // Ends the connection after a reply: TLS close notify, end of our sending side, then the
  // peer's unread input is discarded for a bounded time and amount, so that closing does not
  // reset the connection before the peer has read the reply.
  void CloseGracefully(Clock::time_point deadline, size_t maxDrain, const std::atomic<bool>* stop);

  // Whether the peer has closed or reset the connection (without waiting).
  bool PeerGone() const;

  bool IsTls() const { return ssl_ != nullptr; }
  int LastError() const { return lastError_; }
  const std::string& LastErrorText() const { return lastErrorText_; }

 private:
  TIoResult WaitFor(short events, Clock::time_point deadline, const std::atomic<bool>* stop);
  void SetError(int code, std::string text);
  void SetTlsError(int sslError);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  int lastError_ = 0;
  std::string lastErrorText_;
};

// Whether a TCP socket can bind and listen on 127.0.0.1:port right now.
bool IsPortFree(std::string_view portText);

}  // namespace portgate
