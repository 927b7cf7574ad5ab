// ce_cpro11: TCryptoPro11Engine — the public parameter numbering without the provider and the key
// length, and the fixed values the engine reads for them.
#include "ce_cpro11.h"

#include "platform/text.h"

namespace zrs {

namespace {
constexpr int32_t kPublicCount = cpParamCount - 2;
constexpr int32_t kKeyLengthParam = 10;
}  // namespace

int32_t TCryptoPro11Engine::InternalNumber(int32_t i) {
  if (i < 1 || i > kPublicCount) return -1;
  return i <= 9 ? i : i + 1;
}

void TCryptoPro11Engine::ReadEngineParam(int32_t N, std::u16string& Value) {
  if (N == cpProvider) {
    Value = kProviderName;
  } else if (N == kKeyLengthParam) {
    Value = kKeyLength;
  } else {
    TCryptoAPI20Engine::ReadEngineParam(N, Value);
    if (N == cpUIDLocation || N == cpContainerNameLocation) {
      Value = plat::UpperCase16(Value);
      if (Value.empty()) Value = u"CN";
    }
  }
}

void TCryptoPro11Engine::StoreIncludeSignerCert(const std::u16string& Value) {
  TCryptoEngine::SetCryptoParamValue(cpIncludeSignerCert + 1, Value.c_str());
}

int32_t TCryptoPro11Engine::GetCryptoParamNumber() { return kPublicCount; }

void TCryptoPro11Engine::GetCryptoParamName(int32_t i, char16_t* Name) {
  int32_t n = InternalNumber(i);
  if (n < 0) return TCryptoEngine::GetCryptoParamName(0, Name);  // out of range: an empty text
  TCryptoEngine::GetCryptoParamName(n + 1, Name);
}

void TCryptoPro11Engine::GetCryptoParamValue(int32_t i, char16_t* Value) {
  int32_t n = InternalNumber(i);
  if (n < 0) return TCryptoEngine::GetCryptoParamValue(0, Value);
  TCryptoEngine::GetCryptoParamValue(n + 1, Value);
}

int32_t TCryptoPro11Engine::SetCryptoParamValue(int32_t i, const char16_t* Value) {
  int32_t n = InternalNumber(i);
  if (n < 0) return -1;
  return TCryptoEngine::SetCryptoParamValue(n + 1, Value);
}

int32_t TCryptoPro11Engine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, char16_t* aParamInfo,
                                         int32_t& aInfoLength) {
  // Public number 0 names no parameter; passing it on would describe the hidden provider. A
  // number past the public ones names none either (and would overflow when shifted).
  const int32_t n = InternalNumber(aParamNum);
  if (n < 0) return kCapiNoParamNumber;
  return TCryptoAPI20Engine::GetParamInfo(n + 1, aParamType, aParamInfo, aInfoLength);
}

}  // namespace zrs
