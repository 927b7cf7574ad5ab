/*
 * Builds the text of an HTTP/1.0 reply head without the body, whose length it only announces; the
 * Date line gives local time with a numeric offset from UTC.
 */
#include "portgate/http_reply.h"

#include <cstdio>
#include <cstdlib>

namespace portgate {

std::string FormatRfc822Date(std::time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&t, &tm);
  // Seconds east of UTC become minutes, and the sign is taken before labs drops it: -12600 gives
  // -210, printed as -0330.
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60,
                off % 60);
  return buf;
}

std::string BuildReplyHead(int status, std::string_view protocol, const std::vector<std::string>& headers,
                           size_t bodyLength, std::string_view serverName, std::time_t now) {
  std::string r = "HTTP/1.0 " + std::to_string(status) + "\r\n";
  // Without a protocol in the request the reply is the status line alone, with no headers and no
  // closing empty line.
  if (protocol.empty()) return r;
  for (const auto& h : headers) r.append(h).append("\r\n");
  r.append("Content-length: ").append(std::to_string(bodyLength)).append("\r\n");
  r.append("Connection: close\r\n");
  r.append("Date: ").append(FormatRfc822Date(now)).append("\r\n");
  r.append("Server: ").append(serverName).append("\r\n");
  r.append("\r\n");
  return r;
}

}  // namespace portgate
