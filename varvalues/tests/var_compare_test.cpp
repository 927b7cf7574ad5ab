// Comparisons by value across kinds, GreaterThanNL and EqualTI.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "var_test_util.h"

namespace zrs {
namespace {

// a < b, a = b, a > b expected as "<", "=", ">".
struct OrderCase {
  // The side matters: a is the left operand and b the right one, and for Int64 against UInt64 the
  // left kind decides how both are read.
  TZrVariant a, b;
  // Must be one of the three signs. There is no sign for an unordered pair: anything but '>' makes
  // CheckOrder expect <= to hold, which is false for NaN, so NaN has a test of its own.
  char order;
};

// Derives the results of all six operators from the one sign. For '<' it expects <, <= and != to
// hold and >, >= and == to fail. It suits only pairs that support ordering as well as equality;
// the others are checked in EqualityOfFurtherPairs and RefusedPairs.
void CheckOrder(const OrderCase& c) {
  // The trace text is built before any comparison, so both operands need a text form. A Pointer or
  // Bytes operand would throw here, in AsString.
  SCOPED_TRACE(U8(KvlTypeName(c.a.varType)) + " " + U8(c.a.AsString()) + " vs " + U8(KvlTypeName(c.b.varType)) +
               " " + U8(c.b.AsString()));
  // Each operator is called separately, so one that is not the exact opposite or mirror of another
  // is caught on its own.
  EXPECT_EQ(c.a < c.b, c.order == '<');
  EXPECT_EQ(c.a <= c.b, c.order != '>');
  EXPECT_EQ(c.a > c.b, c.order == '>');
  EXPECT_EQ(c.a >= c.b, c.order != '<');
  EXPECT_EQ(c.a == c.b, c.order == '=');
  EXPECT_EQ(c.a != c.b, c.order != '=');
}

// Operands of different width, sign or scale must meet as numbers. Plain C++ would turn int32 -1
// into 4294967295 next to uint32 0 and call it greater; here it has to be less.
TEST(VarCompare, NumbersByValue) {
  // A Currency stores its value times 10000, so 15000 is 1.5. SysDate 693594 is day 0 of
  // TDateTime, so 693595 equals 1.0. SysTime counts ten-thousandths of a second, 864000000 to the
  // day, so 432000000 equals 0.5. U64Max is 2^64 - 1 and must stay below the double 2^64, though
  // rounding it to double would make the two equal.
  const OrderCase cases[] = {
      {TZrVariant(int32_t{-1}), TZrVariant(uint32_t{0}), '<'},
      {TZrVariant(int16_t{-1}), TZrVariant(U64Max), '<'},
      {TZrVariant(uint32_t{4294967295u}), TZrVariant(int32_t{-1}), '>'},
      {TZrVariant(uint8_t{255}), TZrVariant(int16_t{255}), '='},
      {TZrVariant(uint16_t{65535}), TZrVariant(int16_t{-1}), '>'},
      {TZrVariant(int64_t{-1}), TZrVariant(uint32_t{4294967295u}), '<'},
      {TZrVariant(std::numeric_limits<int64_t>::min()), TZrVariant(uint8_t{0}), '<'},
      {TZrVariant(U64Max), TZrVariant(std::numeric_limits<int64_t>::max()), '>'},
      {TZrVariant(uint8_t{3}), TZrVariant(3.0), '='},
      {TZrVariant(Currency{15000}), TZrVariant(1.5), '='},
      {TZrVariant(Currency{15001}), TZrVariant(1.5), '>'},
      {TZrVariant(Currency{-1}), TZrVariant(int64_t{0}), '<'},
      {TZrVariant(Currency{10000}), TZrVariant(1.0L), '='},
      {TZrVariant(Currency{1}), TZrVariant(Currency{2}), '<'},
      {TZrVariant(2.5L), TZrVariant(2.5), '='},
      {TZrVariant(-HUGE_VAL), TZrVariant(std::numeric_limits<int64_t>::min()), '<'},
      {TZrVariant(HUGE_VAL), TZrVariant(U64Max), '>'},
      // Extended precision holds every integer exactly: 2^53 + 1 is above the double 2^53.
      {TZrVariant(int64_t{(1LL << 53) + 1}), TZrVariant(9007199254740992.0), '>'},
      {TZrVariant(U64Max), TZrVariant(18446744073709551616.0), '<'},
      {TZrVariant::OfKind(vtSysDate, 5), TZrVariant(int32_t{5}), '='},
      {TZrVariant(uint8_t{4}), TZrVariant::OfKind(vtSysTime, 5), '<'},
      {TZrVariant::OfKind(vtSysDate, 5), TZrVariant::OfKind(vtSysDate, -5), '>'},
      {TZrVariant::OfKind(vtSysTime, 5), TZrVariant::OfKind(vtSysTime, 5), '='},
      {TZrVariant::OfKind(vtSysDate, 693595), TZrVariant(TDateTime{1.0}), '='},
      {TZrVariant::OfKind(vtSysDate, 693595), TZrVariant(TDateTime{0.5}), '>'},
      {TZrVariant(TDateTime{0.5}), TZrVariant::OfKind(vtSysTime, 432000000), '='},
      {TZrVariant(TDateTime{0.5}), TZrVariant(TDateTime{0.25}), '>'},
  };
  // Each pair is checked only in the order written; the swapped pair needs its own row.
  for (const OrderCase& c : cases) CheckOrder(c);
}

// This rule is for the two 64-bit kinds alone. Int16 -1 against U64Max is '<' in NumbersByValue,
// but Int64 -1 against U64Max is '=' here, because U64Max read as Int64 is -1.
TEST(VarCompare, Int64AgainstUInt64ComparesPatternsAsTheLeftKind) {
  // Not the arithmetic order: the two 64-bit patterns are read as the left operand's kind.
  const OrderCase cases[] = {
      {TZrVariant(int64_t{-1}), TZrVariant(uint64_t{0}), '<'},
      {TZrVariant(uint64_t{0}), TZrVariant(int64_t{-1}), '<'},
      {TZrVariant(U64Max), TZrVariant(int64_t{-1}), '='},
      {TZrVariant(int64_t{-1}), TZrVariant(U64Max), '='},
      {TZrVariant(int64_t{5}), TZrVariant(uint64_t{7}), '<'},
  };
  // Both orders of 0 and -1 give '<'. With Int64 on the left, -1 is below 0; with UInt64 on the
  // left, -1 is read as U64Max, which is above 0. The result of a swapped pair can't be derived
  // from the first.
  for (const OrderCase& c : cases) CheckOrder(c);
  // Spelled out because arithmetic would say true: the right side is read as U64Max, and 0 is not
  // greater than that.
  EXPECT_FALSE(TZrVariant(uint64_t{0}) > TZrVariant(int64_t{-1}));
}

// Texts compare by code unit, with case and without language rules: 'B' (0x42) is below 'a'
// (0x61). A single character behaves as a text of length one, and a mixed ANSI and UTF-16 pair is
// compared after conversion.
TEST(VarCompare, Texts) {
  // As unsigned bytes, 0xC6 is 198 and lies above 'z' (122); as a signed char it would be -58 and
  // lie below. The length is given for "a\0" because a plain literal would end at the zero; the
  // embedded zero counts, so that text is longer and greater than "a".
  const OrderCase cases[] = {
      {TZrVariant(u"abc"), TZrVariant("abb"), '>'},
      {TZrVariant(u"a"), TZrVariant(u"ab"), '<'},
      {TZrVariant(u"B"), TZrVariant(u"a"), '<'},
      {TZrVariant(u'a'), TZrVariant("a"), '='},
      {TZrVariant('a'), TZrVariant(u"a"), '='},
      {TZrVariant(u""), TZrVariant(""), '='},
      {TZrVariant("\xC6"), TZrVariant("z"), '>'},  // bytes compare unsigned
      {TZrVariant('\xFF'), TZrVariant('\x01'), '>'},
      {TZrVariant("\xC6"), TZrVariant(u"\u0416"), '='},  // converted from code page 1251
      {TZrVariant(u"\uFFFF"), TZrVariant(u"\u0416"), '>'},
      {TZrVariant(std::u16string(u"a\0", 2)), TZrVariant(u"a"), '>'},
  };
  for (const OrderCase& c : cases) CheckOrder(c);
}

// With NaN every operator but != must give false. An implementation that computes <= as "not
// greater" would return true here and fail.
TEST(VarCompare, NaNIsUnordered) {
  const TZrVariant nan(std::nan(""));
  // The list includes NaN itself, so a variant holding NaN is not even equal to a copy of itself.
  // The other entries bring in Double, integer and Currency operands.
  for (const TZrVariant& other : {nan, TZrVariant(1.0), TZrVariant(int32_t{0}), TZrVariant(Currency{0})}) {
    EXPECT_FALSE(nan == other);
    EXPECT_TRUE(nan != other);
    EXPECT_FALSE(nan < other);
    EXPECT_FALSE(nan <= other);
    // The operands are swapped for > and >=, so NaN is also tried on the right side.
    EXPECT_FALSE(other > nan);
    EXPECT_FALSE(other >= nan);
  }
}

// Here kinds without an order, and kinds that match only under conditions, still have equality.
// None against another kind is plainly unequal and raises no error, even against the number 0.
TEST(VarCompare, EqualityOfFurtherPairs) {
  // Two objects are needed because COMObj values compare by identity. They are declared before the
  // table so that they outlive the variants that hold references to them.
  TestDispatch d1, d2;
  // Only the addresses are used; the values are not read.
  int x, y;
  struct Case {
    TZrVariant a, b;
    bool equal;
  };
  // A WordBool counts as 0 or 1: 5 equals both True and -1. A Boolean counts as its stored byte,
  // so one that holds 2 differs from True and from WordBool 1. A COMObj and a Pointer can be
  // compared here because the Pointer is null. Byte arrays compare by content and length, and an
  // empty array equals a default TBytes.
  const Case cases[] = {
      {TZrVariant(), TZrVariant(), true},
      {TZrVariant(int32_t{0}), TZrVariant(), false},
      {TZrVariant(), TZrVariant(u"s"), false},
      {TZrVariant(), TZrVariant(MakeBytes({})), false},
      {TZrVariant(d1.Get()), TZrVariant(d1.Get()), true},
      {TZrVariant(d1.Get()), TZrVariant(d2.Get()), false},
      {TZrVariant(static_cast<ole::IDispatch*>(nullptr)), TZrVariant(static_cast<void*>(nullptr)), true},
      {TZrVariant(static_cast<void*>(nullptr)), TZrVariant(d1.Get()), false},
      {TZrVariant(static_cast<void*>(&x)), TZrVariant(static_cast<void*>(&x)), true},
      {TZrVariant(static_cast<void*>(&x)), TZrVariant::OfKind(vtObj, reinterpret_cast<intptr_t>(&x)), true},
      {TZrVariant::OfKind(vtObj, reinterpret_cast<intptr_t>(&y)), TZrVariant(static_cast<void*>(&x)), false},
      {TZrVariant(true), TZrVariant(true), true},
      {TZrVariant::OfKind(vtBoolean, 2), TZrVariant(true), false},  // the stored bytes
      {TZrVariant(true), TZrVariant::OfKind(vtWordBool, -1), true},
      {TZrVariant::OfKind(vtWordBool, 5), TZrVariant(true), true},
      {TZrVariant::OfKind(vtBoolean, 2), TZrVariant::OfKind(vtWordBool, 1), false},
      {TZrVariant(false), TZrVariant::OfKind(vtWordBool, 0), true},
      {TZrVariant::OfKind(vtWordBool, 5), TZrVariant::OfKind(vtWordBool, -1), true},
      {TZrVariant::OfKind(vtWordBool, 0), TZrVariant::OfKind(vtWordBool, -1), false},
      {TZrVariant(MakeBytes({})), TZrVariant(TBytes()), true},
      {TZrVariant(MakeBytes({1, 2})), TZrVariant(MakeBytes({1, 2})), true},
      {TZrVariant(MakeBytes({1, 2})), TZrVariant(MakeBytes({1, 3})), false},
      {TZrVariant(MakeBytes({1, 2})), TZrVariant(MakeBytes({1})), false},
  };
  for (const Case& c : cases) {
    // The message gives only the kinds, since several operands in the table, such as pointers and
    // byte arrays, have no text form.
    EXPECT_EQ(c.a == c.b, c.equal) << U8(KvlTypeName(c.a.varType)) << " " << U8(KvlTypeName(c.b.varType));
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

// A refused pair throws instead of returning false. The message names the operator and then the
// left and right kinds, so swapping operands or operators changes the expected text.
TEST(VarCompare, RefusedPairs) {
  int x;
  TestDispatch d;
  EXPECT_VAR_ERROR(TZrVariant(d.Get()) == TZrVariant(static_cast<void*>(&x)),
                   u"Incompatible type in variant equality comparision: COMObj and Pointer");
  // A null COMObj doesn't help when the Pointer is not null. The reverse, a null Pointer against a
  // live COMObj, is simply unequal in EqualityOfFurtherPairs.
  EXPECT_VAR_ERROR(TZrVariant(static_cast<void*>(&x)) != TZrVariant(static_cast<ole::IDispatch*>(nullptr)),
                   u"Incompatible type in variant not equality comparision: Pointer and COMObj");
  // None has equality with other kinds but no order; GreaterThanNL is the call that ranks it.
  EXPECT_VAR_ERROR(TZrVariant() < TZrVariant(int32_t{0}), u"Incompatible type in variant lesser comparision: None and Int32");
  EXPECT_VAR_ERROR(TZrVariant(int32_t{0}) <= TZrVariant(), u"Incompatible type in variant lesser equal comparision: Int32 and None");
  // The operators don't parse texts, so "1" and 1 don't meet here. EqualTI does that.
  EXPECT_VAR_ERROR(TZrVariant(u"1") > TZrVariant(int32_t{1}), u"Incompatible type in variant greater comparision: String and Int32");
  EXPECT_VAR_ERROR(TZrVariant(true) >= TZrVariant(true), u"Incompatible type in variant greater equal comparision: Boolean and Boolean");
  // Both hold the number 1, but a DateTime doesn't meet a plain number. It does meet SysDate and
  // SysTime.
  EXPECT_VAR_ERROR(TZrVariant(1.0) == TZrVariant(TDateTime{1}), u"Incompatible type in variant equality comparision: Double and DateTime");
  EXPECT_VAR_ERROR(TZrVariant::OfKind(vtSysDate, 1) == TZrVariant(1.0), u"Incompatible type in variant equality comparision: SysDate and Double");
  // The stored numbers are equal, but one counts days and the other ten-thousandths of a second.
  EXPECT_VAR_ERROR(TZrVariant::OfKind(vtSysDate, 1) == TZrVariant::OfKind(vtSysTime, 1),
                   u"Incompatible type in variant equality comparision: SysDate and SysTime");
  EXPECT_VAR_ERROR(TZrVariant(TDateTime{1}) < TZrVariant(int32_t{1}), u"Incompatible type in variant lesser comparision: DateTime and Int32");
  EXPECT_VAR_ERROR(TZrVariant(true) == TZrVariant(int32_t{1}), u"Incompatible type in variant equality comparision: Boolean and Int32");
  // AsBytes accepts an ANSIString, but a comparison makes no such conversion: Bytes meet only
  // Bytes, or None.
  EXPECT_VAR_ERROR(TZrVariant(MakeBytes({})) == TZrVariant(""), u"Incompatible type in variant equality comparision: Bytes and ANSIString");
  EXPECT_VAR_ERROR(TZrVariant(MakeBytes({})) < TZrVariant(MakeBytes({})), u"Incompatible type in variant lesser comparision: Bytes and Bytes");
  EXPECT_VAR_ERROR(TZrVariant(static_cast<void*>(&x)) < TZrVariant(static_cast<void*>(&x)),
                   u"Incompatible type in variant lesser comparision: Pointer and Pointer");
  EXPECT_VAR_ERROR(TZrVariant::OfKind(vtVariant) == TZrVariant::OfKind(vtVariant),
                   u"Incompatible type in variant equality comparision: Variant and Variant");
}

// None ranks below every other kind and not above itself. With None on the left the answer is
// false whatever the right side is, so even a text raises no error.
TEST(VarCompare, GreaterThanNL) {
  EXPECT_FALSE(TZrVariant().GreaterThanNL(TZrVariant()));
  EXPECT_FALSE(TZrVariant().GreaterThanNL(TZrVariant(int32_t{-5})));
  EXPECT_FALSE(TZrVariant().GreaterThanNL(TZrVariant(u"x")));
  EXPECT_TRUE(TZrVariant(int32_t{0}).GreaterThanNL(TZrVariant()));
  // A Boolean has no order of its own, yet it is above None, so the None rule is applied before
  // the kinds are checked.
  EXPECT_TRUE(TZrVariant(true).GreaterThanNL(TZrVariant()));
  EXPECT_TRUE(TZrVariant(int32_t{2}).GreaterThanNL(TZrVariant(1.5)));
  EXPECT_FALSE(TZrVariant(int32_t{1}).GreaterThanNL(TZrVariant(1.5)));
  // With no None involved the call behaves as the > operator, down to its error message.
  EXPECT_VAR_ERROR(TZrVariant(true).GreaterThanNL(TZrVariant(false)),
                   u"Incompatible type in variant greater comparision: Boolean and Boolean");
}

// When one side is a text, it is parsed into the other side's kind of value and the two are then
// compared with the rules of ==. Two texts are compared as texts, without parsing.
TEST(VarCompare, EqualTI) {
  struct Case {
    TZrVariant a, b;
    bool equal;
  };
  // " $A" shows that leading spaces and hexadecimal are accepted, giving 10. The text of U64Max
  // needs the unsigned parser, as it is above the Int64 range. "-1" against a UInt32 goes through
  // the signed parser, so it is unequal and not an error.
  const Case cases[] = {
      {TZrVariant(u"10"), TZrVariant(int32_t{10}), true},
      {TZrVariant(int32_t{10}), TZrVariant("10"), true},
      {TZrVariant(u" $A"), TZrVariant(uint8_t{10}), true},
      {TZrVariant(u"true"), TZrVariant(true), true},
      {TZrVariant(u"FALSE"), TZrVariant::OfKind(vtWordBool, 0), true},
      {TZrVariant(u"False"), TZrVariant(true), false},
      {TZrVariant(u"1.5"), TZrVariant(Currency{15000}), true},
      {TZrVariant(u"1.5"), TZrVariant(1.5L), true},
      {TZrVariant(u"18446744073709551615"), TZrVariant(U64Max), true},
      {TZrVariant(u"-1"), TZrVariant(uint32_t{4294967295u}), false},  // by value, not by pattern
      {TZrVariant(u"693594"), TZrVariant::OfKind(vtSysDate, 693594), true},
      {TZrVariant(u'7'), TZrVariant(int64_t{7}), true},
      {TZrVariant(u"abc"), TZrVariant(u"abc"), true},
      {TZrVariant(u"abc"), TZrVariant("abd"), false},
      {TZrVariant(u"x"), TZrVariant(), false},  // the text stays a text; None equals only None
      {TZrVariant(int32_t{1}), TZrVariant(1.0), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a.EqualTI(c.b), c.equal) << U8(c.a.AsString()) << " " << U8(c.b.AsString());
  // A text that can't be parsed is an error and not "unequal". The next check has the text on the
  // right and expects the same message, so the side doesn't matter.
  EXPECT_VAR_ERROR(TZrVariant(u"1x").EqualTI(TZrVariant(int32_t{1})), u"(113972) Error converting _StrToInt64. Val: 1x");
  EXPECT_VAR_ERROR(TZrVariant(int32_t{1}).EqualTI(TZrVariant(u"1x")), u"(113972) Error converting _StrToInt64. Val: 1x");
  // Against a Boolean only the words true and false count, so "1" is refused. The number 984587
  // identifies a failure of _StrToBool; failures of _StrToDouble carry 733168.
  EXPECT_VAR_ERROR(TZrVariant(u"1").EqualTI(TZrVariant(true)), u"(984587) Error converting _StrToDouble. Val: 1");
  // A UInt64 partner selects the unsigned parser, which refuses a minus sign. Against a UInt32 the
  // same text is merely unequal.
  EXPECT_VAR_ERROR(TZrVariant(u"-1").EqualTI(TZrVariant(uint64_t{1})), u"(436323) Error converting _StrToUInt64. Val: -1");
  EXPECT_VAR_ERROR(TZrVariant(u"1,5").EqualTI(TZrVariant(1.5)), u"(733168) Error converting _StrToDouble. Val: 1,5");
  // A parsed value that cannot meet the other operand.
  EXPECT_VAR_ERROR(TZrVariant(u"1.5").EqualTI(TZrVariant(TDateTime{1.5})),
                   u"Incompatible type in variant equality comparision: Double and DateTime");
  // There is no parser for Bytes, so the text stays a String and the equality check refuses the
  // pair.
  EXPECT_VAR_ERROR(TZrVariant(u"x").EqualTI(TZrVariant(MakeBytes({}))),
                   u"Incompatible type in variant equality comparision: String and Bytes");
}

}  // namespace
}  // namespace zrs
