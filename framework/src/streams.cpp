/*
 * Byte streams over memory, built on a base that derives size, exact transfers and reading to the
 * end from Seek, Read and Write. The memory streams share one buffer pointer, a size and a
 * position, and each transfer moves the position. One kind owns its buffer and grows it on
 * writing; the other works within a block of fixed capacity and throws when a write would pass its
 * end or the block is read-only.
 */
#include "framework/streams.h"

#include <algorithm>
#include <cstring>

#include "framework/pointer_stream.h"

namespace zrs {

// Moves to the end to learn the size and then goes back, so the position is unchanged for the
// caller.
int64_t TStream::GetSize() {
  int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

// Demands the full count: a short read throws, although the bytes that did arrive are already in
// the buffer.
void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EStreamError(u"Stream read error", "EReadError");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EStreamError(u"Stream write error", "EWriteError");
}

std::string TStream::ReadRest() {
  std::string out;
  int64_t left = GetSize() - GetPosition();
  if (left > 0) {
    out.resize(static_cast<size_t>(left));
    // The second resize drops the tail if Read delivered less than expected.
    out.resize(static_cast<size_t>(Read(out.data(), left)));
  }
  return out;
}

int64_t TCustomMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: position_ = offset; break;
    case TSeekOrigin::soCurrent: position_ += offset; break;
    case TSeekOrigin::soEnd: position_ = size_ + offset; break;
  }
  // Only the lower end is limited. A position past the end is allowed, and Read then returns 0.
  if (position_ < 0) position_ = 0;
  return position_;
}

TMemoryStream::TMemoryStream(std::string_view initial) {
  Write(initial.data(), static_cast<int64_t>(initial.size()));
  position_ = 0;
}

void TMemoryStream::Reserve(int64_t capacity) {
  if (static_cast<size_t>(capacity) <= data_.size()) return;
  // Grows by at least half, so many small writes do not each reallocate: from 1000 bytes, a need
  // for 1001 gives 1500.
  size_t grown = std::max(static_cast<size_t>(capacity), data_.size() + data_.size() / 2);
  data_.resize(grown);
  // The resize may have moved the buffer, so the shared pointer has to follow it.
  memory_ = data_.data();
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t end = position_ + count;
  Reserve(end);
  std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  if (end > size_) size_ = end;
  return count;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  Reserve(newSize);
  // Bytes beyond size_ may be left from before an earlier shrink, so they are zeroed.
  if (newSize > size_) std::memset(memory_ + size_, 0, static_cast<size_t>(newSize - size_));
  size_ = newSize;
  if (position_ > size_) position_ = size_;
}

void TMemoryStream::Clear() {
  data_.clear();
  data_.shrink_to_fit();
  memory_ = nullptr;
  size_ = position_ = 0;
}

TPointerStream::TPointerStream(void* memory, int64_t size) : readOnly_(false), capacity_(size < 0 ? 0 : size) {
  SetPointer(memory, capacity_);
}

TPointerStream::TPointerStream(const void* memory, int64_t size) : readOnly_(true), capacity_(size < 0 ? 0 : size) {
  SetPointer(const_cast<void*>(memory), capacity_);
}

int64_t TPointerStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (readOnly_) throw EStreamError(u"Stream write error", "EWriteError");
  // Comparing with the space left avoids the overflow that position_ + count could cause.
  if (position_ > capacity_ || count > capacity_ - position_)
    throw EStreamError(u"Out of memory while expanding memory stream");
  // memmove allows the source to overlap the target block.
  std::memmove(memory_ + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  if (position_ > size_) size_ = position_;
  return count;
}

void TPointerStream::SetSize(int64_t newSize) {
  if (newSize < 0 || newSize > capacity_) throw EStreamError(u"Out of memory while expanding memory stream");
  size_ = newSize;
  if (position_ > size_) position_ = size_;
}

}  // namespace zrs
