// TMPro2xCryptoEngine: signing, verification, encryption and decryption. Every operation checks
// its arguments, gets the wrapper of the current parameter set, and runs with this engine's own
// password callbacks; an exception gives -102 with "TMPro2xCryptoEngine.<operation>: ..." stored.
#include <chrono>
#include <cstring>
#include <vector>

#include "framework/boundary_guard.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "framework/text_trim.h"
#include "mpro2x_engine.h"
#include "mpro2x_operation.h"
#include "platform/text.h"

namespace zrs {

TMProDLL::TTime TMPro2xCryptoEngine::KeyTimeOut() const {
  int64_t seconds = 0;
  const std::string text = plat::Utf16ToUtf8(Trim16(ParamValue(mpPrivateKeysTimeout)));
  try {
    size_t used = 0;
    seconds = text.empty() ? 0 : std::stoll(text, &used);
    if (used != text.size()) seconds = 0;
  } catch (...) {
    seconds = 0;  // a malformed value is no time-out
  }
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

void TMPro2xCryptoEngine::WriteDetailErrors(int32_t result) {
  if (result == 0 || !IsMProLoaded() || !MPro().PrintDetailErrors) return;
  const std::u16string file = ExpandRootPath(ParamValue(mpDetailErrorFile));
  if (Trim16(file).empty()) return;
  CryptDebugOut(u"PrintDetailErrors to " + file);
  ZRS_OUTSIDE_CALL(MPro(), PrintDetailErrors, plat::Utf16ToCp1251(file).c_str());
  CryptDebugOut(u"PrintDetailErrors OK");
}

int32_t TMPro2xCryptoEngine::SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                                      const char16_t*) {
  if (!mData || !mSignData || mSize < 1) return kMProBadArgument;
  // No signature exceeds GetMaxSignatureLength: a smaller buffer is refused before the key's
  // password is asked, so a typed password is never spent on a signature that cannot be delivered.
  if (auto done = CheckOutCapacity(MP_E_BUFFER_TOO_SMALL, GetMaxSignatureLength(), mSignData, mSignSize)) return *done;
  return Operation("SignData", true, [&](TMProDLL& w, TMProDLL::TTime t) {
    return w.SignData(t, const_cast<void*>(mData), mSize, mSignData, mSignSize, false);
  });
}

int32_t TMPro2xCryptoEngine::AddSign(void* mData, int32_t& mSize, const char16_t*) {
  if (!mData || mSize < 1) return kMProBadArgument;
  return Operation("AddSign", false, [&](TMProDLL& w, TMProDLL::TTime t) {
    int32_t capacity = GetMaxSignatureLength() + mSize;
    const int32_t r = w.SignData(t, mData, mSize, nullptr, capacity, false);
    mSize = capacity;
    return r;
  });
}

int32_t TMPro2xCryptoEngine::VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                                        char16_t* UID) {
  if (!mData || !mSignData || !UID || mSize < 1 || mSignSize < 1) return kMProBadArgument;
  return Operation("VerifyData", true, [&](TMProDLL& w, TMProDLL::TTime t) {
    std::u16string signer;
    int32_t size = mSize;
    int32_t r = w.VerifyData(t, const_cast<void*>(mData), size, mSignData, mSignSize, signer);
    if (r == 0 && !CopyTextWhole(std::u16string_view(signer), UID, TOutCapacity::WithoutZero(GetMaxUIDLength())))
      r = kMProStringLength;
    return r;
  });
}

int32_t TMPro2xCryptoEngine::RemoveSignature(void* mData, int32_t& mSize, const char16_t* aUID) {
  if (!mData || !aUID || mSize < 1) return kMProBadArgument;
  // The signer is checked but not handed out: the UID argument of this entry point is an input
  // text, with no capacity stated for an answer.
  std::u16string signer;
  return RemoveSignatureOf(mData, mSize, signer);
}

int32_t TMPro2xCryptoEngine::RemoveSignatureOf(void* mData, int32_t& mSize, std::u16string& signer) {
  return Operation("RemoveSignature", false, [&](TMProDLL& w, TMProDLL::TTime t) {
    int32_t size = mSize;
    const int32_t r = w.VerifyData(t, mData, size, nullptr, mSize, signer);
    if (r == 0) mSize = size;
    return r;
  }, u"TMProCryptoEngine");
}

int32_t TMPro2xCryptoEngine::VerifySignWOCheckValidity(const void* mData, int32_t mSize, const void* mSignData,
                                                       int32_t mSignSize, char16_t* UID) {
  if (!mData || !mSignData || !UID || mSize < 1 || mSignSize < 1) return kMProBadArgument;
  return Operation("VerifySignWOCheckValidity", true, [&](TMProDLL& w, TMProDLL::TTime t) {
    std::u16string signer;
    int32_t size = mSize;
    int32_t r = w.VerifyDataWOCheckValidity(t, const_cast<void*>(mData), size, mSignData, mSignSize, signer);
    if (r == 0 && !CopyTextWhole(std::u16string_view(signer), UID, TOutCapacity::WithoutZero(GetMaxUIDLength())))
      r = kMProStringLength;
    return r;
  });
}

