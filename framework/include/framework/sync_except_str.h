#pragma once
// The engine's last exception text, safe to read while another thread sets it.
#include <string>

#include "framework/rw_sync.h"

namespace zrs {

class TSyncExceptStr {
 public:
  std::u16string LastExceptionInfo() const;
  void SetLastExceptionInfo(std::u16string text);

 private:
  mutable TRWCriticalSection infoSyncronizer_;
  std::u16string exceptionInfo_;
};

}  // namespace zrs
