// engine_core_ops: the engine's message operations (EncodeData, DecodeData, SignData,
// VerifyData) and ResetAllKeys over the shared wrapper.
#include <string>

#include "algorithm_names.h"
#include "ce_capi2.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "message_ops.h"
#include "operation_callbacks.h"
#include "platform/text.h"
#include "pubkey_identifiers.h"
#include "wrapper_cert_ops.h"

namespace zrs {

namespace {

std::u16string Num(int64_t v) { return plat::Utf8ToUtf16(std::to_string(v)); }

// The parameter lines of the diagnostic dumps, the three paths root-expanded.
std::u16string ParamDump(TCryptoAPI20Engine& e) {
  // The position of a label is the index of its engine parameter, so the order must follow the cp
  // constants, and the loop bound of 10 must match the number of labels.
  static const char16_t* const kLabels[] = {u"Crypto Provider: ",         u"User UID (Common name): ",
                                            u"User certificate file: ",   u"CA certificates dir: ",
                                            u"Abonents cerificates dir: ", u"Hash Algorithm: ",
                                            u"Encrypt Algorithm: ",       u"Encrypt for UID: ",
                                            u"Key request time out: ",    u"Last operation key time out: "};
  std::u16string s;
  for (int32_t i = 0; i < 10; ++i) {
    std::u16string v = e.EngineParam(i);
    // The range test relies on cpUserCertFile to cpAbonentDir being consecutive indexes.
    if (i >= cpUserCertFile && i <= cpAbonentDir) v = e.ExpandRootPath(v);
    s += u"\n\r" + std::u16string(kLabels[i]) + v;
  }
  return s;
}

}  // namespace

// Encrypts in place: the envelope replaces the data in mData and mSize becomes its length. The
// missing-setting checks return their own codes before any cryptographic work: 12 without an
// encryption algorithm, 29 without a recipient.
int32_t TCryptoAPI20Engine::EncodeData(void* mData, int32_t& mSize, const char16_t* UID) {
  CryptDebugOut(u"Encode enter in function (CAPI2.0)");
  if (Trim16(EngineParam(cpUIDLocation)).empty()) return kCapiNoUIDLocation;
  if (!mData || mSize < 0) return kCapiNullPointer;
  // The scope object stays alive until the function returns, so it covers both the library setup
  // and the encryption.
  TOperationCallbackScope callbacks(*this);
  TCryptoAPI20_DLL* dll = nullptr;
  if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
  std::u16string alg = EngineParam(cpEncryptAlg);
  if (alg.empty()) return 12;
  std::u16string recipients;
  // A null pointer cannot be assigned to a string, hence the separate branch. Null and empty UIDs
  // then end up alike: the recipients come from cpEncryptForUID.
  if (!UID) {
    CryptDebugOut(u"Encode for NIL!!!");
  } else {
    recipients = UID;
  }
  if (recipients.empty()) recipients = EngineParam(cpEncryptForUID);
  if (recipients.empty()) return 29;
  CryptDebugOut(u"Encode: \n\rEncode for: " + recipients + u"=" + ParamDump(*this));
  try {
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    CryptDebugOut(u"Init OK, Encode Start: " + Num(mSize));
    uint32_t size = uint32_t(mSize);
    // The caller made room for the envelope: the data and GetMaxEncodeAddition bytes.
    uint32_t capacity = size + uint32_t(GetMaxEncodeAddition());
    int32_t r = EncryptBuffer(*dll, mData, size, capacity, GetEncryptAlgOID(*this), recipients, ident, dll->LastReq,
                              dll->LastLoad, false);
    // Result 5 also passes on the size that EncryptBuffer left; with other errors mSize keeps the
    // value the caller gave.
    if (r == 0 || r == 5) mSize = int32_t(size);
    CryptDebugOut(u"Encode BufSize: " + Num(mSize));
    return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"EncodeData", e);
    return kCapiException;
  }
}

