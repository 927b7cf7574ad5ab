// TOSSLEngine: signatures, hashes and envelopes, each through the wrapper of the parameter set.
#include <cstring>

#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "ossl_engine.h"
#include "ossl_utils.h"
#include "platform/text.h"

namespace zrs {

namespace {

// The leading integer of a text as the system reads numbers: digits with an optional sign only.
bool ParseInt(const std::u16string& text, int& value) {
  // Only a text that is a number from end to end is accepted; "12a" and " 12" both fail. On
  // failure value is left untouched, so the caller needs its own default.
  std::string s = plat::Utf16ToUtf8(text);
  if (s.empty()) return false;
  // i is the index of the first digit, so a lone sign gives i == s.size() and is refused.
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // Nine characters, sign included, reach 999999999 at most. That fits a 32-bit int, so std::stoi
  // below can't throw for range.
  if (i == s.size() || s.size() > 9) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  value = std::stoi(s);
  return true;
}

// The wrapper hands out signer names in code page 1251, while callers of the engine get UTF-16. A
// name longer than maxLen is cut, and the result is still success.
int32_t WriteSignerUID(const std::string& uid, char16_t* UID, int32_t maxLen) {
  CopyTextCut(std::u16string_view(plat::Cp1251ToUtf16(uid)), UID, TOutCapacity::WithoutZero(maxLen));
  return 0;
}

}  // namespace

// An empty or malformed opSignMode counts as mode 2, which selects the newer group of codes in
// GetHashAlg.
int TOSSLEngine::SignModeNumber() const {
  int v = 2;
  return ParseInt(Param(opSignMode), v) ? v : 2;
}

// The same name maps to different codes by sign mode: "SHA" is 1 below mode 2 and 3 from mode 2
// up. "SHA1" is known only from mode 2 up. Letter case doesn't matter, and 0 means that the method
// is unknown, which callers must turn into osslBadHashAlg.
int TOSSLEngine::GetHashAlg() const {
  std::u16string m = plat::UpperCase16(Param(opHashMethod));
  if (SignModeNumber() < 2) {
    if (m == u"SHA") return 1;
    if (m == u"MD5") return 2;
    return 0;
  }
  if (m == u"SHA1") return 4;
  if (m == u"SHA") return 3;
  if (m == u"MD5") return 5;
  return 0;
}

int32_t TOSSLEngine::SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize, const char16_t*) {
  return Guard("SignData", [&]() -> int32_t {
    // A null pointer is accepted together with size 0, which stands for empty data.
    if ((!mData && mSize > 0) || mSize < 0) return osslBadArgument;
    // The caller's size is its buffer's capacity. A signature never exceeds
    // GetMaxSignatureLength: a smaller buffer is refused before the key's password is asked.
    if (auto done = CheckOutCapacity(osslBadArgument, GetMaxSignatureLength(), mSignData, mSignSize)) return *done;
    int32_t lastLoad = 0, lastReq = 0;
    // Both values are passed on to the wrapper with the signing call; a failure here ends the call
    // before the wrapper is opened.
    int32_t rc = GetKeyTimeOuts(lastLoad, lastReq);
    if (rc != osslOk) return rc;
    int hash = GetHashAlg();
    if (hash == 0) return osslBadHashAlg;
    // Codes 1 and 2 digest only a prefix of the data; such signatures are made only on request.
    if ((hash == 1 || hash == 2) && Param(opLegacyHashCodes) != u"1") {
      CryptDebugOut(u"SignData - hash code " + plat::DecimalText(hash) +
                    u" refused: it signs only the first bytes of the data");
      return osslBadHashAlg;
    }
    TOSSLParam p;
    TOpenSSL_DLL* api = nullptr;
    rc = OpenWrapper(p, api);
    if (rc != osslOk) return rc;
    std::vector<uint8_t> sig;
    rc = api->SignData(p, hash, lastLoad, lastReq, mData, mSize, sig);
    if (rc != osslOk) return rc;
    // On the way in mSignSize is the capacity, on the way out the length of the signature. AddSign
    // relies on both.
    return CopyToOutBuffer(osslBadArgument, sig.data(), sig.size(), mSignData, &mSignSize);
  });
}

// Shared body of VerifyData and VerifySignWOCheckValidity, which differ only in ValChk and in the
// operation name given to Guard. UID is written only after the wrapper has accepted the signature.
int32_t TOSSLEngine::Verify(const char* aOperation, bool ValChk, const void* mData, int32_t mSize,
                            const void* mSignData, int32_t mSignSize, char16_t* UID) {
  if (!UID) return osslBadArgument;
  return Guard(aOperation, [&]() -> int32_t {
    if ((!mData && mSize > 0) || mSize < 0) return osslBadArgument;
    TOSSLParam p;
    TOpenSSL_DLL* api = nullptr;
    int32_t rc = OpenWrapper(p, api);
    if (rc != osslOk) return rc;
    std::string signer;
    rc = api->VerifySign(p, SignModeNumber(), ValChk, mData, mSize, mSignData, mSignSize, signer);
    if (rc != osslOk) return rc;
    return WriteSignerUID(signer, UID, GetMaxUIDLength());
  });
}

