#include <gtest/gtest.h>

#include <limits>

#include "platform/text.h"

using namespace plat;

TEST(Text, Utf8RoundTripKeepsCyrillicAndSurrogatePairs) {
  std::u16string s = u"Привет, мир! \U0001F600 Ёё";
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(s)), s);
  EXPECT_EQ(Utf16ToUtf8(u"Я"), "\xD0\xAF");
}

TEST(Text, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"a\xFF" "b", u"a\uFFFDb"},
      {"\xD0", u"\uFFFD"},               // truncated
      {"\xC0\xAF", u"\uFFFD\uFFFD"},     // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in;
}

TEST(Text, StrictUtf8RefusesWhatTheLenientFormReplaces) {
  std::u16string out = u"kept";
  EXPECT_TRUE(Utf8ToUtf16Strict("\xD0\x9F\xF0\x9F\x98\x80", out));
  EXPECT_EQ(out, std::u16string(u"П") + u"\U0001F600");
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF5\x80\x80\x80", "\x80", "ok\xFF"}) {
    out = u"kept";
    EXPECT_FALSE(Utf8ToUtf16Strict(bad, out)) << bad;
    EXPECT_EQ(out, u"kept");
  }
}

TEST(Text, Cp1251RoundTripsEveryByte) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf16ToCp1251(Cp1251ToUtf16(all)), all);
  EXPECT_EQ(Cp1251ToUtf16("\xC0\xFF\xA8\xB8\xB9"), u"АяЁё№");
  EXPECT_EQ(Utf16ToCp1251(u"中"), "?");
}

TEST(Text, Cp1251CaseFoldingIgnoresTheLocale) {
  std::string upper = Utf16ToCp1251(u"ПРИВЕТ ЁЖИК ЇЄІЎ");
  std::string lower = Utf16ToCp1251(u"привет ёжик їєіў");
  EXPECT_EQ(Cp1251UpperStr(lower), upper);
  EXPECT_EQ(Cp1251LowerStr(upper), lower);
  EXPECT_TRUE(SameTextCp1251(upper, lower));
  EXPECT_LT(CompareTextCp1251("abc", "ABD"), 0);
  EXPECT_GT(CompareTextCp1251("abcd", "ABC"), 0);
}

TEST(Text, Utf16CaseMapping) {
  EXPECT_EQ(UpperCase16(u"abc Привет ёж"), u"ABC ПРИВЕТ ЁЖ");
  EXPECT_EQ(LowerCase16(u"ABC ПРИВЕТ ЁЖ"), u"abc привет ёж");
  EXPECT_TRUE(SameText16(u"C:\\Keys\\Self.CER", u"c:\\keys\\self.cer"));
  EXPECT_FALSE(SameText16(u"abc", u"abcd"));
}

TEST(Text, DecimalTextCoversTheWholeRangeOfEveryWidth) {
  struct Case {
    std::u16string got;
    std::u16string want;
  };
  const Case cases[] = {
      {plat::DecimalText(0), u"0"},
      {plat::DecimalText(-7), u"-7"},
      {plat::DecimalText(int32_t{2147483647}), u"2147483647"},
      {plat::DecimalText(std::numeric_limits<int64_t>::min()), u"-9223372036854775808"},
      {plat::DecimalText(std::numeric_limits<int64_t>::max()), u"9223372036854775807"},
      {plat::DecimalText(std::numeric_limits<uint64_t>::max()), u"18446744073709551615"},
      {plat::DecimalText(uint16_t{65535}), u"65535"},
      {plat::DecimalText(static_cast<size_t>(10)), u"10"},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::Utf16ToUtf8(c.got), plat::Utf16ToUtf8(c.want));
}
