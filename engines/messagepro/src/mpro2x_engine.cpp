#include "mpro2x_engine.h"

namespace zrs {

TMPro2xCryptoEngine::TMPro2xCryptoEngine() = default;

}  // namespace zrs
