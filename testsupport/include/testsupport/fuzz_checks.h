#pragma once
// What the fuzz targets check beyond "no crash", without a test framework: a broken promise
// stops the run naming the check, and a caller's buffer carries guard bytes past its stated
// capacity, so that a write beyond it is seen even where the sanitizer sees none (inside one
// allocation).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zrsfuzz {

[[noreturn]] inline void Fails(const char* what, const char* file, int line) {
  std::fprintf(stderr, "check failed at %s:%d: %s\n", file, line, what);
  std::abort();
}
#define ZRS_FUZZ_REQUIRE(ok) ((ok) ? (void)0 : ::zrsfuzz::Fails(#ok, __FILE__, __LINE__))

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 16;

// A caller's buffer of `capacity` bytes filled with guard bytes and followed by more of them,
// aligned for the decoded structures that point into themselves.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t capacity) : capacity_(capacity), mem_((capacity + kGuardBytes + 7) / 8 + 1) {
    std::memset(mem_.data(), kGuard, mem_.size() * 8);
  }
  void* Data() { return mem_.data(); }
  const void* Data() const { return mem_.data(); }
  size_t Capacity() const { return capacity_; }
  // True when no byte from `from` to the end of the guard bytes was written.
  bool UntouchedFrom(size_t from) const {
    const auto* p = reinterpret_cast<const uint8_t*>(mem_.data());
    for (size_t i = from; i < capacity_ + kGuardBytes; ++i)
      if (p[i] != kGuard) return false;
    return true;
  }
  // True when nothing past the capacity was written.
  bool GuardsIntact() const { return UntouchedFrom(capacity_); }

 private:
  size_t capacity_;
  std::vector<uint64_t> mem_;
};

}  // namespace zrsfuzz
