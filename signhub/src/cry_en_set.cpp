#include "cry_en_set.h"

#include "crypt_set.h"

namespace zrs {

TCryptoEngineWithName::~TCryptoEngineWithName() {
  if (EngineHandle) CryptoCollections().DoneCryptoEngine(EngineHandle, EngineType);
}

}  // namespace zrs
