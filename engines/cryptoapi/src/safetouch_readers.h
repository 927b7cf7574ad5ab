#pragma once
// safetouch_readers: the key device of the cached signing key against the configured token.
#include <cstdint>
#include <string>

#include "capi2_h.h"

namespace zrs {

// 0 when no token is configured; 101 when the key's device cannot be shown to be that token.
int32_t CheckSecretKeyDeviceID(TCryptoAPI20_DLL& dll, const std::string& TokenID);

}  // namespace zrs
