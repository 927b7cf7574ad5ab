#pragma once
// cert_uids: the UID that a PKCS#10 request in a buffer carries at a UID location.
#include <cstdint>
#include <string>
#include <string_view>

#include "capi2_h.h"

namespace zrs {

// 0 and the UID, 31 when the location yields none, or the code of the failed decoding.
int32_t UIDFromReqBuffer(TCryptoAPI20_DLL& dll, const std::string& data, std::u16string_view location,
                         std::u16string& uid);

}  // namespace zrs