int32_t TMPro2xCryptoEngine::GetPureSign(const void* aSign, int32_t aSignSize, int32_t aOutType, void* aPureSign,
                                         int32_t& aPureSignLen) {
  if (!aSign || aSignSize == 0) return kMProBadArgument;
  return Operation("GetPureSign", true, [&](TMProDLL& w, TMProDLL::TTime) {
    std::string value;
    if (int32_t r = w.GetSignatureValue(aSign, aSignSize, value)) return r;
    return CopyToOutBufferEx(kMProBadArgument, value.data(), value.size(), aPureSign, &aPureSignLen,
                             OutTypeFromInt(aOutType));
  });
}

int32_t TMPro2xCryptoEngine::GetCurrentUID(char16_t* CurrentUID) {
  return Operation("GetCurrentUID", false, [&](TMProDLL& w, TMProDLL::TTime) {
    if (!CurrentUID) return int32_t{MP_E_NULL_PARAM};
    std::u16string uid;
    int32_t r = w.GetCurrentUID(uid);
    if (r == 0 && !CopyTextWhole(std::u16string_view(uid), CurrentUID, TOutCapacity::WithoutZero(GetMaxUIDLength())))
      r = kMProStringLength;
    return r;
  });
}

int32_t TMPro2xCryptoEngine::EncodeData(void* mData, int32_t& mSize, const char16_t* UID) {
  if (!mData || mSize < 1) return kMProBadArgument;
  return Operation("EncodeData", true, [&](TMProDLL& w, TMProDLL::TTime t) {
    std::u16string uids = UID ? std::u16string(UID) : std::u16string();
    if (uids.empty()) uids = Trim16(ParamValue(mpEncryptForUID));
    // The caller sized its buffer for every recipient (GetMaxAdditionEx): the envelope must fit there.
    std::vector<std::u16string> list;
    DecodeUIDsList(uids, list);
    const int64_t room = static_cast<int64_t>(mSize) +
                         static_cast<int64_t>(GetMaxEncodeAddition()) * std::max<int64_t>(1, static_cast<int64_t>(list.size()));
    return w.EncodeData(t, mData, mSize, static_cast<int32_t>(std::min<int64_t>(room, INT32_MAX)), uids);
  });
}

int32_t TMPro2xCryptoEngine::DecodeData(void* mData, int32_t& mSize, const char16_t* UID) {
  if (!mData || !UID || mSize < 1) return kMProBadArgument;
  return Operation("DecodeData", true, [&](TMProDLL& w, TMProDLL::TTime t) { return w.DecodeData(t, mData, mSize); });
}

int32_t TMPro2xCryptoEngine::IncludeSelfPKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize < 1 || aDataSize > 8192) return kMProBadArgument;
  return Operation("IncludeSelfPKBufferCashOnly", true,
                   [&](TMProDLL& w, TMProDLL::TTime) { return w.LoadSelfCertificate(aData, aDataSize); });
}

int32_t TMPro2xCryptoEngine::IncludeCAKeyBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize < 1 || aDataSize > 8192) return kMProBadArgument;
  return Operation("IncludeCAKeyBufferCashOnly", true,
                   [&](TMProDLL& w, TMProDLL::TTime) { return w.LoadCACertificate(aData, aDataSize); });
}

int32_t TMPro2xCryptoEngine::DeleteSelfKey(int32_t, void* aData, int32_t aDataSize) {
  return Operation("DeleteSelfKey", true, [&](TMProDLL& w, TMProDLL::TTime t) {
    return w.DeleteSelfKey(t, DelKeyRequestFunc(), aData, aDataSize);
  });
}

int32_t TMPro2xCryptoEngine::ExportDecryptedData(const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                                 void* aData, int32_t& aDataSize) {
  return GuardedCall("ExportDecryptedData", this, kMProException, [&] {
    if (!aData) {
      aDataSize = aParamDataSize;
      return 0;
    }
    if (aDataSize < aParamDataSize || aFlags != 100 || !aParamData || aParamDataSize < 1) {
      aDataSize = aParamDataSize;
      return int32_t{kMProBadArgument};
    }
    aDataSize = aParamDataSize;
    std::memcpy(aData, aParamData, static_cast<size_t>(aParamDataSize));
    char16_t uid[1] = {0};
    return DecodeData(aData, aDataSize, uid);
  });
}

}  // namespace zrs
