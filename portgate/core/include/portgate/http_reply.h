#pragma once
// The reply writer: status line and header lines exactly as pages and tests expect them.
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace portgate {

// "Wed, 16 Dec 2026 11:30:00 +0300": English day and month names, the day without leading
// zero, the local zone offset.
std::string FormatRfc822Date(std::time_t t);

// The status line and, when the request had a protocol field, the header lines: `headers` (the
// handler's lines and the content type), then Content-length, Connection, Date and Server,
// then the empty line. Without a protocol field only the status line.
std::string BuildReplyHead(int status, std::string_view protocol, const std::vector<std::string>& headers,
                           size_t bodyLength, std::string_view serverName, std::time_t now);

}  // namespace portgate
