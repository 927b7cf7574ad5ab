// engine_cert_ops: the engine's certificate, CRL and signature operations over the wrapper.
#include <climits>
#include <cstring>
#include <vector>

#include "algorithm_names.h"
#include "capi_texts.h"
#include "ce_capi2.h"
#include "cert_names.h"
#include "container_names.h"
#include "crls.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "message_ops.h"
#include "oid_services.h"
#include "operation_callbacks.h"
#include "platform/files.h"
#include "platform/text.h"
#include "param_readers.h"
#include "sign_alg_compat.h"
#include "signing_context.h"
#include "wrapper_cert_ops.h"

namespace zrs {

namespace {

// IncludeCRL returns these three before the wrapper loads anything: 38 when the expanded path
// names no file, 39 when the CRL folder is in use but unset or absent, 40 when the move into that
// folder yields no new name.
constexpr int32_t kCRLFileNotFound = 38;
constexpr int32_t kCRLDirMissing = 39;
constexpr int32_t kCRLNotMovable = 40;

// The caller's text in a UID buffer, read no further than the room callers give it.
std::u16string_view TextInBuffer(const char16_t* p, size_t room) {
  // The bound is tested before the character is read, so a buffer with no zero inside the room
  // yields a view of exactly `room` characters and nothing past it is touched.
  size_t n = 0;
  while (n < room && p[n]) ++n;
  return std::u16string_view(p, n);
}

// The steps every operation here starts with: a UID location, the checking wrapper and the
// identifier set.
int32_t PrepareOperation(TCryptoAPI20Engine& e, bool bVerifyCert, int32_t VerifyFlags, TCryptoAPI20_DLL*& dll,
                         TPubKeyIdentifiers& ident) {
  // A location made only of spaces counts as missing. This test comes first, so the wrapper is not
  // even requested for an engine that is not set up.
  if (Trim16(e.EngineParam(cpUIDLocation)).empty()) return kCapiNoUIDLocation;
  // The identifiers are filled only once the wrapper is there; on an error `ident` keeps its
  // default state and the caller must return the code as it is.
  if (int32_t r = e.GetCryptoAPI(true, dll, false)) return r;
  FillPubKeyIdentifiers(e, ident, bVerifyCert, VerifyFlags);
  return 0;
}

}  // namespace

// The checks that can refuse the call, on the file, the folder and the wrapper, all come before
// the move, because the move takes the file away from where the caller put it.
int32_t TCryptoAPI20Engine::IncludeCRL(const char16_t* aCRLFileName) {
  try {
    if (!aCRLFileName) return kCapiNullPointer;
    std::u16string file = ExpandRootPath(aCRLFileName);
    if (!plat::FileExists(file)) return kCRLFileNotFound;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    // The folder is demanded only when aCRLVerifyDir is set. Without it the CRL is loaded from its
    // own path and stays there.
    if (ident.aCRLVerifyDir && (ident.aCRLPath.empty() || !plat::DirectoryExists(ident.aCRLPath)))
      return kCRLDirMissing;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    if (ident.aCRLVerifyDir) {
      // Moved, never copied: the folder is where the engine keeps the CRLs it was given.
      file = MoveToNumberedFile(file, ident.aCRLPath, u"crl*.crl");
      if (file.empty()) return kCRLNotMovable;
    }
    // By now `file` is either the caller's expanded path or the numbered name inside the CRL
    // folder, so the load must use this variable and not aCRLFileName.
    return IncludeCRLinCash(*dll, file, ident);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"IncludeCRL", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                                       char16_t* UID) {
  return InternalVerifyData(mData, mSize, mSignData, mSignSize, UID, true, 0);
}

// Takes the same path as VerifyData with bCheckCert false, which reaches the identifier set as its
// bVerifyCert setting. The UID buffer is read and written in the same way.
int32_t TCryptoAPI20Engine::VerifySignWOCheckValidity(const void* mData, int32_t mSize, const void* mSignData,
                                                      int32_t mSignSize, char16_t* UID) {
  return InternalVerifyData(mData, mSize, mSignData, mSignSize, UID, false, 0);
}

// UID works in both directions: on entry it may hold one of three request words that choose the
// kind of output, on exit it receives the text VerifySign produced. Returns taken before the
// verification leave the buffer as it was.
int32_t TCryptoAPI20Engine::InternalVerifyData(const void* mData, int32_t mSize, const void* mSignData,
                                               int32_t mSignSize, char16_t* UID, bool bCheckCert,
                                               int32_t VerifyFlags) {
  try {
    // An empty signature (size 0) passes, but its pointer must still be non-null. Negative sizes
    // are refused here, which keeps the unsigned casts further down exact.
    if (!UID || !mData || !mSignData || mSize < 1 || mSignSize < 0) return kCapiNullPointer;
    // Created before the wrapper is requested and destroyed on every way out, exceptions included,
    // so its lifetime spans the whole operation.
    TOperationCallbackScope callbacks(*this);
    TCryptoAPI20_DLL* dll = nullptr;
    TPubKeyIdentifiers ident;
    if (int32_t r = PrepareOperation(*this, bCheckCert, VerifyFlags, dll, ident)) return r;
    const size_t uidRoom = size_t(GetMaxUIDLength()) + 1;
    std::u16string_view asked = TextInBuffer(UID, uidRoom);
    // The match is exact, letter case included, and any other text gives kind 0. The caller must
    // therefore put terminated text into UID before the call, even when it wants no special
    // output.
    int32_t outKind = asked == u"ShowCertificate_OnSuccess"            ? 1
                      : asked == u"GetCertificateProperties_OnSuccess" ? 2
                      : asked == u"GetCertificate_OnSuccess"           ? 3
                                                                        : 0;
    CryptDebugOut(u"Verify BufSize: " + plat::DecimalText(mSize));
    std::u16string signer;
    bool withoutCert = false;
    int32_t result = VerifySign(*dll, mData, uint32_t(mSize), mSignData, uint32_t(mSignSize), ident, outKind, signer,
                                withoutCert);
    // Later signatures follow the partner: without the signer's certificate when its own came so.
    StoreIncludeSignerCert(result == 0 && withoutCert ? u"NO" : u"YES");
    CryptDebugOut(u"Verify Result: " + plat::DecimalText(result));
    // The buffer's size is not passed: a UID gets the room of GetMaxUIDLength, a report that of
    // GetMaxReportSize when the engine names one.
    size_t room = uidRoom;
    // Only the property report (kind 2) gets the larger room: a GetMaxReportSize of 4000 gives
    // 4001 characters with the closing zero. When it names no size, the report is cut to the UID
    // room.
    if (outKind == 2 && GetMaxReportSize() > 0) room = size_t(GetMaxReportSize()) + 1;
    // This runs for failed verifications too, so a caller has to look at the return code before
    // relying on the text.
    CopyTextCut(std::u16string_view(signer), UID, TOutCapacity::WithZero(int64_t(room)));
    return result;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"InternalVerifyData", e);
    return kCapiException;
  }
}

// Works in place on the caller's buffer: RemoveSign gets a local copy of the size, and mSize
// changes only on success. After an error the caller still has the length it passed in.
int32_t TCryptoAPI20Engine::RemoveSignature(void* mData, int32_t& mSize, const char16_t* UID) {
  try {
    // UID is an input of this entry point: the signer is checked, never written back into it.
    if (!mData || mSize < 1 || !UID) return kCapiNullPointer;
    TOperationCallbackScope callbacks(*this);
    TCryptoAPI20_DLL* dll = nullptr;
    TPubKeyIdentifiers ident;
    if (int32_t r = PrepareOperation(*this, true, 0, dll, ident)) return r;
    std::u16string signer;
    uint32_t size = uint32_t(mSize);
    int32_t result = RemoveSign(*dll, mData, size, ident, signer);
    if (result == 0) mSize = int32_t(size);
    return result;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"RemoveSignature", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::RegisterOIDInfo(const std::u16string& aOID, const std::u16string& aOIDName) {
  try {
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    // The zrs:: prefix is required: inside the method the bare name finds the member itself, not
    // the free function. The OID is converted to narrow text, the display name stays UTF-16.
    return zrs::RegisterOIDInfo(*dll, TCapiOIDinfo{plat::Utf16ToCp1251(aOID), aOIDName});
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"RegisterOIDInfo", e);
    return kCapiException;
  }
}

// The signer's certificate comes from the caller as bytes, and the identifier set is built with
// bVerifyCert false; VerifyFlags is still handed on. The signer text is written to UID whatever
// the result.
int32_t TCryptoAPI20Engine::InternalVerifyPureSign(const void* aCert, int32_t aCertSize, const void* aData,
                                                   int32_t aDataSize, const void* aSign, int32_t aSignSize,
                                                   char16_t* UID, int32_t VerifyFlags) {
  try {
    if (!aCert || aCertSize < 1 || !aData || aDataSize < 1 || !aSign || aSignSize < 1 || !UID)
      return kCapiNullPointer;
    TCryptoAPI20_DLL* dll = nullptr;
    TPubKeyIdentifiers ident;
    if (int32_t r = PrepareOperation(*this, false, VerifyFlags, dll, ident)) return r;
    std::u16string signer;
    int32_t result = VerifyPureSign(*dll, aCert, aCertSize, aData, aDataSize, aSign, aSignSize, ident,
                                    EngineParam(cpHashAlg), true, signer);
    CryptDebugOut(u"InternalVerifyPureSign Result: " + plat::DecimalText(result));
    // Here the length is given without the closing zero, while InternalVerifyData adds one and
    // counts the zero in.
    CopyTextCut(std::u16string_view(signer), UID, TOutCapacity::WithoutZero(GetMaxUIDLength()));
    return result;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"InternalVerifyPureSign", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::CheckSignAlgCompatible(const std::u16string& EngineType, const std::u16string& Param,
                                                   bool& Compatible) {
  // Set before anything can fail, so a missing wrapper or an exception leaves the answer at false
  // rather than at whatever the caller's variable held.
  Compatible = false;
  try {
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    return zrs::CheckSignAlgCompatible(*dll, ident, EngineType, Param, Compatible);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"CheckSignAlgCompatible", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::AddSign(void* mData, int32_t& mSize, const char16_t*) {
  // The signer is always the engine's configured key, whatever UID the caller names.
  int64_t total = int64_t(mSize) + GetMaxSignAddition();
  // The sum is made in 64 bits so that it cannot wrap: 2147483000 bytes plus an addition of 1000
  // is 2147484000, above the 32-bit limit of 2147483647, and is refused instead of turning
  // negative.
  if (total > INT32_MAX) return kCapiNullPointer;
  // Information type 0, nothing shown, no certificate installed, the signer's certificate
  // included. The cpIncludeSignerCert setting is not consulted on this path, unlike in
  // InternalSignData.
  return InternalAddSign(mData, mSize, 0, false, false, true, int32_t(total));
}

int32_t TCryptoAPI20Engine::InternalAddSign(void* mData, int32_t& mSize, int32_t aInfoType, bool bShowInfo,
                                            bool bInstallCert, bool bIncludeCert, int32_t aBufSizeTotal) {
  try {
    // aBufSizeTotal is the whole buffer, the data already in it included, so a value below mSize
    // is contradictory. Past this line both numbers are positive and their unsigned casts are
    // exact.
    if (!mData || mSize < 1 || aBufSizeTotal < mSize) return kCapiNullPointer;
    TOperationCallbackScope callbacks(*this);
    TCryptoAPI20_DLL* dll = nullptr;
    TPubKeyIdentifiers ident;
    if (int32_t r = PrepareOperation(*this, true, 0, dll, ident)) return r;
    uint32_t size = uint32_t(mSize);
    int32_t result = zrs::AddSign(*dll, mData, size, uint32_t(aBufSizeTotal), ident, GetHashAlgOID(*this), LastReq(),
                                  LastLoad(), bIncludeCert, bInstallCert, bShowInfo, aInfoType);
    // Signed, or the size a message would need.
    if (result == 0 || result == 5) mSize = int32_t(size);
    return result;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"InternalAddSign", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::InstallCertsInMyStore(const char16_t* aEKUoids) {
  try {
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    // Binding the own certificate to its container may fail; the installation still runs.
    InstallCertificateToCurrentKeyContainer(*dll, ident);
    return InstallContainerCertsForSSL(*dll, ident, aEKUoids ? std::u16string(aEKUoids) : std::u16string());
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"InstallCertsInMyStore", e);
    return -1;
  }
}

// The file is a 4-byte length of the data, the data, then the signature. The signature has no
// length of its own: it starts at offset 4 + DataSize and runs to the end of the file.
int32_t TCryptoAPI20Engine::SaveSignedDataToFile(const void* DataPtr, int32_t DataSize, const void* SignPtr,
                                                 int32_t SignSize, const char16_t* FileName) {
  try {
    if (!FileName || !*FileName || !DataPtr || DataSize < 1 || SignSize < 0) return 0;
    std::string out(4, '\0');
    uint32_t n = uint32_t(DataSize);
    // Lowest byte first, by shifts, so the layout does not depend on the machine: 300 bytes of
    // data give 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out[size_t(i)] = char((n >> (8 * i)) & 0xFF);
    out.append(static_cast<const char*>(DataPtr), size_t(DataSize));
    if (SignPtr && SignSize > 0) out.append(static_cast<const char*>(SignPtr), size_t(SignSize));
    return WriteBufferToFile(ExpandRootPath(FileName), out.data(), uint32_t(out.size())) ? 0 : kCapiFileError;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"SaveSignedDataToFile", e);
    return kCapiException;
  }
}

// Puts the own certificate at its configured path, creates the CA and partner folders, then copies
// the CA files in. Nothing is rolled back, so a failure part way leaves what was already made.
int32_t TCryptoAPI20Engine::CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) {
  try {
    std::u16string target = Trim16(EngineParam(cpUserCertFile));
    if (!target.empty()) target = ExpandRootPath(target);
    std::vector<std::u16string> cas;
    if (CaCertificates) DecodeUIDsList(CaCertificates, cas);
    int32_t result = kCapiFileError;
    std::u16string own = selfcert ? ExpandRootPath(selfcert) : std::u16string();
    // The source certificate must exist even when no target path is configured; without it no
    // folder is created.
    if (own.empty() || !plat::FileExists(own)) return result;
    // When the source already is the configured file there is nothing to copy, and the step is
    // skipped.
    if (!target.empty() && !plat::SameText16(target, own)) {
      size_t slash = target.find_last_of(u"\\/");
      if (slash != std::u16string::npos) CreateDirTree(target.substr(0, slash));
      if (CopyFileViaMemory(own, target) != 1) return kCapiFileError;
    }
    std::u16string caSetting = EngineParam(cpCADir), abSetting = EngineParam(cpAbonentDir);
    // ROOT and MY name certificate stores rather than folders. Their directory text is left empty,
    // so no folder is created for them.
    bool caIsRoot = plat::SameText16(caSetting, u"ROOT"), abIsMy = plat::SameText16(abSetting, u"MY");
    std::u16string caDir = caIsRoot ? std::u16string() : ExpandRootDir(caSetting);
    std::u16string abDir = abIsMy ? std::u16string() : ExpandRootDir(abSetting);
    if (!caDir.empty()) CreateDirTree(caDir);
    if (!abDir.empty()) CreateDirTree(abDir);
    // The results of CreateDirTree are not looked at, so the folders are tested here instead.
    if (!(abIsMy || plat::DirectoryExists(abDir))) return result;
    // With CAs kept in ROOT there is no folder to fill: the listed CA files are not copied and the
    // call still succeeds.
    if (caIsRoot) return 0;
    if (!plat::DirectoryExists(caDir)) return result;
    for (const std::u16string& ca : cas)
      if (CopyToNumberedFile(ExpandRootPath(ca), caDir, u"ca*.cer").empty()) return kCapiFileError;
    return 0;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"CreateDirStructure", e);
    return kCapiException;
  }
}

}  // namespace zrs
