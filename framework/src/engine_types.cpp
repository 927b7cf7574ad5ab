#include "framework/engine_types.h"

#include <array>

namespace zrs {

namespace {

constexpr std::array<std::u16string_view, kEngineTypeCount> kNames = {
    u"Emulation/1.0",              // 1
    u"Emulation/2.0",              // 2
    u"Excellence/4.0",             // 3
    u"LAN Crypto/2.35",            // 4
    u"Verba-OW/4",                 // 5
    u"Message-PRO 1.1",            // 6
    u"Crypto COM/2.2",             // 7
    u"CryptoPro CSP/1.1",          // 8
    u"Ms Crypto API 2.0",          // 9
    u"Message-PRO",                // 10
    u"M-Pro v1.34 (GOST PSE)",     // 11
    u"Base Guard",                 // 12
    u"OpenSSL",                    // 13
    u"Domain-K (c) Infotecs JSC.", // 14
    u"Validata Crypto Engine",     // 15
    u"Crypto-C",                   // 16
    u"Tumar CSP",                  // 17
    u"CryptoCom 32x",              // 18
    u"Agava-C",                    // 19
    u"LirSSL",                     // 20
    u"Emulation/1.0",              // 21
    u"SMS",                        // 22
    u"Password",                   // 23
    u"eToken Pass",                // 24
    u"CryptoCom 33x",              // 25
    u"ARD Token GOST",             // 26
    u"PayControl",                 // 27
    u"myDSS",                      // 28
};

}  // namespace

std::u16string_view GetEngineTypeName(int64_t n) {
  if (n < 1 || n > kEngineTypeCount) return {};
  return kNames[static_cast<size_t>(n - 1)];
}

}  // namespace zrs
