#pragma once
// operation_callbacks: the password and show-info callbacks of the engine object whose
// operation runs on this thread. The wrapper is shared by engine objects with equal
// parameters, so it never keeps an engine's callbacks: each operation lends them for its
// duration, and two engine objects never answer each other's questions.
#include <string>

#include "framework/co_types.h"

namespace zrs {

class TCryptoEngine;

struct TOperationCallbacks {
  TPassRequestFunc simple = nullptr;
  TPassRequestExFunc extended = nullptr;
  TShowInfoFunc showInfo = nullptr;
};

// The callbacks lent to this thread; all null outside an engine operation.
const TOperationCallbacks& CurrentCallbacks();

// Lends an engine's callbacks to the operations of this thread until the scope ends (scopes
// nest: an inner one restores the outer one).
class TOperationCallbackScope {
 public:
  explicit TOperationCallbackScope(const TCryptoEngine& engine);
  explicit TOperationCallbackScope(const TOperationCallbacks& callbacks);
  ~TOperationCallbackScope();
  TOperationCallbackScope(const TOperationCallbackScope&) = delete;
  TOperationCallbackScope& operator=(const TOperationCallbackScope&) = delete;

 private:
  TOperationCallbacks saved_;
};

// Lends an engine's callbacks to this thread until another engine lends its own: every
// operation that obtains a wrapper does so, so that the questions of any key it opens go to the
// engine it runs for.
void LendOperationCallbacks(const TCryptoEngine& engine);

// Calls the lent show-info callback; 0 when none is set.
int32_t CallShowInfo(int32_t aType, const std::u16string& aInfo);

}  // namespace zrs
