#pragma once
// TPointerStream: a stream over memory that the caller owns. It never allocates, grows or
// frees that memory; a write past the end of the block fails without writing anything.
#include "framework/streams.h"

namespace zrs {

class TPointerStream : public TCustomMemoryStream {
 public:
  TPointerStream(void* memory, int64_t size);
  // A read-only view: every write fails.
  TPointerStream(const void* memory, int64_t size);

  // Raises EStreamError "Out of memory while expanding memory stream" when the bytes
  // would pass the end of the block.
  int64_t Write(const void* buffer, int64_t count) override;
  // The size is that of the block; only shrinking within it is allowed.
  void SetSize(int64_t newSize) override;

 private:
  bool readOnly_;
  int64_t capacity_;
};

}  // namespace zrs
