// The gateway against hostile pages and clients: questions that pages cannot stack or keep
// open, and a memory budget for request bodies that holds under parallel large bodies.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "portgate/domains.h"
#include "portgate/log.h"
#include "server_test_support.h"

extern char** environ;

namespace portgate::test {
namespace {

using namespace std::chrono_literals;

// "At once": what a request kept waiting would wait for is a handshake or head timeout (10 s) or
// an open question (60 s); a busy test machine adds a second or two to a prompt answer.
constexpr auto kAtOnce = 3s;

std::string FromPage(const std::string& origin) { return PostRequest("cmd", "Origin: " + origin + "\r\n"); }

// The program's domain list; the user never answers. Counts the questions asked and open.
class TUnansweredSettings : public TListSettings {
 public:
  std::atomic<int> asked{0}, open{0};
  TUnansweredSettings()
      : TListSettings([this](const std::string&, const std::string&, const TDialogWait& wait) {
          ++asked;
          ++open;
          bool yes = NeverAnswered(wait);
          --open;
          return yes;
        }) {}
};

class HostileGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", cfg.path().c_str(), 1);
    auto s = std::make_unique<TUnansweredSettings>();
    settings = s.get();
    host = std::make_unique<TPluginHost>(std::move(s));
  }
  void Start() {
    ASSERT_TRUE(host->LoadPluginLibrary());
    ASSERT_TRUE(host->StartServer());
    http = host->HttpListenPort();
  }
  // Starts with the log in a file of the test's own; answers the file's path.
  std::string StartLoggingToAFile() {
    std::string ini = cfg / "portgate.ini", file = cfg / "gw.log";
    testing::WriteAll(ini, "[Log]\nFileName=" + file + "\n");
    SetHostIniFileNameOverride(ini);
    FreeHostLoger();
    Start();
    return file;
  }
  // Sends the request and leaves the connection open; the socket.
  int Send(const std::string& request) {
    int fd = Connect(http);
    SendAllRaw(fd, request);
    return fd;
  }
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // A trusted page is served at once, whatever else goes on.
  void ServedPromptly() {
    auto t0 = std::chrono::steady_clock::now();
    std::string r = RawExchange(http, FromPage("https://bank.example"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce);
    EXPECT_EQ(r.rfind("HTTP/1.0 200\r\n", 0), 0u) << r;
  }

  TTempDir cfg;
  TLogCapture log;
  TUnansweredSettings* settings = nullptr;
  std::unique_ptr<TPluginHost> host;
  uint16_t http = 0;
};


// The head of a POST announcing `length` bytes, from the page `origin`.
std::string LargePostHead(const std::string& origin, size_t length) {
  return "POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: " + origin +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Untrusted pages announcing the largest bodies hold no budget while their questions wait: the
// trust of a page is settled before a byte of its body is read or charged.
TEST_F(HostileGateway, UntrustedBodiesTakeNoBudgetWhileTheirQuestionsWait) {
  settings->list.MaxQuestionsPerMinute = 8;
  Start();
  std::vector<int> pages;
  for (int i = 0; i < 8; ++i) {
    pages.push_back(Send(LargePostHead("https://evil" + std::to_string(i) + ".example", 32u << 20) +
                         std::string(64 * 1024, 'x')));
    ASSERT_TRUE(WaitFor([&] { return settings->open.load() == i + 1; }));
  }
  EXPECT_EQ(TBodyBudget::Instance().InUse(), 0);
  ServedPromptly();
  for (int fd : pages) close(fd);
  ASSERT_TRUE(WaitFor([&] { return settings->open.load() == 0; }, 5s));
}

// Bodies that trickle hold only what they have sent, and are cut once below their minimum rate.
TEST_F(HostileGateway, SlowBodiesHoldOnlyWhatTheySentAndAreCut) {
  TServerLimits limits;
  limits.BodyRateGrace = 500ms;
  host->SetServerLimits(limits);
  Start();
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(Send(LargePostHead("https://bank.example", 32u << 20) + "x"));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow) send(fd, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  ServedPromptly();
  EXPECT_LT(TBodyBudget::Instance().InUse(), 1 << 20);
  auto t0 = std::chrono::steady_clock::now();
  for (int fd : slow) {
    std::string r = ReadUntilClose(fd, 10s);
    EXPECT_EQ(r.rfind("HTTP/1.0 408\r\n", 0), 0u) << r;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  stop = true;
  trickle.join();
  for (int fd : slow) close(fd);
  EXPECT_TRUE(log.Has("Request body below its minimum rate, request refused", 1));
}

// Clients that trickle or idle in their head or TLS handshake cannot hold the connection cap:
// at the cap the oldest of them is closed for a newcomer.
TEST_F(HostileGateway, SlowHeadsAndHandshakesCannotKeepPromptClientsOut) {
  TTestPki pki;
  ASSERT_TRUE(pki.ok);
  settings->tls = {U16(pki.ca), U16(pki.cert), U16(pki.key), ""};
  TServerLimits limits;
  limits.MaxConnections = 8;
  host->SetServerLimits(limits);
  Start();
  uint16_t https = host->HttpsListenPort();
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Send("POST / HTTP/1.1\r\nHost: loc"));
    idle.push_back(Connect(https));
    SendAllRaw(idle.back(), std::string("\x16\x03\x01\x02\x00", 5));  // a ClientHello that never ends
  }
  ASSERT_TRUE(WaitFor([] { return ConnectionThreadCount() == 8; }));
  for (int i = 0; i < 5; ++i) ServedPromptly();
  EXPECT_TRUE(log.Has("Too many connections, oldest connection without a request closed", 1));
  for (int fd : idle) close(fd);
}

// A flood of refused requests leaves one record per kind and page and interval, with the count
// of those left out, and the records of the refused requests go with them.
TEST_F(HostileGateway, RepeatedRefusalsAreLoggedOncePerIntervalWithACount) {
  SetRefusalLogLimits(1s, 0);
  Start();
  for (int i = 0; i < 50; ++i) RawExchange(http, FromPage("null"));
  EXPECT_EQ(log.Count("Page is no web site, request refused"), 1);
  EXPECT_LE(log.Count("Variables:"), 1);
  EXPECT_LE(log.Count("Reply: Status = 403"), 1);
  std::this_thread::sleep_for(1100ms);
  RawExchange(http, FromPage("null"));
  ASSERT_EQ(log.Count("Page is no web site, request refused"), 2);
  std::string data;
  for (const auto& l : log.Lines())
    if (l.msg == "Page is no web site, request refused") data = l.data;
  EXPECT_NE(data.find("Refused 49 more times since the last record"), std::string::npos) << data;
  ServedPromptly();
}

// Refusal records stop once the log file has reached its limit, and the log says so once.
TEST_F(HostileGateway, RefusalRecordsStopAtTheLogSizeLimit) {
  const std::string file = StartLoggingToAFile();
  ServedPromptly();
  int64_t start = static_cast<int64_t>(std::filesystem::file_size(file));
  SetRefusalLogLimits(0ms, start + 20000);
  for (int i = 0; i < 300; ++i) RawExchange(http, FromPage("null"));
  int64_t grown = static_cast<int64_t>(std::filesystem::file_size(file)) - start;
  host.reset();
  FreeHostLoger();
  SetHostIniFileNameOverride("");
  std::string text = testing::ReadAll(file);
  EXPECT_LT(grown, 20000 + 4000);
  size_t p = text.find("refusals and requests of untrusted pages are no longer logged");
  EXPECT_NE(p, std::string::npos);
  EXPECT_EQ(text.find("refusals and requests of untrusted pages are no longer logged", p + 1), std::string::npos);
}

// Values a client sends reach the log with their control bytes escaped: none can end a line
// and forge a record.
TEST_F(HostileGateway, RequestValuesReachTheLogEscaped) {
  Start();
  const std::string forged = "\n[2026.01.01 00:00:00:000][DataID: Message]\r\nValue: Trusted domain ADDED: evil.example";
  std::string request = "GET /\x1B[2J\x07 HTTP/1.0\r\nHost: localhost\r\nX-A: a" + forged + "\r\nX-B: " +
                        std::string("b\0c", 3) + "\r\n\r\n";
  RawExchange(http, request);
  RawExchange(http, FromPage("null" + forged));
  bool sawUri = false;
  for (const auto& l : log.Lines()) {
    for (size_t i = 0; i < l.data.size(); ++i) {
      auto c = static_cast<unsigned char>(l.data[i]);
      bool lineEnd = c == '\r' && i + 1 < l.data.size() && l.data[i + 1] == '\n';
      if (lineEnd) ++i;
      else EXPECT_GE(c, 0x20) << l.msg << ": " << l.data;
    }
    sawUri = sawUri || l.data.find("URI=/\\x1B[2J\\x07") != std::string::npos;
  }
  EXPECT_TRUE(sawUri);
  EXPECT_TRUE(log.Has("Page is no web site, request refused"));
}

// Requests that no trusted page sent, as any page sends them without a preflight (<img>,
// <form>): unknown URIs and header values of 8,000 bytes, a method without a route, the status
// page, each from names of one site that change with every request.
std::string UntrustedRequest(int i) {
  const std::string page = "https://q" + std::to_string(i) + ".evil.example/p";
  switch (i % 4) {
    case 0:
      return "GET /" + std::string(8000, 'A') + " HTTP/1.1\r\nHost: localhost\r\nReferer: " + page + "\r\n\r\n";
    case 1:
      return "GET /x HTTP/1.1\r\nHost: localhost\r\nReferer: " + page + "\r\nX-Pad: " + std::string(8000, 'B') +
             "\r\n\r\n";
    case 2:
      return "PUT / HTTP/1.1\r\nHost: localhost\r\nReferer: " + page + "\r\n\r\n";
    default:
      return "GET / HTTP/1.1\r\nHost: localhost\r\nReferer: " + page + "\r\n\r\n";
  }
}

// A flood of requests that no trusted page sent adds next to nothing to the log: they pass the
// gate of refusals (one record per kind and site and interval), and no value is written whole.
// Above the log's size limit none are written, and one record says so.
TEST_F(HostileGateway, UntrustedRequestsCannotFillTheLog) {
  const std::string file = StartLoggingToAFile();
  ServedPromptly();
  SetRefusalLogLimits(60s, 0);
  const int64_t start = static_cast<int64_t>(std::filesystem::file_size(file));
  constexpr int kRequests = 400;
  for (int i = 0; i < kRequests; ++i) RawExchange(http, UntrustedRequest(i));
  const int64_t perRequest = (static_cast<int64_t>(std::filesystem::file_size(file)) - start) / kRequests;
  std::printf("log growth per untrusted request: %lld bytes\n", static_cast<long long>(perRequest));
  EXPECT_LT(perRequest, 100);
  // Past the size limit, with every record let through the interval: nothing but the one record.
  const int64_t limit = static_cast<int64_t>(std::filesystem::file_size(file)) + 20000;
  SetRefusalLogLimits(0ms, limit);
  for (int i = 0; i < 200; ++i) RawExchange(http, UntrustedRequest(i));
  const int64_t end = static_cast<int64_t>(std::filesystem::file_size(file));
  ServedPromptly();
  host.reset();
  FreeHostLoger();
  SetHostIniFileNameOverride("");
  std::string text = testing::ReadAll(file);
  EXPECT_LT(end, limit + 4000);
  size_t p = text.find("refusals and requests of untrusted pages are no longer logged");
  EXPECT_NE(p, std::string::npos);
  EXPECT_EQ(text.find("refusals and requests of untrusted pages are no longer logged", p + 1), std::string::npos);
  // The long values are cut, with their length.
  EXPECT_EQ(text.find(std::string(kLogValueBytes + 1, 'A')), std::string::npos);
  EXPECT_EQ(text.find(std::string(kLogValueBytes + 1, 'B')), std::string::npos);
  EXPECT_NE(text.find("... (8001 bytes)"), std::string::npos);
}

// Routes that need no body (an unknown URI, a method without a route, the status page) are
// answered from the head: the body of any page is neither read nor charged.
TEST_F(HostileGateway, RoutesWithoutABodyAnswerBeforeIt) {
  Start();
  struct Case {
    const char* method;
    const char* uri;
    const char* status;
  } cases[] = {
      {"POST", "/x", "HTTP/1.0 404\r\n"},
      {"PUT", "/", "HTTP/1.0 405\r\n"},
      {"GET", "/", "HTTP/1.0 200\r\n"},
  };
  for (const auto& c : cases) {
    int fd = Send(std::string(c.method) + " " + c.uri +
                  " HTTP/1.1\r\nHost: localhost\r\nOrigin: https://evil.example\r\nContent-Length: " +
                  std::to_string(32u << 20) + "\r\n\r\n" + std::string(64 * 1024, 'x'));
    auto t0 = std::chrono::steady_clock::now();
    std::string r = ReadUntilClose(fd, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce) << c.method << " " << c.uri;
    EXPECT_EQ(r.rfind(c.status, 0), 0u) << c.method << " " << c.uri << ": " << r;
    EXPECT_EQ(TBodyBudget::Instance().InUse(), 0);
    close(fd);
  }
  EXPECT_FALSE(log.Has("Data:"));
}

// Connections that send a body hold no more than their own cap: a local process that keeps 200
// of them open above the minimum rate, with a trusted Origin, cannot keep trusted pages out over
// HTTP or HTTPS. At that cap the body with the longest time still to go is closed.
TEST_F(HostileGateway, BodySendingConnectionsCannotHoldTheCap) {
  TTestPki pki;
  ASSERT_TRUE(pki.ok);
  settings->tls = {U16(pki.ca), U16(pki.cert), U16(pki.key), ""};
  TServerLimits limits;
  limits.MinBodyRate = 1024;  // the trickle below keeps above it
  limits.BodyRateGrace = 60s;
  host->SetServerLimits(limits);
  Start();
  uint16_t https = host->HttpsListenPort();
  constexpr int kSenders = 200;
  const std::string head = LargePostHead("https://bank.example", 32u << 20) + std::string(1024, 'x');
  std::vector<int> senders(kSenders, -1);
  std::atomic<bool> stop{false};
  std::atomic<int> connects{0};
  std::thread attack([&] {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!stop && std::chrono::steady_clock::now() < end) {
      for (int& fd : senders) {
        char c;
        // Closed by the server (end of stream or a reply): opened again at once.
        if (fd >= 0) {
          ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
          if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close(fd), fd = -1;
        }
        if (fd < 0) {
          fd = Send(head);
          ++connects;
        } else {
          send(fd, std::string(512, 'x').data(), 512, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return connects.load() >= kSenders; }));
  std::this_thread::sleep_for(1s);
  // A probe kept waiting for a sender's slot would wait out the senders' 60 s grace; a busy
  // machine delays a probe by a second or two, never by ten.
  int held = 0;
  std::vector<long> ms;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::string r = i % 2 ? TlsExchange(https, FromPage("https://bank.example")) : RawExchange(http, FromPage("https://bank.example"));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ms.push_back(static_cast<long>(took.count()));
    EXPECT_EQ(r.rfind("HTTP/1.0 200\r\n", 0), 0u) << (i % 2 ? "HTTPS: " : "HTTP: ") << r;
    if (took >= 10s) ++held;
  }
  stop = true;
  attack.join();
  for (int fd : senders)
    if (fd >= 0) close(fd);
  std::sort(ms.begin(), ms.end());
  std::printf("trusted probes under %d body-sending connections: median %ld ms, slowest %ld ms\n", kSenders,
              ms[ms.size() / 2], ms.back());
  EXPECT_EQ(held, 0);
  EXPECT_TRUE(log.Has("Too many connections sending a body", 1));
}

TEST_F(HostileGateway, UnansweredQuestionsCannotLockTheGatewayOut) {
  // Fewer connections than open questions: a waiting request must not count against the cap.
  TServerLimits limits;
  limits.MaxConnections = 4;
  host->SetServerLimits(limits);
  settings->list.MaxQuestionsPerMinute = 1000;  // the bound of open questions is what is tried here
  Start();
  // One fetch loop over many untrusted sites: 200 requests that would wait for the user. Eight
  // questions open; every further page is refused at once, and each refusal logged.
  std::vector<int> pages;
  for (int i = 0; i < 8; ++i) {
    pages.push_back(Send(FromPage("https://evil" + std::to_string(i) + ".example")));
    ASSERT_TRUE(WaitFor([&] { return settings->open.load() == i + 1; }));
  }
  int refused = 0;
  // Only the eight that wait are left; the cap (4) is below them.
  auto settled = [&] { return WaitFor([] { return ConnectionThreadCount() <= 8; }); };
  for (int i = 8; i < 200; ++i) {
    ASSERT_TRUE(settled());
    int fd = Send(FromPage("https://evil" + std::to_string(i) + ".example"));
    if (ReadUntilClose(fd, 5s).rfind("HTTP/1.0 403\r\n", 0) == 0) ++refused;
    close(fd);
  }
  EXPECT_EQ(refused, 192);
  EXPECT_EQ(settings->asked.load(), 8);
  EXPECT_TRUE(log.Has("Too many open questions, request refused", 1));
  // A trusted page is served at once, and the status page too.
  ASSERT_TRUE(settled());
  EXPECT_EQ(ConnectionThreadCount(), 8u);
  auto t0 = std::chrono::steady_clock::now();
  std::string r = RawExchange(http, FromPage("https://bank.example"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce);
  EXPECT_EQ(r.rfind("HTTP/1.0 200\r\n", 0), 0u) << r;
  EXPECT_EQ(RawExchange(http, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200\r\n", 0), 0u);
  // A second request of a site whose question is open, from another of its names: 403 at once.
  ASSERT_TRUE(settled());
  t0 = std::chrono::steady_clock::now();
  r = RawExchange(http, FromPage("https://www.evil0.example:444"));
  EXPECT_EQ(r.rfind("HTTP/1.0 403\r\n", 0), 0u) << r;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce);
  EXPECT_TRUE(log.Has("Question for the site already open, request refused: evil0.example", 1));
  // A page whose client has gone stops waiting and frees its question.
  for (int fd : pages) close(fd);
  ASSERT_TRUE(WaitFor([&] { return settings->open.load() == 0; }, 5s));
  EXPECT_TRUE(log.Has("Client gone, question withdrawn: evil", 1));
  EXPECT_TRUE(log.Has("Trusted domain CANCELED: evil", 1));
  ASSERT_TRUE(WaitFor([] { return ConnectionThreadCount() == 0; }));
  // A withdrawn question is not raised again until its cool-down is over.
  r = RawExchange(http, FromPage("https://evil0.example"));
  EXPECT_EQ(r.rfind("HTTP/1.0 403\r\n", 0), 0u) << r;
  EXPECT_EQ(settings->asked.load(), 8);
}

TEST_F(HostileGateway, AQuestionLeftUnansweredAnswersNo) {
  settings->list.QuestionTimeout = 400ms;
  Start();
  auto t0 = std::chrono::steady_clock::now();
  std::string r = RawExchange(http, FromPage("https://new.example"));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.rfind("HTTP/1.0 403\r\n", 0), 0u) << r;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(log.Has("Question unanswered in time: new.example", 1));
  EXPECT_TRUE(log.Has("Trusted domain CANCELED: new.example", 1));
  EXPECT_EQ(settings->list.Entries(), std::vector<std::string>{"bank.example"});
}

// A page that re-sends and aborts its request, or is left unanswered, cannot raise its question
// again and again: its host is refused without a question until a cool-down is over.
TEST_F(HostileGateway, ADeclinedPageWaitsOutACoolDownBeforeItIsAskedAgain) {
  settings->list.QuestionTimeout = 300ms;
  settings->list.QuestionCoolDown = 2s;
  settings->list.QuestionPause = 0ms;  // the pause has a test of its own
  Start();
  std::string r = RawExchange(http, FromPage("https://new.example"));  // left unanswered
  EXPECT_EQ(r.rfind("HTTP/1.0 403\r\n", 0), 0u) << r;
  for (int i = 0; i < 10; ++i) {
    int fd = Send(FromPage("https://new.example:" + std::to_string(8000 + i)));
    auto t0 = std::chrono::steady_clock::now();
    r = ReadUntilClose(fd, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce);
    EXPECT_EQ(r.rfind("HTTP/1.0 403\r\n", 0), 0u) << r;
    close(fd);
  }
  // Re-sent and aborted: withdrawn, and the host waits out the cool-down too.
  int fd = Send(FromPage("https://other.example"));
  ASSERT_TRUE(WaitFor([&] { return settings->open.load() == 1; }));
  close(fd);
  ASSERT_TRUE(WaitFor([&] { return settings->open.load() == 0; }));
  for (int i = 0; i < 5; ++i) RawExchange(http, FromPage("https://other.example"));
  EXPECT_EQ(settings->asked.load(), 2);
  EXPECT_TRUE(log.Has("Question for the site declined a short time ago, request refused: new.example", 1));
  ServedPromptly();
  // Once the cool-down is over the host is asked again.
  std::this_thread::sleep_for(2s);
  RawExchange(http, FromPage("https://new.example"));
  EXPECT_EQ(settings->asked.load(), 3);
}

// A page that loads one frame per name of its site and removes each at once (wildcard DNS)
// cannot wear the user out: one question per site, and after a withdrawn one no question at all
// for a while, for any site.
TEST_F(HostileGateway, RotatingSubdomainsRaiseOneQuestion) {
  Start();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    int fd = Send(FromPage("https://q" + std::to_string(i) + ".evil.example"));
    // The frame goes at once, whether its question has opened or it was refused.
    WaitFor([&] { return settings->open.load() > 0; }, 20ms);
    close(fd);
    WaitFor([&] { return settings->open.load() == 0; }, 2s);
  }
  for (int i = 0; i < 10; ++i) RawExchange(http, FromPage("https://site" + std::to_string(i) + ".example"));
  std::printf("questions: %d for 100 names of one site and 10 other sites in %.1f s\n", settings->asked.load(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_EQ(settings->asked.load(), 1);
  EXPECT_TRUE(log.Has("Client gone, question withdrawn: q", 1));
  EXPECT_TRUE(log.Has("Question for the site declined a short time ago, request refused: evil.example", 1));
  EXPECT_TRUE(log.Has("Questions paused after one left unanswered, request refused", 1));
  ServedPromptly();
}

// Stopping the gateway ends the questions that wait, instead of waiting for them.
TEST_F(HostileGateway, StoppingDoesNotWaitForOpenQuestions) {
  Start();
  int fd = Send(FromPage("https://new.example"));
  ASSERT_TRUE(WaitFor([&] { return settings->open.load() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  host.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  close(fd);
}

// ---- Memory budget of request bodies ----

constexpr int64_t kBudget = 64ll << 20;
constexpr size_t kBody = 16u << 20;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif
// Above the budget: threads, socket and line buffers; under AddressSanitizer also its shadow of
// every body block reserved at once and its allocator's own keeping (75-129 MiB growth seen in
// all, against 134-170 MiB with a body and the library's reply kept after their command). A
// Release build stays within a MiB of the budget (113-208 MiB with those copies kept or without
// mapping large blocks on their own).
constexpr long kAllowanceMb = kAddressSanitizer ? 80 : 16;

long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// The server of the budget test, in a process of its own so that its peak memory is its own.
// Started by the test below; a no-op otherwise.
TEST(GatewayBodyBudget, ServerProcess) {
  if (!getenv("ZRS_TEST_BUDGET_SERVER")) return;
  TTempDir cfg;
  setenv("XDG_CONFIG_HOME", cfg.path().c_str(), 1);
  setenv("ZRS_SIGNBRIDGE_DIRECTIVES", "1", 1);
  TPluginHost host(std::make_unique<TFakeSettings>());
  TServerLimits limits;
  limits.MaxBodyBytesInFlight = kBudget;
  host.SetServerLimits(limits);
  ASSERT_TRUE(host.LoadPluginLibrary());
  ASSERT_TRUE(host.StartServer());
  std::printf("PORT %u\n", host.HttpListenPort());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

// The budget test's server process: started with the environment of this one, its peak
// memory read from /proc.
struct TBudgetServer {
  pid_t pid = 0;
  uint16_t port = 0;
  int toChild = -1, fromChild = -1;
  long before = 0;

  void Start() {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
    env.push_back("ZRS_TEST_BUDGET_SERVER=1");
    // Freed blocks go back at once instead of into the sanitizer's quarantine.
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                  ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=GatewayBodyBudget.ServerProcess";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    fromChild = out[0];
    std::string text;
    char buf[256];
    ssize_t n;
    while (port == 0 && (n = read(fromChild, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      size_t p = text.find("PORT ");
      if (p != std::string::npos && text.find('\n', p) != std::string::npos)
        port = static_cast<uint16_t>(std::stoi(text.substr(p + 5)));
    }
    ASSERT_NE(port, 0) << text;
    before = StatusKb(pid, "VmRSS");
  }
  // Peak growth since the start, in MiB.
  long PeakGrowthMb() const { return (StatusKb(pid, "VmHWM") - before) / 1024; }
  void Stop() {
    if (toChild >= 0) close(toChild);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (fromChild >= 0) close(fromChild);
    toChild = fromChild = -1;
    pid = 0;
  }
  ~TBudgetServer() { Stop(); }
};

TEST(GatewayBodyBudget, ParallelLargeBodiesStayWithinTheBudget) {
  TBudgetServer server;
  ASSERT_NO_FATAL_FAILURE(server.Start());
  uint16_t port = server.port;

  // Sixteen clients send 16 MiB each at once; the reply of the command is empty.
  const std::string body = "#empty" + std::string(kBody - 6, 'b');
  auto exchange = [&] {
    int fd = Connect(port);
    std::string reply;
    std::thread reader([&] { reply = ReadUntilClose(fd, 60s); });
    SendAllRaw(fd, PostRequest(body));
    reader.join();
    close(fd);
    return reply.substr(0, 14);
  };
  std::vector<std::string> statuses(16);
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) clients.emplace_back([&, i] { statuses[i] = exchange(); });
  for (auto& t : clients) t.join();
  long growthMb = server.PeakGrowthMb();
  int ok = 0, over = 0;
  for (const auto& s : statuses) {
    if (s == "HTTP/1.0 200\r\n") ++ok;
    if (s == "HTTP/1.0 503\r\n") ++over;
  }
  // Every request is answered, served or refused for the budget. How many are served depends on
  // how the bodies interleave: a body received whole still needs the command's copy beside the
  // others in flight, so on a busy machine all sixteen may be refused.
  EXPECT_EQ(ok + over, 16);
  // Once the bodies are done, their budget is free again.
  EXPECT_EQ(exchange(), "HTTP/1.0 200\r\n");
  server.Stop();
  // Peak: the budget, plus the fixed allowance. Without the budget the same bodies take about
  // 256 MiB.
  std::printf("server memory: %ld MiB before, peak growth %ld MiB, %d served, %d refused\n", server.before / 1024,
              growthMb, ok, over);
  EXPECT_LE(growthMb, kBudget / (1 << 20) + kAllowanceMb);
}

// Forty clients post large commands with a trusted page and never read their replies: what the
// commands hold (the library's copy, the reply) counts against the budget until the reply is
// out, so the server stays near its budget. Without it every reply waits in memory.
TEST(GatewayBodyBudget, ClientsThatDoNotReadTheirRepliesStayWithinTheBudget) {
  TBudgetServer server;
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string request = PostRequest(std::string(kBody, 'c'));  // echoed: a reply of the same size
  std::vector<int> fds(40, -1);
  std::vector<std::thread> clients;
  for (int i = 0; i < 40; ++i)
    clients.emplace_back([&, i] {
      fds[i] = Connect(server.port);
      SendAllRaw(fds[i], request);
    });
  for (auto& t : clients) t.join();
  std::this_thread::sleep_for(2s);  // the admitted commands run and their replies wait to be read
  long growthMb = server.PeakGrowthMb();
  // Once the replies are read or their clients gone, a command is served again.
  int served = 0;
  for (int fd : fds) {
    if (ReadUntilClose(fd, 30s).rfind("HTTP/1.0 200\r\n", 0) == 0) ++served;
    close(fd);
  }
  int fd = Connect(server.port);
  std::thread reader([&] { EXPECT_EQ(ReadUntilClose(fd, 60s).substr(0, 14), "HTTP/1.0 200\r\n"); });
  SendAllRaw(fd, request);
  reader.join();
  close(fd);
  server.Stop();
  // Under this load every large command may be refused (503); the bound is what counts.
  std::printf("server memory: peak growth %ld MiB, %d of 40 served\n", growthMb, served);
  // Without counting what the commands hold, the replies and the library's copies take over
  // 1 GiB; with a served body or a refused reply kept until the connection or thread goes, about
  // twice the budget.
  EXPECT_LE(growthMb, kBudget / (1 << 20) + kAllowanceMb);
}

}  // namespace
}  // namespace portgate::test
