// The request line, header and Content-Length parsing and the reply head.
#include <gtest/gtest.h>

#include <cstdlib>

#include "portgate/http_reply.h"
#include "portgate/http_request.h"
#include "server_test_support.h"

namespace portgate::test {
namespace {

TEST(HttpHost, OnlyLoopbackNamesAndAddressesPass) {
  // A port, a trailing dot and any letter case are accepted, and so is the whole 127.x.x.x range
  // in four plain decimal parts. Short, hex and IPv4-mapped forms are refused, even though some
  // resolvers would take them to the same machine.
  struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},          {"LOCALHOST:11754", true},      {"portgate.localhost:11755", true},
      {"a.b.localhost.", true},     {"127.0.0.1", true},            {"127.0.0.1:80", true},
      {"127.255.1.2:11754", true},  {"[::1]", true},                {"[::1]:11755", true},
      {"localhost.", true},         {"evil.example", false},        {"localhost.evil.example", false},
      {"evillocalhost", false},     {".localhost", false},          {"128.0.0.1", false},
      {"127.1", false},             {"0x7f.0.0.1", false},          {"10.0.0.1", false},
      {"[::2]", false},             {"[::1", false},                {"[::1]x", false},
      {"localhost:80x", false},     {"", false},                    {"192.168.1.5:11754", false},
      {"[::ffff:127.0.0.1]", false}, {"127.0.0.1.evil.example", false},
      // Only host-name characters in non-empty labels: a suffix alone is no loopback name.
      {"evil.com/.localhost", false}, {"x..localhost", false},      {"..localhost", false},
      {"a_b.localhost", false},       {"a b.localhost", false},     {"a@evil.com.localhost", false},
      {"evil.com%2f.localhost", false}, {"a-b.localhost", true},    {"A1.localhost:11754", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  EXPECT_TRUE(HostHeadersAreLoopback({"Origin: http://x", "Host: localhost:1"}));
  EXPECT_TRUE(HostHeadersAreLoopback({"Origin: http://x"}));  // no Host line
  // One foreign Host line is enough to refuse the request, even after a good one.
  EXPECT_FALSE(HostHeadersAreLoopback({"Host: localhost", "host: rebound.example"}));
  EXPECT_FALSE(HostHeadersAreLoopback({"HOST:rebound.example"}));
  // An empty Host value is refused, whereas a request with no Host line passes.
  EXPECT_FALSE(HostHeadersAreLoopback({"Host: "}));
}

TEST(HttpBodyBudget, GrantsGrowWithinTheCapAndAreGivenBack) {
  // The budget is one object for the whole process, so the caps below are set relative to what is
  // already in use.
  int64_t before = TBodyBudget::Instance().InUse();
  {
    TBodyGrant a, b, c;
    EXPECT_TRUE(a.Add(600, before + 1000));
    // 600 + 401 would pass the cap of 1000. The refused grant adds nothing, as the later total of
    // 400 for b shows.
    EXPECT_FALSE(b.Add(401, before + 1000));
    EXPECT_TRUE(b.Add(300, before + 1000));
    EXPECT_TRUE(b.Add(100, before + 1000));
    EXPECT_EQ(b.Bytes(), 400);
    EXPECT_FALSE(c.Add(1, before + 1000));
    // Give hands back a part and Release the rest: use falls from 1000 to 800 and then to 400,
    // which leaves exactly the 600 that c asks for.
    a.Give(200);
    EXPECT_EQ(a.Bytes(), 400);
    a.Release();
    EXPECT_TRUE(c.Add(600, before + 1000));
    EXPECT_EQ(TBodyBudget::Instance().InUse(), before + 1000);
  }
  // b and c were never released by hand; their destructors return the remaining 400 and 600.
  EXPECT_EQ(TBodyBudget::Instance().InUse(), before);
}

TEST(HttpRequestLine, FieldsAreCutAtSpacesAndTrimmed) {
  // Runs of spaces count as one separator and words after the protocol are dropped. A missing
  // protocol is accepted and left empty, but a missing method or address fails the line.
  struct {
    const char* line;
    bool ok;
    const char* method;
    const char* uri;
    const char* protocol;
  } cases[] = {
      {"POST / HTTP/1.1", true, "POST", "/", "HTTP/1.1"},
      {"GET  /   HTTP/1.0", true, "GET", "/", "HTTP/1.0"},
      {"GET /", true, "GET", "/", ""},
      {"OPTIONS * HTTP/1.1 extra words", true, "OPTIONS", "*", "HTTP/1.1"},
      {"GET", false, "GET", "", ""},
      {"GET ", false, "GET", "", ""},
      {" / HTTP/1.1", false, "", "/", "HTTP/1.1"},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string m, u, p;
    EXPECT_EQ(ParseRequestLine(c.line, m, u, p), c.ok);
    // The output strings are compared only for accepted lines, so a caller should look at the
    // result before using them.
    if (c.ok) {
      EXPECT_EQ(m, c.method);
      EXPECT_EQ(u, c.uri);
      EXPECT_EQ(p, c.protocol);
    }
  }
}

TEST(HttpHeaders, ValueNeedsColonAndBlankAndSkipsEmptyValues) {
  std::vector<std::string> h = {"Content-Length:5", "ORIGIN: ", "origin:   https://a.example  ", "Origin: http://b",
                                "X-Originals: no"};
  EXPECT_EQ(GetHeaderValue("origin", h), "https://a.example");
  EXPECT_EQ(GetHeaderValue("content-length", h), "");  // no blank after the colon
  EXPECT_EQ(GetHeaderValue("referer", h), "");
  EXPECT_EQ(GetHeaderValue("X-Original", h), "");  // a longer name is another header
}

TEST(HttpHeaders, ContentLengthIsAbsentANumberOrMalformed) {
  // -1 means there is no such header and -2 that it is malformed. Only digits are allowed, so even
  // +1 fails, and 9999999999999999999 fails because it exceeds the largest int64_t,
  // 9223372036854775807.
  struct {
    const char* line;
    int64_t value;
  } cases[] = {{"Content-Length: 0", 0},    {"content-length: 123", 123}, {"Content-Length: 12a", -2},
               {"Content-Length: -1", -2},  {"Content-Length: +1", -2},   {"Content-Length: 1 2", -2},
               {"Content-Length: 9999999999999999999", -2}, {"X-Other: 1", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseContentLength({c.line}), c.value);
  }
}

// Every line of a framing header counts, however it is spelt: no proxy or page can make the
// gateway read a body by another framing than the one it checked.
TEST(HttpHeaders, FramingLinesCountInAnySpelling) {
  // Unlike GetHeaderValue, these checks need no blank after the colon and allow blanks or a tab
  // round it. Repeated lengths must agree: 5 and 5 give 5, while 5 and 6 give -2. A length line
  // without a value is malformed, not absent.
  struct {
    std::vector<std::string> lines;
    int64_t length;
    bool transferEncoding;
  } cases[] = {
      {{"Content-Length:5"}, 5, false},
      {{"content-length :\t7 "}, 7, false},
      {{"Content-Length: 5", "Content-Length: 5"}, 5, false},
      {{"Content-Length: 5", "Content-Length: 6"}, -2, false},
      {{"Content-Length: 5", "X: 1", "CONTENT-LENGTH:0"}, -2, false},
      {{"Content-Length:"}, -2, false},
      {{"Transfer-Encoding:chunked"}, -1, true},
      {{"transfer-encoding :  identity"}, -1, true},
      {{"Content-Length: 2", "Transfer-Encoding: chunked"}, 2, true},
      {{"X-Transfer-Encoding: chunked", "Content-Lengths: 9"}, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    // The two answers are independent: with a length of 2 and chunked encoding the length still
    // comes back as 2, so a caller has to ask both.
    EXPECT_EQ(ParseContentLength(c.lines), c.length);
    EXPECT_EQ(HasTransferEncoding(c.lines), c.transferEncoding);
  }
}

TEST(HttpReply, DateMatchesTheDateCommandInTheLocalZone) {
  // POSIX zone strings carry the opposite sign to the printed offset: MSK-3 is +0300 and EST5 is
  // -0500. IST-5:30 covers an offset that is not a whole hour.
  struct {
    const char* tz;
    std::time_t t;
  } cases[] = {{"MSK-3", 1797420600}, {"EST5", 1797420600}, {"UTC0", 1700000000}, {"IST-5:30", 1262304000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // The C library may keep the old zone until tzset is called, so it follows each change of TZ.
    tzset();
    // LC_ALL=C keeps day and month names in English, and %-d prints the day without a leading
    // zero.
    std::string expected = Capture("TZ='" + std::string(c.tz) + "' LC_ALL=C date -d @" + std::to_string(c.t) +
                                   " '+%a, %-d %b %Y %H:%M:%S %z'");
    // Must stop the test here, because pop_back on an empty string is undefined.
    ASSERT_FALSE(expected.empty());
    expected.pop_back();  // newline
    EXPECT_EQ(FormatRfc822Date(c.t), expected);
  }
  // TZ belongs to the whole process, so it is removed again for the tests that follow.
  unsetenv("TZ");
  tzset();
}

TEST(HttpReply, HeadOrderAndNoHeadersWithoutProtocol) {
  setenv("TZ", "UTC0", 1);
  tzset();
  std::string head = BuildReplyHead(403, "HTTP/1.1", {"Content-Type: text/html; charset=utf-8"}, 0, "portgate/1.2.3.4",
                                    1797420600);
  // The status line says HTTP/1.0 even for a 1.1 request. The caller's headers come first, then
  // the fixed ones, then the blank line that ends the head.
  EXPECT_EQ(head,
            "HTTP/1.0 403\r\nContent-Type: text/html; charset=utf-8\r\nContent-length: 0\r\nConnection: close\r\n"
            "Date: Wed, 16 Dec 2026 11:30:00 +0000\r\nServer: portgate/1.2.3.4\r\n\r\n");
  // With an empty protocol only the status line is sent: the given header, length and server name
  // are left out, and no blank line follows.
  EXPECT_EQ(BuildReplyHead(200, "", {"X: y"}, 10, "s", 0), "HTTP/1.0 200\r\n");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace portgate::test
