#pragma once
// The engines of the engine_cms target, each made in a unit of its own (their headers are those
// of the libraries they bind, which clash with one another).
#include <string>

#include "framework/crypto_engine.h"

namespace enginecms {

// An engine of the type whose library keeps its state under the folder.
zrs::TCryptoEngine* MakeCapiEngine(const std::string& dir);
zrs::TCryptoEngine* MakeMproEngine(const std::string& dir);

}  // namespace enginecms
