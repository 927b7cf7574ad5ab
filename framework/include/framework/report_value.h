#pragma once
// The one report-value writer: every value taken from a certificate, request or list passes
// through it on its way into a report line. It needs no certificate library, so that engines
// over any back end (OpenSSL, CryptoAPI, a token) reach it.
#include <string>
#include <string_view>

namespace zrs {

// Control characters (C0, DEL, C1) and the Unicode line and paragraph separators of an outside
// value become blanks, so that no value can start a report line of its own.
std::u16string ReportValue(std::u16string_view value);

}  // namespace zrs
