// VarTypes: the data model of TZrVariant (kinds, NULL, sizes, elements) and the helpers
// that every operator shares.
#include "varvalues/var_types.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "var_internal.h"

namespace zrs {

namespace {

const char16_t* const KindNames[KvlTypeCount] = {
    u"None",     u"COMObj",   u"Byte",   u"Smallint", u"Word",       u"Int32",   u"UInt32",
    u"Double",   u"Extended", u"Char",   u"String",   u"Boolean",    u"WordBool", u"Pointer",
    u"SysDate",  u"SysTime",  u"DateTime", u"Variant", u"Int64",     u"UInt64",  u"Currency",
    u"ANSIChar", u"ANSIString", u"Bytes", u"Obj",     u"Array",      u"Record"};

const TZrVariant NullValue{};

std::u16string IndexText(int32_t index) {
  std::string s = std::to_string(index);
  return std::u16string(s.begin(), s.end());
}

[[noreturn]] void RaiseIndex(const char16_t* what, int32_t index) {
  throw ELVarConvertError(std::u16string(u"Index out of range in ") + what + u": " + IndexText(index));
}

}  // namespace

const char16_t* KvlTypeName(unsigned tag) { return tag < KvlTypeCount ? KindNames[tag] : u"Unknown"; }

TBytes MakeBytes(std::vector<uint8_t> bytes) { return std::make_shared<std::vector<uint8_t>>(std::move(bytes)); }

TZrVariant TZrVariant::OfKind(TKvlSimpleType kind, int64_t raw) {
  TZrVariant v;
  v.varType = kind;
  switch (kind) {
    case vtByte:
    case vtBoolean:
    case vtANSIChar:
      v.vByte = static_cast<uint8_t>(raw);
      break;
    case vtSmallint:
    case vtWord:
    case vtChar:
    case vtWordBool:
      v.vWord = static_cast<uint16_t>(raw);
      break;
    case vtInt32:
    case vtUInt32:
    case vtSysDate:
    case vtSysTime:
      v.vUInt32 = static_cast<uint32_t>(raw);
      break;
    default:  // 64-bit fields take the pattern as it is (floating kinds: their bits)
      v.vInt64 = raw;
      break;
  }
  return v;
}

TZrVariant TZrVariant::NULL_() { return NullValue; }

void TZrVariant::Clear() { *this = NULL_(); }

int32_t TZrVariant::Size() const {
  switch (varType) {
    case vtByte:
    case vtBoolean:
    case vtANSIChar:
      return 1;
    case vtSmallint:
    case vtWord:
    case vtChar:
    case vtWordBool:
      return 2;
    case vtInt32:
    case vtUInt32:
    case vtSysDate:
    case vtSysTime:
      return 4;
    case vtDouble:
    case vtExtended:
    case vtDateTime:
    case vtInt64:
    case vtUInt64:
    case vtCurrency:
      return 8;
    case vtString:
      return static_cast<int32_t>(vString.size() * 2);
    case vtANSIString:
      return static_cast<int32_t>(vANSIString.size());
    case vtBytes:
      return vBytes ? static_cast<int32_t>(vBytes->size()) : 0;
    default:
      return 0;
  }
}

int32_t TZrVariant::Length() const {
  switch (varType) {
    case vtString:
      return static_cast<int32_t>(vString.size());
    case vtANSIString:
      return static_cast<int32_t>(vANSIString.size());
    case vtBytes:
      return vBytes ? static_cast<int32_t>(vBytes->size()) : 0;
    default:
      varimpl::RaiseUnary(u"Incompatible type in variant length operator: ", *this);
  }
}

void TZrVariant::SetLength(TZrVariant& v, int32_t len) {
  const size_t n = len > 0 ? static_cast<size_t>(len) : 0;  // a negative length empties
  switch (v.varType) {
    case vtString:
      v.vString.resize(n, u'\0');
      break;
    case vtANSIString:
      v.vANSIString.resize(n, '\0');
      break;
    case vtBytes: {
      // Resizing gives the record its own array; other copies keep the old one.
      auto own = std::make_shared<std::vector<uint8_t>>();
      if (v.vBytes) own->assign(v.vBytes->begin(), v.vBytes->begin() + std::min(n, v.vBytes->size()));
      own->resize(n, 0);
      v.vBytes = std::move(own);
      break;
    }
    default:
      varimpl::RaiseUnary(u"Incompatible type in variant SetLength procedure: ", v);
  }
}

TZrVariant TZrVariant::GetElement(int32_t index) const {
  switch (varType) {
    case vtString:
      if (index < 1 || static_cast<size_t>(index) > vString.size()) RaiseIndex(u"get variant element", index);
      return TZrVariant(vString[static_cast<size_t>(index) - 1]);
    case vtANSIString:
      if (index < 1 || static_cast<size_t>(index) > vANSIString.size()) RaiseIndex(u"get variant element", index);
      return TZrVariant(vANSIString[static_cast<size_t>(index) - 1]);
    case vtBytes:
      if (index < 0 || !vBytes || static_cast<size_t>(index) >= vBytes->size())
        RaiseIndex(u"get variant element", index);
      return TZrVariant((*vBytes)[static_cast<size_t>(index)]);
    default:
      varimpl::RaiseUnary(u"Incompatible type in get variant element: ", *this);
  }
}

void TZrVariant::SetElement(int32_t index, const TZrVariant& value) {
  switch (varType) {
    case vtString: {
      const char16_t c = value.AsChar();
      if (index < 1 || static_cast<size_t>(index) > vString.size()) RaiseIndex(u"set variant element", index);
      vString[static_cast<size_t>(index) - 1] = c;
      break;
    }
    case vtANSIString: {
      const char c = value.AsANSIChar();
      if (index < 1 || static_cast<size_t>(index) > vANSIString.size()) RaiseIndex(u"set variant element", index);
      vANSIString[static_cast<size_t>(index) - 1] = c;
      break;
    }
    case vtBytes: {
      const uint8_t b = value.AsByte();
      if (index < 0 || !vBytes || static_cast<size_t>(index) >= vBytes->size())
        RaiseIndex(u"set variant element", index);
      (*vBytes)[static_cast<size_t>(index)] = b;  // in place: every copy sharing the array sees it
      break;
    }
    default:
      varimpl::RaiseUnary(u"Incompatible type in set variant element: ", *this);
  }
}

namespace varimpl {

uint64_t IntegerPattern(const TZrVariant& v) {
  switch (v.varType) {
    case vtByte:
      return v.vByte;
    case vtSmallint:
      return static_cast<uint64_t>(static_cast<int64_t>(v.vSmallint));
    case vtWord:
      return v.vWord;
    case vtInt32:
    case vtSysDate:
    case vtSysTime:
      return static_cast<uint64_t>(static_cast<int64_t>(v.vInt32));
    case vtUInt32:
      return v.vUInt32;
    case vtInt64:
    case vtUInt64:
      return v.vUInt64;
    default:
      return 0;
  }
}

__int128 IntegerValue(const TZrVariant& v) {
  if (v.varType == vtUInt64) return static_cast<__int128>(v.vUInt64);
  return static_cast<__int128>(static_cast<int64_t>(IntegerPattern(v)));
}

TZrVariant MakeInteger(TKvlType kind, uint64_t pattern) {
  switch (kind) {
    case vtByte:
      return TZrVariant(static_cast<uint8_t>(pattern));
    case vtSmallint:
      return TZrVariant(static_cast<int16_t>(static_cast<uint16_t>(pattern)));
    case vtWord:
      return TZrVariant(static_cast<uint16_t>(pattern));
    case vtInt32:
      return TZrVariant(static_cast<int32_t>(static_cast<uint32_t>(pattern)));
    case vtUInt32:
      return TZrVariant(static_cast<uint32_t>(pattern));
    case vtInt64:
      return TZrVariant(static_cast<int64_t>(pattern));
    default:
      return TZrVariant(pattern);
  }
}

int64_t RoundCurrency(long double scaled) {
  // 2^63 is exact in extended precision; anything at or beyond it does not fit.
  constexpr long double limit = 9223372036854775808.0L;
  if (!std::isfinite(scaled)) throw EInvalidOp();
  const long double r = std::nearbyint(scaled);  // the default rounding: to nearest, ties to even
  if (r >= limit || r < -limit) throw EInvalidOp();
  return static_cast<int64_t>(r);
}

void RaiseUnary(const char16_t* prefix, const TZrVariant& v) {
  throw ELVarConvertError(std::u16string(prefix) + KvlTypeName(v.varType));
}

void RaiseBinary(const char16_t* prefix, const TZrVariant& a, const TZrVariant& b, const char16_t* separator) {
  throw ELVarConvertError(std::u16string(prefix) + KvlTypeName(a.varType) + separator + KvlTypeName(b.varType));
}

}  // namespace varimpl

}  // namespace zrs
