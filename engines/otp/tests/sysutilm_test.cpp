#include "otp/sysutilm.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zrs;

TEST(SysUtilM, DayNumbersAndDateTexts) {
  struct Case {
    TSysDate day;
    const char* text;
  } cases[] = {
      {1, "01.01.0001"},         {693594, "30.12.1899"}, {693595, "31.12.1899"},
      {719163, "01.01.1970"},    {730120, "01.01.2000"}, {730179, "29.02.2000"},
      {739616, "31.12.2025"},    {3652059, "31.12.9999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SysDateToStr(c.day), c.text) << c.day;
    EXPECT_EQ(StrToSysDate(c.text), c.day) << c.text;
  }
  EXPECT_EQ(SysDateToStr(0), "00.00.0000");
  EXPECT_EQ(SysDateToStr(3652060), "00.00.0000");
}

TEST(SysUtilM, StrToSysDateRefusesMalformedTexts) {
  for (const char* bad : {"1.01.2020", "31.02.2020", "29.02.2100", "01-01-2020", "01.01.20a0", "01.13.2020",
                          "00.01.2020", "01.01.0000", " 1.01.2020", "01.$A.2020", "01.01.2020 ", "",
                          "+1.01.2020", "01,01.2020"})
    EXPECT_EQ(StrToSysDate(bad), -1) << '"' << bad << '"';
  EXPECT_EQ(StrToSysDate("29.02.2000"), 730179);
}

TEST(SysUtilM, DateTimeValues) {
  EXPECT_EQ(DateTimeToSysDate(0.0), 693594);
  EXPECT_EQ(DateTimeToSysDate(45000.75), 738594);
  EXPECT_EQ(DateTimeToSysDate(-0.5), 693594);  // cut toward zero
  EXPECT_EQ(DateTimeToSysDate(-1.5), 693593);
  EXPECT_EQ(DateTimeToSysDate(NAN), -1);
  EXPECT_EQ(DateTimeToSysDate(1e300), -1);
  EXPECT_DOUBLE_EQ(SysDateToDateTime(693594), 0.0);
  EXPECT_DOUBLE_EQ(SysDateToDateTime(738594), 45000.0);
  EXPECT_DOUBLE_EQ(SysTimeToDateTime(432000000), 0.5);
  EXPECT_DOUBLE_EQ(SysTimeToDateTime(0), 0.0);
}

TEST(SysUtilM, TimeTexts) {
  struct Case {
    TSysTime t;
    const char* text;
  } cases[] = {
      {0, "00:00:00.0000"},
      {863999999, "23:59:59.9999"},
      {864000000, "24:00:00.0000"},  // hours are not reduced modulo 24
      {36000000 + 600000 * 2 + 10000 * 3 + 4, "01:02:03.0004"},
      {2147483647, "59:39:08.3647"},
  };
  for (const auto& c : cases) EXPECT_EQ(SysTimeToStr(c.t), c.text) << c.t;
}

TEST(SysUtilM, IntToStrZeroPad) {
  EXPECT_EQ(IntToStrZeroPad(7, 3), "007");
  EXPECT_EQ(IntToStrZeroPad(70000, 2), "4464");  // the low 16 bits
  EXPECT_EQ(IntToStrZeroPad(12345, 2), "12345");
  EXPECT_EQ(IntToStrZeroPad(-1, 0), "65535");
  EXPECT_EQ(IntToStrZeroPad(0, 4), "0000");
}

TEST(SysUtilM, StrictIntegerConversion) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},          {"007", true, 7},         {"2147483647", true, 2147483647},
      {"2147483648", false, 0}, {" 12", false, 0},       {"12 ", false, 0},
      {"$A", false, 0},         {"12a", false, 0},       {"+5", false, 0},
      {"-5", false, 0},         {"", false, 0},          {"0x1F", false, 0},
  };
  for (const auto& c : cases) {
    int32_t v = -99;
    EXPECT_EQ(StrToIntStrict(c.text, v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(SysUtilM, ValUInt64) {
  struct Case {
    const char* text;
    uint64_t value;
    int32_t code;
  } cases[] = {
      {"0x1F", 31, 0},
      {"  +42", 42, 0},
      {"18446744073709551615", 18446744073709551615ULL, 0},
      {"18446744073709551616", 1844674407370955161ULL, 20},
      {"12a", 12, 3},
      {"-5", 0, 1},
      {"", 0, 1},
      {"$ff", 255, 0},
      {"xFFFFFFFFFFFFFFFF", 18446744073709551615ULL, 0},
      {"0X10000000000000000", 1152921504606846976ULL, 19},
      {"0", 0, 0},
      {"007", 7, 0},
      {"$", 0, 2},
      {"  ", 0, 3},
      {"12 ", 12, 3},
      {"++1", 0, 2},
      {"0x", 0, 3},
  };
  for (const auto& c : cases) {
    int32_t code = -1;
    EXPECT_EQ(ValUInt64(c.text, code), c.value) << '"' << c.text << '"';
    EXPECT_EQ(code, c.code) << '"' << c.text << '"';
  }
  int32_t code = -1;
  EXPECT_EQ(ValUInt64(static_cast<const char*>(nullptr), code), 0u);
  EXPECT_EQ(code, 1);
}
