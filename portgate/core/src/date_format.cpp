/*
 * Turns a point in time into calendar fields and prints them by a format string. NowParts reads
 * the system clock and gets the local fields from LocalParts, keeping the last result per thread.
 * FormatDateTime works only on the fields it is given: it reads the format from left to right in
 * runs of equal characters and uses the helpers for padded numbers and weekday names.
 */
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "portgate/sys_utils.h"

namespace portgate {

namespace {

const char* const kShortMonth[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonth[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
const char* const kShortDay[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDay[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The digits are a minimum width: 7 with two digits gives "07", but 2024 would still print in
// full, so a two-digit year has to be reduced before the call.
void AppendNumber(std::string& out, int value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", digits, value);
  out += buf;
}

// Zeller's congruence, with January and February counted as months 13 and 14 of the year before.
// For 1 March 2024 the sum is 1 + 10 + 24 + 6 + 5 + 100 = 146, so h is 6 and the result 5, Friday.
int DayOfWeek(const TDateTimeParts& t) {  // 0 = Sunday
  int y = t.year, m = t.month;
  if (m < 3) {
    m += 12;
    --y;
  }
  int k = y % 100, j = y / 100;
  int h = (t.day + 13 * (m + 1) / 5 + k + k / 4 + j / 4 + 5 * j) % 7;  // 0 = Saturday
  return (h + 6) % 7;
}

}  // namespace

TDateTimeParts LocalParts(int64_t unixSeconds, int msec) {
  time_t tt = static_cast<time_t>(unixSeconds);
  struct tm tmv{};
  localtime_r(&tt, &tmv);
  return {tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, msec};
}

TDateTimeParts NowParts() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Every log record asks for the time: the local calendar fields are worked out once per
  // second and thread (the zone conversion takes a process-wide lock).
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local TDateTimeParts cached;
  int64_t second = ms / 1000;
  // Testing for a different second, not a later one, also refreshes the fields when the clock is
  // set back. The milliseconds are filled in on the copy, outside the cache.
  if (second != cachedSecond) {
    cached = LocalParts(second, 0);
    cachedSecond = second;
  }
  TDateTimeParts t = cached;
  t.msec = static_cast<int>(ms % 1000);
  return t;
}

std::string FormatDateTime(std::string_view format, const TDateTimeParts& t) {
  std::string out;
  char lastToken = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c == '"' || c == '\'') {  // quoted literal
      size_t end = format.find(c, i + 1);
      // A quote without a partner makes the rest of the format literal.
      if (end == std::string_view::npos) end = format.size();
      out.append(format.substr(i + 1, end - i - 1));
      i = end < format.size() ? end + 1 : end;
      continue;
    }
    char token = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    size_t count = 1;
    while (i + count < format.size() && format[i + count] == c) ++count;
    // Month tokens right after an hour token mean minutes.
    if (token == 'M' && lastToken == 'H') token = 'N';
    // Only letters are remembered, so in "hh:mm" the colon leaves H in place and mm means minutes.
    // The minutes are stored as N, so a later mm is the month again.
    if (token >= 'A' && token <= 'Z') lastToken = token;
    switch (token) {
      case 'Y':
        if (count <= 2)
          AppendNumber(out, t.year % 100, 2);
        else
          AppendNumber(out, t.year, 4);
        break;
      case 'M':
        if (count <= 2)
          AppendNumber(out, t.month, static_cast<int>(count));
        else
          out += (count == 3 ? kShortMonth : kLongMonth)[(t.month - 1) % 12];
        // Whatever exceeds the longest form is left for the next pass: "mmmmm" gives the long name
        // and then the month number.
        if (count > 4) count = 4;
        break;
      case 'D':
        if (count <= 2)
          AppendNumber(out, t.day, static_cast<int>(count));
        else
          out += (count == 3 ? kShortDay : kLongDay)[DayOfWeek(t)];
        if (count > 4) count = 4;
        break;
      case 'H':
        AppendNumber(out, t.hour, count >= 2 ? 2 : 1);
        if (count > 2) count = 2;
        break;
      case 'N':
        AppendNumber(out, t.minute, count >= 2 ? 2 : 1);
        if (count > 2) count = 2;
        break;
      case 'S':
        AppendNumber(out, t.second, count >= 2 ? 2 : 1);
        if (count > 2) count = 2;
        break;
      case 'Z':
        // Two letters already give three digits: 7 ms prints as "7" for z and "007" for zz or zzz.
        AppendNumber(out, t.msec, count >= 2 ? 3 : 1);
        if (count > 3) count = 3;
        break;
      case '/':  // the date separator of the Russian locale
        out += '.';
        count = 1;
        break;
      default:
        out += c;
        count = 1;
        break;
    }
    i += count;
  }
  return out;
}

}  // namespace portgate
