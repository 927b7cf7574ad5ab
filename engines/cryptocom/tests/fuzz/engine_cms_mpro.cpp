// The Message-PRO engine of the engine_cms target, over the library's stand-in.
#include <stdlib.h>

#include "engine_cms.h"
#include "mpro2x_engine.h"
#include "testsupport/fuzz_files.h"

namespace enginecms {

zrs::TCryptoEngine* MakeMproEngine(const std::string& dir) {
  setenv("ZRS_MESPRO3_HOME", (dir + "/mespro3").c_str(), 1);
  fuzzsupport::MakeDirs(dir + "/mespro3");
  return new zrs::TMPro2xCryptoEngine();
}

}  // namespace enginecms
