// The request line, header and Content-Length parsing and the reply head.
#include <gtest/gtest.h>

#include <cstdlib>

#include "portgate/http_reply.h"
#include "portgate/http_request.h"
#include "server_test_support.h"

namespace portgate::test {
namespace {

TEST(HttpRequestLine, FieldsAreCutAtSpacesAndTrimmed) {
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

TEST(HttpReply, DateMatchesTheDateCommandInTheLocalZone) {
  struct {
    const char* tz;
    std::time_t t;
  } cases[] = {{"MSK-3", 1797420600}, {"EST5", 1797420600}, {"UTC0", 1700000000}, {"IST-5:30", 1262304000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    std::string expected = Capture("TZ='" + std::string(c.tz) + "' LC_ALL=C date -d @" + std::to_string(c.t) +
                                   " '+%a, %-d %b %Y %H:%M:%S %z'");
    ASSERT_FALSE(expected.empty());
    expected.pop_back();  // newline
    EXPECT_EQ(FormatRfc822Date(c.t), expected);
  }
  unsetenv("TZ");
  tzset();
}

TEST(HttpReply, HeadOrderAndNoHeadersWithoutProtocol) {
  setenv("TZ", "UTC0", 1);
  tzset();
  std::string head = BuildReplyHead(403, "HTTP/1.1", {"Content-Type: text/html; charset=utf-8"}, 0, "portgate/1.2.3.4",
                                    1797420600);
  EXPECT_EQ(head,
            "HTTP/1.0 403\r\nContent-Type: text/html; charset=utf-8\r\nContent-length: 0\r\nConnection: close\r\n"
            "Date: Wed, 16 Dec 2026 11:30:00 +0000\r\nServer: portgate/1.2.3.4\r\n\r\n");
  EXPECT_EQ(BuildReplyHead(200, "", {"X: y"}, 10, "s", 0), "HTTP/1.0 200\r\n");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace portgate::test
