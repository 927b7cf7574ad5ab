// The gateway over loopback: commands per second and latency percentiles for HTTP and HTTPS,
// one new connection per command as pages make them, with the signbridge library answering.
// For HTTPS the same run measures a bare OpenSSL server (thread per connection: accept,
// handshake, read the request, answer) on the same key, and prints the gateway's share of it.
// Each runs with the trace log written as the start script configures it (log=1) and without;
// for HTTP the two alternate batch by batch within one run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "portgate/command_host.h"
#include "portgate/log.h"
#include "portgate/server_log.h"
#include "portgate/trace.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBody = "{\"cmd\":\"sign\",\"data\":\"" + std::string(200, 'a') + "\"}";
const std::string kRequest = "POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://bank.example\r\n"
                             "Content-Type: text/plain\r\nContent-Length: " +
                             std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

class TBenchSettings : public portgate::IHostSettingsView {
 public:
  portgate::TTlsSources tls;
  int32_t HttpPort() override { return 0; }
  int32_t HttpsPort() override { return 0; }
  std::string DomainsText() override { return {}; }
  bool IsTrusted(const std::string& origin, const std::string&, portgate::IQuestionWaiter*) override {
    return origin.find("bank.example") != std::string::npos;
  }
  std::string GetAllowOrigin(const std::string& origin) override { return origin; }
  portgate::TTlsSources TlsSources() override { return tls; }
  void LogSettings() override {}
  std::string LogFileName() override { return {}; }
};

// A self-signed RSA-2048 certificate for localhost, made for this run only.
struct TBenchPki {
  std::string dir, cert, key;
  TBenchPki() {
    dir = (std::filesystem::temp_directory_path() / ("gwbench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    fclose(f);
    f = fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~TBenchPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One command over a fresh connection; true when a 200 reply arrived.
bool PlainCommand(uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out.rfind("HTTP/1.0 200", 0) == 0;
}

SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);  // a full handshake every time
    return c;
  }();
  return ctx;
}

bool TlsCommand(uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ClientContext());
  SSL_set_fd(ssl, fd);
  bool ok = false;
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())) > 0) {
    std::string out;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    ok = out.rfind("HTTP/1.0 200", 0) == 0;
  }
  ERR_clear_error();
  SSL_free(ssl);
  close(fd);
  return ok;
}

// The reference: accept, handshake, read the request head and body, answer, close.
class TBareTlsServer {
 public:
  explicit TBareTlsServer(const TBenchPki& pki) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, pki.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, pki.key.c_str(), SSL_FILETYPE_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 256);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TBareTlsServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Loop() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  void Serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      int n;
      while (in.size() < kRequest.size() && (n = SSL_read(ssl, buf, sizeof(buf))) > 0) in.append(buf, n);
      static const std::string reply = "HTTP/1.0 200\r\nContent-length: 5\r\nConnection: close\r\n\r\nECHO:";
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(c);
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The trace log on (a file named in the INI file, as ./dev run sets it) or off (no file name).
void UseLog(const TBenchPki& pki, bool on) {
  std::string ini = pki.dir + "/portgate.ini";
  FILE* f = fopen(ini.c_str(), "w");
  if (on) std::fprintf(f, "[Log]\r\nFileName=%s/Logs/portgate.log\r\n", pki.dir.c_str());
  fclose(f);
  portgate::SetHostIniFileNameOverride(ini);
  portgate::FreeHostLoger();  // the next log call reads the INI file again
}

struct TGateway {
  TBenchPki pki;
  std::unique_ptr<portgate::TPluginHost> host;
  std::unique_ptr<TBareTlsServer> bare;
  TGateway() {
    auto s = std::make_unique<TBenchSettings>();
    s->tls = {u"", plat::Utf8ToUtf16(pki.cert), plat::Utf8ToUtf16(pki.key), ""};
    host = std::make_unique<portgate::TPluginHost>(std::move(s));
    if (!host->LoadPluginLibrary() || !host->StartServer()) {
      std::fprintf(stderr, "gateway did not start\n");
      std::exit(1);
    }
    bare = std::make_unique<TBareTlsServer>(pki);
  }
};

TGateway& Gateway() {
  static TGateway g;
  return g;
}

std::mutex gResultsLock;
std::map<std::string, double> gRates;  // "<kind>/<threads>" -> commands per second

struct TBatchStats {
  std::vector<double> latencies;  // microseconds
  double seconds = 0;
  int64_t commands = 0;
  int failures = 0;

  double Rate() const { return seconds > 0 ? commands / seconds : 0; }
  double Percentile(double p) {
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    return latencies[static_cast<size_t>(p * (latencies.size() - 1))];
  }
};

// `threads` clients each run `perThread` commands, one connection each; returns the batch time.
template <class F>
double RunBatch(int threads, int perThread, F command, uint16_t port, TBatchStats& stats) {
  std::vector<std::vector<double>> lat(threads);
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        auto s = Clock::now();
        if (!command(port)) ++failures;
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  for (auto& p : pool) p.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stats.seconds += secs;
  stats.commands += static_cast<int64_t>(threads) * perThread;
  stats.failures += failures.load();
  for (auto& l : lat) stats.latencies.insert(stats.latencies.end(), l.begin(), l.end());
  return secs;
}

