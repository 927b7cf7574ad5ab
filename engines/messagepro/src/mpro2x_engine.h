#pragma once
// The engine class of mproeng. The Message-PRO back end, its parameters and state are not
// here yet: until then the object answers every operation with the base behaviour.
#include <string>

#include "framework/crypto_engine.h"

namespace zrs {

class TMPro2xCryptoEngine : public TCryptoEngine {
 public:
  TMPro2xCryptoEngine();
  std::u16string ClassName() const override { return u"TMPro2xCryptoEngine"; }
};

}  // namespace zrs
