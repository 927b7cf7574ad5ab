// engine_core_ops: the engine's message operations (EncodeData, DecodeData, SignData,
// VerifyData), ResetAllKeys and the partners' certificates (IncludePublicKey,
// UpdateCertificateCash, RemoveCertificate) over the shared wrapper.
#include <string>

#include <vector>

#include "algorithm_names.h"
#include "ce_capi2.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "local_stores.h"
#include "message_ops.h"
#include "operation_callbacks.h"
#include "platform/files.h"
#include "platform/text.h"
#include "param_readers.h"
#include "wrapper_cert_ops.h"

namespace zrs {

namespace {

// A signature buffer too small for the signature (the size needed is set).
constexpr int32_t kSignBufferTooSmall = 5;

// The parameter lines of the diagnostic dumps, the three paths root-expanded.
std::u16string ParamDump(TCryptoAPI20Engine& e) {
  // The position of a label is the number of the parameter it describes. The table and the loop
  // bound of 10 must change together, or the dump pairs values with the wrong labels.
  static const char16_t* const kLabels[] = {u"Crypto Provider: ",         u"User UID (Common name): ",
                                            u"User certificate file: ",   u"CA certificates dir: ",
                                            u"Abonents cerificates dir: ", u"Hash Algorithm: ",
                                            u"Encrypt Algorithm: ",       u"Encrypt for UID: ",
                                            u"Key request time out: ",    u"Last operation key time out: "};
  std::u16string s;
  for (int32_t i = 0; i < 10; ++i) {
    std::u16string v = e.EngineParam(i);
    // The range test works because the certificate file, the CA folder and the partners' folder
    // have consecutive numbers, 2 to 4 in the label table.
    if (i >= cpUserCertFile && i <= cpAbonentDir) v = e.ExpandRootPath(v);
    s += u"\n\r" + std::u16string(kLabels[i]) + v;
  }
  return s;
}

}  // namespace

// Encrypts in place: the envelope replaces the data in mData. Settings and recipients are checked
// before the buffer is touched: 12 means no algorithm is set, 29 that neither UID nor the setting
// names a recipient.
int32_t TCryptoAPI20Engine::EncodeData(void* mData, int32_t& mSize, const char16_t* UID) {
  CryptDebugOut(u"Encode enter in function (CAPI2.0)");
  if (Trim16(EngineParam(cpUIDLocation)).empty()) return kCapiNoUIDLocation;
  if (!mData || mSize < 0) return kCapiNullPointer;
  TOperationCallbackScope callbacks(*this);
  TCryptoAPI20_DLL* dll = nullptr;
  if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
  std::u16string alg = EngineParam(cpEncryptAlg);
  if (alg.empty()) return 12;
  std::u16string recipients;
  if (!UID) {
    CryptDebugOut(u"Encode for NIL!!!");
  } else {
    recipients = UID;
  }
  // A null UID and an empty one end up the same way: both fall back to the configured recipient.
  if (recipients.empty()) recipients = EngineParam(cpEncryptForUID);
  if (recipients.empty()) return 29;
  CryptDebugOut(u"Encode: \n\rEncode for: " + recipients + u"=" + ParamDump(*this));
  try {
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    CryptDebugOut(u"Init OK, Encode Start: " + plat::DecimalText(mSize));
    // A local size lets EncryptBuffer change it without touching mSize. The capacity below is
    // worked out from the original length, before the call.
    uint32_t size = uint32_t(mSize);
    // The caller made room for the envelope: the data and GetMaxEncodeAddition bytes.
    uint32_t capacity = size + uint32_t(GetMaxEncodeAddition());
    int32_t r = EncryptBuffer(*dll, mData, size, capacity, GetEncryptAlgOID(*this), recipients, ident, LastReq(),
                              LastLoad(), false);
    // Code 5 hands the size back too, as in InternalAddSign; with any other error mSize keeps the
    // length of the caller's data.
    if (r == 0 || r == 5) mSize = int32_t(size);
    CryptDebugOut(u"Encode BufSize: " + plat::DecimalText(mSize));
    return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"EncodeData", e);
    return kCapiException;
  }
}

// Decrypts in place and takes no notice of the UID argument: the key comes from the engine's own
// settings and its last request and load state.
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
    int32_t r = DecryptBuffer(*dll, mData, size, ident, LastReq(), LastLoad(),
                              GetEncryptAlgOID(*this));
    // The new length is passed on only after success, so a failed call does not tell the caller
    // that the buffer holds plain text of another size.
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

