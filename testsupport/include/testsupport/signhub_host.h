#pragma once
// signhub as a caller outside the system binds it: loaded from the program's folder, every
// export bound by name (signhub/signhub_binding.h; link signhub_api).
//
//   zrs::testsupport::TSignhubHost s;                     // unloaded again when it dies
//   void* e = s.InitCryptoEngine(u"Emulation/2.0");
// A host that unloads signhub at its end leaves no process-wide state (root, engine libraries)
// behind for the next test; KeepLoaded suits tests whose engines outlive one host.
#include <gtest/gtest.h>

#include <utility>

#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_binding.h"

namespace zrs::testsupport {

struct TSignhubHost : TSignhubApi {
  enum TLifetime { UnloadAtEnd, KeepLoaded };
  explicit TSignhubHost(TLifetime lifetime = UnloadAtEnd) : lifetime_(lifetime) {
    if (lifetime_ == UnloadAtEnd) {
      EXPECT_EQ(plat::GetModuleHandle(u"signhub"), nullptr) << "signhub is still loaded by an earlier test";
    }
    if (!Load(plat::GetExeDir() + u"signhub.so"))
      ADD_FAILURE() << "missing: " << Missing().front() << " " << plat::Utf16ToUtf8(plat::GetLastErrorText());
    h = Module;
  }
  ~TSignhubHost() {
    if (lifetime_ == UnloadAtEnd && h) plat::FreeLibrary(h);
  }
  TSignhubHost(const TSignhubHost&) = delete;
  TSignhubHost& operator=(const TSignhubHost&) = delete;
  // Unloads signhub now; false when the loader refused.
  bool Unload() { return plat::FreeLibrary(std::exchange(h, nullptr)); }

  plat::HMODULE h = nullptr;

 private:
  TLifetime lifetime_;
};

}  // namespace zrs::testsupport
