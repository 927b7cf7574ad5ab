#pragma once
// Helpers of the variant value tests: error-text checks and a counting dispatch interface.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/text.h"
#include "varvalues/var_types.h"

namespace zrs {

inline std::string U8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

// The bounds of the integer kinds.
inline constexpr int64_t I64Min = std::numeric_limits<int64_t>::min();
inline constexpr int64_t I64Max = std::numeric_limits<int64_t>::max();
inline constexpr uint64_t U64Max = std::numeric_limits<uint64_t>::max();
inline constexpr int32_t I32Min = std::numeric_limits<int32_t>::min();
inline constexpr int32_t I32Max = std::numeric_limits<int32_t>::max();

// Runs the statement and checks that it raises ELVarConvertError with exactly this text.
#define EXPECT_VAR_ERROR(stmt, text)                                             \
  do {                                                                           \
    try {                                                                        \
      (void)(stmt);                                                              \
      ADD_FAILURE() << "no error from " #stmt;                                   \
    } catch (const ELVarConvertError& e) {                                       \
      EXPECT_EQ(::zrs::U8(e.Message()), ::zrs::U8(std::u16string(text)));      \
    }                                                                            \
  } while (0)

// A dispatch interface that counts its references.
struct TestDispatch {
  ole::IDispatch iface{&Vtbl};
  int refs = 0;

  ole::IDispatch* Get() { return &iface; }
  static TestDispatch* Of(ole::IDispatch* d) {
    return reinterpret_cast<TestDispatch*>(reinterpret_cast<char*>(d) - offsetof(TestDispatch, iface));
  }
  static ole::ULONG AddRef(ole::IDispatch* d) { return static_cast<ole::ULONG>(++Of(d)->refs); }
  static ole::ULONG Release(ole::IDispatch* d) { return static_cast<ole::ULONG>(--Of(d)->refs); }
  static ole::HRESULT QueryInterface(ole::IDispatch*, const ole::GUID*, void** o) {
    *o = nullptr;
    return ole::E_NOINTERFACE;
  }
  static constexpr ole::IDispatchVtbl Vtbl = {&QueryInterface, &AddRef, &Release, nullptr, nullptr, nullptr, nullptr};
};

}  // namespace zrs
