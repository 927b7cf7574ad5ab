#pragma once
// show_info: the process-wide show-info callback through which key generation shows the
// subject of a new key to the user before the key is made.
#include <cstdint>
#include <string>

#include "framework/co_types.h"

namespace zrs {

void SetShowInfoCallback(TShowInfoFunc aCallback);
// The callback's answer; 0 when none is set.
int32_t CallShowInfo(int32_t aType, const std::u16string& aInfo);

}  // namespace zrs
