#pragma once
// Windows-like integer and handle types and the export convention of the flat interfaces.
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define ZRS_STDCALL __stdcall
#else
#define ZRS_STDCALL
#endif

#if defined(_WIN32)
#define ZRS_EXPORT extern "C" __declspec(dllexport)
#else
#define ZRS_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace plat {
using HMODULE = void*;
using BOOL32 = int32_t;  // 32-bit Boolean of the flat interfaces
constexpr BOOL32 kTrue = 1;
constexpr BOOL32 kFalse = 0;
}  // namespace plat
