#pragma once
// avest_extensions: the private extensions of requests for the Avest providers (provider types
// 420 to 423): two validity periods and the card form (read back by request_extensions).
#include <cstdint>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "request_encoders.h"

namespace zrs {

// Code 70: a period text not of the form "dd-mm-yy hh:nn:ss - dd-mm-yy hh:nn:ss".
constexpr int32_t kCapiBadAvestPeriod = 70;

// The validity extension of a period text (from at characters 1 to 17, to at 21 to 37).
int32_t CreateAvestPeriodExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value);
// The card-form extension: one BMPString of the text.
int32_t CreateAvestCardExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value);
}  // namespace zrs
