// capi_texts: 8-bit texts, text prefixes, line breaks, date stamps and wrapped exception messages as UTF-16.
#include "capi_texts.h"

#include <typeinfo>

#include "platform/text.h"

namespace zrs {

// Builds small UTF-16 texts for log lines, names and reports. Exception messages are joined as
// 8-bit text and converted by AnsiText, while dates are put together from TwoDigits, with
// KeyDateSuffix wrapping the stamp of LocalDateText.
std::u16string WrapperExceptionText(const char* where, const std::exception& e) {
  return AnsiText(std::string("Error on TCryptoAPI20_DLL.") + where + ":" + typeid(e).name() + ": " + e.what());
}

std::u16string AnsiText(std::string_view s) { return plat::Cp1251ToUtf16(s); }

bool StartsWithText(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && plat::SameText16(s.substr(0, prefix.size()), prefix);
}

std::string RemoveLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// The tens are reduced modulo 10 too, so 7 gives "07" and 2024 gives "24"; v must not be negative.
std::u16string TwoDigits(int v) { return {char16_t(u'0' + v / 10 % 10), char16_t(u'0' + v % 10)}; }

std::u16string LocalDateText(const std::tm& local) {
  // tm_mon counts from 0 and tm_year from 1900: 4 and 124 come out as 05 and 2024.
  return TwoDigits(local.tm_mday) + u"-" + TwoDigits(local.tm_mon + 1) + u"-" +
         plat::DecimalText(local.tm_year + 1900) + u" " + TwoDigits(local.tm_hour) + u"-" + TwoDigits(local.tm_min) +
         u"-" + TwoDigits(local.tm_sec);
}

std::u16string KeyDateSuffix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return u" (" + LocalDateText(tm) + u")";
}

}  // namespace zrs
