// ZrStrings: the 8-bit buffered string's stream output.
#include "zr_strings.h"

#include "framework/streams.h"

namespace zrs {

void TZrBufferedAnsiString::SaveToStream(TStream& Stream) const {
  if (CurrentBufferSize() == 0) return;
  Stream.WriteBuffer(FBufferedString.data(), CurrentBufferSize());
}

}  // namespace zrs
