#pragma once
// The numbered list of engine types, used by ExportObject key 27 and by signhub's list of
// engine types. 1 and 21 both name "Emulation/1.0"; "M-Pro v2.x" has no number.
#include <cstdint>
#include <string_view>

namespace zrs {

constexpr int32_t kEngineTypeCount = 28;

// The name of engine type number n (1..28); empty for every other number.
std::u16string_view GetEngineTypeName(int64_t n);

}  // namespace zrs
