// SCardInfo names: reader numbers and applet type names.
#include <gtest/gtest.h>

#include "framework/scard_info.h"

namespace zrs {
namespace {

TEST(SCardNames, SplitTrailingNumber) {
  struct Case {
    const char* name;
    const char* reader;
    int32_t number;
  };
  const Case cases[] = {
      {"Token Reader 0", "Token Reader", 0},
      {"Token Reader", "Token Reader", -1},
      {"Token Reader X2", "Token Reader X2", -1},
      {"Zr Rutoken ECP 00 01", "Zr Rutoken ECP 00", 1},
      {"Reader 12", "Reader", 12},
      {"Reader ", "Reader ", -1},
      {"7", "7", -1},
      {"", "", -1},
      {"Reader 99999999999", "Reader 99999999999", -1},  // no number that fits
      {"Reader -1", "Reader -1", -1},
  };
  for (const Case& c : cases) {
    std::string reader = "stale";
    int32_t number = 5;
    SplitTrailingNumber(c.name, reader, number);
    EXPECT_EQ(reader, c.reader) << c.name;
    EXPECT_EQ(number, c.number) << c.name;
  }
}

TEST(SCardNames, AppletTypeNames) {
  EXPECT_STREQ(AppletTypeName(0), "GOST");
  EXPECT_STREQ(AppletTypeName(1), "Java");
  EXPECT_STREQ(AppletTypeName(2), "PKI");
  EXPECT_STREQ(AppletTypeName(3), "New");
  EXPECT_STREQ(AppletTypeName(4), "NONE");
  EXPECT_STREQ(AppletTypeName(-1), "NONE");
}

}  // namespace
}  // namespace zrs
