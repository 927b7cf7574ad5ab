#pragma once
// Day and time numbers, their texts, and the number readers of the one-time-password
// engines and the variant values.
#include <cstdint>
#include <string>
#include <string_view>

namespace zrs {

// Day number: 1 January of year 1 is day 1; 30 December 1899 (date-time 0) is day 693594.
using TSysDate = int32_t;
// Time of day in tenths of a millisecond: 864000000 per day.
using TSysTime = int32_t;

constexpr TSysDate SysDateDelta = 693594;  // day number of date-time value 0
constexpr int32_t SysTimePerDay = 864000000;
constexpr int32_t SysTimePerHour = 36000000;
constexpr int32_t SysTimePerMinute = 600000;
constexpr int32_t SysTimePerSecond = 10000;

// The one integer conversion of 8-bit texts used for number groups and date parts:
// one or more decimal digits and nothing else. A leading or trailing blank, a sign, a "$"
// (hexadecimal) prefix such as "$A", or a trailing letter make it fail, as does a value
// above 2147483647.
bool StrToIntStrict(std::string_view text, int32_t& value);

std::string IntToStrZeroPad(int32_t value, int width);
// -1 when the value is not finite or its day is outside the 32-bit range.
TSysDate DateTimeToSysDate(double dateTime);
double SysDateToDateTime(TSysDate day);
double SysTimeToDateTime(TSysTime time);
// "dd.mm.yyyy"; "00.00.0000" for a day outside 1 January 1 .. 31 December 9999.
std::string SysDateToStr(TSysDate day);
// "h:mm:ss.zzzz" with at least two hour digits; hours are not reduced modulo 24.
std::string SysTimeToStr(TSysTime time);
TSysDate StrToSysDate(std::string_view text);  // -1 unless a valid "dd.mm.yyyy"
uint64_t ValUInt64(std::string_view text, int32_t& code);
uint64_t ValUInt64(const char* text, int32_t& code);  // nil reads as empty

}  // namespace zrs
