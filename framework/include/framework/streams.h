#pragma once
// Byte streams in the shape the engine half's coders and string lists use: a stream with a
// position, memory streams over a block, and a growing memory stream that owns its bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/exceptions.h"

namespace zrs {

// Raised for stream failures: reads or writes that cannot complete, a block that cannot grow.
class EStreamError : public Exception {
 public:
  explicit EStreamError(std::u16string message, const char* className = "EStreamError")
      : Exception(std::move(message), className) {}
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  // Reads up to count bytes at the position; the number read.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes count bytes at the position; the number written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // The new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual void SetSize(int64_t newSize) = 0;

  int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
  int64_t GetSize();

  // All or nothing: raise "Stream read error" / "Stream write error" on a short transfer.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Every byte from the position to the end.
  std::string ReadRest();
};

// A stream over a memory block given by pointer and size.
class TCustomMemoryStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  const void* Memory() const { return memory_; }
  int64_t Size() const { return size_; }

 protected:
  void SetPointer(void* memory, int64_t size) {
    memory_ = static_cast<uint8_t*>(memory);
    size_ = size;
  }
  uint8_t* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

// A memory stream that owns its bytes and grows as it is written.
class TMemoryStream : public TCustomMemoryStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string_view initial);
  int64_t Write(const void* buffer, int64_t count) override;
  void SetSize(int64_t newSize) override;
  void Clear();
  std::string_view View() const { return {reinterpret_cast<const char*>(memory_), static_cast<size_t>(size_)}; }

 private:
  void Reserve(int64_t capacity);
  std::vector<uint8_t> data_;
};

}  // namespace zrs
