// Arithmetic operators: result kinds of every pair, values at the boundaries, errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "var_test_util.h"

namespace zrs {
namespace {

TZrVariant Sample(const std::string& abbr) {
  if (abbr == "B") return TZrVariant(uint8_t{7});
  if (abbr == "S") return TZrVariant(int16_t{7});
  if (abbr == "W") return TZrVariant(uint16_t{7});
  if (abbr == "I") return TZrVariant(int32_t{7});
  if (abbr == "U") return TZrVariant(uint32_t{7});
  if (abbr == "I64") return TZrVariant(int64_t{7});
  if (abbr == "U64") return TZrVariant(uint64_t{7});
  if (abbr == "D") return TZrVariant(7.0);
  if (abbr == "E") return TZrVariant(7.0L);
  if (abbr == "C") return TZrVariant(Currency{70000});
  if (abbr == "SD") return TZrVariant::OfKind(vtSysDate, 700000);
  ADD_FAILURE() << abbr;
  return {};
}

TKvlType KindOf(const std::string& abbr) {
  static const std::map<std::string, TKvlType> kinds = {
      {"B", vtByte},  {"S", vtSmallint}, {"W", vtWord},   {"I", vtInt32},    {"U", vtUInt32},
      {"I64", vtInt64}, {"U64", vtUInt64}, {"D", vtDouble}, {"E", vtExtended}, {"C", vtCurrency}};
  return kinds.at(abbr);
}

// Checks an operator's result kinds against a table written as the rows of "left: results".
void CheckTable(const char* name, TZrVariant (*op)(const TZrVariant&, const TZrVariant&), const std::string& header,
                const std::vector<std::string>& rows) {
  std::vector<std::string> cols;
  std::istringstream hs(header);
  for (std::string c; hs >> c;) cols.push_back(c);
  for (const std::string& row : rows) {
    std::istringstream rs(row);
    std::string left;
    rs >> left;
    for (const std::string& right : cols) {
      std::string expect;
      rs >> expect;
      SCOPED_TRACE(std::string(name) + " " + left + " " + right);
      if (expect == "-") {
        EXPECT_THROW(op(Sample(left), Sample(right)), ELVarConvertError);
      } else {
        TZrVariant r = op(Sample(left), Sample(right));
        EXPECT_EQ(U8(KvlTypeName(r.varType)), U8(KvlTypeName(KindOf(expect))));
      }
    }
  }
}

TEST(VarArith, AdditionKinds) {
  CheckTable("add", &TZrVariant::op_Addition, "B S W I U I64 U64 D E C SD",
             {"B   B   S   W   I   U   I64 U64 D E C I", "S   S   S   I   I   I64 I64 I64 D E C I",
              "W   W   I   W   I   U   I64 U64 D E C I", "I   I   I   I   I   I64 I64 I64 D E C I",
              "U   U   I64 U   I64 U   I64 U64 D E C I", "I64 I64 I64 I64 I64 I64 I64 I64 D E C I",
              "U64 U64 I64 U64 I64 U64 I64 U64 D E C I", "D   D   D   D   D   D   D   D   D E D -",
              "E   E   E   E   E   E   E   E   E E E -", "C   C   C   C   C   C   C   C   D E C -",
              "SD  I   I   I   I   I   I   I   - - - -"});
}

TEST(VarArith, SubtractionKinds) {
  CheckTable("sub", &TZrVariant::op_Subtraction, "B S W I U I64 U64 D E C SD",
             {"B   S   S   I   I   I64 I64 I64 D E C -", "S   S   S   I   I   I64 I64 I64 D E C -",
              "W   I   I   I   I   I64 I64 U64 D E C -", "I   I   I   I   I   I64 I64 I64 D E C -",
              "U   I64 I64 I64 I64 I64 I64 I64 D E C -", "I64 I64 I64 I64 I64 I64 I64 I64 D E C -",
              "U64 I64 I64 I64 I64 I64 I64 I64 D E C -", "D   D   D   D   D   D   D   D   D E D -",
              "E   E   E   E   E   E   E   E   E E E -", "C   C   C   C   C   C   C   C   D E C -",
              "SD  I   I   I   I   I   I   I   - - - I"});
}

TEST(VarArith, MultiplicationKinds) {
  CheckTable("mul", &TZrVariant::op_Multiply, "B S W I U I64 U64 D E C SD",
             {"B   W   I   U   I64 U64 I64 U64 D E C -", "S   I   I   I   I64 I64 I64 I64 D E C -",
              "W   U   I   U   I64 U64 I64 U64 D E C -", "I   I64 I64 I64 I64 I64 I64 I64 D E C -",
              "U   U64 I64 U64 I64 U64 I64 U64 D E C -", "I64 I64 I64 I64 I64 I64 I64 I64 D E C -",
              "U64 U64 I64 U64 I64 U64 I64 U64 D E C -", "D   D   D   D   D   D   D   D   D E D -",
              "E   E   E   E   E   E   E   E   E E E -", "C   C   C   C   C   C   C   C   D E C -",
              "SD  -   -   -   -   -   -   -   - - - -"});
}

TEST(VarArith, DivisionKinds) {
  CheckTable("divide", &TZrVariant::op_Division, "B S W I U I64 U64 D E C SD",
             {"B   D   D   D   D   D   D   D   D E C -", "S   D   D   D   D   D   D   D   D E C -",
              "W   D   D   D   D   D   D   D   D E C -", "I   D   D   D   D   D   D   D   D E C -",
              "U   D   D   D   D   D   D   D   D E C -", "I64 D   D   D   D   D   D   D   D E C -",
              "U64 D   D   D   D   D   D   D   D E C -", "D   D   D   D   D   D   D   D   D E D -",
              "E   E   E   E   E   E   E   E   E E E -", "C   C   C   C   C   C   C   C   D E C -",
              "SD  -   -   -   -   -   -   -   - - - -"});
  for (auto op : {&TZrVariant::op_IntDivide, &TZrVariant::op_Modulus})
    CheckTable("div/mod", op, "B S W I U I64 U64 D E C SD",
               {"B   B   S   I   I   I64 I64 I64 - - - -", "S   S   S   I   I   I64 I64 I64 - - - -",
                "W   I   I   I   I   I64 I64 U64 - - - -", "I   I   I   I   I   I64 I64 I64 - - - -",
                "U   I64 I64 I64 I64 I64 I64 I64 - - - -", "I64 I64 I64 I64 I64 I64 I64 I64 - - - -",
                "U64 I64 I64 I64 I64 I64 I64 I64 - - - -", "D   -   -   -   -   -   -   -   - - - -",
                "E   -   -   -   -   -   -   -   - - - -", "C   -   -   -   -   -   -   -   - - - -",
                "SD  -   -   -   -   -   -   -   - - - -"});
}

// A result of an exact kind and value.
struct Expect {
  TKvlType kind;
  std::u16string text;
};

void CheckResult(const TZrVariant& r, TKvlType kind, const std::u16string& text) {
  EXPECT_EQ(U8(KvlTypeName(r.varType)), U8(KvlTypeName(kind)));
  EXPECT_EQ(U8(r.AsString()), U8(text));
}

TEST(VarArith, IntegerResultsWrapAtTheirWidth) {
  struct Case {
    const char* op;
    TZrVariant a, b;
    TKvlType kind;
    const char16_t* text;
  };
  const Case cases[] = {
      {"+", TZrVariant(uint8_t{200}), TZrVariant(uint8_t{100}), vtByte, u"44"},
      {"+", TZrVariant(I32Max), TZrVariant(int32_t{1}), vtInt32, u"-2147483648"},
      {"+", TZrVariant(int16_t{32767}), TZrVariant(int16_t{1}), vtSmallint, u"-32768"},
      {"+", TZrVariant(uint16_t{65535}), TZrVariant(uint16_t{1}), vtWord, u"0"},
      {"+", TZrVariant(int16_t{-1}), TZrVariant(uint16_t{1}), vtInt32, u"0"},
      {"+", TZrVariant(int16_t{-1}), TZrVariant(uint32_t{0}), vtInt64, u"-1"},
      {"+", TZrVariant(uint32_t{4294967295u}), TZrVariant(uint32_t{1}), vtUInt32, u"0"},
      {"+", TZrVariant(U64Max), TZrVariant(uint8_t{1}), vtUInt64, u"0"},
      {"+", TZrVariant(U64Max), TZrVariant(int16_t{1}), vtInt64, u"0"},
      {"+", TZrVariant(I64Max), TZrVariant(int64_t{1}), vtInt64, u"-9223372036854775808"},
      {"+", TZrVariant(int32_t{-5}), TZrVariant(U64Max), vtInt64, u"-6"},
      {"-", TZrVariant(uint8_t{3}), TZrVariant(uint8_t{5}), vtSmallint, u"-2"},
      {"-", TZrVariant(uint8_t{0}), TZrVariant(uint8_t{255}), vtSmallint, u"-255"},
      {"-", TZrVariant(uint32_t{1}), TZrVariant(uint32_t{2}), vtInt64, u"-1"},
      {"-", TZrVariant(uint16_t{5}), TZrVariant(uint64_t{7}), vtUInt64, u"18446744073709551614"},
      {"-", TZrVariant(int16_t{-32768}), TZrVariant(int16_t{1}), vtSmallint, u"32767"},
      {"-", TZrVariant(I32Min), TZrVariant(int32_t{1}), vtInt32, u"2147483647"},
      {"-", TZrVariant(I64Min), TZrVariant(int64_t{1}), vtInt64, u"9223372036854775807"},
      {"-", TZrVariant(uint64_t{0}), TZrVariant(uint64_t{1}), vtInt64, u"-1"},
      {"*", TZrVariant(uint8_t{255}), TZrVariant(uint8_t{255}), vtWord, u"65025"},
      {"*", TZrVariant(int32_t{100000}), TZrVariant(int32_t{100000}), vtInt64, u"10000000000"},
      {"*", TZrVariant(uint32_t{4294967295u}), TZrVariant(uint32_t{2}), vtUInt64, u"8589934590"},
      {"*", TZrVariant(uint16_t{65535}), TZrVariant(uint16_t{65535}), vtUInt32, u"4294836225"},
      {"*", TZrVariant(int16_t{-32768}), TZrVariant(int16_t{-32768}), vtInt32, u"1073741824"},
      {"*", TZrVariant(I64Min), TZrVariant(int64_t{-1}), vtInt64, u"-9223372036854775808"},
      {"*", TZrVariant(U64Max), TZrVariant(U64Max), vtUInt64, u"1"},
      {"*", TZrVariant(I32Min), TZrVariant(I32Min), vtInt64, u"4611686018427387904"},
      {"div", TZrVariant(int32_t{7}), TZrVariant(int32_t{-2}), vtInt32, u"-3"},
      {"div", TZrVariant(int32_t{-7}), TZrVariant(int32_t{2}), vtInt32, u"-3"},
      {"div", TZrVariant(int16_t{-32768}), TZrVariant(int16_t{-1}), vtSmallint, u"-32768"},
      {"div", TZrVariant(I32Min), TZrVariant(int64_t{-1}), vtInt64, u"2147483648"},
      {"div", TZrVariant(int16_t{-32768}), TZrVariant(int32_t{-1}), vtInt32, u"32768"},
      {"div", TZrVariant(uint8_t{255}), TZrVariant(uint8_t{16}), vtByte, u"15"},
      {"div", TZrVariant(int32_t{-7}), TZrVariant(uint64_t{2}), vtInt64, u"9223372036854775804"},
      {"div", TZrVariant(U64Max), TZrVariant(int32_t{-1}), vtInt64, u"1"},
      {"div", TZrVariant(uint16_t{10}), TZrVariant(U64Max), vtUInt64, u"0"},
      {"mod", TZrVariant(int32_t{-7}), TZrVariant(int32_t{2}), vtInt32, u"-1"},
      {"mod", TZrVariant(int32_t{7}), TZrVariant(int32_t{-2}), vtInt32, u"1"},
      {"mod", TZrVariant(int16_t{-32768}), TZrVariant(int16_t{-1}), vtSmallint, u"0"},
      {"mod", TZrVariant(int32_t{-7}), TZrVariant(uint64_t{2}), vtInt64, u"1"},
      {"mod", TZrVariant(U64Max), TZrVariant(uint64_t{10}), vtInt64, u"5"},
      {"+", TZrVariant::OfKind(vtSysDate, I32Max), TZrVariant(int32_t{1}), vtInt32, u"-2147483648"},
      {"+", TZrVariant(uint8_t{1}), TZrVariant::OfKind(vtSysDate, 693594), vtInt32, u"693595"},
      {"-", TZrVariant::OfKind(vtSysDate, 1000), TZrVariant::OfKind(vtSysDate, 990), vtInt32, u"10"},
      {"-", TZrVariant::OfKind(vtSysDate, 1000), TZrVariant(int64_t{1001}), vtInt32, u"-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + U8(c.a.AsString()) + " " + U8(c.b.AsString()));
    const std::string op = c.op;
    TZrVariant r = op == "+" ? c.a + c.b : op == "-" ? c.a - c.b : op == "*" ? c.a * c.b
                 : op == "div" ? TZrVariant::op_IntDivide(c.a, c.b) : c.a % c.b;
    CheckResult(r, c.kind, c.text);
  }
}

TEST(VarArith, FloatingAndCurrencyResults) {
  CheckResult(TZrVariant(uint8_t{7}) / TZrVariant(uint8_t{2}), vtDouble, u"3.5");
  CheckResult(TZrVariant(Currency{10001}) * TZrVariant(Currency{10001}), vtCurrency, u"1.0002");
  CheckResult(TZrVariant(Currency{10000}) / TZrVariant(int32_t{3}), vtCurrency, u"0.3333");
  CheckResult(TZrVariant(Currency{20000}) / TZrVariant(Currency{30000}), vtCurrency, u"0.6667");
  CheckResult(TZrVariant(Currency{15000}) + TZrVariant(0.25), vtDouble, u"1.75");
  CheckResult(TZrVariant(0.25) / TZrVariant(Currency{5000}), vtDouble, u"0.5");
  CheckResult(TZrVariant(Currency{5}) + TZrVariant(int32_t{1}), vtCurrency, u"1.0005");
  CheckResult(TZrVariant(Currency{1}) - TZrVariant(Currency{2}), vtCurrency, u"-0.0001");
  CheckResult(TZrVariant(Currency{12345}) * TZrVariant(int32_t{-2}), vtCurrency, u"-2.469");
  CheckResult(TZrVariant(Currency{5000}) * TZrVariant(Currency{1}), vtCurrency, u"0");  // 0.00005: tie -> 0
  CheckResult(TZrVariant(Currency{15000}) * TZrVariant(Currency{1}), vtCurrency, u"0.0002");  // 0.00015 -> 2
  CheckResult(TZrVariant(1.5) + TZrVariant(1.5L), vtExtended, u"3");
  CheckResult(TZrVariant(0.1) + TZrVariant(0.2), vtDouble, u"0.3");
  // Extended keeps every Int64 exact until the result is stored.
  CheckResult(TZrVariant(int64_t{(1LL << 53) + 1}) - TZrVariant(9007199254740992.0L), vtExtended, u"1");
  // Real division first makes the Int64 a double: 2^53 + 1 becomes 2^53.
  CheckResult(TZrVariant(int64_t{(1LL << 53) + 1}) / TZrVariant(uint8_t{1}), vtDouble, u"9.00719925474099E15");
  EXPECT_EQ((TZrVariant(int64_t{(1LL << 53) + 1}) / TZrVariant(uint8_t{1})).vDouble, 9007199254740992.0);
  EXPECT_EQ((TZrVariant(int64_t{(1LL << 53) + 1}) / TZrVariant(1.0L)).vDouble, 9007199254740992.0);

  // NaN and infinities follow IEEE outside division by zero.
  const double nan = std::nan(""), inf = HUGE_VAL;
  EXPECT_TRUE(std::isnan((TZrVariant(nan) + TZrVariant(int32_t{1})).vDouble));
  EXPECT_TRUE(std::isnan((TZrVariant(inf) - TZrVariant(inf)).vDouble));
  EXPECT_EQ((TZrVariant(inf) * TZrVariant(int32_t{-2})).vDouble, -inf);
  EXPECT_EQ((TZrVariant(1e308) * TZrVariant(10.0)).vDouble, inf);
  EXPECT_EQ((TZrVariant(inf) / TZrVariant(0.0)).vDouble, inf);
  EXPECT_TRUE(std::isnan((TZrVariant(nan) / TZrVariant(0.0)).vDouble));
  EXPECT_EQ((TZrVariant(1.0) / TZrVariant(inf)).vDouble, 0.0);
  // Currency results that a Currency cannot hold.
  EXPECT_THROW(TZrVariant(Currency{I64Max}) + TZrVariant(Currency{I64Max}), EInvalidOp);
  EXPECT_THROW(TZrVariant(Currency{I64Max}) * TZrVariant(int32_t{2}), EInvalidOp);
  EXPECT_THROW(TZrVariant(Currency{1}) / TZrVariant(U64Max), EInvalidOp);  // U64Max as Currency
}

TEST(VarArith, DivisionByZero) {
  const TZrVariant zeros[] = {TZrVariant(uint8_t{0}), TZrVariant(int16_t{0}), TZrVariant(uint32_t{0}),
                              TZrVariant(int64_t{0}), TZrVariant(uint64_t{0})};
  for (const TZrVariant& z : zeros) {
    EXPECT_THROW(TZrVariant::op_IntDivide(TZrVariant(int32_t{5}), z), EDivByZero);
    EXPECT_THROW(TZrVariant(int32_t{5}) % z, EDivByZero);
    EXPECT_THROW(TZrVariant(uint64_t{5}) % z, EDivByZero);
    EXPECT_THROW(TZrVariant(int32_t{5}) / z, EZeroDivide);
    EXPECT_THROW(TZrVariant(int32_t{0}) / z, EInvalidOp);
    EXPECT_THROW(TZrVariant(Currency{1}) / z, EZeroDivide);
  }
  EXPECT_THROW(TZrVariant(-1.5) / TZrVariant(0.0), EZeroDivide);
  EXPECT_THROW(TZrVariant(1.5L) / TZrVariant(-0.0), EZeroDivide);
  EXPECT_THROW(TZrVariant(0.0) / TZrVariant(Currency{0}), EInvalidOp);
  EXPECT_THROW(TZrVariant(Currency{0}) / TZrVariant(Currency{0}), EInvalidOp);
  // The quotients that leave the 32- and 64-bit signed range.
  EXPECT_THROW(TZrVariant::op_IntDivide(TZrVariant(I32Min), TZrVariant(int32_t{-1})), EIntOverflow);
  EXPECT_THROW(TZrVariant::op_IntDivide(TZrVariant(I32Min), TZrVariant(int16_t{-1})), EIntOverflow);
  EXPECT_THROW(TZrVariant::op_IntDivide(TZrVariant(I64Min), TZrVariant(int64_t{-1})), EIntOverflow);
}

TEST(VarArith, RemainderByMinusOneIsZero) {
  // Even where the quotient overflows: the remainder instruction traps on these pairs too.
  struct Case {
    TZrVariant a, b;
    TKvlType kind;
  };
  const Case cases[] = {
      {TZrVariant(I32Min), TZrVariant(int32_t{-1}), vtInt32},
      {TZrVariant(I32Min), TZrVariant(int16_t{-1}), vtInt32},
      {TZrVariant(I64Min), TZrVariant(int32_t{-1}), vtInt64},
      {TZrVariant(I64Min), TZrVariant(int64_t{-1}), vtInt64},
      {TZrVariant(int32_t{7}), TZrVariant(int32_t{-1}), vtInt32},
      {TZrVariant(int16_t{-32768}), TZrVariant(int16_t{-1}), vtSmallint},
  };
  for (const Case& c : cases) CheckResult(c.a % c.b, c.kind, u"0");
}

TEST(VarArith, NegatingTheSmallestCurrencyOverflows) {
  // Its negative is one above the largest Currency: the error of every Currency result out of range.
  EXPECT_THROW(-TZrVariant(Currency{std::numeric_limits<int64_t>::min()}), EInvalidOp);
  CheckResult(-TZrVariant(Currency{std::numeric_limits<int64_t>::min() + 1}), vtCurrency, u"922337203685477.5807");
}

TEST(VarArith, TextsAndDates) {
  CheckResult(TZrVariant(u"ab") + TZrVariant('c'), vtString, u"abc");
  CheckResult(TZrVariant("ab") + TZrVariant('c'), vtANSIString, u"abc");
  CheckResult(TZrVariant('a') + TZrVariant('b'), vtANSIString, u"ab");
  CheckResult(TZrVariant(u'a') + TZrVariant("\xC6"), vtString, u"a\u0416");
  CheckResult(TZrVariant("\xC6") + TZrVariant(u"\u4E2D"), vtString, u"\u0416\u4E2D");
  EXPECT_EQ((TZrVariant(std::string("\0\xFF", 2)) + TZrVariant("x")).vANSIString, std::string("\0\xFF" "x", 3));
  EXPECT_VAR_ERROR(TZrVariant(u"ab") - TZrVariant(u"a"), u"Incompatible type in variant subtract operator: String and String");
  EXPECT_VAR_ERROR(TZrVariant(u"1") + TZrVariant(int32_t{1}), u"Incompatible type in variant add operator: String and Int32");

  EXPECT_EQ((TZrVariant(TDateTime{1.5}) + TZrVariant(int32_t{2})).vDateTime, 3.5);
  EXPECT_EQ((TZrVariant(TDateTime{1.5}) + TZrVariant(int32_t{2})).varType, vtDateTime);
  EXPECT_EQ((TZrVariant(TDateTime{1.5}) - TZrVariant(U64Max)).vDateTime, 1.5 - 18446744073709551616.0);
  EXPECT_EQ((TZrVariant(TDateTime{1.5}) - TZrVariant(int16_t{-2})).vDateTime, 3.5);
  EXPECT_VAR_ERROR(TZrVariant(int32_t{2}) + TZrVariant(TDateTime{1.5}), u"Incompatible type in variant add operator: Int32 and DateTime");
  EXPECT_VAR_ERROR(TZrVariant(TDateTime{1.5}) + TZrVariant(1.0), u"Incompatible type in variant add operator: DateTime and Double");
  EXPECT_VAR_ERROR(TZrVariant(TDateTime{1.5}) * TZrVariant(int32_t{2}), u"Incompatible type in variant multiply operator: DateTime and Int32");
  EXPECT_VAR_ERROR(TZrVariant(TDateTime{1.5}) - TZrVariant(TDateTime{1.0}), u"Incompatible type in variant subtract operator: DateTime and DateTime");
  EXPECT_VAR_ERROR(TZrVariant::OfKind(vtSysDate, 1) + TZrVariant(1.0), u"Incompatible type in variant add operator: SysDate and Double");
  EXPECT_VAR_ERROR(TZrVariant::OfKind(vtSysTime, 1) + TZrVariant(int32_t{1}), u"Incompatible type in variant add operator: SysTime and Int32");
}

TEST(VarArith, Messages) {
  const TZrVariant none{}, b(true), s(u"s");
  EXPECT_VAR_ERROR(none + none, u"Incompatible type in variant add operator: None and None");
  EXPECT_VAR_ERROR(b - s, u"Incompatible type in variant subtract operator: Boolean and String");
  EXPECT_VAR_ERROR(s * b, u"Incompatible type in variant multiply operator: String and Boolean");
  EXPECT_VAR_ERROR(TZrVariant(1.0) / none, u"Incompatible type in variant divide operator: Double and None");
  EXPECT_VAR_ERROR(TZrVariant::op_IntDivide(TZrVariant(1.0), TZrVariant(int32_t{1})), u"Incompatible type in variant div operator: Double and Int32");
  EXPECT_VAR_ERROR(TZrVariant(int32_t{1}) % TZrVariant(Currency{1}), u"Incompatible type in variant mod operator: Int32 and Currency");
  EXPECT_VAR_ERROR(-s, u"Incompatible type in variant negate operator: String");
  EXPECT_VAR_ERROR(+b, u"Incompatible type in variant positive operator: Boolean");
  EXPECT_VAR_ERROR(+TZrVariant::OfKind(vtSysDate, 1), u"Incompatible type in variant positive operator: SysDate");
  EXPECT_VAR_ERROR(-TZrVariant(TDateTime{1}), u"Incompatible type in variant negate operator: DateTime");
}

TEST(VarArith, UnaryOperators) {
  struct Case {
    TZrVariant v;
    TKvlType kind;
    const char16_t* text;
  };
  const Case neg[] = {
      {TZrVariant(uint8_t{255}), vtSmallint, u"-255"},
      {TZrVariant(int16_t{-32768}), vtSmallint, u"-32768"},
      {TZrVariant(uint16_t{65535}), vtInt32, u"-65535"},
      {TZrVariant(I32Min), vtInt32, u"-2147483648"},
      {TZrVariant(uint32_t{4000000000u}), vtInt64, u"-4000000000"},
      {TZrVariant(I64Min), vtInt64, u"-9223372036854775808"},
      {TZrVariant(uint64_t{1}), vtInt64, u"-1"},
      {TZrVariant(U64Max), vtInt64, u"1"},
      {TZrVariant(1.5), vtDouble, u"-1.5"},
      {TZrVariant(-2.5L), vtExtended, u"2.5"},
      {TZrVariant(Currency{-15000}), vtCurrency, u"1.5"},
  };
  for (const Case& c : neg) CheckResult(-c.v, c.kind, c.text);
  EXPECT_TRUE(std::signbit((-TZrVariant(0.0)).vDouble));
  for (const Case& c : neg) {
    TZrVariant p = +c.v;
    EXPECT_EQ(p.varType, c.v.varType);
    EXPECT_EQ(p.vUInt64, c.v.vUInt64);
  }
}

}  // namespace
}  // namespace zrs
