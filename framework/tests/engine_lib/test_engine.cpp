// A test engine: implements the six operations every engine supplies in the plainest way, and
// raises inside chosen operations on request, so that the tests can reach every stub of the
// export layer through dlopen as a real caller would.
//
// Parameters: 1 "UID" (the current user), 2 "Throw" (name of the operation that raises),
// 3 "TokenID" (what GetTokenID answers; empty: the base answer).
// "Signature": 4 bytes of an FNV-1a hash of the data followed by the signer's UID in UTF-16.
// SignData with the UID "fail" answers -5. EncodeData/DecodeData XOR the data with 0x5A.
// GetCryptObj("throw") raises; GetCryptObj("none") gives no engine.
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "framework/export_layer.h"
#include "platform/text.h"

#ifndef ZRS_TEST_ENGINE_PLAIN
#define ZRS_TEST_ENGINE_PLAIN 0
#endif

namespace zrs {
namespace {

uint32_t Fnv1a(const void* data, int32_t size) {
  uint32_t h = 2166136261u;
  auto* p = static_cast<const unsigned char*>(data);
  for (int32_t i = 0; i < size; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

class TTestEngine : public TCryptoEngine {
 public:
  TTestEngine() {
    AddParam(u"UID", u"TestUser");
    AddParam(u"Throw", u"");
    AddParam(u"TokenID", u"");
  }
  std::u16string ClassName() const override { return u"TTestEngine"; }

  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override {
    MaybeThrow(u"GetEncodeUIDBySignUID");
    MoveSafe(SignUID, EncodeUID, GetMaxUIDLength());
    return 0;
  }
  int32_t GetCurrentUID(char16_t* CurrentUID) override {
    MaybeThrow(u"GetCurrentUID");
    MoveSafe(ParamValue(1).c_str(), CurrentUID, GetMaxUIDLength());
    return 0;
  }
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t*) override {
    MaybeThrow(u"EncodeData");
    Xor(mData, mSize);
    return 0;
  }
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t*) override {
    MaybeThrow(u"DecodeData");
    Xor(mData, mSize);
    return 0;
  }
  int32_t SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override {
    MaybeThrow(u"SignData");
    std::u16string uid = plat::FromPtr16(UID);
    if (uid == u"fail") return -5;
    if (uid.empty()) uid = ParamValue(1);
    uint32_t h = Fnv1a(mData, mSize);
    int32_t need = static_cast<int32_t>(4 + uid.size() * 2);
    if (mSignSize < need) return -6;
    std::memcpy(mSignData, &h, 4);
    std::memcpy(static_cast<char*>(mSignData) + 4, uid.data(), uid.size() * 2);
    mSignSize = need;
    return 0;
  }
  int32_t VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                     char16_t* UID) override {
    MaybeThrow(u"VerifyData");
    if (mSignSize < 4) return -7;
    uint32_t h;
    std::memcpy(&h, mSignData, 4);
    if (h != Fnv1a(mData, mSize)) return -8;
    std::u16string signer(static_cast<size_t>(mSignSize - 4) / 2, u'\0');
    std::memcpy(signer.data(), static_cast<const char*>(mSignData) + 4, signer.size() * 2);
    if (UID[0] == 0) return MoveSafe(signer.c_str(), UID, GetMaxUIDLength()) ? 0 : -9;
    return signer == UID ? 0 : -10;
  }

  // Operations that raise on request, one per stub kind and dispatcher.
  int32_t GetMaxSignatureLength() override {
    MaybeThrow(u"GetMaxSignatureLength");
    return TCryptoEngine::GetMaxSignatureLength();
  }
  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override {
    MaybeThrow(u"GetCryptoErrorString");
    TCryptoEngine::GetCryptoErrorString(ErrorCode, ErrorStr);
  }
  bool IsDifferentKeys() override {
    MaybeThrow(u"IsDifferentKeys");
    return false;
  }
  void ResetAllKeys() override {
    ++resets_;
    MaybeThrow(u"ResetAllKeys");
  }
  int32_t GetRemoteGenType() override { return resets_; }  // lets tests see the key-cache resets
  int32_t IncludePKBuffer(int32_t, void*, int32_t aDataSize) override {
    MaybeThrow(u"IncludePKBuffer");
    return 1000 + aDataSize;  // shows that Import key 3 reached this override
  }
  int32_t ExportCrlsReport(int32_t, void*, int32_t&) override {
    MaybeThrow(u"ExportCrlsReport");
    return kNotSupported;
  }
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, char16_t* aParamInfo,
                       int32_t& aInfoLength) override {
    MaybeThrow(u"GetParamInfo");
    return TCryptoEngine::GetParamInfo(aParamNum, aParamType, aParamInfo, aInfoLength);
  }
  int32_t ExportRandomBuffer(void* aData, int32_t aDataSize) override {
    if (aData && aDataSize > 0) std::memset(aData, 0xAB, static_cast<size_t>(aDataSize));
    return 0;
  }
  int32_t CheckSignAlgCompatible(const std::u16string& EngineType, const std::u16string& Param,
                                 bool& Compatible) override {
    Compatible = EngineType == Param;
    return 0;
  }
  int32_t GetTokenID(std::string& sID) override {
    std::u16string id = ParamValue(3);
    if (id.empty()) return TCryptoEngine::GetTokenID(sID);
    sID = plat::Utf16ToCp1251(id);
    return 0;
  }

 private:
  void MaybeThrow(std::u16string_view op) {
    if (ParamValue(2) == op) throw std::runtime_error("raised on request");
  }
  static void Xor(void* data, int32_t size) {
    auto* p = static_cast<unsigned char*>(data);
    for (int32_t i = 0; i < size; ++i) p[i] ^= 0x5A;
  }
  int32_t resets_ = 0;
};

struct TTestEngineLibrary {
  static constexpr TStubVariant kVariant = ZRS_TEST_ENGINE_PLAIN ? TStubVariant::Plain : TStubVariant::Guarded;
  static constexpr int32_t kExceptionCode = -2;
  static constexpr int32_t kPlainFailureCode = -3;
  static constexpr bool kSetLibraryRoot = !ZRS_TEST_ENGINE_PLAIN;
  static constexpr std::array<std::u16string_view, 3> kCompatibles{u"Test Engine", u"OpenSSL", u"Message-PRO"};
  static TCryptoEngine* CreateEngine(std::u16string_view aEngineType) {
    if (aEngineType == u"throw") throw std::runtime_error("constructor raised");
    if (aEngineType == u"none") return nullptr;
    return new TTestEngine();
  }
};

}  // namespace
}  // namespace zrs

ZRS_DEFINE_ENGINE_EXPORTS(zrs::TTestEngineLibrary)
