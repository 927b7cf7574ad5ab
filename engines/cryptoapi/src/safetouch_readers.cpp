// safetouch_readers: the token check of signing keys.
#include "safetouch_readers.h"

#include "framework/debug_log.h"
#include "platform/text.h"

namespace zrs {

int32_t CheckSecretKeyDeviceID(TCryptoAPI20_DLL&, const std::string& TokenID) {
  if (TokenID.empty()) return 0;
  CryptDebugOut(u"CheckSecretKeyDeviceID - the key device cannot be matched with token " + plat::Cp1251ToUtf16(TokenID));
  return 101;
}

}  // namespace zrs
