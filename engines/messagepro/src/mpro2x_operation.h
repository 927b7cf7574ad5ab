#pragma once
// The common shape of an engine operation, shared by the files that hold the operations.
#include "framework/boundary_guard.h"
#include "mpro2x_engine.h"

namespace zrs {

// `storedClass`, when given, replaces this class's name in the stored exception text.
template <class F>
int32_t TMPro2xCryptoEngine::Operation(const char* name, bool detail, F&& body, std::u16string_view storedClass) {
  auto run = [&] {
    const TMProSecKeysParams params = BuildParams();
    TMProDLL* wrapper = nullptr;
    if (int32_t r = GetCryptoAPIFor(params, wrapper)) return r;
    TMProOptionsScope options(params);
    TMProCallbackScope callbacks(Callbacks());
    const int32_t r = body(*wrapper, KeyTimeOut());
    if (detail) WriteDetailErrors(r);
    return r;
  };
  if (storedClass.empty()) return GuardedCall(name, this, kMProException, run);
  return GuardedCall(name, nullptr, kMProException, [&] {
    try {
      return run();
    } catch (const std::exception& e) {
      StoreNamedException(storedClass, name, e);
      return kMProException;
    }
  });
}

}  // namespace zrs