int32_t TOSSLEngine::VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                                char16_t* UID) {
  return Verify("VerifyData", true, mData, mSize, mSignData, mSignSize, UID);
}

int32_t TOSSLEngine::VerifySignWOCheckValidity(const void* mData, int32_t mSize, const void* mSignData,
                                               int32_t mSignSize, char16_t* UID) {
  return Verify("VerifySignWOCheckValidity", false, mData, mSize, mSignData, mSignSize, UID);
}

int32_t TOSSLEngine::AddSign(void* mData, int32_t& mSize, const char16_t* UID) {
  return Guard("AddSign", [&]() -> int32_t {
    if ((!mData && mSize > 0) || mSize < 0) return osslBadArgument;
    // The scratch buffer has the full maximum length because SignData refuses a smaller one, even
    // if the actual signature would fit.
    std::vector<uint8_t> sig(static_cast<size_t>(GetMaxSignatureLength()));
    int32_t size = static_cast<int32_t>(sig.size());
    int32_t rc = SignData(mData, mSize, sig.data(), size, UID);
    if (rc != osslOk) return rc;
    // The signature and the data size go behind the data, into the room of GetMaxSignAddition.
    sig.resize(static_cast<size_t>(size));
    uint32_t d = static_cast<uint32_t>(mSize);
    // The size is stored with its lowest byte first, whatever the platform: 300 becomes 2C 01 00
    // 00. RemoveSignature reads it back in this order.
    for (int i = 0; i < 4; ++i) sig.push_back(static_cast<uint8_t>(d >> (8 * i)));
    int32_t room = GetMaxSignAddition();
    rc = CopyToOutBuffer(osslBadArgument, sig.data(), sig.size(), static_cast<uint8_t*>(mData) + mSize, &room);
    // room has gone from capacity to the number of bytes appended, so mSize now covers data,
    // signature and the four size bytes. On failure mSize keeps its old value.
    if (rc == osslOk) mSize += room;
    return rc;
  });
}

// Undoes AddSign by shortening mSize; the bytes in the buffer stay as they are. The signature must
// pass VerifyData first, validity check included, and on failure mSize is unchanged.
int32_t TOSSLEngine::RemoveSignature(void* mData, int32_t& mSize, const char16_t*) {
  return Guard("RemoveSignature", [&]() -> int32_t {
    if (!mData) return osslBadArgument;
    CryptDebugOut(u"RemoveSignature: whole size " + plat::DecimalText(mSize));
    // The least possible block is empty data, one signature byte and the four size bytes.
    if (mSize < 5) return osslBadSignedData;
    const auto* b = static_cast<const uint8_t*>(mData);
    const uint8_t* t = b + mSize - 4;
    int32_t D = static_cast<int32_t>(uint32_t(t[0]) | (uint32_t(t[1]) << 8) | (uint32_t(t[2]) << 16) |
                                     (uint32_t(t[3]) << 24));
    CryptDebugOut(u"RemoveSignature: RealDataSize " + plat::DecimalText(D));
    // This leaves at least one byte for the signature. With mSize 431 and D 300, the signature is
    // the 127 bytes from offset 300 and the stored size starts at 427. A stored size with its top
    // bit set comes out negative and is refused too.
    if (D < 0 || D > mSize - 5) return osslBadSignedData;
    // Verify writes up to GetMaxUIDLength() characters here, so the array must grow along with
    // that limit. The name itself is not used.
    char16_t signer[51] = {};
    int32_t rc = VerifyData(b, D, b + D, mSize - D - 4, signer);
    if (rc != osslOk) return rc;
    mSize = D;
    return osslOk;
  });
}

