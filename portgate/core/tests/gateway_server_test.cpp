// The gateway over real loopback sockets: reply bytes, routes, origin check, commands through
// the signbridge library, HTTPS with test-time certificates, and hostile clients.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "platform/env.h"
#include "platform/library.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "portgate/domains.h"
#include "portgate/log.h"
#include "portgate/host_settings.h"
#include "portgate/key_password_store.h"
#include "portgate/lib_manager.h"
#include "portgate/server_status.h"
#include "server_test_support.h"

namespace portgate::test {
namespace {

using namespace std::chrono_literals;

// Each test gets its own host, log capture and configuration folder. A test changes settings or
// limits first and then calls Start; tests about failed loads, busy ports or fixed ports drive the
// host by hand instead.
class GatewayServer : public ::testing::Test {
 protected:
  // Environment variables belong to the whole process and TearDown doesn't restore them, so every
  // test sets both again. A test that unsets one therefore doesn't affect the next test of this
  // fixture.
  void SetUp() override {
    // Keep the user's real profile out of it: no Local Storage folder, no key store.
    setenv("XDG_CONFIG_HOME", cfg.path().c_str(), 1);
    // The command library obeys its test directives ("#sleep=", "#fail", ...) only when asked.
    setenv("ZRS_SIGNBRIDGE_DIRECTIVES", "1", 1);
    // The host takes ownership of the settings, so the raw pointer is taken before the move. Tests
    // edit the settings through it, and it must not be used once the host is reset.
    auto s = std::make_unique<TFakeSettings>();
    settings = s.get();
    host = std::make_unique<TPluginHost>(std::move(s));
  }
  // A derived fixture's members are destroyed before this class's members, so the host is ended
  // here, while the certificate material of the HTTPS tests still exists. For tests that have
  // already reset the host this does nothing.
  void TearDown() override { host.reset(); }

  // Starts with the library bound; HTTPS material as the test set it.
  void Start(const TServerLimits& limits = {}) {
    host->SetServerLimits(limits);
    // A failed ASSERT leaves only Start, not the test that called it.
    ASSERT_TRUE(host->LoadPluginLibrary());
    // The result is not checked, because some tests start with key material that can't be used for
    // HTTPS. Only the HTTP port is required below; a test that depends on HTTPS has to check for
    // itself.
    host->StartServer();
    http = host->HttpListenPort();
    https = host->HttpsListenPort();
    ASSERT_NE(http, 0);
  }

