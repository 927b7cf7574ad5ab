#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace plat {

bool GetRandomBytes(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    // getrandom may return fewer bytes than asked for (large requests, signals).
    ssize_t got = getrandom(p, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    len -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace plat
