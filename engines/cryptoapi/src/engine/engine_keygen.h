#pragma once
// engine_keygen: what the CryptoAPI engine prepares for local and remote key generation.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "capi_texts.h"

namespace zrs {

// The name of a re-keyed key: the UID without its date suffix, with the suffix of t.
std::u16string NewKeyNameFromUID(const std::u16string& uid, std::time_t t);

// Tries container numbers from `first` on while the provider answers that the container exists
// (0x8009000F), except for the customer naming "Ktr_NAME"; the last answer.
int32_t RetryOnExistingContainer(uint32_t first, const std::u16string& aContainerNameLocation,
                                 const std::function<int32_t(uint32_t number)>& generate);

}  // namespace zrs
