// import_kinds: what the CryptoAPI engine takes in through Import — partner, CA and own
// certificates, CRLs, the thread flag, key deletion and certificate installation.
#include <string>

#include "local_stores.h"
#include "wrapper_cert_ops.h"
#include "ce_capi2.h"
#include "crls.h"
#include "cert_install.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "framework/text_trim.h"
#include "platform/files.h"
#include "platform/text.h"
#include "param_readers.h"

namespace zrs {

namespace {

// Checks what the caller hands in (certificate and CRL bytes, a CA file name, a callback, a thread
// flag, deletion and installation requests) and passes it to the wrapper or to the engine's own
// import helpers. The usual path is a pointer and size check, then GetCryptoAPI for the
// TCryptoAPI20_DLL, then the helper that does the work. Where the engine's settings matter,
// FillPubKeyIdentifiers first gathers them into a TPubKeyIdentifiers. A nonzero code from a step
// ends the call and goes back unchanged, and methods with a try block turn an exception into
// kCapiException after recording it.
constexpr int32_t kCannotWriteCRL = 40;
constexpr int32_t kNoCRLFolder = 39;

}  // namespace

int32_t TCryptoAPI20Engine::IncludePKBuffer(int32_t, void* aData, int32_t aDataSize) {
  try {
    if (!aData || aDataSize <= 0) return kCapiNullPointer;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    std::string cert = CallerBytes(aData, aDataSize);
    // The UID read from the certificate becomes its file name, so a failure here returns before
    // anything is imported. A UID of "1A2B" gives "1A2B.cer".
    std::u16string uid;
    if (int32_t r = GetUIDFromCertBuffer(*dll, cert.data(), uint32_t(cert.size()),
                                         UIDLocationToOID(EngineParam(cpUIDLocation)), uid))
      return r;
    // The folder parameter may hold a root marker and may lack a final delimiter, so it is
    // expanded first and delimited second, before the file name is joined to it.
    return InternalIncludePKBuffer(AppendDirDelimiter(ExpandRootPath(EngineParam(cpAbonentDir))), cert, false,
                                   uid + u".cer");
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"IncludePKBuffer", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::IncludePublicEncodeKey(const char16_t* aFileName) { return IncludePublicKey(aFileName); }

int32_t TCryptoAPI20Engine::IncludeCABuffer(int32_t, void* aData, int32_t aDataSize) {
  try {
    if (!aData || aDataSize <= 0) return kCapiNullPointer;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    std::string cert = CallerBytes(aData, aDataSize);
    std::u16string uid;
    // The location is the fixed "SN" here, whatever cpUIDLocation says, so changing that parameter
    // does not change how CA files are named. IncludePKBuffer does follow the parameter.
    if (int32_t r = GetUIDFromCertBuffer(*dll, cert.data(), uint32_t(cert.size()), u"SN", uid)) return r;
    return InternalIncludeCAKeyBuffer(cert, false, uid + u".cer");
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"IncludeCABuffer", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::IncludeCAFile(int32_t aFlags, void* aData) {
  if (!aData) return kCapiNullPointer;
  std::string data;
  std::u16string name = plat::FromPtr16(static_cast<const char16_t*>(aData));
  // An empty name, a failed read and an empty file all give the same kCapiFileUnreadable;
  // kCapiNullPointer is kept for a null name pointer.
  if (name.empty() || !plat::ReadFileBytes(ExpandRootPath(name), data) || data.empty()) return kCapiFileUnreadable;
  return IncludeCABuffer(aFlags, data.data(), int32_t(data.size()));
}

// Works in a fixed order: folder check, trial decoding, saving to the folder, then the import
// itself. If the import fails after the save, the saved file remains in the folder.
int32_t TCryptoAPI20Engine::IncludeCRLBuffer(int32_t, void* aData, int32_t aDataSize) {
  try {
    if (!aData || aDataSize <= 0) return kCapiNullPointer;
    TPubKeyIdentifiers ident;
    // Zero flags make the "CRL dir" parameter decide whether aCRLVerifyDir is set and which folder
    // aCRLPath names.
    FillPubKeyIdentifiers(*this, ident, true, 0);
    if (ident.aCRLVerifyDir && !plat::DirectoryExists(ident.aCRLPath)) return kNoCRLFolder;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    // Only a CRL that decodes is kept in the folder.
    PCCRL_CONTEXT crl = dll->Crypt()->CertCreateCRLContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                           static_cast<const BYTE*>(aData), DWORD(aDataSize));
    // The binary form is tried first; input that does not decode that way gets a second try as
    // Base64, and the code of that second try is what the caller sees.
    if (!crl)
      if (int32_t r = FCreateCRLContextByBase64Buffer(*dll, aData, size_t(aDataSize), crl)) return r;
    // The context only proved that the data decodes. It is released at once, because both the file
    // and the import below work from the caller's bytes.
    dll->Crypt()->CertFreeCRLContext(crl);
    if (ident.aCRLVerifyDir) {
      // Files are numbered, so a result of 7 gives "crl7.crl". A number of zero or less counts as
      // a failure and is reported like a failed write.
      const int32_t n = GetNextFileNumber(ident.aCRLPath, u"crl*.crl");
      std::u16string file = ident.aCRLPath + u"crl" + plat::DecimalText(n) + u".crl";
      if (n <= 0 || !WriteBufferToFile(file, aData, uint32_t(aDataSize))) return kCannotWriteCRL;
    }
    // The zrs:: prefix is required: inside this method the plain name finds the member function,
    // which hides the namespace one.
    return zrs::IncludeCRLBuffer(*dll, aData, size_t(aDataSize), ident);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"IncludeCRLBuffer", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return kCapiNullPointer;
  // Only the lowest flag bit counts, so 1 and 3 both pass true. The empty last argument stands
  // where IncludePKBuffer passes a file name.
  return InternalIncludePKBuffer(AppendDirDelimiter(ExpandRootPath(EngineParam(cpAbonentDir))),
                                 CallerBytes(aData, aDataSize), (aFlags & 1) != 0, u"");
}

int32_t TCryptoAPI20Engine::IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return kCapiNullPointer;
  // The whole flag value is compared here, unlike in IncludePKBufferCashOnly: 1 passes true, while
  // 3 passes false.
  return InternalIncludeCAKeyBuffer(CallerBytes(aData, aDataSize), aFlags == 1, u"");
}

int32_t TCryptoAPI20Engine::IncludeSelfPKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return kCapiNullPointer;
  TCryptoAPI20_DLL* dll = nullptr;
  if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
  TPubKeyIdentifiers ident;
  FillPubKeyIdentifiers(*this, ident, true, 0);
  return LoadSelfCertificate(*dll, ident, aData, uint32_t(aDataSize));
}

// Flags 0 install the extended password callback, which the key prompts ask before the
// on-screen keyboard: a program without a user is asked first. Other flags change nothing.
int32_t TCryptoAPI20Engine::SetCallBackFunction(int32_t aFlags, void* aData) {
  // The callback travels as a void pointer, so the caller must supply a function with exactly the
  // TPassRequestExFunc signature. A null pointer is passed on unchecked.
  if (aFlags == 0) SetPasswordRequestEx(reinterpret_cast<TPassRequestExFunc>(aData));
  return 0;
}

int32_t TCryptoAPI20Engine::ImportNeedThreadFlag(bool aNeedThread) {
  try {
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    // The flag lives in the wrapper object, so GetCryptoAPI has to succeed first; on failure the
    // flag is not changed.
    dll->FNeedThreadFlag = aNeedThread;
    return 0;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ImportNeedThreadFlag", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::DeleteSelfKey(int32_t, void* aData, int32_t aDataSize) {
  try {
    // The UID location and the callback are both checked before the wrapper is requested, so a
    // refused deletion never gets as far as GetCryptoAPI.
    if (Trim16(EngineParam(cpUIDLocation)).empty()) return kCapiNoUIDLocation;
    // A key is never deleted without the caller's confirmation callback.
    if (!DelKeyRequestFunc()) {
      CryptDebugOut(u"DeleteSelfKey - no confirmation callback: the key stays");
      return kCapiNullPointer;
    }
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    // aData and aDataSize are not checked in this method; they go on as received, together with
    // the engine's last request and last load records.
    return zrs::DeleteSelfKey(*dll, ident, DelKeyRequestFunc(), aData, aDataSize, LastReq(), LastLoad());
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"DeleteSelfKey", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::InstallCert(int32_t, void* aData, int32_t aDataSize) {
  try {
    if (!aData || aDataSize <= 0) return kCapiNullPointer;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    return InstallCertAndKey(*dll, aData, aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"InstallCert", e);
    return kCapiException;
  }
}

// The CRL goes into the wrapper's cache only: no file is written.
int32_t TCryptoAPI20Engine::IncludeCRLCaсheOnly(int32_t, void* aData, int32_t aDataSize) {
  try {
    if (!aData || aDataSize <= 0) return kCapiNullPointer;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    // Takes the same final step as the engine's IncludeCRLBuffer, but without its folder check,
    // trial decoding and saving, so aCRLVerifyDir has no effect in this method itself.
    return zrs::IncludeCRLBuffer(*dll, aData, size_t(aDataSize), ident);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"IncludeCRLCaсheOnly", e);
    return kCapiException;
  }
}

}  // namespace zrs
