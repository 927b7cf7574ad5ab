#pragma once
// The two engines built into signhub: "Emulation/1.0" accepts every call and produces nothing;
// "Emulation/2.0" signs, verifies, encrypts and decrypts with words from its parameters.
// They let a caller exercise the whole interface without any engine library.
#include <string>

#include "framework/crypto_engine.h"

namespace zrs {

// Result codes of both emulation engines.
enum : int32_t { kEmuOk = 0, kEmuBadIndex = 10, kEmuVerifyFailed = 100, kEmuNoKey = 101 };

// The default words of "Emulation/2.0": its own (signature, decryption key) and its partner's.
inline constexpr char kEmuOwnWord[] = "signer_1";
inline constexpr char kEmuPartnerWord[] = "mirror";

class TEmulationEngine : public TCryptoEngine {
 public:
  int32_t GetMaxEncodeAddition() override { return 100; }
  int32_t GetMaxSignatureLength() override { return 255; }
  int32_t GetMaxUIDLength() override { return 255; }
  int32_t GetMaxCryptoParamNameLength() override { return 255; }
  int32_t GetMaxCryptoParamValueLength() override { return 255; }
  int32_t GetMaxErrorStringLength() override { return 255; }

  int32_t SetCryptoParamValue(int32_t i, const char16_t* Value) override;
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  int32_t TransPrivateKeyFromFileToTM() override { return kEmuOk; }
  int32_t TransSignatureFromFileToTM() override { return kEmuOk; }
};

class TEmu1CryptoEngine : public TEmulationEngine {
 public:
  TEmu1CryptoEngine();
  std::u16string ClassName() const override { return u"TEmu1CryptoEngine"; }
  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  int32_t VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;
};

class TEmu2CryptoEngine : public TEmulationEngine {
 public:
  TEmu2CryptoEngine();
  std::u16string ClassName() const override { return u"TEmu2CryptoEngine"; }
  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  int32_t VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;

 private:
  bool KeyPresent() const;
  std::string Word(int32_t i) const;  // parameter i as 8-bit text
};

}  // namespace zrs
