#pragma once
// Dates as the engines' parameters take them.
//
//   engine.SetParam(5, zrs::testsupport::DayText(-1));   // "dd.mm.yyyy" of yesterday (UTC)
#include <ctime>
#include <string>

#include "platform/text.h"

namespace zrs::testsupport {

// "dd.mm.yyyy" of today (UTC) plus some days.
inline std::u16string DayText(int offset) {
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(offset) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d.%m.%Y", &tm);
  return plat::Utf8ToUtf16(buf);
}

}  // namespace zrs::testsupport
