// show_info: the process-wide show-info callback.
#include "show_info.h"

#include <atomic>

namespace zrs {

namespace {
std::atomic<TShowInfoFunc> gShowInfo{nullptr};
}  // namespace

void SetShowInfoCallback(TShowInfoFunc aCallback) { gShowInfo.store(aCallback); }

int32_t CallShowInfo(int32_t aType, const std::u16string& aInfo) {
  TShowInfoFunc f = gShowInfo.load();
  return f ? f(aType, aInfo.c_str()) : 0;
}

}  // namespace zrs
