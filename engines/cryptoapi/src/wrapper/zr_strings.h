#pragma once
// ZrStrings: buffered strings that append many pieces to one large text (long reports and
// certificate lists) without reallocating for every piece.
#include <cstdint>
#include <string>
#include <string_view>

namespace zrs {

class TStream;

template <class Char>
class TZrBufferedBasicString {
 public:
  using TText = std::basic_string<Char>;
  static constexpr int32_t kDefaultIncrement = 102400;

  TZrBufferedBasicString() { ClearBufferedString(); }
  virtual ~TZrBufferedBasicString() = default;

  // When the free room is smaller than Value, the capacity grows by Value's length plus the
  // growth step.
  virtual void AddToBufferedString(std::basic_string_view<Char> Value) {
    if (Value.empty()) return;
    size_t room = FBufferedString.size() - (CurPos - 1);
    if (room < Value.size()) FBufferedString.resize(FBufferedString.size() + Value.size() + size_t(FBuffSizeIncrement));
    Value.copy(FBufferedString.data() + (CurPos - 1), Value.size());
    CurPos += Value.size();
  }
  virtual void ClearBufferedString() {
    FBufferedString.assign(size_t(FBuffSizeIncrement), Char());
    CurPos = 1;
  }

  // The used part.
  TText BufferedString() const { return FBufferedString.substr(0, CurPos - 1); }
  void SetBufferedString(std::basic_string_view<Char> Value) {
    FBufferedString.assign(Value);
    CurPos = Value.size() + 1;
  }
  int32_t CurrentBufferSize() const { return int32_t(CurPos - 1); }
  // Sets the capacity; a capacity below the used length cuts the text.
  void SetCurrentBufferSize(int32_t Value) {
    size_t v = Value > 0 ? size_t(Value) : 0;
    FBufferedString.resize(v);
    if (v < CurPos) CurPos = v + 1;
  }
  int32_t Capacity() const { return int32_t(FBufferedString.size()); }
  int32_t BuffSizeIncrement() const { return FBuffSizeIncrement; }
  void SetBuffSizeIncrement(int32_t Value) { FBuffSizeIncrement = Value > 0 ? Value : kDefaultIncrement; }

 protected:
  TText FBufferedString;
  size_t CurPos = 1;  // 1-based position of the next character
  int32_t FBuffSizeIncrement = kDefaultIncrement;
};

using TZrBufferedString = TZrBufferedBasicString<char16_t>;

class TZrBufferedAnsiString : public TZrBufferedBasicString<char> {
 public:
  // Writes the used bytes; nothing when there are none.
  virtual void SaveToStream(TStream& Stream) const;
};

}  // namespace zrs
