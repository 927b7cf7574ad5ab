#pragma once

namespace plat::detail {
extern const char16_t kCp1251High[128];
extern const unsigned char kCp1251Upper[256];
extern const unsigned char kCp1251Lower[256];
}  // namespace plat::detail