// The outcomes are one if-else chain with a single result, so refusals and signatures alike pass
// the closing log line. SignSize is the capacity on entry; a refusal for lack of room replaces it
// with the size to provide.
int32_t TCryptoAPI20Engine::InternalSignData(const void* Data, int32_t Size, void* Sign, int32_t& SignSize,
                                             const char16_t* aUID, bool bInstallCert) {
  int32_t result = 0;
  if (Trim16(EngineParam(cpUIDLocation)).empty()) {
    result = kCapiNoUIDLocation;
  } else if (!Data || !Sign || Size < 1) {
    // VerifyData takes no empty document, so none is signed: the signature could never be checked.
    result = kCapiNullPointer;
  } else if (SignSize < GetMaxSignatureLength()) {
    // Less room than the longest signature: the size it may need, without opening the key, so no
    // password is asked for a signature that might not be delivered.
    SignSize = GetMaxSignatureLength();
    // This lets a caller ask for the size: with a longest signature of 8192, a SignSize of 0 comes
    // back as 8192 with code 5. Sign and Data must still be non-null, since they are checked
    // earlier.
    result = kSignBufferTooSmall;
  } else {
    TOperationCallbackScope callbacks(*this);
    TCryptoAPI20_DLL* dll = nullptr;
    result = GetCryptoAPI(true, dll, false);
    if (result == 0) {
      try {
        // Only NO, in either letter case, leaves the certificate out; an empty setting includes
        // it. InternalVerifyData rewrites this choice through StoreIncludeSignerCert after each
        // verification.
        bool includeCert = plat::UpperCase16(EngineParam(cpIncludeSignerCert)) != u"NO";
        TPubKeyIdentifiers ident;
        FillPubKeyIdentifiers(*this, ident, true, 0);
        // aUID appears only in the log. The signing key follows from the identifier set and the
        // token setting, not from this argument.
        CryptDebugOut(u"Sign: \n\rInit Store result: 0\n\rEncode for: " + std::u16string(aUID ? aUID : u"") +
                      ParamDump(*this));
        // SignSize stays the caller's capacity: should it still be short, 5 and the size needed.
        result = SignBuffer(*dll, Data, uint32_t(Size), Sign, SignSize, ident,
                            GetHashAlgOID(*this), LastReq(), LastLoad(),
                            plat::Utf16ToCp1251(Trim16(EngineParam(cpTokenID))), includeCert, bInstallCert);
        CryptDebugOut(u"Sign " + plat::DecimalText(result) + u"BufSize: " + plat::DecimalText(Size));
      } catch (const std::exception& e) {
        StoreExceptionInfo(u"SignData", e);
        result = kCapiException;
      }
    }
  }
  CryptDebugOut(u"Sign finished!");
  return result;
}

// Clears the wrapper's shared objects between StartKeyOperation and EndKeyOperation. It returns
// nothing, so without a UID location or a wrapper it simply leaves, and a failure in the clearing
// shows only in the stored exception info.
void TCryptoAPI20Engine::ResetAllKeys() {
  CryptDebugOut(u"################# Ms Capi - Clear Cash Start");
  if (Trim16(EngineParam(cpUIDLocation)).empty()) return;
  TCryptoAPI20_DLL* dll = nullptr;
  if (GetCryptoAPI(true, dll, false) != 0) return;
  CryptDebugOut(u"################# Ms Capi StoreMultiUseSynchronizer - Enter");
  dll->StartKeyOperation();
  // The exception is caught inside the bracket, so that EndKeyOperation below still runs and the
  // key operation is not left open.
  try {
    ClearGlobalObjects(*dll);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ResetAllKeys", e);
  }
  dll->EndKeyOperation();
  CryptDebugOut(u"################# Ms Capi StoreMultiUseSynchronizer - Leave");
}

}  // namespace zrs

