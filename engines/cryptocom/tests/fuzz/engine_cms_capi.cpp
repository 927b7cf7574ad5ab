// The CryptoAPI engine of the engine_cms target, over the stand-in beside the binary.
#include <stdlib.h>

#include "ce_capi2.h"
#include "engine_cms.h"
#include "testsupport/fuzz_files.h"

namespace enginecms {

zrs::TCryptoEngine* MakeCapiEngine(const std::string& dir) {
  // The stand-in's state and the data-protection key that seals its containers are the target's
  // own, with no Secret Service to keep that key elsewhere.
  setenv("ZRS_CAPI_HOME", (dir + "/capi").c_str(), 1);
  setenv("ZRS_PROTECT_HOME", (dir + "/protect").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  fuzzsupport::MakeDirs(dir + "/capi");
  return new zrs::TCryptoAPI20Engine();
}

}  // namespace enginecms
