// Conversions into native values, texts, byte arrays and the platform variant, and the parsers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "var_test_util.h"

namespace zrs {
namespace {

// Every kind once, for the tables of refused sources.
std::vector<TZrVariant> OneOfEachKind() {
  // The values are small enough for every accepted conversion to succeed, so a throw in the table
  // test can only mean a refused kind. The COMObj is null, which lets the test drop the result of
  // AsDispatch without owing a Release.
  return {TZrVariant(),
          TZrVariant(static_cast<ole::IDispatch*>(nullptr)),
          TZrVariant(uint8_t{1}),
          TZrVariant(int16_t{1}),
          TZrVariant(uint16_t{1}),
          TZrVariant(int32_t{1}),
          TZrVariant(uint32_t{1}),
          TZrVariant(1.0),
          TZrVariant(1.0L),
          TZrVariant(u'1'),
          TZrVariant(u"1"),
          TZrVariant(true),
          TZrVariant::OfKind(vtWordBool, -1),
          TZrVariant(static_cast<void*>(nullptr)),
          TZrVariant::OfKind(vtSysDate, 1),
          TZrVariant::OfKind(vtSysTime, 1),
          TZrVariant(TDateTime{1}),
          TZrVariant::OfKind(vtVariant),
          TZrVariant(int64_t{1}),
          TZrVariant(uint64_t{1}),
          TZrVariant(Currency{10000}),
          TZrVariant('1'),
          TZrVariant("1"),
          TZrVariant(MakeBytes({1})),
          TZrVariant::OfKind(vtObj)};
}

// Which kinds each conversion accepts, and its message prefix for the others.
TEST(VarConvert, AcceptedSourceKindsAndMessages) {
  // The names must be spelled as KvlTypeName returns them, with one space between. Floating kinds
  // are not in the list: an integer conversion refuses 1.0 and so doesn't have to choose a
  // rounding.
  const std::string integers = "Byte Smallint Word Int32 UInt32 SysDate SysTime Int64 UInt64";
  // These are the integer kinds plus Double, Extended, DateTime and Currency. Texts and Booleans
  // are left out, because these conversions neither parse nor turn truth values into numbers.
  const std::string numbers = "Byte Smallint Word Int32 UInt32 Double Extended SysDate SysTime DateTime Int64 UInt64 Currency";
  struct Conv {
    const char* name;
    // The result is thrown away, so a conversion that hands over something to be freed must free
    // it inside the lambda, as the olevariant entry does with VariantClear.
    std::function<void(const TZrVariant&)> run;
    std::string accepted;
    // Ends with a colon and a space, because the name of the refused kind is appended directly.
    const char16_t* prefix;
  };
  const Conv convs[] = {
      {"byte", [](const TZrVariant& v) { v.AsByte(); }, integers, u"Incompatible type in variant to byte conversion: "},
      {"smallint", [](const TZrVariant& v) { v.AsSmallint(); }, integers, u"Incompatible type in variant to smallint conversion: "},
      {"word", [](const TZrVariant& v) { v.AsWord(); }, integers, u"Incompatible type in variant to word conversion: "},
      {"int32", [](const TZrVariant& v) { v.AsInt32(); }, integers, u"Incompatible type in variant to int32 conversion: "},
      {"uint32", [](const TZrVariant& v) { v.AsUInt32(); }, integers, u"Incompatible type in variant to uint32 conversion: "},
      {"int64", [](const TZrVariant& v) { v.AsInt64(); }, integers, u"Incompatible type in variant to int64 conversion: "},
      {"uint64", [](const TZrVariant& v) { v.AsUInt64(); }, integers, u"Incompatible type in variant to uint64 conversion: "},
      {"double", [](const TZrVariant& v) { v.AsDouble(); }, numbers, u"Incompatible type in variant to double conversion: "},
      {"extended", [](const TZrVariant& v) { v.AsExtended(); }, numbers, u"Incompatible type in variant to extended conversion: "},
      {"currency", [](const TZrVariant& v) { v.AsCurrency(); }, numbers, u"Incompatible type in variant to currency conversion: "},
      {"boolean", [](const TZrVariant& v) { v.AsBoolean(); }, "Boolean WordBool", u"Incompatible type in variant to boolean conversion: "},
      {"char", [](const TZrVariant& v) { v.AsChar(); }, "Char ANSIChar", u"Incompatible type in variant to char conversion: "},
      {"ansichar", [](const TZrVariant& v) { v.AsANSIChar(); }, "Char ANSIChar", u"Incompatible type in variant to ansichar conversion: "},
      {"pointer", [](const TZrVariant& v) { v.AsPointer(); }, "Pointer Obj", u"Incompatible type in variant to pointer conversion: "},
      {"datetime", [](const TZrVariant& v) { v.AsDateTime(); }, "DateTime SysDate SysTime", u"Incompatible type in variant to datetime conversion: "},
      {"bytes", [](const TZrVariant& v) { v.AsBytes(); }, "Bytes ANSIString String", u"Incompatible type in variant to Tbytes conversion: "},
      {"dispatch", [](const TZrVariant& v) { v.AsDispatch(); }, "COMObj", u"Incompatible type in variant to COMObject conversion: "},
      {"string", [](const TZrVariant& v) { v.AsString(); },
       "None Byte Smallint Word Int32 UInt32 Double Extended Char String Boolean WordBool SysDate SysTime DateTime Int64 UInt64 Currency ANSIChar ANSIString",
       u"Incompatible type in variant to string conversion: "},
      {"ansistring", [](const TZrVariant& v) { v.AsANSIString(); },
       "None Byte Smallint Word Int32 UInt32 Double Extended Char String Boolean WordBool SysDate SysTime DateTime Int64 UInt64 Currency ANSIChar ANSIString",
       u"Incompatible type in variant to ansistring conversion: "},
      {"olevariant", [](const TZrVariant& v) { ole::VARIANT o = v.AsOleVariant(); ole::VariantClear(&o); },
       "None COMObj Byte Smallint Word Int32 UInt32 Double Extended Char String Boolean WordBool SysDate SysTime DateTime Int64 UInt64 Currency ANSIChar ANSIString Bytes",
       u"Incompatible type in variant to Tbytes conversion: "},
  };
  for (const Conv& c : convs) {
    // The spaces at both ends make the search match whole names only. Without them "Int32" would
    // be found in "UInt32", "Char" in "ANSIChar" and "Byte" in "Bytes", and a refused kind would
    // pass as accepted.
    const std::string accepted = " " + c.accepted + " ";
    for (const TZrVariant& v : OneOfEachKind()) {
      const std::string kind = U8(KvlTypeName(v.varType));
      if (accepted.find(" " + kind + " ") != std::string::npos) {
        EXPECT_NO_THROW(c.run(v)) << c.name << " of " << kind;
      } else {
        // The expected text is built from the variant's own kind, so a message that names another
        // kind fails.
        EXPECT_VAR_ERROR(c.run(v), std::u16string(c.prefix) + KvlTypeName(v.varType));
      }
    }
  }
}

// An integer conversion doesn't check the range. The source is widened by its own sign, then cut
// to the target's width and read with the target's sign.
TEST(VarConvert, IntegerTargetsTakeTheLowBits) {
  // One field for each target width and sign, in the order in which the loop checks them.
  struct Case {
    TZrVariant v;
    uint8_t b;
    int16_t s;
    uint16_t w;
    int32_t i;
    uint32_t u;
    int64_t l;
    uint64_t q;
  };
  // Int16 -32768 widens to 0xFFFF8000 in 32 bits: the low byte is 0, the Word is 0x8000 = 32768
  // and the UInt32 is 4294934528. Word 65535 widens without sign, so it stays 65535 as Int32 but
  // is -1 as Smallint. 0x123456789 loses its top digit in 32 bits and leaves 0x89 in a byte.
  // SysDate and SysTime give their stored number: 863999999 is 0x337F97FF, whose low half is
  // negative as Smallint.
  const Case cases[] = {
      {TZrVariant(int32_t{-1}), 255, -1, 65535, -1, 4294967295u, -1, U64Max},
      {TZrVariant(uint8_t{255}), 255, 255, 255, 255, 255, 255, 255},
      {TZrVariant(int16_t{-32768}), 0, -32768, 32768, -32768, 4294934528u, -32768, U64Max - 32767},
      {TZrVariant(uint16_t{65535}), 255, -1, 65535, 65535, 65535, 65535, 65535},
      {TZrVariant(uint32_t{4294967295u}), 255, -1, 65535, -1, 4294967295u, 4294967295, 4294967295u},
      {TZrVariant(int32_t{std::numeric_limits<int32_t>::min()}), 0, 0, 0, std::numeric_limits<int32_t>::min(),
       2147483648u, std::numeric_limits<int32_t>::min(), 0xFFFFFFFF80000000ull},
      {TZrVariant(I64Min), 0, 0, 0, 0, 0, I64Min, 0x8000000000000000ull},
      {TZrVariant(I64Max), 255, -1, 65535, -1, 4294967295u, I64Max, 0x7FFFFFFFFFFFFFFFull},
      {TZrVariant(U64Max), 255, -1, 65535, -1, 4294967295u, -1, U64Max},
      {TZrVariant(uint64_t{0x123456789ull}), 0x89, 0x6789, 0x6789, 0x23456789, 0x23456789u, 0x123456789, 0x123456789},
      {TZrVariant::OfKind(vtSysDate, -2), 254, -2, 65534, -2, 4294967294u, -2, U64Max - 1},
      {TZrVariant::OfKind(vtSysTime, 863999999), 0xFF, static_cast<int16_t>(0x97FF), 0x97FF, 863999999, 863999999u,
       863999999, 863999999},
  };
  for (const Case& c : cases) {
    // Several rows share results, so the source text is needed to tell which one failed.
    SCOPED_TRACE(U8(c.v.AsString()));
    EXPECT_EQ(c.v.AsByte(), c.b);
    EXPECT_EQ(c.v.AsSmallint(), c.s);
    EXPECT_EQ(c.v.AsWord(), c.w);
    EXPECT_EQ(c.v.AsInt32(), c.i);
    EXPECT_EQ(c.v.AsUInt32(), c.u);
    EXPECT_EQ(c.v.AsInt64(), c.l);
    EXPECT_EQ(c.v.AsUInt64(), c.q);
  }
}

// A Currency is divided by 10000, while SysDate and SysTime give their stored count unchanged.
// SysDate 693594 is 693594.0 here, although AsDateTime would give 0.0 for it.
TEST(VarConvert, FloatingTargets) {
  struct Case {
    TZrVariant v;
    // The nearest double, which may differ from the source: I64Max becomes 2^63, and 2^53 + 1
    // becomes 2^53.
    double d;
    long double e;
  };
  const Case cases[] = {
      {TZrVariant(Currency{15000}), 1.5, 1.5L},
      {TZrVariant(uint32_t{4294967295u}), 4294967295.0, 4294967295.0L},
      {TZrVariant(int16_t{-7}), -7.0, -7.0L},
      {TZrVariant(U64Max), 18446744073709551616.0, 18446744073709551615.0L},  // Extended is exact
      {TZrVariant(I64Max), 9223372036854775808.0, 9223372036854775807.0L},
      {TZrVariant(int64_t{(1LL << 53) + 1}), 9007199254740992.0, 9007199254740993.0L},
      {TZrVariant(Currency{I64Min}), -922337203685477.5808, -922337203685477.5808L},
      {TZrVariant::OfKind(vtSysDate, 693594), 693594.0, 693594.0L},
      {TZrVariant::OfKind(vtSysTime, 12345678), 12345678.0, 12345678.0L},
      {TZrVariant(TDateTime{2.25}), 2.25, 2.25L},
      {TZrVariant(1.0L / 3), 1.0 / 3, static_cast<long double>(1.0 / 3)},
  };
  for (const Case& c : cases) {
    // The comparison is exact, so the double must be the correctly rounded one. The message shows
    // the kind as a number.
    EXPECT_EQ(c.v.AsDouble(), c.d) << int(c.v.varType);
    // The subtraction is done in long double and only the difference is narrowed; narrowing both
    // values first would hide an error of 1 near 2^64. The tolerance is for 1.0L / 3, whose
    // expected value is given rounded to double.
    EXPECT_NEAR(static_cast<double>(c.v.AsExtended() - c.e), 0.0, 1e-6) << int(c.v.varType);
  }
  // Repeated without tolerance: U64Max needs 64 significant bits, and a detour through a double
  // with its 53 bits would give 2^64.
  EXPECT_EQ(TZrVariant(U64Max).AsExtended(), 18446744073709551615.0L);
  EXPECT_EQ(TZrVariant(I64Min).AsExtended(), -9223372036854775808.0L);
  // NaN is not equal to itself, so EXPECT_EQ can't be used. NaN and infinity pass through here,
  // while AsCurrency refuses both.
  EXPECT_TRUE(std::isnan(TZrVariant(std::nan("")).AsDouble()));
  EXPECT_TRUE(std::isinf(TZrVariant(-HUGE_VAL).AsExtended()));
}

// The value is multiplied by 10000 and rounded to a whole number; exact halves go to the even
// neighbour.
TEST(VarConvert, CurrencyRoundsTiesToEven) {
  struct Case {
    TZrVariant v;
    // The scaled number, so 15000 stands for 1.5.
    int64_t stored;
  };
  // 0.03125 and 0.09375 are sums of powers of two, so a double holds them exactly and 312.5 and
  // 937.5 are true ties. 922337203685477 is the largest whole number that fits: times 10000 it is
  // 9223372036854770000, just under I64Max, and the next one up is refused. DateTime and SysTime
  // count as plain numbers, so half a day gives 5000.
  const Case cases[] = {
      {TZrVariant(0.03125), 312},   // 312.5 -> 312
      {TZrVariant(0.09375), 938},   // 937.5 -> 938
      {TZrVariant(-0.03125), -312},
      {TZrVariant(0.00005), 1},     // 0.00005 as a double is a little above the tie
      {TZrVariant(0.15625), 1562},  // 1562.5 -> 1562
      {TZrVariant(1.5), 15000},
      {TZrVariant(int32_t{-3}), -30000},
      {TZrVariant(Currency{I64Min}), I64Min},
      {TZrVariant(int64_t{922337203685477}), 9223372036854770000},
      {TZrVariant(TDateTime{0.5}), 5000},
      {TZrVariant::OfKind(vtSysTime, std::numeric_limits<int32_t>::max()), 21474836470000},
  };
  // Compares the scaled integers, where a difference of one ten-thousandth shows exactly.
  for (const Case& c : cases) EXPECT_EQ(c.v.AsCurrency().stored, c.stored) << U8(c.v.AsString());
  // Values a Currency cannot hold.
  for (const TZrVariant& v : {TZrVariant(std::nan("")), TZrVariant(HUGE_VAL), TZrVariant(1e15),
                              TZrVariant(int64_t{922337203685478}), TZrVariant(U64Max), TZrVariant(I64Min)})
    EXPECT_THROW(v.AsCurrency(), EInvalidOp) << U8(v.AsString());
}

TEST(VarConvert, OtherTargets) {
  // Any stored value but zero is true, for both Boolean kinds. This is wider than equality, under
  // which a Boolean holding 2 differs from True.
  EXPECT_TRUE(TZrVariant::OfKind(vtWordBool, 1).AsBoolean());
  EXPECT_FALSE(TZrVariant::OfKind(vtWordBool, 0).AsBoolean());
  EXPECT_TRUE(TZrVariant::OfKind(vtBoolean, 0x80).AsBoolean());
  // Characters convert through code page 1251, where byte 0xC6 is U+0416. The next check goes the
  // opposite way.
  EXPECT_EQ(TZrVariant('\xC6').AsChar(), u'\u0416');
  EXPECT_EQ(TZrVariant(u'\u0416').AsANSIChar(), '\xC6');
  EXPECT_EQ(TZrVariant(u'\u4E2D').AsANSIChar(), '?');  // no mapping: the code page's default
  int x;
  EXPECT_EQ(TZrVariant(static_cast<void*>(&x)).AsPointer(), &x);
  // An Obj gives its stored address just as a Pointer does.
  EXPECT_EQ(TZrVariant::OfKind(vtObj, reinterpret_cast<intptr_t>(&x)).AsPointer(), &x);
  // Day 0 of TDateTime is SysDate 693594, so 693596 gives 2.0.
  EXPECT_EQ(TZrVariant::OfKind(vtSysDate, 693596).AsDateTime().value, 2.0);
  // 432000000 of the 864000000 ten-thousandths of a second in a day give 0.5.
  EXPECT_EQ(TZrVariant::OfKind(vtSysTime, 432000000).AsDateTime().value, 0.5);
  EXPECT_EQ(TZrVariant(TDateTime{-1.25}).AsDateTime().value, -1.25);

  TBytes shared = MakeBytes({1, 2});
  // Compares the handles and not the contents: the result shares its array with the variant, so a
  // change made through one is seen through the other. The text cases that follow dereference the
  // result to compare its bytes.
  EXPECT_EQ(TZrVariant(shared).AsBytes(), shared);  // the same array
  EXPECT_EQ(*TZrVariant("ab").AsBytes(), (std::vector<uint8_t>{'a', 'b'}));
  // A String is converted to code page 1251 first, so each character gives one byte and not the
  // two of its UTF-16 unit.
  EXPECT_EQ(*TZrVariant(u"\u0416a").AsBytes(), (std::vector<uint8_t>{0xC6, 'a'}));

  // Declared outside the inner block so that it is still alive when the variant there gives up its
  // reference.
  TestDispatch disp;
  {
    TZrVariant v(disp.Get());
    // The returned pointer carries a reference of its own, which the caller has to release.
    ole::IDispatch* d = v.AsDispatch();
    EXPECT_EQ(d, disp.Get());
    // One reference belongs to v and one to d.
    EXPECT_EQ(disp.refs, 2);
    // Gives back the caller's reference. The variant's destructor drops the other one at the end
    // of the block, and the count must then be 0.
    d->lpVtbl->Release(d);
  }
  EXPECT_EQ(disp.refs, 0);
}

// Checks AsString against literal texts and AsANSIString against the same texts in code page 1251,
// so the two forms can't drift apart.
TEST(VarConvert, TextForms) {
  struct Case {
    TZrVariant v;
    const char16_t* text;
  };
  // Floating values get at most 15 significant digits: 123456789012345 is written out, while a
  // 16-digit number turns to exponent form. Small values switch between 0.0001 and 1E-5. SysTime
  // 12345678 is 1234.5678 seconds, or 00:20:34.5678. A DateTime leaves out a time of zero. In
  // -1.25 the whole part goes one day back from 30.12.1899 and the fraction still counts forward,
  // giving 06:00:00.
  const Case cases[] = {
      {TZrVariant(), u""},
      {TZrVariant(uint8_t{255}), u"255"},
      {TZrVariant(int16_t{-32768}), u"-32768"},
      {TZrVariant(uint16_t{65535}), u"65535"},
      {TZrVariant(int32_t{std::numeric_limits<int32_t>::min()}), u"-2147483648"},
      {TZrVariant(uint32_t{4294967295u}), u"4294967295"},
      {TZrVariant(I64Min), u"-9223372036854775808"},
      {TZrVariant(U64Max), u"18446744073709551615"},
      {TZrVariant(1.5), u"1.5"},
      {TZrVariant(-0.1), u"-0.1"},
      {TZrVariant(0.0), u"0"},
      {TZrVariant(100.0), u"100"},
      {TZrVariant(1.0 / 3), u"0.333333333333333"},
      {TZrVariant(2.0 / 3), u"0.666666666666667"},
      {TZrVariant(123456789012345.0), u"123456789012345"},
      {TZrVariant(1234567890123456.0), u"1.23456789012346E15"},
      {TZrVariant(1e20), u"1E20"},
      {TZrVariant(0.0001), u"0.0001"},
      {TZrVariant(0.00001), u"1E-5"},
      {TZrVariant(-1.5e-7), u"-1.5E-7"},
      {TZrVariant(1.7976931348623157e308), u"1.79769313486232E308"},
      {TZrVariant(std::nan("")), u"NAN"},
      {TZrVariant(HUGE_VAL), u"INF"},
      {TZrVariant(-HUGE_VAL), u"-INF"},
      {TZrVariant(2.5L), u"2.5"},
      {TZrVariant(u'\u0416'), u"\u0416"},
      {TZrVariant(u"text"), u"text"},
      {TZrVariant(true), u"True"},
      {TZrVariant(false), u"False"},
      {TZrVariant::OfKind(vtBoolean, 2), u"True"},
      {TZrVariant::OfKind(vtWordBool, 1), u"True"},
      {TZrVariant::OfKind(vtWordBool, 0), u"False"},
      {TZrVariant::OfKind(vtSysDate, 693594), u"30.12.1899"},
      {TZrVariant::OfKind(vtSysDate, 1), u"01.01.0001"},
      {TZrVariant::OfKind(vtSysDate, 3652059), u"31.12.9999"},
      {TZrVariant::OfKind(vtSysTime, 12345678), u"00:20:34.5678"},
      {TZrVariant::OfKind(vtSysTime, 863999999), u"23:59:59.9999"},
      {TZrVariant(TDateTime{0}), u"30.12.1899"},
      {TZrVariant(TDateTime{45000.75}), u"15.03.2023 18:00:00"},
      {TZrVariant(TDateTime{45000 + 1.0 / 86400}), u"15.03.2023 00:00:01"},
      {TZrVariant(TDateTime{-1.25}), u"29.12.1899 06:00:00"},
      {TZrVariant(TDateTime{2.0000000001}), u"01.01.1900"},  // under half a millisecond
      {TZrVariant(Currency{15000}), u"1.5"},
      {TZrVariant(Currency{-1}), u"-0.0001"},
      {TZrVariant(Currency{1230000}), u"123"},
      {TZrVariant(Currency{I64Min}), u"-922337203685477.5808"},
      {TZrVariant(Currency{I64Max}), u"922337203685477.5807"},
      {TZrVariant('\xC6'), u"\u0416"},
      {TZrVariant("\xC6z"), u"\u0416z"},
  };
  for (const Case& c : cases) {
    // Both sides are converted to UTF-8 so that a failure prints readable text.
    EXPECT_EQ(U8(c.v.AsString()), U8(c.text)) << int(c.v.varType);
    EXPECT_EQ(c.v.AsANSIString(), plat::Utf16ToCp1251(c.text)) << int(c.v.varType);
  }
  // A character that code page 1251 lacks becomes '?', so the ANSI text of such a String can't be
  // turned back.
  EXPECT_EQ(TZrVariant(u"\u4E2D").AsANSIString(), "?");
  // A date-time outside 1 .. 9999 has no text.
  for (double d : {-693594.0, 2958466.0, std::nan(""), HUGE_VAL})
    EXPECT_THROW(TZrVariant(TDateTime{d}).AsString(), ELVarConvertError) << d;
}

// Checks the type code chosen for each kind and then the content. Where the platform variant can
// be read back, the content is checked by a round trip; the other kinds are inspected directly.
TEST(VarConvert, ToThePlatformVariant) {
  struct Case {
    TZrVariant v;
    ole::VARTYPE vt;
  };
  // None becomes VT_NULL and not VT_EMPTY. Some kinds lose their identity: Extended narrows to
  // VT_R8, a single character becomes a text of length one, and SysDate and SysTime become plain
  // VT_I4 numbers.
  const Case cases[] = {
      {TZrVariant(), ole::VT_NULL},
      {TZrVariant(uint8_t{200}), ole::VT_UI1},
      {TZrVariant(int16_t{-2}), ole::VT_I2},
      {TZrVariant(uint16_t{60000}), ole::VT_UI2},
      {TZrVariant(int32_t{-5}), ole::VT_I4},
      {TZrVariant(uint32_t{4000000000u}), ole::VT_UI4},
      {TZrVariant(2.5), ole::VT_R8},
      {TZrVariant(2.5L), ole::VT_R8},
      {TZrVariant(u'x'), ole::VT_USTRING},
      {TZrVariant(u"xyz"), ole::VT_USTRING},
      {TZrVariant(true), ole::VT_BOOL},
      {TZrVariant::OfKind(vtWordBool, 0), ole::VT_BOOL},
      {TZrVariant::OfKind(vtSysDate, 693594), ole::VT_I4},
      {TZrVariant::OfKind(vtSysTime, 5), ole::VT_I4},
      {TZrVariant(TDateTime{3.5}), ole::VT_DATE},
      {TZrVariant(I64Min), ole::VT_I8},
      {TZrVariant(U64Max), ole::VT_UI8},
      {TZrVariant(Currency{-12345}), ole::VT_CY},
      {TZrVariant('q'), ole::VT_ANSISTRING},
      {TZrVariant(std::string("a\0b", 3)), ole::VT_ANSISTRING},
      {TZrVariant(MakeBytes({9, 8, 7})), ole::VT_ARRAY | ole::VT_UI1},
  };
  for (const Case& c : cases) {
    // The result belongs to the caller and may own a string or an array, which is why the loop
    // ends with VariantClear.
    ole::VARIANT o = c.v.AsOleVariant();
    EXPECT_EQ(o.vt, c.vt) << int(c.v.varType);
    // A byte array can't make the round trip, because the constructor from a platform variant
    // refuses VT_ARRAY | VT_UI1.
    if (c.v.varType == vtBytes) {
      // Starting from -1, which is not an expected bound, shows whether the calls wrote anything.
      // Bounds are inclusive, so three bytes run from 0 to 2.
      int32_t lo = -1, hi = -1;
      ASSERT_EQ(ole::SafeArrayGetLBound(o.parray, 1, &lo), ole::S_OK);
      ASSERT_EQ(ole::SafeArrayGetUBound(o.parray, 1, &hi), ole::S_OK);
      EXPECT_EQ(lo, 0);
      EXPECT_EQ(hi, 2);
      EXPECT_EQ(std::memcmp(o.parray->pvData, "\x09\x08\x07", 3), 0);
    } else if (c.v.varType == vtSysDate || c.v.varType == vtSysTime) {
      // The stored count is passed on as it is. The round trip would yield an Int32, so the field
      // is compared directly.
      EXPECT_EQ(o.lVal, c.v.vInt32);
    } else if (c.v.varType == vtBoolean || c.v.varType == vtWordBool) {
      // The platform's true is -1, not 1, so the stored byte can't be copied over; the truth value
      // has to be mapped.
      EXPECT_EQ(o.boolVal, c.v.AsBoolean() ? ole::VARIANT_TRUE : ole::VARIANT_FALSE);
    } else {
      // Back through the conversion from the platform variant: the same value.
      TZrVariant back(o);
      // These three kinds come back as String, ANSIString and Double, so their fields are compared
      // one by one. For Extended this works because 2.5 is exact in a double.
      if (c.v.varType == vtChar)
        EXPECT_EQ(back.vString, std::u16string(1, c.v.vChar));
      else if (c.v.varType == vtANSIChar)
        EXPECT_EQ(back.vANSIString, std::string(1, c.v.vANSIChar));
      else if (c.v.varType == vtExtended)
        EXPECT_EQ(back.vDouble, c.v.vExtended);
      else
        EXPECT_TRUE(back == c.v) << int(c.v.varType);
    }
    ole::VariantClear(&o);
    // Shows that the clear call also resets the type code, after which the variable owns nothing.
    EXPECT_EQ(o.vt, ole::VT_EMPTY);
  }
  ole::VARIANT o = TZrVariant(u"abc").AsOleVariant();
  // The length excludes the closing zero. The next check reads up to that zero, so the string must
  // also be terminated.
  EXPECT_EQ(ole::SysStringLen(o.bstrVal), 3u);
  EXPECT_EQ(std::u16string(o.bstrVal), u"abc");
  ole::VariantClear(&o);
}

// Goes through the type codes that have a kind, then the texts and interface pointers with their
// ownership, and last the codes that are refused.
TEST(VarConvert, FromThePlatformVariant) {
  ole::VARIANT o;
  // Starts each case from a fresh variant, sets the type code and lets the setter fill the
  // matching union member. VariantInit frees nothing and o is not cleared afterwards, so whatever
  // a setter puts in remains for the test to free.
  auto from = [&](ole::VARTYPE vt, auto setter) {
    ole::VariantInit(&o);
    o.vt = vt;
    setter(o);
    return TZrVariant(o);
  };
  // VT_EMPTY and VT_NULL both give None. As None is written as VT_NULL, an empty platform variant
  // doesn't survive a round trip as empty.
  EXPECT_EQ(from(ole::VT_EMPTY, [](auto&) {}).varType, vtNone);
  EXPECT_EQ(from(ole::VT_NULL, [](auto&) {}).varType, vtNone);
  // Byte is unsigned and can't hold -5, so the signed 8-bit code is widened to Smallint.
  TZrVariant v = from(ole::VT_I1, [](auto& x) { x.cVal = -5; });
  EXPECT_EQ(v.varType, vtSmallint);
  EXPECT_EQ(v.vSmallint, -5);
  v = from(ole::VT_I2, [](auto& x) { x.iVal = -300; });
  EXPECT_EQ(v.varType, vtSmallint);
  EXPECT_EQ(v.vSmallint, -300);
  v = from(ole::VT_I4, [](auto& x) { x.lVal = -70000; });
  EXPECT_EQ(v.varType, vtInt32);
  // A single-precision value widens to Double. 0.5 is exact in both, so the check can be an
  // equality.
  v = from(ole::VT_R4, [](auto& x) { x.fltVal = 0.5f; });
  EXPECT_EQ(v.varType, vtDouble);
  EXPECT_EQ(v.vDouble, 0.5);
  // Both sides scale by 10000, so 12345 passes over unchanged and means 1.2345.
  v = from(ole::VT_CY, [](auto& x) { x.cyVal.int64 = 12345; });
  EXPECT_EQ(v.varType, vtCurrency);
  EXPECT_EQ(v.vCurrency, 12345);
  v = from(ole::VT_DATE, [](auto& x) { x.date = 1.25; });
  EXPECT_EQ(v.varType, vtDateTime);
  v = from(ole::VT_BOOL, [](auto& x) { x.boolVal = ole::VARIANT_TRUE; });
  EXPECT_EQ(v.varType, vtBoolean);
  // The platform's -1 must be stored as 1: two Booleans compare by their stored bytes, and another
  // byte would differ from True.
  EXPECT_EQ(v.vBoolean, 1);
  v = from(ole::VT_UI1, [](auto& x) { x.bVal = 200; });
  EXPECT_EQ(v.varType, vtByte);
  v = from(ole::VT_UI2, [](auto& x) { x.uiVal = 60000; });
  EXPECT_EQ(v.varType, vtWord);
  v = from(ole::VT_UI4, [](auto& x) { x.ulVal = 4000000000u; });
  EXPECT_EQ(v.varType, vtUInt32);
  v = from(ole::VT_I8, [](auto& x) { x.llVal = I64Min; });
  EXPECT_EQ(v.varType, vtInt64);
  v = from(ole::VT_UI8, [](auto& x) { x.ullVal = U64Max; });
  EXPECT_EQ(v.varType, vtUInt64);

  // Texts: a BSTR keeps embedded zeros; a null BSTR is the empty text.
  ole::BSTR b = ole::SysAllocStringLen(u"a\0b", 3);
  // The same string is read under both codes, so the first conversion must leave it intact.
  for (ole::VARTYPE vt : {ole::VT_BSTR, ole::VT_USTRING}) {
    v = from(vt, [&](auto& x) { x.bstrVal = b; });
    EXPECT_EQ(v.varType, vtString);
    EXPECT_EQ(v.vString, std::u16string(u"a\0b", 3));
    EXPECT_EQ(from(vt, [](auto& x) { x.bstrVal = nullptr; }).vString, u"");
  }
  // The variant holds a copy in its own vString, so the string allocated here is still the test's
  // to free.
  ole::SysFreeString(b);
  // The allocation counts bytes, and the expected four include the embedded zero. The length must
  // therefore come from the string's prefix and not from a search for a zero.
  char* a = ole::SysAllocStringByteLen("xy\0z", 4);
  v = from(ole::VT_ANSISTRING, [&](auto& x) { x.pszVal = a; });
  EXPECT_EQ(v.varType, vtANSIString);
  EXPECT_EQ(v.vANSIString, std::string("xy\0z", 4));
  ole::SysFreeString(a);
  // A plain array has no length prefix, so this code is read up to the closing zero. It is an
  // array and not a literal because pszVal points to writable characters.
  char arg[] = "arg";
  v = from(ole::VT_STRARG, [&](auto& x) { x.pszVal = arg; });
  EXPECT_EQ(v.varType, vtANSIString);
  EXPECT_EQ(v.vANSIString, "arg");
  char16_t warg[] = u"warg";
  v = from(ole::VT_USTRARG, [&](auto& x) { x.pwszVal = warg; });
  EXPECT_EQ(v.varType, vtString);
  EXPECT_EQ(v.vString, u"warg");

  TestDispatch disp;
  v = from(ole::VT_DISPATCH, [&](auto& x) { x.pdispVal = disp.Get(); });
  EXPECT_EQ(v.varType, vtCOMObj);
  // The one reference is held by v. The pointer in o is borrowed and not counted, and the
  // temporary returned by the lambda has left nothing behind.
  EXPECT_EQ(disp.refs, 1);
  // v was declared before disp and would be destroyed after it, so the reference is dropped here
  // while the object still exists.
  v.Clear();
  EXPECT_EQ(disp.refs, 0);

  // Codes without a kind.
  for (ole::VARTYPE vt : std::initializer_list<ole::VARTYPE>{ole::VT_ERROR, ole::VT_VARIANT, ole::VT_UNKNOWN, static_cast<ole::VARTYPE>(ole::VT_ARRAY | ole::VT_UI1),
                          static_cast<ole::VARTYPE>(ole::VT_BYREF | ole::VT_I4), static_cast<ole::VARTYPE>(14)}) {
    // Only the type code is set. The union members hold nothing usable, so the constructor has to
    // refuse the code before it looks at them.
    ole::VariantInit(&o);
    o.vt = vt;
    // The message ends with the whole code in decimal, flag bits included; for code 14 it ends in
    // "14".
    EXPECT_VAR_ERROR(TZrVariant(o), u"Incompatible type in OLE variant to variant conversion: " +
                                        plat::DecimalText(vt));
  }
}

// Checks each parser at its limits and on malformed texts. An error message repeats the text
// unchanged, including its spaces.
TEST(VarConvert, Parsers) {
  struct IntCase {
    const char16_t* text;
    int64_t value;
  };
  // Leading spaces and a sign are accepted, and hexadecimal may start with $, x or 0x in either
  // case. The sign comes before the prefix: "-$10" is -16. The decimal limits of Int64 are both
  // reachable.
  const IntCase ints[] = {{u"0", 0},          {u"  -12", -12},        {u"+7", 7},
                          {u"$ff", 255},      {u"x1F", 31},           {u"0X10", 16},
                          {u"-$10", -16},     {u"9223372036854775807", I64Max},
                          {u"-9223372036854775808", I64Min},          {u"$7FFFFFFFFFFFFFFF", I64Max}};
  for (const IntCase& c : ints) EXPECT_EQ(_StrToInt64(c.text), c.value) << U8(c.text);
  // Spaces may lead but not trail. "$8000000000000000" is one above I64Max and is refused instead
  // of wrapping to a negative number. U+0661 is a digit in Unicode, but only the ASCII digits
  // count.
  for (const char16_t* bad : {u"", u" ", u"-", u"$", u"0x", u"1x", u"12 ", u"9223372036854775808",
                              u"-9223372036854775809", u"$8000000000000000", u"1.0", u"\u0661"})
    EXPECT_VAR_ERROR(_StrToInt64(bad), u"(113972) Error converting _StrToInt64. Val: " + std::u16string(bad));

  EXPECT_EQ(_StrToUInt64(u"18446744073709551615"), U64Max);
  EXPECT_EQ(_StrToUInt64(u"  +42"), 42u);
  EXPECT_EQ(_StrToUInt64(u"0x1F"), 31u);
  // "-5" is refused and not wrapped round to a large number, and 18446744073709551616 is one above
  // the limit.
  for (const char16_t* bad : {u"", u"-5", u"18446744073709551616", u"12a", u"1\u0661"})
    EXPECT_VAR_ERROR(_StrToUInt64(bad), u"(436323) Error converting _StrToUInt64. Val: " + std::u16string(bad));

  struct DoubleCase {
    const char16_t* text;
    double value;
  };
  // Digits may be missing on one side of the point, as in "+.25" and "3.". A value too small for a
  // double becomes 0, while one too large, "1e400", is refused below.
  const DoubleCase doubles[] = {{u"1.5", 1.5},  {u"  -2", -2},   {u"+.25", 0.25}, {u"3.", 3},
                                {u"1e3", 1000}, {u"1.5E-2", 0.015}, {u"1e-400", 0}};
  // An exact comparison: "1.5E-2" must give the very double that the compiler gives for 0.015.
  for (const DoubleCase& c : doubles) EXPECT_EQ(_StrToDouble(c.text), c.value) << U8(c.text);
  // At least one digit is needed, and an exponent mark must be followed by digits. The words inf
  // and nan are refused, so the texts that AsString writes for such values can't be read back.
  for (const char16_t* bad : {u"", u".", u"1,5", u"1e", u"1e+", u"inf", u"nan", u"1.5 ", u"1e400", u"0x10", u"--1"})
    EXPECT_VAR_ERROR(_StrToDouble(bad), u"(733168) Error converting _StrToDouble. Val: " + std::u16string(bad));

  // Case doesn't matter, but the whole text must be the word.
  EXPECT_TRUE(_StrToBool(u"true"));
  EXPECT_TRUE(_StrToBool(u"TrUe"));
  EXPECT_FALSE(_StrToBool(u"False"));
  // Unlike the number parsers, this one doesn't skip leading spaces, and it takes no digits for
  // truth values.
  for (const char16_t* bad : {u"1", u"", u" true", u"yes"})
    EXPECT_VAR_ERROR(_StrToBool(bad), u"(984587) Error converting _StrToDouble. Val: " + std::u16string(bad));
}

}  // namespace
}  // namespace zrs