// Decrypts in place. The UID argument is ignored, since DecryptBuffer is given the identifiers
// from the engine parameters instead. mSize changes only on success.
int32_t TCryptoAPI20Engine::DecodeData(void* mData, int32_t& mSize, const char16_t*) {
  if (Trim16(EngineParam(cpUIDLocation)).empty()) return kCapiNoUIDLocation;
  if (!mData || mSize < 0) return kCapiNullPointer;
  TOperationCallbackScope callbacks(*this);
  TCryptoAPI20_DLL* dll = nullptr;
  if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
  try {
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    uint32_t size = uint32_t(mSize);
    int32_t r = DecryptBuffer(*dll, mData, size, ident, dll->LastReq, dll->LastLoad,
                              GetEncryptAlgOID(*this));
    if (r == 0) mSize = int32_t(size);
    return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"DecodeData", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                                     const char16_t* UID) {
  return InternalSignData(mData, mSize, mSignData, mSignSize, UID, false);
}

// Writes a signature of Data into a separate buffer, leaving the data unchanged. The branches all
// set one result and meet at the end, so the closing log line appears for refused calls as well.
// SignData is this call with bInstallCert off.
int32_t TCryptoAPI20Engine::InternalSignData(const void* Data, int32_t Size, void* Sign, int32_t& SignSize,
                                             const char16_t* aUID, bool bInstallCert) {
  int32_t result = 0;
  if (Trim16(EngineParam(cpUIDLocation)).empty()) {
    result = kCapiNoUIDLocation;
  } else if (!Data || !Sign || Size < 0) {
    result = kCapiNullPointer;
  } else {
    TOperationCallbackScope callbacks(*this);
    TCryptoAPI20_DLL* dll = nullptr;
    result = GetCryptoAPI(true, dll, false);
    if (result == 0) {
      try {
        // Only "NO", in any letter case, leaves the signer's certificate out; an empty parameter
        // includes it.
        bool includeCert = plat::UpperCase16(EngineParam(cpIncludeSignerCert)) != u"NO";
        TPubKeyIdentifiers ident;
        FillPubKeyIdentifiers(*this, ident, true, 0);
        CryptDebugOut(u"Sign: \n\rInit Store result: 0\n\rEncode for: " + std::u16string(aUID ? aUID : u"") +
                      ParamDump(*this));
        // The caller's buffer holds GetMaxSignatureLength bytes.
        SignSize = GetMaxSignatureLength();
        // SignSize goes in as the capacity set just above, so whatever the caller had in it plays
        // no part.
        result = SignBuffer(*dll, Data, uint32_t(Size), Sign, SignSize, ident,
                            GetHashAlgOID(*this), dll->LastReq, dll->LastLoad,
                            plat::Utf16ToCp1251(Trim16(EngineParam(cpTokenID))), includeCert, bInstallCert);
        CryptDebugOut(u"Sign " + Num(result) + u"BufSize: " + Num(Size));
      } catch (const std::exception& e) {
        StoreExceptionInfo(u"SignData", e);
        result = kCapiException;
      }
    }
  }
  CryptDebugOut(u"Sign finished!");
  return result;
}

// Drops the objects cached in the shared wrapper. There is no result to return, so without a UID
// location or a loaded library it just leaves.
void TCryptoAPI20Engine::ResetAllKeys() {
  CryptDebugOut(u"################# Ms Capi - Clear Cash Start");
  if (Trim16(EngineParam(cpUIDLocation)).empty()) return;
  TCryptoAPI20_DLL* dll = nullptr;
  if (GetCryptoAPI(true, dll, false) != 0) return;
  CryptDebugOut(u"################# Ms Capi StoreMultiUseSynchronizer - Enter");
  // The clearing runs between StartKeyOperation and EndKeyOperation, and the two must stay paired.
  // The exception is caught inside, so a failed clearing still reaches EndKeyOperation.
  dll->StartKeyOperation();
  try {
    ClearGlobalObjects(*dll);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ResetAllKeys", e);
  }
  dll->EndKeyOperation();
  CryptDebugOut(u"################# Ms Capi StoreMultiUseSynchronizer - Leave");
}

}  // namespace zrs
