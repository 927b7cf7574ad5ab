#pragma once
// Shared pieces of the gateway server tests: a scripted settings object, a log capture, a raw
// socket client, a TLS client, a temporary folder and test-time certificates made with the
// openssl command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/openssl_call.h"
#include "testsupport/http_client.h"
#include "test_dir.h"
#include "portgate/command_host.h"
#include "portgate/domains.h"
#include "portgate/server_log.h"

namespace portgate::test {

inline std::string NormalizeHost(std::string v) {
  for (const char* scheme : {"http://", "https://"}) {
    std::string low = v;
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t p = low.find(scheme);
    if (p != std::string::npos) v.erase(p, std::strlen(scheme));
  }
  v = v.substr(0, v.find('/'));
  v = v.substr(0, v.find(':'));
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

// Settings as a test wants them; trust follows the gateway's rule (each header present must
// name a listed host, and a request with neither is refused).
class TFakeSettings : public IHostSettingsView {
 public:
  int32_t httpPort = 0, httpsPort = 0;
  std::string domains = "bank.example";
  std::set<std::string> trusted{"localhost", "bank.example"};
  TTlsSources tls;
  std::string logFile;

  int32_t HttpPort() override { return httpPort; }
  int32_t HttpsPort() override { return httpsPort; }
  std::string DomainsText() override { return domains; }
  bool IsTrusted(const std::string& origin, const std::string& referer, IQuestionWaiter*) override {
    if (origin.empty() && referer.empty()) return false;
    for (const auto* v : {&origin, &referer})
      if (!v->empty() && !trusted.count(NormalizeHost(*v))) return false;
    return true;
  }
  std::string GetAllowOrigin(const std::string& origin) override {
    if (origin.empty()) return "*";
    return trusted.count(NormalizeHost(origin)) ? origin : "null";
  }
  TTlsSources TlsSources() override { return tls; }
  void LogSettings() override {}
  std::string LogFileName() override { return logFile; }
};

// Settings whose trust test is the program's own domain list ("bank.example"), its questions
// answered by `answer`.
class TListSettings : public TFakeSettings {
 public:
  TDomainListPlus list;
  explicit TListSettings(TDomainListPlus::TOnConfirmDomain answer) {
    list.SetDomains("bank.example");
    list.SetOnConfirmDomain(std::move(answer));
  }
  ~TListSettings() override { list.SetOnConfirmDomain(nullptr); }
  bool IsTrusted(const std::string& origin, const std::string& referer, IQuestionWaiter* waiter) override {
    return list.IsTrusted(origin, referer, waiter);
  }
  std::string GetAllowOrigin(const std::string& origin) override { return list.GetAllowOrigin(origin); }
};

// A question the user never answers: it waits until its time is up or its client has gone.
inline bool NeverAnswered(const TDialogWait& wait) {
  while (std::chrono::steady_clock::now() < wait.deadline && !(wait.abandoned && wait.abandoned()))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return false;
}

// A host that trusts every page and answers "R:" and the command.
class TEchoHostBase : public IServerHost {
 public:
  bool IsTrusted(const std::string&, const std::string&, IQuestionWaiter*) override { return true; }
  std::string GetAllowOrigin(const std::string& o) override { return o; }
  bool ProcessCommand(const std::string& request, std::string& reply) override {
    reply = "R:" + request;
    return true;
  }
  std::string GetStatusText() override { return "status"; }
  std::string GetApplicationTitle() override { return "t"; }
  std::string GetServerName() override { return "s/1"; }
};

// Every line the server logs, for the test to look at.
class TLogCapture {
 public:
  TLogCapture() {
    ResetRefusalLog();  // refusals seen by an earlier test are not left out of this one's log
    SetServerLogSink([this](std::string_view msg, int level, std::string_view data) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.push_back({std::string(msg), level, std::string(data)});
    });
  }
  ~TLogCapture() { SetServerLogSink({}); }
  struct Line {
    std::string msg;
    int level;
    std::string data;
  };
  bool Has(const std::string& part, int level = -1) { return Count(part, level) > 0; }
  int Count(const std::string& part, int level = -1) {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.msg.find(part) != std::string::npos && (level < 0 || l.level == level)) ++n;
    return n;
  }
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<Line> lines_;
};

using TTempDir = testing::TempDir;

inline int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Output of a shell command (stdout only).
inline std::string Capture(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

using zrs::testsupport::Connect;
using zrs::testsupport::RawExchange;
using zrs::testsupport::ReadUntilClose;
using zrs::testsupport::SendAllRaw;

// One request over TLS with OpenSSL's client; the reply bytes, or "<handshake failed>".
inline std::string TlsExchange(uint16_t port, const std::string& request) {
  signal(SIGPIPE, SIG_IGN);  // the client's write to a server that dropped it must fail, not kill the test
  plat::ossl::Ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  int fd = Connect(port);
  if (fd < 0) return "<connect failed>";
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  plat::ossl::Ptr<SSL> holder(SSL_new(ctx.get()));
  SSL* ssl = holder.get();
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) != 1) {
    out = "<handshake failed>";
  } else {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[8192];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ERR_clear_error();
  holder.reset();
  close(fd);
  return out;
}

// The reply with its Date line's value replaced by "<date>", for exact comparison.
inline std::string MaskDate(std::string reply) {
  size_t p = reply.find("\r\nDate: ");
  if (p == std::string::npos) return reply;
  size_t e = reply.find("\r\n", p + 2);
  reply.replace(p + 8, e - (p + 8), "<date>");
  return reply;
}

inline std::string PostRequest(const std::string& body, const std::string& extraHeaders = "Origin: http://bank.example\r\n") {
  return "POST / HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "Content-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A CA and a server certificate for localhost/127.0.0.1 signed by it, made with the openssl
// command; the server key plain and PEM-encrypted under "s3cret pass".
struct TTestPki {
  TTempDir dir;
  std::string ca, cert, key, encKey;
  const std::string pass = "s3cret pass";
  bool ok = false;
  TTestPki() {
    ca = dir / "ca.pem";
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    encKey = dir / "key_enc.pem";
    std::string d = dir.path();
    std::string q = " >/dev/null 2>&1";
    ok = Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca_key.pem -out " + ca +
             " -days 2 -subj /CN=TestCA" + q) == 0 &&
         Run("openssl req -newkey rsa:2048 -nodes -keyout " + key + " -out " + d + "/req.pem -subj /CN=localhost" + q) ==
             0 &&
         Run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > " + d + "/ext.cnf") == 0 &&
         Run("openssl x509 -req -in " + d + "/req.pem -CA " + ca + " -CAkey " + d + "/ca_key.pem -CAcreateserial -out " +
             cert + " -days 2 -extfile " + d + "/ext.cnf" + q) == 0 &&
         Run("openssl rsa -in " + key + " -traditional -aes256 -passout 'pass:" + pass + "' -out " + encKey + q) == 0;
  }
};

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace portgate::test
