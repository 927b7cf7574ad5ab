#pragma once
// ce_cpro11: TCryptoPro11Engine, the engine object of "CryptoPro CSP/1.1": the CryptoAPI engine
// with a fixed provider and a fixed key length, whose two parameters callers do not see.
#include "ce_capi2.h"

namespace zrs {

class TCryptoPro11Engine : public TCryptoAPI20Engine {
 public:
  static constexpr const char16_t* kProviderName = u"Crypto-Pro Cryptographic Service Provider";
  static constexpr const char16_t* kKeyLength = u"1024";

  std::u16string ClassName() const override { return u"TCryptoPro11Engine"; }

  void ReadEngineParam(int32_t N, std::u16string& Value) override;
  void StoreIncludeSignerCert(const std::u16string& Value) override;
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, char16_t* aParamInfo, int32_t& aInfoLength) override;

  // The public list lacks "Crypto Provider" and "Key gen - Key Length": 48 parameters.
  int32_t GetCryptoParamNumber() override;
  void GetCryptoParamName(int32_t i, char16_t* Name) override;
  void GetCryptoParamValue(int32_t i, char16_t* Value) override;
  int32_t SetCryptoParamValue(int32_t i, const char16_t* Value) override;

  // The internal number of public parameter i (1-based), or -1 when there is none.
  static int32_t InternalNumber(int32_t i);
};

}  // namespace zrs