namespace zrs {

namespace {

// Every certificate file under the partners' folder whose UID at the location is `uid`.
std::vector<std::u16string> PartnerFilesOf(TCryptoAPI20_DLL& dll, const std::u16string& dir, const std::u16string& uid,
                                           const std::u16string& location) {
  std::vector<std::u16string> files, found;
  // Subfolders are searched as well, and each certificate is opened to read its UID, so the cost
  // grows with the size of the folder.
  FindFilesByExtension(dir, u"cer", files, TDirRecursion::drRecursive);
  for (const std::u16string& f : files) {
    std::u16string fileUID;
    // A file whose UID cannot be read is passed over rather than ending the search. The comparison
    // is exact, letter case included.
    if (GetUIDFromCertFile(dll, f, location, fileUID) == 0 && fileUID == uid) found.push_back(f);
  }
  return found;
}

// Letter case does not matter, but surrounding spaces do: " MY" is taken for a folder path.
bool IsMYPlace(const std::u16string& dir) { return plat::UpperCase16(dir) == u"MY"; }

}  // namespace

// Reads the UID from the certificate, copies the file into the partners' folder under that UID,
// retires the partner's older files and then loads the copy. When partners are kept in MY there is
// no folder, and the caller's file is loaded directly.
int32_t TCryptoAPI20Engine::IncludePublicKey(const char16_t* aFileName) {
  CryptDebugOut(u"Include PKey - start");
  if (Trim16(EngineParam(cpUIDLocation)).empty()) return kCapiNoUIDLocation;
  if (!aFileName) return kCapiNullPointer;
  TOperationCallbackScope callbacks(*this);
  TCryptoAPI20_DLL* dll = nullptr;
  if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
  CryptDebugOut(u"Include PKey Init lib - success");
  std::u16string file = ExpandRootPath(aFileName);
  if (!plat::FileExists(file)) return 15;
  std::u16string location = UIDLocationToOID(EngineParam(cpUIDLocation));
  std::u16string uid;
  try {
    if (int32_t r = GetUIDFromCertFile(*dll, file, location, uid)) return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"IncludePublicKey", e);
    return kCapiException;
  }
  std::u16string abonents = EngineParam(cpAbonentDir);
  std::u16string target = file;
  bool copied = false;
  if (!IsMYPlace(abonents)) {
    // The UID comes from the certificate, which is outside input: it names a file only when it
    // cannot leave the partners' folder.
    if (!IsSafeFileNameUID(uid)) {
      CryptDebugOut(u"Include PKey - the UID " + uid + u" cannot name a file");
      return 14;
    }
    std::u16string dir = AppendDirDelimiter(ExpandRootPath(abonents));
    target = dir + uid + u".cer";
    // An existing file is never overwritten: for the UID abc the names tried are abc.cer,
    // abc0.cer, abc1.cer and so on until one is free.
    for (int32_t n = 0; plat::FileExists(target); ++n) target = dir + uid + plat::DecimalText(n) + u".cer";
    if (CopyFileViaMemory(file, target) != 1) return 14;
    // Marks the target as a file made here. In the MY case the target is the caller's own file,
    // which the clean-up at the end must not delete.
    copied = true;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    // Older files are retired only when the partner is already in the store; otherwise they stay
    // beside the new copy.
    if (IsAbonent_InStore(*dll, uid, ident)) {
      // The partner's older files are retired.
      for (const std::u16string& old : PartnerFilesOf(*dll, dir, uid, location)) {
        // The new copy carries the same UID and lies in the same folder, so the search finds it
        // too. Without this test it would be renamed along with the old ones.
        if (plat::SameText16(old, target)) continue;
        // The search returns only .cer files, so dropping four characters removes the extension:
        // abc.cer becomes abc.old.
        std::u16string retired = old.substr(0, old.size() - 4) + u".old";
        // An earlier .old file of that name is deleted first so that the rename finds the name
        // free.
        if (plat::FileExists(retired)) plat::DeleteFile(retired);
        plat::RenameFile(old, retired, false);
      }
    }
    if (!plat::FileExists(target)) return 6;
  }
  int32_t r = InternalIncludePublicKey(target);
  // Undoes the copy when the certificate could not be loaded, so the folder does not keep a file
  // that a later search by UID would pick up.
  if (r != 0 && copied) plat::DeleteFile(target);
  return r;
}