  TTempDir cfg;
  TLogCapture log;
  // Not owned: it points into the object held by the host.
  TFakeSettings* settings = nullptr;
  std::unique_ptr<TPluginHost> host;
  // Filled by Start and 0 until then. A restart can change them, so they have to be read again
  // after StartServer.
  uint16_t http = 0, https = 0;
};

// Sends text one byte at a time, `gap` apart; true when the server ends the connection before
// the last byte (gives up after 20 s).
bool TrickleIsCut(int fd, const std::string& text, std::chrono::milliseconds gap) {
  // The limit runs over the whole text, not per byte. Reaching it counts as "not cut", so a server
  // that never closes gives false rather than a hanging test.
  auto t0 = std::chrono::steady_clock::now();
  for (char ch : text) {
    if (!SendAllRaw(fd, std::string(1, ch))) return true;
    pollfd p{fd, POLLIN, 0};
    char b;
    // The poll is both the pause between bytes and the watch for the server's close, which shows
    // up as a readable socket whose recv gives 0 or an error. A reply byte is read and dropped,
    // and the sending goes on.
    if (poll(&p, 1, static_cast<int>(gap.count())) > 0 && recv(fd, &b, 1, 0) <= 0) return true;
    if (std::chrono::steady_clock::now() - t0 > 20s) break;
  }
  return false;
}

// In the raw literal \r and \n stay as escapes, which the regex reads as CR and LF. The day has no
// leading zero, so "3" matches and "03" does not, and the zone must be a numeric offset such as
// +0300; "GMT" would fail.
const std::string kDateLine = R"(Date: [A-Z][a-z]{2}, [1-9][0-9]? [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n)";

TEST_F(GatewayServer, TrustedPostGetsCorsLinesAndTheLibrarysReplyByteForByte) {
  Start();
  std::string r = RawExchange(http, PostRequest("sign this"));
  std::string server = host->GetServerName();
  // The comparison covers the order and spelling of the header lines as well as their values.
  // Content-length is 14 because "ECHO:" adds 5 bytes to the 9 of "sign this".
  std::string expected =
      "HTTP/1.0 200\r\n"
      "Access-Control-Allow-Origin: http://bank.example\r\n"
      "Access-Control-Allow-Headers: content-type, x-compress\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-length: 14\r\n"
      "Connection: close\r\n"
      "Date: <date>\r\n"
      "Server: " + server + "\r\n"
      "\r\n"
      "ECHO:sign this";
  // The date changes from run to run, so it is masked for the comparison; the next check looks at
  // its form in the raw reply.
  EXPECT_EQ(MaskDate(r), expected);
  EXPECT_TRUE(std::regex_search(r, std::regex(kDateLine)));
  EXPECT_EQ(server, "portgate_core_tests/1.0.0.0");
  EXPECT_TRUE(host->LastConnect().has_value());
}

TEST_F(GatewayServer, ContentLengthCountsUtf8Bytes) {
  Start();
  std::string body = "подпись";  // 7 letters, 14 bytes
  std::string r = RawExchange(http, PostRequest(body));
  // 5 bytes of "ECHO:" plus 14 of the body make 19. A count of letters would give 12 and the
  // client would cut the reply short.
  EXPECT_NE(r.find("Content-length: 19\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.substr(r.size() - 19), "ECHO:" + body);
}

TEST_F(GatewayServer, CurlPostsACommandAndReadsTheReply) {
  Start();
  int status = 0;
  std::string out = Capture("curl -s -i -X POST -H 'Origin: https://bank.example:8443' --data-binary 'cmd=1' "
                            "http://127.0.0.1:" + std::to_string(http) + "/", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.rfind("HTTP/1.0 200\r\n", 0), 0u) << out;
  // The allowed origin repeats what the client sent, with scheme and port, even though the request
  // itself came over plain HTTP.
  EXPECT_NE(out.find("Access-Control-Allow-Origin: https://bank.example:8443\r\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 10), "ECHO:cmd=1");
}

struct RouteCase {
  const char* name;
  std::string request;
  std::string expectedHead;  // reply up to the Content-Type line
  // False asks for more than a missing body: the reply must then also say "Content-length: 0".
  bool hasBody;
};

TEST_F(GatewayServer, RoutesAndOriginCheckGiveTheirCodes) {
  Start();
  // Where an expected head has this line right after the status line, the case also proves that no
  // CORS lines were sent, as with the 403, 404 and 405 replies.
  const std::string ct = "Content-Type: text/html; charset=utf-8\r\n";
  const std::string cors = "Access-Control-Allow-Origin: http://bank.example\r\n"
                           "Access-Control-Allow-Headers: content-type, x-compress\r\n";
  // Some rows fix the order of the checks. PUT carries no Origin and still gets 405 rather than
  // 403, so the method is judged first. A request with only a Referer has no origin to repeat and
  // gets "*". Failures inside a command keep the CORS lines, because the origin has been accepted
  // by then.
  const RouteCase cases[] = {
      {"no origin nor referer", PostRequest("x", ""), "HTTP/1.0 403\r\n" + ct, false},
      {"untrusted origin", PostRequest("x", "Origin: http://evil.example\r\n"), "HTTP/1.0 403\r\n" + ct, false},
      {"trusted origin, untrusted referer",
       PostRequest("x", "Origin: http://bank.example\r\nReferer: http://evil.example/p\r\n"), "HTTP/1.0 403\r\n" + ct,
       false},
      {"referer only", PostRequest("x", "Referer: http://bank.example/page\r\n"),
       "HTTP/1.0 200\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: content-type, x-compress\r\n" + ct,
       true},
      {"preflight", "OPTIONS / HTTP/1.1\r\nOrigin: http://bank.example\r\n\r\n", "HTTP/1.0 200\r\n" + cors + ct, false},
      {"preflight untrusted", "OPTIONS / HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", "HTTP/1.0 403\r\n" + ct,
       false},
      {"method in lower case", "post / HTTP/1.1\r\nOrigin: http://bank.example\r\n\r\n", "HTTP/1.0 405\r\n" + ct, false},
      {"PUT", "PUT / HTTP/1.1\r\n\r\n", "HTTP/1.0 405\r\n" + ct, false},
      {"GET other URI", "GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.0 404\r\n" + ct, false},
      {"empty origin line then a real one", PostRequest("x", "Origin: \r\nOrigin: http://bank.example\r\n"),
       "HTTP/1.0 200\r\n" + cors + ct, true},
      {"failed command keeps the CORS lines", PostRequest("#fail"), "HTTP/1.0 500\r\n" + cors + ct, false},
      {"failed fetch", PostRequest("#fetchfail"), "HTTP/1.0 500\r\n" + cors + ct, false},
      {"empty request", PostRequest(""), "HTTP/1.0 200\r\n" + cors + ct + "Content-length: 5\r\n", true},
      {"empty reply", PostRequest("#empty"), "HTTP/1.0 200\r\n" + cors + ct + "Content-length: 0\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string r = RawExchange(http, c.request);
    EXPECT_EQ(r.substr(0, c.expectedHead.size()), c.expectedHead) << r;
    size_t end = r.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << r;
    // The 4 is the length of the blank-line marker itself, so anything beyond end + 4 is body.
    EXPECT_EQ(r.size() > end + 4, c.hasBody) << r;
    if (!c.hasBody) {
      EXPECT_NE(r.find("Content-length: 0\r\n"), std::string::npos) << r;
    }
  }
}

TEST_F(GatewayServer, StatusPageNeedsNoOriginAndShowsTheState) {
  Start();
  std::string r = RawExchange(http, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.0 200\r\nContent-Type: text/html; charset=utf-8\r\nContent-length: ", 0), 0u) << r;
  size_t body = r.find("\r\n\r\n") + 4;
  std::string page = r.substr(body);
  EXPECT_EQ(page.rfind("<b>portgate_core_tests</b><br/><pre>Путь к хост-приложению: ", 0), 0u) << page;
  // The page must show the ports actually being listened on, which is why the expected text is
  // built from the values Start read back.
  EXPECT_NE(page.find("Режим: HTTP/HTTPS\r\nПорты: " + std::to_string(http) + " / " + std::to_string(https)),
            std::string::npos);
  EXPECT_NE(page.find("Библиотека: " + plat::Utf16ToUtf8(host->GetLibraryPath()) + "\r\nВерсия библиотеки: 1.0.0.0"),
            std::string::npos);
  // The match stops before the name of the first loaded library, which depends on the machine.
  EXPECT_NE(page.find("Библиотеки OpenSSL загружены:\r\n\t[загружена] "), std::string::npos);
  EXPECT_NE(page.find("Журнал не ведется!</pre>"), std::string::npos);
  // Content-length is the byte count of the UTF-8 page.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r, m, std::regex("Content-length: ([0-9]+)")));
  // The page has Cyrillic text, so its byte count is larger than its letter count; size() of the
  // UTF-8 string gives bytes.
  EXPECT_EQ(std::stoul(m[1]), page.size());
}

// A start that finds the configured log file with content writes a numbered file beside it,
// and the status page names the file being written.
TEST_F(GatewayServer, StatusPageNamesTheLogFileBeingWritten) {
  const std::string ini = cfg / "portgate.ini", file = cfg / "gw.log";
  testing::WriteAll(ini, "[Log]\nFileName=" + file + "\n");
  testing::WriteAll(file, "an earlier run\n");
  settings->logFile = file;
  // The override and the logger are shared by the whole process. The logger is freed after the
  // override is set, so that the one made during Start works from this INI file and not from an
  // earlier test's state.
  SetHostIniFileNameOverride(ini);
  FreeHostLoger();
  Start();
  std::string r = RawExchange(http, "GET / HTTP/1.0\r\n\r\n");
  // The host and the logger end before the log files are read, and the override is cleared before
  // the checks so that later tests don't inherit it.
  host.reset();
  FreeHostLoger();
  SetHostIniFileNameOverride("");
  // The / binds tighter than the +, so cfg / "gw_1.log" becomes a full path first and the text is
  // joined around it.
  EXPECT_NE(r.find("Файл журнала: " + cfg / "gw_1.log" + "</pre>"), std::string::npos) << r;
  EXPECT_NE(testing::ReadAll(cfg / "gw_1.log").find("Starting HTTP/HTTPS server"), std::string::npos);
  EXPECT_EQ(testing::ReadAll(file), "an earlier run\n");
}

TEST_F(GatewayServer, RequestLineAndProtocolEdges) {
  Start();
  bool closed = false;
  int fd = Connect(http);
  // No blank line follows, so the close has to come from the request line itself and not from a
  // finished head.
  SendAllRaw(fd, "GET\r\n");
  EXPECT_EQ(ReadUntilClose(fd, 10s, &closed), "");  // only a method: no reply
  EXPECT_TRUE(closed);
  close(fd);
  // An unknown protocol name ends the connection without even an error status.
  EXPECT_EQ(RawExchange(http, "GET / FOO/1.0\r\n\r\n"), "");
  // No protocol field: the status line and the page, no header lines.
  std::string r = RawExchange(http, "GET /\r\n");
  // The page starts straight after the status line, without a blank line between them.
  EXPECT_EQ(r.rfind("HTTP/1.0 200\r\n<b>", 0), 0u) << r;
}

TEST_F(GatewayServer, HostileContentLengthsGetTheirStatusWithoutTheBodyBeingRead) {
  TServerLimits limits;
  limits.MaxBodySize = 1024 * 1024;
  Start(limits);
  // The limit is 1048576 bytes, so 1048577 is the smallest length that is too large. 99999999999
  // exceeds 32 bits but is still a valid number and gets 413. The longest value doesn't fit 64
  // bits, so it counts as malformed and gets 400, as do the sign and the trailing letters.
  struct {
    const char* value;
    const char* status;
  } cases[] = {{"99999999999", "HTTP/1.0 413\r\n"}, {"1048577", "HTTP/1.0 413\r\n"}, {"12abc", "HTTP/1.0 400\r\n"},
               {"-5", "HTTP/1.0 400\r\n"},          {"99999999999999999999999", "HTTP/1.0 400\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The body is never sent: the reply must come all the same, not after a read time-out.
    auto t0 = std::chrono::steady_clock::now();
    std::string r = RawExchange(http, std::string("POST / HTTP/1.1\r\nOrigin: http://bank.example\r\nContent-Length: ") +
                                          c.value + "\r\n\r\n", 15s);
    EXPECT_EQ(r.rfind(c.status, 0), 0u) << r;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  }
  // A body at the bound still goes through.
  std::string body(1024 * 1024 - 5, 'a');
  // The body is 1048571 bytes, five below the limit, so that with "ECHO:" in front the reply comes
  // to exactly 1048576.
  std::string r = RawExchange(http, PostRequest(body));
  EXPECT_EQ(r.rfind("HTTP/1.0 200\r\n", 0), 0u);
  EXPECT_EQ(r.substr(r.size() - 10), "aaaaaaaaaa");
}

TEST_F(GatewayServer, OversizedLinesAndTooManyHeadersEndTheConnectionWithoutReply) {
  Start();
  // The header line has no line end, so the server has to give up in the middle of a line instead
  // of collecting it without bound.
  std::string endless = "GET / HTTP/1.1\r\nX-Long: " + std::string(64 * 1024, 'a');
  EXPECT_EQ(RawExchange(http, endless, 20s), "");
  std::string longLine = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(RawExchange(http, longLine, 20s), "");
  std::string many = "GET / HTTP/1.1\r\n";
  // Each of these lines is short, so it is their number and not the length of a line that ends the
  // connection.
  for (int i = 0; i < 200; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(RawExchange(http, many + "\r\n", 20s), "");
  // The server is still there.
  EXPECT_EQ(RawExchange(http, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0), 0u);
}

TEST_F(GatewayServer, SilentAndSlowClientsAreCutOffByTheDeadlines) {
  TServerLimits limits;
  limits.ReadTimeout = 300ms;
  limits.RequestDeadline = 1500ms;
  Start(limits);
  // Silent: the read time-out closes it.
  int silent = Connect(http);
  bool closed = false;
  EXPECT_EQ(ReadUntilClose(silent, 20s, &closed), "");
  EXPECT_TRUE(closed);
  close(silent);
  // Slow: one byte every 100 ms never trips the read time-out, the request deadline ends it.
  int slow = Connect(http);
  // Sent in full, the 200-byte body alone would take 20 s at this pace. With a request deadline of
  // 1500 ms the cut comes after roughly 15 bytes, long before TrickleIsCut gives up.
  EXPECT_TRUE(TrickleIsCut(slow, PostRequest(std::string(200, 'z')), 100ms));
  close(slow);
}

TEST_F(GatewayServer, IdleConnectionsNeitherPinTheServerNorBlockShutdown) {
  TServerLimits limits;
  limits.MaxConnections = 8;
  Start(limits);
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(Connect(http));
  // Wait until the server runs a thread for each of them.
  for (int i = 0; i < 1500 && ConnectionThreadCount() < 8; ++i) std::this_thread::sleep_for(20ms);
  // The newcomer below only goes over the cap if all eight are already being served; without the
  // wait it could arrive while the server still has room.
  EXPECT_EQ(ConnectionThreadCount(), 8u);
  // Over the cap: the oldest idle one is closed for the newcomer instead of keeping it out.
  int extra = Connect(http);
  bool closed = false;
  // front() was connected first, so it is the oldest. It gets no reply text, just the close.
  EXPECT_EQ(ReadUntilClose(idle.front(), 10s, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log.Has("Too many connections, oldest connection without a request closed", 1));
  // The newcomer joins the list so that it too sits idle during the shutdown and is closed at the
  // end.
  idle.push_back(extra);
  // Shutdown does not wait for the idle clients' 20 s read time-out.
  auto t0 = std::chrono::steady_clock::now();
  // The client sockets are still open on purpose. If they were closed first, the server threads
  // would end by themselves and the time measured would prove nothing.
  host.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(ConnectionThreadCount(), 0u);
  for (int fd : idle) close(fd);
}

// A page on a name rebound to 127.0.0.1 must not read the status page or run commands.
TEST_F(GatewayServer, RequestsForAForeignHostAreRefused) {
  Start();
  // The port after the name doesn't change the outcome: rebound.example is refused with and
  // without one. A name below .localhost counts as loopback, as does the bracketed IPv6 address,
  // while a private network address does not.
  struct {
    const char* host;
    const char* status;
  } cases[] = {{"rebound.example", "HTTP/1.0 403\r\n"},           {"rebound.example:11754", "HTTP/1.0 403\r\n"},
               {"192.168.0.7", "HTTP/1.0 403\r\n"},               {"localhost", "HTTP/1.0 200\r\n"},
               {"portgate.localhost:11754", "HTTP/1.0 200\r\n"}, {"127.0.0.1:11754", "HTTP/1.0 200\r\n"},
               {"[::1]:11754", "HTTP/1.0 200\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string status = RawExchange(http, std::string("GET / HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n");
    EXPECT_EQ(status.rfind(c.status, 0), 0u) << status;
    bool served = std::string(c.status) == "HTTP/1.0 200\r\n";
    // Looks for the page text itself, so a 403 that still carried the page would be caught.
    EXPECT_EQ(status.find("Путь к хост-приложению") != std::string::npos, served) << status;
    // The Origin is a trusted one, so a refusal here can only come from the Host line.
    std::string post = RawExchange(http, "POST / HTTP/1.1\r\nHost: " + std::string(c.host) +
                                             "\r\nOrigin: http://bank.example\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(post.rfind(c.status, 0), 0u) << post;
  }
  EXPECT_TRUE(log.Has("Host is not a loopback name, request refused", 1));
}

// Only one framing is read: a Transfer-Encoding in any spelling, also beside a Content-Length,
// gets 411, and lengths that disagree get 400; neither runs the command.
TEST_F(GatewayServer, OtherFramingsAndConflictingLengthsRunNothing) {
  Start();
  const std::string head = "POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://bank.example\r\n";
  // The rows vary case, the space after the colon and a space before it. In the last row a length
  // of 2 would end the body after "ok" and leave text that looks like the start of another
  // request, so picking either length would be a guess.
  struct {
    const char* framing;
    const char* body;
    const char* status;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "411"},
      {"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "2\r\nok\r\n0\r\n\r\n", "411"},
      {"Transfer-Encoding:chunked\r\n", "2\r\nok\r\n0\r\n\r\n", "411"},
      {"transfer-encoding : identity\r\nContent-Length: 2\r\n", "ok", "411"},
      {"Content-Length: 2\r\nContent-Length: 25\r\n", "ok\r\n0\r\n\r\nPOST / HTTP/1.1", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framing);
    std::string r = RawExchange(http, head + c.framing + "\r\n" + c.body);
    EXPECT_EQ(r.rfind("HTTP/1.0 " + std::string(c.status) + "\r\nContent-Type: text/html; charset=utf-8\r\n", 0), 0u)
        << r;
  }
  EXPECT_TRUE(log.Has("Transfer-Encoding is not accepted, request refused", 1));
  EXPECT_TRUE(log.Has("Malformed Content-Length", 1));
  // Must stay ahead of the accepted requests below, because those do write this line to the same
  // log.
  EXPECT_FALSE(log.Has("Processing command..."));
  // One length, however spelt, or the same length twice: the command runs on it.
  for (const char* framing : {"Content-Length:2\r\n", "Content-Length: 2\r\ncontent-length: 2\r\n"}) {
    std::string r = RawExchange(http, head + framing + "\r\nok");
    // Seven characters: "ECHO:" and the two-byte body, so nothing beyond the stated length was
    // taken.
    EXPECT_EQ(r.substr(r.size() - 7), "ECHO:ok") << r;
  }
}

// Clients trickling their request head keep a connection only until the head deadline.
TEST_F(GatewayServer, TheRequestHeadMustArriveInTime) {
  TServerLimits limits;
  // Only the head deadline is short. Gaps of 50 ms stay far below the 5 s read time-out and the
  // request deadline is 60 s, so a cut within 3 s can come from nothing else. The head is 145
  // bytes and would need over 7 s to arrive in full.
  limits.HeadDeadline = 600ms;
  limits.ReadTimeout = 5s;
  limits.RequestDeadline = 60s;
  Start(limits);
  int slow = Connect(http);
  const std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(TrickleIsCut(slow, head, 50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  close(slow);
  // A body may take longer than the head: its own deadline holds.
  int fd = Connect(http);
  // Sends the complete head and holds back the 10 body bytes. The pause that follows is longer
  // than the 600 ms head deadline, so the reply shows that this deadline stops counting once the
  // head is in.
  SendAllRaw(fd, PostRequest("0123456789").substr(0, PostRequest("0123456789").size() - 10));
  std::this_thread::sleep_for(1s);
  SendAllRaw(fd, "0123456789");
  std::string r = ReadUntilClose(fd, 10s);
  close(fd);
  EXPECT_EQ(r.substr(r.size() - 15), "ECHO:0123456789") << r;
}

// The shipped library echoes every command; its test directives need the tests' variable.
TEST_F(GatewayServer, LibraryDirectivesNeedTheTestVariable) {
  // Has to happen before Start, since the value is read when the library is initialised. The next
  // test's SetUp sets the variable again.
  unsetenv("ZRS_SIGNBRIDGE_DIRECTIVES");
  Start();  // WS_Initialize reads the variable
  auto t0 = std::chrono::steady_clock::now();
  for (const char* cmd : {"#sleep=5000 x", "#fail", "#size=100000000", "#empty"}) {
    SCOPED_TRACE(cmd);
    std::string r = RawExchange(http, PostRequest(cmd));
    EXPECT_EQ(r.rfind("HTTP/1.0 200\r\n", 0), 0u) << r;
    EXPECT_EQ(r.substr(r.size() - std::strlen(cmd) - 5), std::string("ECHO:") + cmd);
  }
  // Obeying "#sleep=5000" alone would take 5 s, so staying under 4 s shows that the directive was
  // only echoed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

// Connections are served by reused threads, not one new thread each.
TEST_F(GatewayServer, ConnectionThreadsAreReused) {
  // Records which kernel thread runs each command. Commands arrive on the daemon's connection
  // threads, hence the lock around the set. This override returns the request as it is, without
  // the "ECHO:" prefix.
  class TTidHost : public TEchoHostBase {
   public:
    std::mutex m;
    std::set<long> tids;
    bool ProcessCommand(const std::string& request, std::string& reply) override {
      std::lock_guard<std::mutex> lock(m);
      tids.insert(static_cast<long>(gettid()));
      reply = request;
      return true;
    }
  } tidHost;
  // Declared after tidHost, so it is destroyed first and never refers to a host that is gone. The
  // fixture's own host is not started here, so the thread count below belongs to this daemon
  // alone.
  ThttpDaemon daemon(0, tidHost, nullptr);
  ASSERT_TRUE(daemon.IsListening());
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(RawExchange(daemon.Port(), PostRequest("n")).substr(0, 14), "HTTP/1.0 200\r\n");
    // Lets the previous connection finish before the next request. If they overlapped, a second
    // thread would be needed and the set would hold two ids although threads are reused. The wait
    // is bounded at about 5 s.
    for (int w = 0; w < 1000 && ConnectionThreadCount() > 0; ++w) std::this_thread::sleep_for(5ms);
  }
  // Thirty requests with one thread each would leave many ids here; a single id means the same
  // thread came back every time.
  EXPECT_EQ(tidHost.tids.size(), 1u);
  daemon.Stop();
  CleanupThreads();
}

TEST_F(GatewayServer, FiftyConcurrentCommandsEachGetTheirOwnReply) {
  Start();
  constexpr int kClients = 50;
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element. That is why no lock is needed; the results are read after the joins.
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] { replies[i] = RawExchange(http, PostRequest("#sleep=100 client " + std::to_string(i))); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    // The number makes each command unique, so a reply delivered to the wrong client fails here.
    // The 100 ms sleep keeps the commands running side by side.
    std::string want = "ECHO:#sleep=100 client " + std::to_string(i);
    EXPECT_EQ(replies[i].rfind("HTTP/1.0 200\r\n", 0), 0u) << replies[i];
    EXPECT_EQ(replies[i].substr(replies[i].size() - want.size()), want);
  }
}

TEST_F(GatewayServer, ShortFetchIsTrimmedToWhatTheLibraryReports) {
  Start();
  std::string r = RawExchange(http, PostRequest("#short 0123456789"));
  // "ECHO:#short 0123456789" is 22 bytes; the library hands back half of them.
  EXPECT_NE(r.find("Content-length: 11\r\n"), std::string::npos) << r;
  // The reply must end where the reported length ends; the unused rest of the buffer must not
  // follow it.
  EXPECT_EQ(r.substr(r.size() - 11), "ECHO:#short");
}

TEST_F(GatewayServer, MissingLibraryGives500WithCorsButTheStatusPageStillWorks) {
  // The path is changed before the first load. Start can't be used here because it insists on a
  // loaded library.
  host->SetLibraryFileName(plat::Utf8ToUtf16(cfg / "nowhere/signbridge.dll"));
  EXPECT_FALSE(host->LoadPluginLibrary());
  EXPECT_TRUE(log.Has("Failed to load library", 0));
  // Starting doesn't depend on the library: the listeners come up and each command fails by
  // itself.
  ASSERT_TRUE(host->StartServer());
  uint16_t port = host->HttpListenPort();
  std::string r = RawExchange(port, PostRequest("x"));
  EXPECT_EQ(r.rfind("HTTP/1.0 500\r\nAccess-Control-Allow-Origin: http://bank.example\r\n", 0), 0u) << r;
  EXPECT_TRUE(log.Has("No executor! Library not loaded?", 0));
  EXPECT_NE(RawExchange(port, "GET / HTTP/1.0\r\n\r\n").find("Библиотека не загружена!"), std::string::npos);
}

TEST_F(GatewayServer, BusyPortFailsTheStartButTheOtherListenerServes) {
  TTcpListener squatter;
  ASSERT_TRUE(squatter.Listen(0));
  // The squatter holds this port until the test ends, so the HTTPS listener can't bind while the
  // HTTP listener can.
  settings->httpsPort = squatter.BoundPort();
  ASSERT_TRUE(host->LoadPluginLibrary());
  EXPECT_FALSE(host->StartServer());
  // One failed listener is enough for the server to count as not running, even though the other
  // one keeps answering, as the exchange below shows.
  EXPECT_FALSE(host->IsServerRunning());
  EXPECT_TRUE(log.Has("Failed to listen on port " + std::to_string(squatter.BoundPort()), 0));
  uint16_t port = host->HttpListenPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(RawExchange(port, PostRequest("still here")).substr(0, 14), "HTTP/1.0 200\r\n");
  EXPECT_NE(host->GetStatusText().find("Сервер не запущен!"), std::string::npos);
}

TEST_F(GatewayServer, RestartOnTheSamePortsRightAfterServing) {
  TTcpListener probe;
  ASSERT_TRUE(probe.Listen(0));
  uint16_t p1 = probe.BoundPort();
  // Opened while the first probe still holds its port, so the two numbers are bound to differ.
  // Both are closed before the host is told to use them.
  TTcpListener probe2;
  ASSERT_TRUE(probe2.Listen(0));
  uint16_t p2 = probe2.BoundPort();
  probe.Close();
  probe2.Close();
  settings->httpPort = p1;
  settings->httpsPort = p2;
  ASSERT_TRUE(host->LoadPluginLibrary());
  ASSERT_TRUE(host->StartServer());
  // Served connections can linger in TIME_WAIT on this port after they close. The restart below
  // has to bind in spite of them, which a start on an unused port wouldn't show.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(RawExchange(p1, PostRequest("a")).substr(0, 14), "HTTP/1.0 200\r\n");
  EXPECT_FALSE(host->StartServer());  // already running
  host->StopServer();
  EXPECT_TRUE(IsPortFree(std::to_string(p1)));
  ASSERT_TRUE(host->StartServer());
  EXPECT_EQ(RawExchange(p1, PostRequest("b")).substr(0, 14), "HTTP/1.0 200\r\n");
  EXPECT_FALSE(IsPortFree(std::to_string(p1)));
}

TEST_F(GatewayServer, EveryUseOfTheLibraryIsGivenBackWithTheHost) {
  ASSERT_TRUE(host->LoadPluginLibrary());
  ASSERT_TRUE(host->LoadPluginLibrary());  // a restart without a stop in between
  // Each load adds a reference, so two loads count 2. Ending the host must give back both;
  // returning just one would leave the library loaded and fail the checks below.
  EXPECT_EQ(LibManager().GetRefCount(host->LibraryFileName()), 2);
  host.reset();
  EXPECT_FALSE(LibManager().IsLoaded(plat::GetExeDir() + u"signbridge.dll"));
  // Asks the platform as well as the manager, so a handle the manager had lost track of would
  // still be noticed.
  EXPECT_EQ(plat::GetModuleHandle(u"signbridge.dll"), nullptr);
}

TEST(ServerStatus, HostNameAndPortQuestions) {
  std::string address;
  EXPECT_TRUE(ResolveHostName("localhost", address));
  EXPECT_EQ(address.rfind("127.", 0), 0u);
  EXPECT_TRUE(ResolveHostName("127.0.0.1", address));
  EXPECT_EQ(address, "127.0.0.1");
  // The .invalid top-level domain is reserved and never resolves, so this holds on any network.
  EXPECT_FALSE(IsHostResolvable("no-such-host.invalid"));
  std::string loopback = LoopbackHostName;
  // Whether the name resolves depends on the machine, so the expected text is worked out here. The
  // condition is evaluated first and fills address before the text uses it.
  std::string expected = ResolveHostName(loopback, address) ? "Адрес " + loopback + " (" + address + ") доступен!"
                                                            : "Адрес " + loopback + " НЕ доступен!";
  EXPECT_EQ(GetHostNameStatus(loopback), expected);
  EXPECT_EQ(GetHostNameStatus("no-such-host.invalid"), expected);  // computed once per process
  TTcpListener l;
  ASSERT_TRUE(l.Listen(0));
  EXPECT_FALSE(IsPortFree(std::to_string(l.BoundPort())));
  // A number above 65535 and text that isn't a number count as "not free" instead of raising an
  // error.
  EXPECT_FALSE(IsPortFree("70000"));
  EXPECT_FALSE(IsPortFree("80a"));
  std::string ssl = GetOpenSSLStatus();
  EXPECT_EQ(ssl.rfind("Библиотеки OpenSSL загружены:\r\n\t[загружена] ", 0), 0u) << ssl;
  EXPECT_NE(ssl.find("libcrypto.so.3"), std::string::npos);
}

TEST_F(GatewayServer, LibraryLifecycleAndReleaseWaitsForARunningCommand) {
  std::string trace = cfg / "signbridge.trace";
  // Set before the library is loaded, so that its initialisation is already traced.
  setenv("SIGNBRIDGE_TRACE", trace.c_str(), 1);
  Start();
  std::string reply;
  std::thread slow([&] { reply = RawExchange(http, PostRequest("#sleep=700 late")); });
  // Let the command get inside the library, then release it.
  for (int i = 0; i < 2000 && !log.Has("Processing command..."); ++i) std::this_thread::sleep_for(10ms);
  host->StopServer();
  EXPECT_TRUE(host->UnloadPluginLibrary());
  // The client thread writes reply, so it is read only after the join. The full text shows that
  // neither the stop nor the unload cut the 700 ms command short.
  slow.join();
  const std::string want = "ECHO:#sleep=700 late";
  EXPECT_EQ(reply.substr(reply.size() - want.size()), want);
  EXPECT_FALSE(host->IsPluginLoaded());
  std::ifstream f(trace);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  // An exact match: one initialisation and one shutdown, in that order and with nothing repeated.
  EXPECT_EQ(all, "WS_Initialize\nWS_Shutdown\n");
  unsetenv("SIGNBRIDGE_TRACE");
  std::string status = host->GetStatusText();
  EXPECT_NE(status.find("Сервер не запущен!\r\nБиблиотека не загружена!\r\n"), std::string::npos) << status;
}

// ---- HTTPS ----

class GatewayHttps : public GatewayServer {
 protected:
  TTestPki pki;
};

TEST_F(GatewayHttps, PlainKeyServesCurlWithTheCaChain) {
  ASSERT_TRUE(pki.ok);
  // The order is CA file, certificate, private key, pass phrase. The key is not encrypted, so the
  // last one is empty.
  settings->tls = {U16(pki.ca), U16(pki.cert), U16(pki.key), ""};
  Start();
  ASSERT_NE(https, 0);
  int status = 0;
  std::string out = Capture("curl -s -i --cacert " + pki.ca +
                                " -X POST -H 'Origin: https://bank.example' --data-binary 'over tls' https://localhost:" +
                                std::to_string(https) + "/ --resolve localhost:" + std::to_string(https) + ":127.0.0.1",
                            &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.rfind("HTTP/1.0 200\r\nAccess-Control-Allow-Origin: https://bank.example\r\n", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 13), "ECHO:over tls");
  // Byte for byte over OpenSSL's own client as well.
  std::string r = TlsExchange(https, PostRequest("raw"));
  EXPECT_EQ(MaskDate(r).substr(0, 14), "HTTP/1.0 200\r\n");
  EXPECT_EQ(r.substr(r.size() - 8), "ECHO:raw");
}

// TLS 1.2 offers only ECDHE key exchange with AEAD ciphers; TLS 1.3 as OpenSSL sets it. Checked
// with the openssl command as client.
TEST_F(GatewayHttps, OnlyForwardSecretAeadSuitesUnderTls12) {
  ASSERT_TRUE(pki.ok);
  settings->tls = {U16(pki.ca), U16(pki.cert), U16(pki.key), ""};
  Start();
  struct Case {
    const char* client;
    bool connects;
  } cases[] = {
      {"-tls1_2 -cipher AES128-SHA", false},                    // static RSA
      {"-tls1_2 -cipher AES256-SHA256", false},
      {"-tls1_2 -cipher AES128-GCM-SHA256", false},             // static RSA, even with AEAD
      {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", false},     // finite-field DH
      {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", false},          // forward-secret, but CBC
      {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA384", false},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", true},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
      {"-tls1_3", true},
  };
  for (const auto& c : cases) {
    int status = 0;
    // The doubled backslashes leave \r\n for the shell's printf to turn into CR and LF. The -quiet
    // option also keeps s_client reading after its input ends; otherwise it could quit before the
    // reply arrives.
    std::string out = Capture("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet " + std::string(c.client) +
                                  " -connect 127.0.0.1:" + std::to_string(https) + " 2>/dev/null",
                              &status);
    // A refused handshake leaves no output, so the status line is missing and the comparison gives
    // false, as the table expects for those suites.
    EXPECT_EQ(out.rfind("HTTP/1.0 200\r\n", 0) == 0, c.connects) << c.client << ": " << out;
  }
}

TEST_F(GatewayHttps, EncryptedKeyWithItsPassPhrase) {
  ASSERT_TRUE(pki.ok);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the user-only file; the Secret Service has its own test
  ASSERT_TRUE(SaveKeyPassword(pki.pass));
  // The settings receive what the store gives back, not the original, so the key opens only if the
  // pass phrase survived the round trip.
  std::string stored;
  ASSERT_TRUE(LoadKeyPassword(stored));
  settings->tls = {U16(pki.ca), U16(pki.cert), U16(pki.encKey), stored};
  Start();
  std::string r = TlsExchange(https, PostRequest("enc"));
  EXPECT_EQ(r.substr(r.size() - 8), "ECHO:enc") << r;
  // Checked against the openssl command as client too.
  int status = 0;
  std::string out = Capture("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet -connect 127.0.0.1:" +
                                std::to_string(https) + " 2>/dev/null",
                            &status);
  EXPECT_EQ(out.rfind("HTTP/1.0 200\r\n", 0), 0u) << out;
  // The pass phrase appears in no log line.
  for (const auto& l : log.Lines()) {
    EXPECT_EQ(l.msg.find(pki.pass), std::string::npos);
    EXPECT_EQ(l.data.find(pki.pass), std::string::npos);
  }
}

TEST_F(GatewayHttps, WrongPassPhraseFailsHttpsWhileHttpWorks) {
  ASSERT_TRUE(pki.ok);
  settings->tls = {U16(pki.ca), U16(pki.cert), U16(pki.encKey), "wrong"};
  // Passes in spite of the bad pass phrase, because Start asks only for the HTTP port.
  Start();
  EXPECT_TRUE(log.Has("Preparing SSL data: Exception", 0));
  EXPECT_EQ(TlsExchange(https, PostRequest("x")), "<handshake failed>");
  // The line is written on the server's side and may come a moment after the client has seen the
  // failure, so the test waits for it, at most about 20 s.
  for (int i = 0; i < 2000 && !log.Has("Error while accepting SSL connection"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.Has("Error while accepting SSL connection (", 0));
  EXPECT_EQ(RawExchange(http, PostRequest("plain")).substr(0, 14), "HTTP/1.0 200\r\n");
}

TEST_F(GatewayHttps, ClientThatNeverFinishesTheHandshakeIsDropped) {
  ASSERT_TRUE(pki.ok);
  settings->tls = {U16(pki.ca), U16(pki.cert), U16(pki.key), ""};
  TServerLimits limits;
  limits.HandshakeTimeout = 500ms;
  Start(limits);
  int fd = Connect(https);
  // The length 5 is needed because the literal contains a zero byte; without it the string would
  // stop after three bytes. The last two bytes announce a record of 128 bytes that never comes.
  SendAllRaw(fd, std::string("\x16\x03\x01\x00\x80", 5));  // a record header, then silence
  bool closed = false;
  ReadUntilClose(fd, 20s, &closed);
  EXPECT_TRUE(closed);
  close(fd);
  for (int i = 0; i < 2000 && !log.Has("Error while accepting SSL connection"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.Has("Error while accepting SSL connection (", 0));
  // The dropped client must not have blocked the listener for the next one.
  EXPECT_EQ(TlsExchange(https, PostRequest("next")).substr(0, 14), "HTTP/1.0 200\r\n");
}

TEST_F(GatewayHttps, PreparingAgainSwapsTheMaterialWhole) {
  ASSERT_TRUE(pki.ok);
  settings->tls = {U16(pki.ca), U16(pki.cert), U16(pki.key), ""};
  Start();
  EXPECT_EQ(TlsExchange(https, PostRequest("1")).substr(0, 14), "HTTP/1.0 200\r\n");
  // A restart with material that no longer reads: HTTPS fails, nothing half-old is served.
  settings->tls.PrivateKeyFile = U16(cfg / "missing.pem");
  host->StopServer();
  // The start itself still succeeds with an unreadable key; the failure shows only in the
  // handshake.
  ASSERT_TRUE(host->StartServer());
  // The port is read again after each restart, since it need not be the same as before.
  https = host->HttpsListenPort();
  EXPECT_EQ(TlsExchange(https, PostRequest("2")), "<handshake failed>");
  settings->tls.PrivateKeyFile = U16(pki.key);
  host->StopServer();
  ASSERT_TRUE(host->StartServer());
  https = host->HttpsListenPort();
  EXPECT_EQ(TlsExchange(https, PostRequest("3")).substr(0, 14), "HTTP/1.0 200\r\n");
}

TEST(KeyPasswordStore, KeptSealedInAUserOnlyFileAndRemovedWhenEmpty) {
  TTempDir cfg;
  setenv("XDG_CONFIG_HOME", cfg.path().c_str(), 1);
  // This test doesn't use the fixture, so it redirects both folders into its own temporary one
  // before anything is saved.
  setenv("ZRS_PROTECT_HOME", (cfg / "protect").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no Secret Service: the file keeps it
  ASSERT_TRUE(SaveKeyPassword("p@ss phrase"));
  std::string path = plat::Utf16ToUtf8(KeyPasswordFileName());
  // Sealed under the user's data protection: the pass phrase is not in the file.
  std::string stored = zrs::testsupport::ReadAll(path);
  EXPECT_EQ(stored.rfind("ZRSDP1", 0), 0u);
  EXPECT_EQ(stored.find("p@ss"), std::string::npos);
  auto perms = std::filesystem::status(path).permissions();
  // Group and others must have no rights at all on the file. For the folder below, only the rights
  // of others are checked.
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  auto dirPerms = std::filesystem::status(std::filesystem::path(path).parent_path()).permissions();
  EXPECT_EQ(dirPerms & std::filesystem::perms::others_all, std::filesystem::perms::none);
  std::string back;
  EXPECT_TRUE(LoadKeyPassword(back));
  EXPECT_EQ(back, "p@ss phrase");
  // A pass phrase that an earlier version kept in clear is read, and sealed at once.
  zrs::testsupport::WriteAll(path, "clear one");
  EXPECT_TRUE(LoadKeyPassword(back));
  EXPECT_EQ(back, "clear one");
  EXPECT_EQ(zrs::testsupport::ReadAll(path).find("clear"), std::string::npos);
  // The first load had to rewrite the file, so this one reads the sealed form and must give the
  // same text.
  EXPECT_TRUE(LoadKeyPassword(back));
  EXPECT_EQ(back, "clear one");
  EXPECT_TRUE(SaveKeyPassword(""));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(LoadKeyPassword(back));
  // An empty file keeps no pass phrase either, however often it is read.
  zrs::testsupport::WriteAll(path, "");
  // Read twice because loading can rewrite the file, as it does for a clear pass phrase. An empty
  // file must not be turned into a sealed empty entry that the second read would accept.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(LoadKeyPassword(back)) << i;
    EXPECT_EQ(back, "") << i;
  }
}

}  // namespace
}  // namespace portgate::test

namespace portgate::test {
namespace {

// Returns a port that was free a moment ago, or 0 if none could be opened. The listener closes on
// return, so the port is not reserved for the caller.
uint16_t FreePort() {
  TTcpListener l;
  return l.Listen(0) ? l.BoundPort() : 0;
}

TEST(GatewayProgramSettings, TheIniFileAndTheKeyStoreDriveBothListeners) {
  TTestPki pki;
  ASSERT_TRUE(pki.ok);
  TTempDir cfg;
  setenv("XDG_CONFIG_HOME", cfg.path().c_str(), 1);
  // The host below is given no path, so the file has to be where it looks by itself: in the
  // configuration folder, named after the running program. XDG_CONFIG_HOME must already be set
  // when this path is built.
  std::string ini = plat::Utf16ToUtf8(plat::GetConfigDir()) + "/Zrs/ZrsPlugin/" +
                    plat::Utf16ToUtf8(plat::ExtractFileName(plat::GetExePath())) + ".ini";
  std::filesystem::create_directories(std::filesystem::path(ini).parent_path());
  uint16_t p1 = FreePort(), p2 = FreePort();
  {
    // The inner block closes the stream, so the whole text is on disk before the host reads it.
    std::ofstream f(ini);
    f << "[Server]\r\nDomains=bank.example;shop.example:8443\r\n[Server_HTTP]\r\nPort=" << p1
      << "\r\n[Server_HTTPS]\r\nPort=" << p2 << "\r\nCertCAFile=" << pki.ca << "\r\nCertificateFile=" << pki.cert
      << "\r\nPrivateKeyFile=" << pki.encKey << "\r\n";
  }
  // The INI file names the encrypted key but has no pass phrase, so it has to be in the store
  // before the server starts.
  ASSERT_TRUE(SaveKeyPassword(pki.pass));
  TPluginHost host;
  ASSERT_NE(host.HostSettings(), nullptr);
  EXPECT_EQ(host.HostSettings()->Server_RPC.Port, p1);
  ASSERT_TRUE(host.LoadPluginLibrary());
  ASSERT_TRUE(host.StartServer());
  EXPECT_EQ(host.HttpListenPort(), p1);
  EXPECT_EQ(host.HttpsListenPort(), p2);
  // The configured entry is shop.example:8443, and the origin must match it with its port.
  EXPECT_EQ(RawExchange(p1, PostRequest("a", "Origin: https://shop.example:8443\r\n")).substr(0, 14), "HTTP/1.0 200\r\n");
  EXPECT_EQ(RawExchange(p1, PostRequest("a", "Origin: https://evil.example\r\n")).substr(0, 14), "HTTP/1.0 403\r\n");
  std::string r = TlsExchange(p2, PostRequest("b"));
  // The key is encrypted, so a completed handshake shows that the pass phrase was fetched from the
  // store.
  EXPECT_EQ(r.substr(0, 14), "HTTP/1.0 200\r\n") << r;
  // The pass phrase never reaches the INI file.
  std::ifstream f(ini);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(all.find(pki.pass), std::string::npos);
}

}  // namespace
}  // namespace portgate::test
