#pragma once
// Base of the wrappers that bind an outside library at run time. Users test both flags
// before any call.
#include <string>

#include "platform/library.h"

namespace zrs {

class TCrypto_DLL {
 public:
  bool IsLibraryLoaded() const { return FIsLibraryLoaded; }
  bool IsAllFunctionInited() const { return FIsAllFunctionInited; }

 protected:
  TCrypto_DLL() = default;
  // Binds a required entry point: false (and IsAllFunctionInited cleared) when it is missing.
  template <typename Fn>
  bool Bind(plat::HMODULE module, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(plat::GetProcAddress(module, name));
    if (!fn) FIsAllFunctionInited = false;
    return fn != nullptr;
  }

  bool FIsLibraryLoaded = false;
  bool FIsAllFunctionInited = false;
};

}  // namespace zrs
