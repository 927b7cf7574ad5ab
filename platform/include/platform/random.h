#pragma once
#include <cstddef>

namespace plat {

// Fills buf with len bytes from the operating system's cryptographic random source.
// Safe to call from any thread. False (buffer contents unspecified) when the source fails.
bool GetRandomBytes(void* buf, size_t len);

}  // namespace plat
