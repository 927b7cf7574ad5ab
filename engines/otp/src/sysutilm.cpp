#include "otp/sysutilm.h"

#include <cmath>
#include <limits>

namespace zrs {

namespace {

constexpr TSysDate UnixEpochDay = 719163;  // 1 January 1970
constexpr TSysDate LastDay = 3652059;      // 31 December 9999

// Proleptic Gregorian calendar, days counted from 1 January 1970.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

}  // namespace

bool StrToIntStrict(std::string_view text, int32_t& value) {
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<int32_t>::max()) return false;
  }
  value = static_cast<int32_t>(v);
  return true;
}

std::string IntToStrZeroPad(int32_t value, int width) {
  std::string s = std::to_string(static_cast<uint32_t>(value) & 0xFFFFu);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

TSysDate DateTimeToSysDate(double dateTime) {
  if (!std::isfinite(dateTime)) return -1;
  double day = std::trunc(dateTime) + SysDateDelta;
  if (day < std::numeric_limits<int32_t>::min() || day > std::numeric_limits<int32_t>::max())
    return -1;
  return static_cast<TSysDate>(day);
}

double SysDateToDateTime(TSysDate day) { return static_cast<double>(day) - SysDateDelta; }

double SysTimeToDateTime(TSysTime time) { return static_cast<double>(time) / SysTimePerDay; }

std::string SysDateToStr(TSysDate day) {
  if (day < 1 || day > LastDay) return "00.00.0000";
  int y, m, d;
  CivilFromDays(static_cast<int64_t>(day) - UnixEpochDay, y, m, d);
  return IntToStrZeroPad(d, 2) + "." + IntToStrZeroPad(m, 2) + "." + IntToStrZeroPad(y, 4);
}

std::string SysTimeToStr(TSysTime time) {
  // A negative time is shown as its magnitude after a "-".
  int64_t t = time;
  std::string sign;
  if (t < 0) {
    sign = "-";
    t = -t;
  }
  auto pad = [](int64_t v, size_t w) {
    std::string s = std::to_string(v);
    if (s.size() < w) s.insert(0, w - s.size(), '0');
    return s;
  };
  int64_t h = t / SysTimePerHour;
  t %= SysTimePerHour;
  int64_t mi = t / SysTimePerMinute;
  t %= SysTimePerMinute;
  int64_t s = t / SysTimePerSecond;
  t %= SysTimePerSecond;
  return sign + pad(h, 2) + ":" + pad(mi, 2) + ":" + pad(s, 2) + "." + pad(t, 4);
}

TSysDate StrToSysDate(std::string_view text) {
  if (text.size() != 10 || text[2] != '.' || text[5] != '.') return -1;
  int32_t d, m, y;
  if (!StrToIntStrict(text.substr(0, 2), d) || !StrToIntStrict(text.substr(3, 2), m) ||
      !StrToIntStrict(text.substr(6, 4), y))
    return -1;
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return -1;
  return static_cast<TSysDate>(DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) +
                               UnixEpochDay);
}

uint64_t ValUInt64(std::string_view text, int32_t& code) {
  if (text.empty()) {
    code = 1;
    return 0;
  }
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && text[i] == '+') ++i;
  unsigned base = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  uint64_t v = 0;
  bool anyDigit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else
      break;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) break;  // would overflow
    v = v * base + d;
    anyDigit = true;
  }
  code = (i == text.size() && anyDigit) ? 0 : static_cast<int32_t>(i + 1);
  return v;
}

uint64_t ValUInt64(const char* text, int32_t& code) {
  return ValUInt64(text ? std::string_view(text) : std::string_view(), code);
}

}  // namespace zrs
