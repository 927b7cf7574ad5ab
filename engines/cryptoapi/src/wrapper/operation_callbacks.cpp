// operation_callbacks: callbacks lent by the engine object of the running operation.
#include "operation_callbacks.h"

#include <string>

#include "framework/crypto_engine.h"

namespace zrs {

namespace {
// Each thread holds one current set of callbacks, which code running on that thread reads or
// calls. A scope saves the set, replaces it and puts it back on exit.
thread_local TOperationCallbacks tCurrent;
}

const TOperationCallbacks& CurrentCallbacks() { return tCurrent; }

// saved_ is filled before the body runs, so it holds the outer set that the destructor restores.
TOperationCallbackScope::TOperationCallbackScope(const TCryptoEngine& engine) : saved_(tCurrent) {
  LendOperationCallbacks(engine);
}

TOperationCallbackScope::TOperationCallbackScope(const TOperationCallbacks& callbacks) : saved_(tCurrent) {
  tCurrent = callbacks;
}

TOperationCallbackScope::~TOperationCallbackScope() { tCurrent = saved_; }

void LendOperationCallbacks(const TCryptoEngine& engine) {
  tCurrent = {engine.OnPasswordRequest(), engine.OnPasswordRequestEx(), engine.ShowInfoFunc()};
}

int32_t CallShowInfo(int32_t aType, const std::u16string& aInfo) {
  TShowInfoFunc f = tCurrent.showInfo;
  return f ? f(aType, aInfo.c_str()) : 0;
}

}  // namespace zrs
