/*
 * Guards one shared exception text with a read-write lock, so readers receive copies rather than
 * references.
 */
#include "framework/sync_except_str.h"

namespace zrs {

std::u16string TSyncExceptStr::LastExceptionInfo() const {
  TReadLock g(infoSyncronizer_);
  return exceptionInfo_;
}

void TSyncExceptStr::SetLastExceptionInfo(std::u16string text) {
  TWriteLock g(infoSyncronizer_);
  exceptionInfo_ = std::move(text);
}

}  // namespace zrs