std::string Key(const std::string& kind, benchmark::State& state) {
  return kind + "/" + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1));
}

void Report(benchmark::State& state, const std::string& kind, TBatchStats& st) {
  state.counters["cmd_per_s"] = st.Rate();
  state.counters["p50_us"] = st.Percentile(0.50);
  state.counters["p99_us"] = st.Percentile(0.99);
  state.counters["failures"] = st.failures;
  std::lock_guard<std::mutex> lock(gResultsLock);
  gRates[Key(kind, state)] = st.Rate();
}

// Batches with the log and without alternate, in turns, so both meet the same machine load and
// the same backlog of closed connections (thousands of sockets waiting out their close make
// each later connect dearer: a configuration run after the others would pay for theirs).
void BM_GatewayHttp(benchmark::State& state) {
  TBatchStats logged, unlogged;
  const int threads = static_cast<int>(state.range(0));
  const uint16_t port = Gateway().host->HttpListenPort();
  int turn = 0;
  for (auto _ : state) {
    const bool logFirst = turn++ % 2 != 0;
    for (bool on : {logFirst, !logFirst}) {
      UseLog(Gateway().pki, on);
      const double secs = RunBatch(threads, 100, PlainCommand, port, on ? logged : unlogged);
      if (on) state.SetIterationTime(secs);
    }
  }
  UseLog(Gateway().pki, false);
  state.counters["cmd_per_s"] = logged.Rate();
  state.counters["p50_us"] = logged.Percentile(0.50);
  state.counters["p99_us"] = logged.Percentile(0.99);
  state.counters["failures"] = logged.failures + unlogged.failures;
  state.counters["unlogged_cmd_per_s"] = unlogged.Rate();
  state.counters["unlogged_p50_us"] = unlogged.Percentile(0.50);
  state.counters["share_of_unlogged"] = unlogged.Rate() > 0 ? logged.Rate() / unlogged.Rate() : 0;
  std::lock_guard<std::mutex> lock(gResultsLock);
  gRates["http/" + std::to_string(threads) + "/1"] = logged.Rate();
  gRates["http/" + std::to_string(threads) + "/0"] = unlogged.Rate();
}

// Batches against the gateway and the bare server alternate, so both meet the same machine load.
void BM_GatewayHttps(benchmark::State& state) {
  UseLog(Gateway().pki, state.range(1) != 0);
  TBatchStats gw, bare;
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.SetIterationTime(RunBatch(threads, 25, TlsCommand, Gateway().host->HttpsListenPort(), gw));
    RunBatch(threads, 25, TlsCommand, Gateway().bare->Port(), bare);
  }
  Report(state, "https", gw);
  state.counters["bare_cmd_per_s"] = bare.Rate();
  state.counters["bare_p50_us"] = bare.Percentile(0.50);
  state.counters["share_of_bare"] = bare.Rate() > 0 ? gw.Rate() / bare.Rate() : 0;
  std::lock_guard<std::mutex> lock(gResultsLock);
  gRates[Key("bare", state)] = bare.Rate();
}

// One record of the trace log as a request writes it (sender, message and data), the log on:
// what each record costs beside its write.
void BM_LogRecord(benchmark::State& state) {
  UseLog(Gateway().pki, true);
  const std::string data = "Method=POST\r\nURI=/\r\nProtocol=HTTP/1.1";
  for (auto _ : state) portgate::ServerLog(Gateway().host.get(), "Variables:", 3, data);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecord)->Threads(1)->Threads(16)->UseRealTime();

// 1 and 16 client threads, the log off and on.
void Runs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "log"})->ArgsProduct({{1, 16}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_GatewayHttp)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_GatewayHttps)->Apply(Runs)->Iterations(12);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  for (int threads : {1, 16})
    for (int log : {0, 1}) {
      std::string k = std::to_string(threads) + "/" + std::to_string(log);
      if (gRates.count("https/" + k) && gRates.count("bare/" + k) && gRates["bare/" + k] > 0)
        std::printf("HTTPS gateway (log %s) / bare OpenSSL, %d client thread(s): %.0f / %.0f commands/s = %.0f%%\n",
                    log ? "on" : "off", threads, gRates["https/" + k], gRates["bare/" + k],
                    100.0 * gRates["https/" + k] / gRates["bare/" + k]);
      if (log && gRates.count("http/" + k) && gRates.count("http/" + std::to_string(threads) + "/0"))
        std::printf("HTTP gateway, %d client thread(s): %.0f commands/s with the log, %.0f without = %.2f\n", threads,
                    gRates["http/" + k], gRates["http/" + std::to_string(threads) + "/0"],
                    gRates["http/" + k] / std::max(1.0, gRates["http/" + std::to_string(threads) + "/0"]));
    }
  portgate::FreeHostLoger();
  benchmark::Shutdown();
  return 0;
}