// The loading step shared by IncludePublicKey and UpdateCertificateCash. It repeats the checks on
// location, wrapper and file, so it does not depend on what its caller has tested.
int32_t TCryptoAPI20Engine::InternalIncludePublicKey(const std::u16string& aCertFilename) {
  if (Trim16(EngineParam(cpUIDLocation)).empty()) return kCapiNoUIDLocation;
  TCryptoAPI20_DLL* dll = nullptr;
  if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
  CryptDebugOut(u"Init lib - success");
  if (!plat::FileExists(aCertFilename)) return 15;
  CryptDebugOut(u"Cert file exist - success");
  try {
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    CryptDebugOut(u"Init local store, result: 0");
    CryptDebugOut(u"Include: \n\rInit Store result: 0" + ParamDump(*this));
    return IncludeCertificate(*dll, aCertFilename, ident);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"InternalIncludePublicKey", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::WrapperAndCurrentUID(TCryptoAPI20_DLL*& dll, std::u16string& current) {
  if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
  // Sized for the longest UID plus its closing zero and filled with zeros. The text is then taken
  // up to the first zero, since leftover padding would make every later comparison with `current`
  // fail.
  std::u16string buf(size_t(GetMaxUIDLength()) + 1, u'\0');
  if (int32_t r = GetCurrentUID(buf.data())) return r;
  current = plat::FromPtr16(buf.c_str());
  return 0;
}

// Refreshes one identity. For the engine's own UID the cached keys are cleared; for a partner the
// certificate is loaded again from the folder, first by file name and then by a full search.
int32_t TCryptoAPI20Engine::UpdateCertificateCash(const char16_t* aUID) {
  if (!aUID || !*aUID || Trim16(EngineParam(cpUIDLocation)).empty()) return kCapiNoUIDLocation;
  TOperationCallbackScope callbacks(*this);
  TCryptoAPI20_DLL* dll = nullptr;
  std::u16string current;
  if (int32_t r = WrapperAndCurrentUID(dll, current)) return r;
  std::u16string uid(aUID);
  if (uid == current) {
    ResetAllKeys();
    return 0;
  }
  std::u16string abonents = EngineParam(cpAbonentDir);
  // With partners in MY there is no folder to reload from, so the call has nothing to do and
  // reports success.
  if (IsMYPlace(abonents)) return 0;
  try {
    std::u16string dir = ExpandRootPath(abonents);
    if (!plat::DirectoryExists(dir)) return 6;
    std::u16string location = UIDLocationToOID(EngineParam(cpUIDLocation));
    if (IsSafeFileNameUID(uid)) {
      std::u16string named = AppendDirDelimiter(dir) + uid + u".cer";
      std::u16string namedUID;
      // The name alone proves nothing, so the UID inside the file must match as well. If it does
      // not, the full search below decides.
      if (plat::FileExists(named) && GetUIDFromCertFile(*dll, named, location, namedUID) == 0 && namedUID == uid)
        return InternalIncludePublicKey(named);
    }
    std::vector<std::u16string> files = PartnerFilesOf(*dll, dir, uid, location);
    // The search also finds copies that IncludePublicKey had to number, such as abc0.cer. When
    // several files match, the first one listed is loaded; 11 means there is none.
    if (files.empty()) return 11;
    return InternalIncludePublicKey(files.front());
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"UpdateCertificateCash", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::RemoveCertificate(const char16_t* UID) {
  if (!UID || !*UID) return kCapiNullPointer;
  if (Trim16(EngineParam(cpUIDLocation)).empty()) return kCapiNoUIDLocation;
  TOperationCallbackScope callbacks(*this);
  TCryptoAPI20_DLL* dll = nullptr;
  std::u16string current;
  if (int32_t r = WrapperAndCurrentUID(dll, current)) return r;
  std::u16string uid(UID);
  // The engine's own certificate is refused with 33, unless the container name location is CCERT,
  // in which case this protection is off.
  if (plat::UpperCase16(EngineParam(cpContainerNameLocation)) != u"CCERT" && uid == current)
    return 33;
  try {
    std::u16string location = UIDLocationToOID(EngineParam(cpUIDLocation));
    std::u16string abonents = EngineParam(cpAbonentDir);
    // A blank setting is skipped, because expanding it would start the recursive search, and the
    // deletion, in a folder nobody chose for partners.
    if (!IsMYPlace(abonents) && !Trim16(abonents).empty())
      for (const std::u16string& f : PartnerFilesOf(*dll, ExpandRootPath(abonents), uid, location))
        if (!plat::DeleteFile(f)) return 6;
    // The store entry goes last. If a file cannot be deleted the call ends with 6 and the entry
    // stays, so a repeated call can finish the removal.
    return RemoveAbonentFromStore(*dll, uid, location);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"RemoveCertificate", e);
    return kCapiException;
  }
}

}  // namespace zrs