// Cuts the signer prefix off a signature without verifying it, so neither key nor wrapper is
// needed.
int32_t TOSSLEngine::GetPureSign(const void* aSign, int32_t aSignSize, int32_t aOutType, void* aPureSign,
                                 int32_t& aPureSignLen) {
  return Guard("GetPureSign", [&]() -> int32_t {
    if (!aSign || aSignSize <= 0) return osslBadSignedData;
    const auto* s = static_cast<const uint8_t*>(aSign);
    const void* nul = std::memchr(s, 0, static_cast<size_t>(aSignSize));
    int32_t uidLen = nul ? static_cast<int32_t>(static_cast<const uint8_t*>(nul) - s) : aSignSize;
    // The block is the UID, a zero, one more byte that is skipped unread, then the bare signature.
    // With 20 bytes and a UID of 5, the signature is the 13 bytes from offset 7. Without a zero,
    // uidLen is the whole size and rest is -2, which the next check refuses.
    int32_t rest = aSignSize - uidLen - 2;
    if (uidLen == 0 || uidLen > GetMaxUIDLength() || rest <= 0) return osslBadSignedData;
    return CopyToOutBufferEx(osslBadArgument, s + uidLen + 2, static_cast<size_t>(rest), aPureSign, &aPureSignLen,
                             OutTypeFromInt(aOutType));
  });
}

int32_t TOSSLEngine::HashData(const void* aBuffer, int32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                              int32_t& aHashSize) {
  return Guard("HashData", [&]() -> int32_t {
    if ((!aBuffer && aBufSize > 0) || aBufSize < 0) return osslBadArgument;
    int hash = GetHashAlg();
    if (hash == 0) return osslBadHashAlg;
    TOSSLParam p;
    TOpenSSL_DLL* api = nullptr;
    int32_t rc = OpenWrapper(p, api);
    if (rc != osslOk) return rc;
    // Output form and buffer size are left to the wrapper, unlike in GetPureSign, which converts
    // the result itself.
    return api->HashData(aBuffer, aBufSize, hash, aOutType, aHashBuffer, aHashSize);
  });
}

// ---- Envelopes ----------------------------------------------------------------------------------

int32_t TOSSLEngine::EncodeData(void* mData, int32_t& mSize, const char16_t* UID) {
  return Guard("EncodeData", [&]() -> int32_t {
    if ((!mData && mSize > 0) || mSize < 0) return osslBadArgument;
    std::u16string list = plat::FromPtr16(UID);
    // The configured recipients are used only when the caller names none; the two lists are never
    // merged.
    if (list.empty()) {
      list = TrimText(Param(opEncryptForUID));
    }
    if (list.empty()) return osslBadRecipientUID;
    std::vector<std::u16string> uids;
    DecodeUIDsList(list, uids);
    std::vector<std::string> recipients;
    // The wrapper takes recipient names in code page 1251, the same encoding in which it returns
    // signers.
    for (const auto& u : uids) recipients.push_back(plat::Utf16ToCp1251(u));
    std::u16string m = plat::UpperCase16(Param(opEncryptMethod));
    // An unknown or empty method gives 0 and is refused before the wrapper is opened; there is no
    // default cipher.
    int method = m == u"RC4" ? 1 : m == u"RC2_ECB" ? 2 : m == u"RC2_CBC" ? 3 : m == u"RC5_ECB" ? 4 : m == u"RC5_CBC" ? 5 : 0;
    if (method == 0) return osslBadCipher;
    TOSSLParam p;
    TOpenSSL_DLL* api = nullptr;
    int32_t rc = OpenWrapper(p, api);
    if (rc != osslOk) return rc;
    // The caller's buffer holds the data and GetMaxAdditionEx of the list.
    int32_t capacity = mSize + TOpenSSL_DLL::GetMaxEncodeAddition(static_cast<int32_t>(recipients.size()));
    return api->EncryptData(p, true, method, recipients, mData, mSize, capacity);
  });
}

int32_t TOSSLEngine::DecodeData(void* mData, int32_t& mSize, const char16_t*) {
  return Guard("DecodeData", [&]() -> int32_t {
    // Unlike EncodeData, a null buffer is refused even with size 0.
    if (!mData || mSize < 0) return osslBadArgument;
    int32_t lastLoad = 0, lastReq = 0;
    int32_t rc = GetKeyTimeOuts(lastLoad, lastReq);
    if (rc != osslOk) return rc;
    TOSSLParam p;
    TOpenSSL_DLL* api = nullptr;
    rc = OpenWrapper(p, api);
    if (rc != osslOk) return rc;
    return api->DecryptData(p, lastLoad, lastReq, mData, mSize);
  });
}

// The result depends on the number of names in the list, not on the names or the data size. If the
// wrapper can't be opened, its error code comes back in place of a length, so callers must tell
// the two apart.
int32_t TOSSLEngine::GetMaxAdditionEx(const char16_t* aUIDs) {
  TOSSLParam p;
  TOpenSSL_DLL* api = nullptr;
  int32_t rc = OpenWrapper(p, api);
  if (rc != osslOk) return rc;
  std::vector<std::u16string> uids;
  DecodeUIDsList(plat::FromPtr16(aUIDs), uids);
  return TOpenSSL_DLL::GetMaxEncodeAddition(static_cast<int32_t>(uids.size()));
}

}  // namespace zrs
