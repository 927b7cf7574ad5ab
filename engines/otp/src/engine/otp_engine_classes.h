#pragma once
// The three engine classes of the one-time-password libraries. They differ only in the sign-type
// tag that goes into the password record and every signature, and in the prefix of their UIDs.
#include <string>
#include <string_view>

#include "otp_engine.h"

namespace zrs {

// "eToken Pass" (otptokeng).
class TEPassEngine : public TOTPEngine {
 public:
  static constexpr const char* kTag = "ETOKEN";
  std::u16string FormatUID(std::string_view Id) override;
  int32_t SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  // The transfer is always the "User ID" parameter, whatever UID the caller names.
  int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) override;
};

// "Password" (pwdeng).
class TPassEngine : public TOTPEngine {
 public:
  static constexpr const char* kTag = "TANKEY";
  std::u16string FormatUID(std::string_view Id) override;
  int32_t SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
};

// "SMS" (textcodeeng).
class TSMSEngine : public TOTPEngine {
 public:
  static constexpr const char* kTag = "SMS";
  std::u16string FormatUID(std::string_view Id) override;
  int32_t SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
};

}  // namespace zrs
