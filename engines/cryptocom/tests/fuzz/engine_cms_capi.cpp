// The CryptoAPI engine of the engine_cms target, over the stand-in beside the binary.
#include <stdlib.h>

#include "ce_capi2.h"
#include "engine_cms.h"
#include "testsupport/fuzz_files.h"

namespace enginecms {

zrs::TCryptoEngine* MakeCapiEngine(const std::string& dir) {
  setenv("ZRS_CAPI_HOME", (dir + "/capi").c_str(), 1);
  fuzzsupport::MakeDirs(dir + "/capi");
  return new zrs::TCryptoAPI20Engine();
}

}  // namespace enginecms
