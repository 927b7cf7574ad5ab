// VarTypes: the arithmetic operators of TZrVariant. Each two-operand operator picks the result
// kind from its table by the kinds of the two operands, then computes.
#include <cmath>
#include <limits>

#include "platform/text.h"
#include "var_internal.h"
#include "varvalues/var_types.h"

namespace zrs {

using namespace varimpl;

namespace {

// Operand columns and rows of the tables: B S W I U I64 U64 D E C SD.
int ArithIndex(unsigned kind) {
  if (IntegerRank(kind) >= 0) return IntegerRank(kind);
  switch (kind) {
    case vtDouble: return 7;
    case vtExtended: return 8;
    case vtCurrency: return 9;
    case vtSysDate: return 10;
    default: return -1;
  }
}

// Result kinds: B S W I U, L = Int64, Q = UInt64, D E C, "-" = the pair raises.
using Table = const char* const[11];

Table AddTable = {
    "BSWIULQDECI", "SSIILLLDECI", "WIWIULQDECI", "IIIILLLDECI", "ULULULQDECI", "LLLLLLLDECI",
    "QLQLQLQDECI", "DDDDDDDDED-", "EEEEEEEEEE-", "CCCCCCCDEC-", "IIIIIII----"};
Table SubTable = {
    "SSIILLLDEC-", "SSIILLLDEC-", "IIIILLQDEC-", "IIIILLLDEC-", "LLLLLLLDEC-", "LLLLLLLDEC-",
    "LLLLLLLDEC-", "DDDDDDDDED-", "EEEEEEEEEE-", "CCCCCCCDEC-", "IIIIIII---I"};
Table MulTable = {
    "WIULQLQDEC-", "IIILLLLDEC-", "UIULQLQDEC-", "LLLLLLLDEC-", "QLQLQLQDEC-", "LLLLLLLDEC-",
    "QLQLQLQDEC-", "DDDDDDDDED-", "EEEEEEEEEE-", "CCCCCCCDEC-", "-----------"};
Table DivTable = {
    "BSIILLL----", "SSIILLL----", "IIIILLQ----", "IIIILLL----", "LLLLLLL----", "LLLLLLL----",
    "LLLLLLL----", "-----------", "-----------", "-----------", "-----------"};

TKvlType KindOfCode(char c) {
  switch (c) {
    case 'B': return vtByte;
    case 'S': return vtSmallint;
    case 'W': return vtWord;
    case 'I': return vtInt32;
    case 'U': return vtUInt32;
    case 'L': return vtInt64;
    case 'Q': return vtUInt64;
    case 'D': return vtDouble;
    case 'E': return vtExtended;
    default: return vtCurrency;
  }
}

// The result kind of the pair, or false when the table does not list it.
bool ResultKind(const Table& table, const TZrVariant& a, const TZrVariant& b, TKvlType& kind) {
  const int r = ArithIndex(a.varType), c = ArithIndex(b.varType);
  if (r < 0 || c < 0 || table[r][c] == '-') return false;
  kind = KindOfCode(table[r][c]);
  return true;
}

bool IsIntegerResult(TKvlType k) { return IsIntegerKind(k); }

// A value times 10000 in extended precision: Currency exactly, integers exactly.
long double Scaled(const TZrVariant& v) {
  if (v.varType == vtCurrency) return static_cast<long double>(v.vCurrency);
  return NumericValue(v) * 10000.0L;
}

TZrVariant MakeFloat(TKvlType kind, long double v) {
  TZrVariant r(static_cast<double>(v));
  r.varType = kind;
  return r;
}

TZrVariant MakeCurrency(long double scaled) { return TZrVariant(Currency{RoundCurrency(scaled)}); }

// The floating-point error of a division by zero: 0/0 is invalid, a finite non-zero value over
// zero divides by zero; NaN and infinite dividends give their IEEE result.
void CheckFloatDivisor(long double dividend, long double divisor) {
  if (divisor != 0) return;
  if (dividend == 0) throw EInvalidOp();
  if (std::isfinite(dividend)) throw EZeroDivide();
}

TZrVariant JoinTexts(const TZrVariant& a, const TZrVariant& b) {
  if (IsAnsiTextKind(a.varType) && IsAnsiTextKind(b.varType)) return TZrVariant(a.AsANSIString() + b.AsANSIString());
  return TZrVariant(a.AsString() + b.AsString());
}

enum class Op { Add, Sub, Mul };

TZrVariant AddSubMul(Op op, const Table& table, const char16_t* prefix, const TZrVariant& a, const TZrVariant& b) {
  TKvlType kind;
  if (!ResultKind(table, a, b, kind)) {
    if (op == Op::Add && IsTextKind(a.varType) && IsTextKind(b.varType)) return JoinTexts(a, b);
    if (op != Op::Mul && a.varType == vtDateTime && IsIntegerKind(b.varType)) {
      const double days = b.AsDouble();
      return TZrVariant(TDateTime{op == Op::Add ? a.vDateTime + days : a.vDateTime - days});
    }
    RaiseBinary(prefix, a, b);
  }
  if (IsIntegerResult(kind)) {
    // The exact result reduced modulo 2^64, then to the result kind's width.
    const uint64_t x = IntegerPattern(a), y = IntegerPattern(b);
    const uint64_t r = op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y;
    return MakeInteger(kind, r);
  }
  if (kind == vtCurrency) {
    const long double x = Scaled(a), y = Scaled(b);
    return MakeCurrency(op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y / 10000.0L);
  }
  const long double x = NumericValue(a), y = NumericValue(b);
  return MakeFloat(kind, op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y);
}

TZrVariant DivMod(bool remainder, const TZrVariant& a, const TZrVariant& b) {
  const char16_t* prefix =
      remainder ? u"Incompatible type in variant mod operator: " : u"Incompatible type in variant div operator: ";
  TKvlType kind;
  if (!ResultKind(DivTable, a, b, kind)) RaiseBinary(prefix, a, b);
  if (a.varType == vtUInt64 || b.varType == vtUInt64) {
    // Both taken as unsigned 64-bit numbers.
    const uint64_t x = IntegerPattern(a), y = IntegerPattern(b);
    if (y == 0) throw EDivByZero();
    return MakeInteger(kind, remainder ? x % y : x / y);
  }
  const int64_t x = static_cast<int64_t>(IntegerPattern(a)), y = static_cast<int64_t>(IntegerPattern(b));
  if (y == 0) throw EDivByZero();
  if (y == -1) {
    // Every remainder by -1 is 0. The quotient of the smallest value leaves the signed range
    // (the 32- and 64-bit divisions trap on it), and so does the remainder instruction:
    // neither is run here.
    if (remainder) return MakeInteger(kind, 0);
    const __int128 q = -static_cast<__int128>(x);
    if ((kind == vtInt32 && q > std::numeric_limits<int32_t>::max()) ||
        (kind == vtInt64 && q > std::numeric_limits<int64_t>::max()))
      throw EIntOverflow();
    return MakeInteger(kind, static_cast<uint64_t>(q));
  }
  return MakeInteger(kind, static_cast<uint64_t>(remainder ? x % y : x / y));
}

bool IsRealDivisionKind(unsigned k) { return ArithIndex(k) >= 0 && k != vtSysDate; }

}  // namespace

TZrVariant TZrVariant::op_Addition(const TZrVariant& a, const TZrVariant& b) {
  return AddSubMul(Op::Add, AddTable, u"Incompatible type in variant add operator: ", a, b);
}

TZrVariant TZrVariant::op_Subtraction(const TZrVariant& a, const TZrVariant& b) {
  return AddSubMul(Op::Sub, SubTable, u"Incompatible type in variant subtract operator: ", a, b);
}

TZrVariant TZrVariant::op_Multiply(const TZrVariant& a, const TZrVariant& b) {
  return AddSubMul(Op::Mul, MulTable, u"Incompatible type in variant multiply operator: ", a, b);
}

TZrVariant TZrVariant::op_Division(const TZrVariant& a, const TZrVariant& b) {
  if (!IsRealDivisionKind(a.varType) || !IsRealDivisionKind(b.varType))
    RaiseBinary(u"Incompatible type in variant divide operator: ", a, b);
  if (a.varType == vtExtended || b.varType == vtExtended) {
    const long double x = NumericValue(a), y = NumericValue(b);
    CheckFloatDivisor(x, y);
    return MakeFloat(vtExtended, x / y);
  }
  const bool ca = a.varType == vtCurrency, cb = b.varType == vtCurrency;
  const bool currency = (ca || cb) && (ca || IsIntegerKind(a.varType)) && (cb || IsIntegerKind(b.varType));
  if (currency) {
    const long double x = static_cast<long double>(a.AsCurrency().stored);
    const long double y = static_cast<long double>(b.AsCurrency().stored);
    CheckFloatDivisor(x, y);
    return MakeCurrency(x / y * 10000.0L);
  }
  // Integers become doubles first (an Int64 beyond 2^53 is rounded), Currency its value.
  const long double x = IsIntegerKind(a.varType) ? a.AsDouble() : NumericValue(a);
  const long double y = IsIntegerKind(b.varType) ? b.AsDouble() : NumericValue(b);
  CheckFloatDivisor(x, y);
  return MakeFloat(vtDouble, x / y);
}

TZrVariant TZrVariant::op_IntDivide(const TZrVariant& a, const TZrVariant& b) { return DivMod(false, a, b); }

TZrVariant TZrVariant::op_Modulus(const TZrVariant& a, const TZrVariant& b) { return DivMod(true, a, b); }

TZrVariant TZrVariant::op_UnaryNegation(const TZrVariant& a) {
  switch (a.varType) {
    case vtByte:
    case vtSmallint:
      return MakeInteger(vtSmallint, 0 - IntegerPattern(a));
    case vtWord:
    case vtInt32:
      return MakeInteger(vtInt32, 0 - IntegerPattern(a));
    case vtUInt32:
    case vtInt64:
    case vtUInt64:
      return MakeInteger(vtInt64, 0 - IntegerPattern(a));
    case vtDouble:
    case vtExtended: {
      TZrVariant r = a;
      r.vDouble = -a.vDouble;
      return r;
    }
    case vtCurrency:
      // The one stored value whose negative a Currency cannot hold: the overflow of every
      // Currency result out of range.
      if (a.vCurrency == std::numeric_limits<int64_t>::min()) throw EInvalidOp();
      return TZrVariant(Currency{-a.vCurrency});
    default:
      RaiseUnary(u"Incompatible type in variant negate operator: ", a);
  }
}

TZrVariant TZrVariant::op_UnaryPlus(const TZrVariant& a) {
  if (ArithIndex(a.varType) < 0 || a.varType == vtSysDate)
    RaiseUnary(u"Incompatible type in variant positive operator: ", a);
  return a;
}

}  // namespace zrs
