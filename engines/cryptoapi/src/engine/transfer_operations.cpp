// transfer_operations: the CryptoAPI engine's public-key transfer operations — building a
// signed transfer from a certificate or request, opening one, storing and including what it
// carries, and matching a certificate transfer with a request transfer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ca_certificates.h"
#include "capi_texts.h"
#include "ce_capi2.h"
#include "cert_loading.h"
#include "cert_uids.h"
#include "local_stores.h"
#include "wrapper_cert_ops.h"
#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "framework/text_trim.h"
#include "platform/files.h"
#include "platform/text.h"
#include "public_key_transfer.h"
#include "param_readers.h"

namespace zrs {

namespace {

constexpr int32_t kCannotWriteFile = 14;
constexpr int32_t kOwnCertificate = 21;
constexpr int32_t kNoSignedRequest = 43;

// Names inside a transfer block are single-byte Windows-1251 text, so the UID and the file name
// pass through here on packing and through plat::Cp1251ToUtf16 when a block is read back.
std::string Cp(std::u16string_view s) { return plat::Utf16ToCp1251(s); }

// The UID of a certificate, else of a request; isCert tells which it was.
int32_t UIDOfCertOrRequest(TCryptoAPI20_DLL& dll, const std::string& data, std::u16string_view location,
                           std::u16string& uid, bool& isCert) {
  // The certificate parser goes first and its error code is dropped. When both parsers fail, the
  // caller sees the request parser's code.
  isCert = GetUIDFromCertBuffer(dll, data.data(), uint32_t(data.size()), location, uid) == 0;
  return isCert ? 0 : UIDFromReqBuffer(dll, data, location, uid);
}

bool ReadWholeFile(const std::u16string& name, std::string& data) {
  data.clear();
  // An empty file counts as unreadable, so callers that get true hold at least one byte.
  return !name.empty() && plat::ReadFileBytes(name, data) && !data.empty();
}

// The partner's older certificate files of the UID become "<name>.old" (an older ".old" goes).
void RetireOlderCertificateFiles(TCryptoAPI20_DLL& dll, const std::u16string& dir, const std::u16string& uid,
                                 const std::u16string& keep, std::u16string_view location) {
  std::vector<std::u16string> files;
  FindFilesByExtension(dir, u"cer", files, TDirRecursion::drRecursive);
  for (const std::u16string& f : files) {
    // The file just saved carries the same UID, so without this skip it would be renamed along
    // with the older ones.
    if (plat::SameText16(f, keep)) continue;
    std::u16string other;
    // Files that give no UID, or another one, stay untouched. The search goes into subfolders, so
    // this test is what limits the renaming to one partner.
    if (GetUIDFromCertFile(dll, f, location, other) != 0 || other != uid) continue;
    // The 4 is the length of ".cer": "ivanov.cer" becomes "ivanov.old".
    std::u16string old = f.substr(0, f.size() - 4) + u".old";
    // Frees the target name before the rename, since an earlier retirement may have left a file
    // there.
    plat::DeleteFile(old);
    plat::RenameFile(f, old, false);
  }
}

bool EndsWithText(std::u16string_view s, std::u16string_view tail) {
  // The length is compared first because the unsigned subtraction would wrap for a short text. For
  // "a.cer" and ".cer" the tail starts at 5 - 4 = 1.
  return s.size() >= tail.size() && plat::SameText16(s.substr(s.size() - tail.size()), tail);
}

}  // namespace

// Both conditions must hold: a positive number in cpUseHardwareDigest and one of the two token
// providers, spelled exactly. PreparePublicKeyTransferByBuffer uses the answer to choose the block
// layout.
bool TCryptoAPI20Engine::IsSafeTouchMode() {
  int32_t digest = 0;
  try {
    // std::stoi throws on empty text, on text that does not start with a number and on overflow.
    // The handler turns each of these into 0, which means the mode is off.
    digest = std::stoi(plat::Utf16ToUtf8(Trim16(EngineParam(cpUseHardwareDigest))));
  } catch (const std::exception&) {
    digest = 0;
  }
  std::u16string provider = Trim16(EngineParam(cpProvider));
  return digest > 0 &&
         (provider == u"GOST R 34.10-2001 eToken CSP" || provider == u"GOST R 34.10-2001 Rutoken CSP");
}

// Parses the content into a certificate context and returns the DER bytes that the context holds.
// Every failure, exceptions included, gives an empty string, so the caller has to test for that.
std::string TCryptoAPI20Engine::ConvertCertToDer(const std::string& aContent) {
  try {
    TCryptoAPI20_DLL* dll = nullptr;
    if (GetCryptoAPI(false, dll, false) != 0 || !dll) return {};
    PCCERT_CONTEXT cert = nullptr;
    if (FCreateCertContextByBuffer(*dll, aContent.data(), aContent.size(), cert) != 0) return {};
    // The encoded bytes belong to the context, so they are copied before it is freed.
    std::string der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    dll->Crypt()->CertFreeCertificateContext(cert);
    return der;
  } catch (const std::exception&) {
    return {};
  }
}

// Replaces aRequest with the Base64 text of a signed message that contains it. The argument is
// assigned only at the very end, so an error leaves it as it was.
int32_t TCryptoAPI20Engine::SignAndPackRequest(std::string& aRequest, bool bNoVisual) {
  std::string toSign;
  // The signer's certificate goes along in the no-visual case and in the CCERT case below; a
  // visual request of another kind is signed without it.
  bool includeCert = bNoVisual;
  // What gets signed depends on the container location. For CCERT in visual mode it is the request
  // text itself as UTF-16; otherwise it is the DER decoded from the Base64 request.
  if (!bNoVisual && plat::UpperCase16(UIDLocationToOID(EngineParam(cpContainerNameLocation))) == u"CCERT") {
    std::u16string wide = plat::Cp1251ToUtf16(aRequest);
    // Each character takes two bytes here, so a request of 1000 characters gives 2000 bytes to
    // sign. The factor 2 in the size of the work buffer covers this.
    toSign.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
    includeCert = true;
  } else {
    std::vector<uint8_t> der = DecodeBase64(RemoveLineBreaks(aRequest));
    if (der.empty()) {
      FiledCause().SetLastExceptionInfo(
          u"TCryptoAPI20Engine.SignAndPackRequest CCERT_prepare: Unable to decode existing BASE64 request buffer to "
          u"Der!");
      return kCapiException;
    }
    toSign.assign(der.begin(), der.end());
  }
  // An attached signature with the sender's key over the request, shown to the user as a request.
  std::vector<char> work(size_t(GetMaxSignAddition()) + 2 * aRequest.size());
  // The copy fits in both cases: UTF-16 text takes twice the request size at most, and decoded
  // Base64 is shorter than its text.
  std::memcpy(work.data(), toSign.data(), toSign.size());
  int32_t size = int32_t(toSign.size());
  // The signature is added in place. The size goes in as the length of the data and comes back as
  // the length of the signed message, with the buffer size passed as the limit.
  if (int32_t r = InternalAddSign(work.data(), size, 2, true, false, includeCert, int32_t(work.size()))) return r;
  if (size < 0 || size_t(size) > work.size()) return kCapiException;
  std::string encoded = EncodeBase64(work.data(), size_t(size));
  // A text of exactly kSignedRequestSize characters still fits its field in the block; one
  // character more is refused.
  if (encoded.size() >= TCrProBlockLayout::kSignedRequestSize + 1) return kCapiBufferTooSmall;
  aRequest = std::move(encoded);
  return 0;
}

// Builds the transfer in layers: content into a block, the block signed by the current user, the
// result as Base64 into aOut. GetPublicKeyBlockByTransfer takes the layers off in reverse order.
// aOutLength is set only on success and does not count the terminating zero. aOut must have room
// for GetMaxPublicKeyTransferSize bytes, since no capacity is passed in.
int32_t TCryptoAPI20Engine::PreparePublicKeyTransferByBuffer(const std::u16string& aUID, char* aOut, bool bNoVisual,
                                                             bool bSignRequest, const std::string& aContent,
                                                             const std::u16string& aFileName, int32_t& aOutLength) {
  if (aFileName.empty()) {
    FiledCause().SetLastExceptionInfo(
        u"TCryptoAPI20Engine.PreparePublicKeyTransferByBuffer: Unable to prepare transfer with empty filename!");
    return kCapiException;
  }
  std::string content = aContent;
  // Content that fits is packed as it came, whatever its encoding. Only content over the limit is
  // converted to DER to make it shorter, and that works for certificates alone, so an oversized
  // request ends with kCapiFileUnreadable.
  if (content.size() > TCrProBlockLayout::kMaxContent) {
    std::string der = ConvertCertToDer(content);
    if (der.empty() || der.size() > content.size() || der.size() > TCrProBlockLayout::kMaxContent)
      return kCapiFileUnreadable;
    content = std::move(der);
  }
  std::string block;
  // The visual layout needs both SafeTouch mode and a caller that allows display. That branch
  // packs just the UID and the content, so aFileName and bSignRequest have no effect on it.
  if (!IsSafeTouchMode() || bNoVisual) {
    CryptDebugOut(u"PreparePublicKeyTransferByBuffer -  not SafeTouch");
    TPublicKeyBlock b{Cp(aUID), Cp(aFileName), content, {}};
    if (bSignRequest) {
      // The field starts as a copy of the content and is then rewritten in place by
      // SignAndPackRequest, while b.content keeps the unsigned form.
      b.signedRequest = content;
      if (int32_t r = SignAndPackRequest(b.signedRequest, bNoVisual)) return r;
    }
    block = PackCrProBlock(b);
  } else {
    CryptDebugOut(u"PreparePublicKeyTransferByBuffer -  SafeTouch");
    block = PackVisualBlock(Cp(aUID), content);
  }
  CryptDebugOut(u"PreparePublicKeyTransferByBuffer - SignedBufferSize=" + plat::DecimalText(int64_t(block.size())));

  // The transfer is signed by the current user, who need not be aUID: aUID names the owner of the
  // content inside the block. The extra character is for the terminating zero.
  std::u16string signer(size_t(GetMaxUIDLength()) + 1, u'\0');
  if (int32_t r = GetCurrentUID(signer.data())) return r;
  // The signature grows the data in place, so the buffer reserves GetMaxSignAddition bytes on top
  // of the block size.
  std::vector<char> signedBlock(size_t(GetMaxSignAddition()) + TCrProBlockLayout::kSize);
  std::memcpy(signedBlock.data(), block.data(), block.size());
  int32_t size = int32_t(block.size());
  if (int32_t r = AddSign(signedBlock.data(), size, signer.c_str())) return r;
  // The returned size is checked against the buffer before it is used as the length to encode.
  if (size < 0 || size_t(size) > signedBlock.size()) return kCapiException;

  std::string encoded = EncodeBase64(signedBlock.data(), size_t(size));
  if (encoded.empty()) {
    FiledCause().SetLastExceptionInfo(
        u"TCryptoAPI20Engine.PreparePublicKeyTransferByBuffer: Unable to encode existing buffer to BASE64!");
    return kCapiException;
  }
  // The caller's buffer holds GetMaxPublicKeyTransferSize bytes, the terminating zero among them.
  if (!CopyTextWhole(std::string_view(encoded), aOut, TOutCapacity::WithZero(GetMaxPublicKeyTransferSize()))) {
    FiledCause().SetLastExceptionInfo(
        u"TCryptoAPI20Engine.PreparePublicKeyTransferByBuffer: Data size error. Operation need too many memory!");
    return kCapiException;
  }
  aOutLength = int32_t(encoded.size());
  return 0;
}

// Every reader of a transfer in this group comes through here: Base64 is decoded, the signature is
// checked and removed, and the remaining bytes are unpacked into aBlock. A bad signature therefore
// stops the operation before any field of the block is read.
int32_t TCryptoAPI20Engine::GetPublicKeyBlockByTransfer(const char* aTransfer, TPublicKeyBlock& aBlock) {
  // Clears what the caller had in the block, so a failure before unpacking leaves it empty.
  aBlock = {};
  if (!aTransfer || !*aTransfer) return kCapiNullPointer;
  // The search for the terminating zero stops one byte past the largest transfer size, which
  // bounds the read when the text has no terminator within that range.
  std::string_view text(aTransfer, strnlen(aTransfer, size_t(GetMaxPublicKeyTransferSize()) + 1));
  std::vector<uint8_t> bytes = DecodeBase64(text);
  if (bytes.empty()) return kCapiNullPointer;
  // RemoveSignature works in place: the size is the signed length on entry and the length of the
  // bare block on return.
  int32_t size = int32_t(bytes.size());
  // The signer is checked, not wanted: an empty UID.
  int32_t r = RemoveSignature(bytes.data(), size, u"");
  CryptDebugOut(u"Remove Sign From Transfer: " + plat::DecimalText(r));
  if (r) return r;
  if (size < 0 || size_t(size) > bytes.size()) return kCapiNullPointer;
  CryptDebugOut(u"GetPublicKeyBlockByTransfer - UnsignedSize=" + plat::DecimalText(size));
  std::u16string logCase;
  r = UnpackPublicKeyBlock(std::string_view(reinterpret_cast<const char*>(bytes.data()), size_t(size)), aBlock,
                           logCase);
  // The unpacker's note is logged before its result is returned, so a block that fails to unpack
  // leaves a trace too.
  CryptDebugOut(logCase);
  return r;
}

// Takes the stored certificate text of the UID and packs it under the name "<uid>.cer". The length
// is dropped because the caller receives zero-terminated text.
int32_t TCryptoAPI20Engine::GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) {
  try {
    std::u16string uid = plat::FromPtr16(aUID);
    std::string cert;
    if (int32_t r = OwnCertificateText(uid, cert)) return r;
    int32_t len = 0;
    return PreparePublicKeyTransferByBuffer(uid, aPublicKeyTransfer, false, false, cert, uid + u".cer", len);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetPublicKeyTransfer", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) {
  try {
    // Checked before GetCurrentUID so that a missing UID location gets its own result code.
    if (EngineParam(cpUIDLocation).empty()) return kCapiNoUIDLocation;
    std::u16string current(size_t(GetMaxUIDLength()) + 1, u'\0');
    if (int32_t r = GetCurrentUID(current.data())) return r;
    // The string is a fixed-size buffer padded with zeros; passing it as a C string ends the UID
    // at the first zero.
    return GetPublicKeyTransfer(current.c_str(), aPublicKeyTransfer);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExcludeSelfPublicKeyTransfer", e);
    return kCapiException;
  }
}

// The UID written into the transfer is read from the file's content, never from its name. A file
// holding neither a certificate nor a request ends with the request parser's error.
int32_t TCryptoAPI20Engine::GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) {
  try {
    std::u16string name = plat::FromPtr16(aFilenames);
    CryptDebugOut(u"1. Prepare transfer by : " + name);
    if (EngineParam(cpUIDLocation).empty()) return kCapiNoUIDLocation;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    std::u16string file = ExpandRootPath(name);
    std::string data;
    if (!ReadWholeFile(file, data)) return kCapiFileUnreadable;
    std::u16string uid;
    bool isCert = false;
    if (int32_t r = UIDOfCertOrRequest(*dll, data, UIDLocationToOID(EngineParam(cpUIDLocation)), uid, isCert))
      return r;
    // A ".cer" file travels under its UID: "C:\in\new.cer" with the UID "ivanov" is stored as
    // "ivanov.cer". Any other file keeps its expanded path, and InternalSavePublicKeyBuffer
    // reduces that to the bare name on the receiving side.
    std::u16string stored = EndsWithText(file, u".cer") ? uid + u".cer" : file;
    int32_t len = 0;
    return PreparePublicKeyTransferByBuffer(uid, aPublicKeyTransfer, false, false, data, stored, len);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetPublicKeyTransferByFile", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExportTransferByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                   void* aData, int32_t& aDataSize) {
  try {
    const int32_t max = GetMaxPublicKeyTransferSize();
    // PreparePublicKeyTransferByBuffer takes no capacity and assumes a buffer of the full transfer
    // size, so the size has to be settled here first. When CheckOutCapacity has an answer, it is
    // returned before the parameters are looked at.
    if (auto done = CheckOutCapacity(kCapiBufferTooSmall, max, aData, aDataSize)) return *done;
    if (EngineParam(cpUIDLocation).empty()) return kCapiNoUIDLocation;
    if (!aParamData || aParamDataSize <= 0) return kCapiNullPointer;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    std::string data(static_cast<const char*>(aParamData), size_t(aParamDataSize));
    std::u16string uid;
    bool isCert = false;
    int32_t r = UIDOfCertOrRequest(*dll, data, UIDLocationToOID(EngineParam(cpUIDLocation)), uid, isCert);
    if (r) return r;
    int32_t len = 0;
    // A buffer has no file name of its own, so one is made from the UID, with the extension chosen
    // by which parser accepted the data.
    r = PreparePublicKeyTransferByBuffer(uid, static_cast<char*>(aData), false, false, data,
                                         uid + (isCert ? u".cer" : u".req"), len);
    // The size becomes the real text length, without the terminating zero, and only when the
    // transfer was built.
    if (r == 0) aDataSize = len;
    return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportTransferByBuffer", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExportTransferContent(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                  void* aData, int32_t& aDataSize) {
  try {
    // The parameter comes as pointer and length; the copy gives it the terminating zero that
    // GetPublicKeyBlockByTransfer relies on.
    std::string transfer(ParamText(aParamData, aParamDataSize));
    TPublicKeyBlock block;
    if (int32_t r = GetPublicKeyBlockByTransfer(transfer.c_str(), block)) return r;
    return CopyToOutBuffer(kCapiBufferTooSmall, block.content.data(), block.content.size(), aData, &aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportTransferContent", e);
    return kCapiException;
  }
}

// Writes the content under aDir and reports the chosen path in aPath. The directory must already
// end with a delimiter because the name is simply appended. The name may differ from the one asked
// for, so callers have to go on with aPath.
int32_t TCryptoAPI20Engine::InternalSavePublicKeyBuffer(const std::u16string& aDir, const std::string& aContent,
                                                        const std::u16string& aFileName, std::u16string& aPath) {
  try {
    aPath.clear();
    // Drops any folder part the sender's name carried.
    std::u16string name = plat::ExtractFileName(aFileName);
    // A file name that came from outside stays a plain name inside the folder it is stored in.
    if (!IsSafeFileNameUID(name)) {
      CryptDebugOut(u"InternalSavePublicKeyBuffer - refused file name " + aFileName);
      return kCannotWriteFile;
    }
    // Only requests are kept side by side. A file of another kind with the same name, such as a
    // renewed certificate, is written to the same path.
    if (EndsWithText(name, u"req") && plat::FileExists(aDir + name)) {
      size_t dot = name.rfind(u'.');
      std::u16string base = dot == std::u16string::npos ? name : name.substr(0, dot);
      std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot);
      for (int32_t n = 0;; ++n) {
        // Numbers are tried from 0 until a name is free: with "ivanov.req" and "ivanov0.req"
        // present, the new file becomes "ivanov1.req".
        std::u16string candidate = base + plat::DecimalText(n) + ext;
        if (!plat::FileExists(aDir + candidate)) {
          name = candidate;
          break;
        }
      }
    }
    aPath = aDir + name;
    if (!WriteBufferToFile(aPath, aContent.data(), uint32_t(aContent.size()))) return kCannotWriteFile;
    return 0;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"InternalSavePublicKeyBuffer", e);
    return kCapiException;
  }
}

// Only writes the content to the folder; no certificate store is touched. IncludePublicKeyTransfer
// is the counterpart that also registers the certificate.
int32_t TCryptoAPI20Engine::SavePublicKeyFromTransfer(const char16_t* aDestPath, const char* aPublicKeyTransfer) {
  try {
    CryptDebugOut(u"Save PkFromTransfer. - start");
    std::u16string dir = AppendDirDelimiter(ExpandRootPath(plat::FromPtr16(aDestPath)));
    TPublicKeyBlock block;
    if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block)) return r;
    std::u16string path;
    int32_t r = InternalSavePublicKeyBuffer(dir, block.content, plat::Cp1251ToUtf16(block.fileName), path);
    CryptDebugOut(u"Save PkFromTransfer. - finish");
    return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"SavePublicKeyFromTransfer", e);
    return kCapiException;
  }
}

// Registers a partner's certificate, either straight from memory or through a file in aDir. On the
// file route the certificate is saved first, and the UID check, the retirement of older files and
// the inclusion all work from that saved path.
int32_t TCryptoAPI20Engine::InternalIncludePKBuffer(const std::u16string& aDir, const std::string& aContent,
                                                    bool bSkipCheck, const std::u16string& aFileName) {
  try {
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, !bSkipCheck, 0);
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    // "MY" in cpAbonentDir stands for a store and not a folder, so it has to be caught here: the
    // callers turn the parameter into a path, and aDir would not be empty.
    if (plat::UpperCase16(EngineParam(cpAbonentDir)) == u"MY" || aFileName.empty() || aDir.empty())
      return IncludeCertificateBuffer(*dll, aContent.data(), uint32_t(aContent.size()), ident);
    std::u16string path;
    if (int32_t r = InternalSavePublicKeyBuffer(aDir, aContent, aFileName, path)) return r;
    if (EngineParam(cpUIDLocation).empty()) return kCapiNoUIDLocation;
    if (!plat::FileExists(path)) return kCapiFileUnreadable;
    std::u16string uid;
    std::string saved;
    // The bytes are not used further; the read establishes that the saved file can be opened and
    // is not empty.
    if (!ReadWholeFile(path, saved)) return kCapiFileUnreadable;
    if (int32_t r = GetUIDFromCertFile(*dll, path, ident.aUIDLocation, uid)) return r;
    std::u16string current(size_t(GetMaxUIDLength()) + 1, u'\0');
    // Failing to find the current UID is not an error here, it just skips the comparison.
    // FromPtr16 cuts the zero padding, without which equal UIDs would compare as different.
    if (GetCurrentUID(current.data()) == 0 && plat::FromPtr16(current.c_str()) == uid) {
      // The user's own certificate is not registered as a partner's, so the file just written is
      // removed again.
      plat::DeleteFile(path);
      return kOwnCertificate;
    }
    // Older files are retired only when the store already knows this UID, and before the
    // inclusion, with the new path passed as the one to keep.
    if (IsAbonent_InStore(*dll, uid, ident)) RetireOlderCertificateFiles(*dll, aDir, uid, path, ident.aUIDLocation);
    // Confirms that the new file is still in place after the renaming, since the inclusion reads
    // it by path.
    if (!plat::FileExists(path)) return kCapiFileError;
    int32_t r = IncludeCertificate(*dll, path, ident);
    // A certificate that was not accepted leaves no file behind in the partners' folder.
    if (r) plat::DeleteFile(path);
    return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"InternalIncludePKBuffer", e);
    return kCapiException;
  }
}

// Handles a CA certificate in three steps: a copy on disk or among the partners' certificates, an
// attempt to have a root trusted, and the entry in the CA list. A root that cannot be saved to its
// folder ends the operation before the other two.
int32_t TCryptoAPI20Engine::InternalIncludeCAKeyBuffer(const std::string& aContent, bool bSkipInstallRoot,
                                                       const std::u16string& aFileName) {
  try {
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    if (IsRootCACertificate(*dll, aContent.data(), aContent.size())) {
      // A file copy is made only when the CA parameter names a folder and there is a file name to
      // use; with "ROOT" there is no folder to write to.
      if (plat::UpperCase16(ident.aCACertificate) != u"ROOT" && !aFileName.empty()) {
        std::u16string path;
        if (int32_t r = InternalSavePublicKeyBuffer(AppendDirDelimiter(ident.aCACertificate), aContent, aFileName,
                                                    path))
          return r;
      }
    } else {
      // An intermediate certificate is also included like a partner's. The result is dropped, so a
      // refusal there does not keep the certificate out of the CA list.
      InternalIncludePKBuffer(AppendDirDelimiter(ExpandRootPath(EngineParam(cpAbonentDir))), aContent, false,
                              aFileName);
    }
    // The CA list decides the result; a root the user refused to trust (or that the root store
    // did not take) stays out of the chains, and the caller's log says so.
    if (int32_t r = IncludeNewRootCACertInRootStore(*dll, ident, aContent.data(), aContent.size(), bSkipInstallRoot))
      CryptDebugOut(u"InternalIncludeCAKeyBuffer - the root certificate is not trusted (result " +
                    plat::DecimalText(r) + u"): signatures under it do not verify");
    return IncludeNewCACertBufferInList(*dll, aContent.data(), aContent.size());
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"InternalIncludeCAKeyBuffer", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::IncludePublicKeyTransfer(const char* aPublicKeyTransfer) {
  try {
    CryptDebugOut(u"Include PKey Transfer.");
    TPublicKeyBlock block;
    if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block)) return r;
    // The false becomes a true in the call to FillPubKeyIdentifiers, as InternalIncludePKBuffer
    // passes the negated bSkipCheck.
    return InternalIncludePKBuffer(AppendDirDelimiter(ExpandRootPath(EngineParam(cpAbonentDir))), block.content,
                                   false, plat::Cp1251ToUtf16(block.fileName));
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"IncludePublicKeyTransfer", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::IncludeCACertificateFromTransfer(const char* aPublicKeyTransfer) {
  try {
    TPublicKeyBlock block;
    if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block)) return r;
    return InternalIncludeCAKeyBuffer(block.content, false, plat::Cp1251ToUtf16(block.fileName));
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"IncludeCACertificateFromTransfer", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::GetUIDByPublicKeyTransfer(const char* aPublicKeyTransfer, char16_t* UID) {
  try {
    if (!UID) return kCapiNullPointer;
    TPublicKeyBlock block;
    if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block)) return r;
    // The UID is the name stored in the block; the certificate inside is not parsed. A name too
    // long for the buffer is cut instead of refused. The converted string is a temporary that
    // lives until the end of the statement, so the view onto it holds during the copy.
    CopyTextCut(std::u16string_view(plat::Cp1251ToUtf16(block.name)), UID, TOutCapacity::WithZero(GetMaxUIDLength()));
    return 0;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetUIDByPublicKeyTransfer", e);
    return kCapiException;
  }
}

// Works in place: the same buffer supplies the transfer and receives the signed request, so it
// must have room for GetMaxPublicKeyTransferSize bytes. Overwriting is possible because the block
// holds its own copies by then. On an error the text stays as it was.
int32_t TCryptoAPI20Engine::ConvertTransferToSignedRequest(char* aRequestTransfer) {
  try {
    TPublicKeyBlock block;
    if (int32_t r = GetPublicKeyBlockByTransfer(aRequestTransfer, block)) return r;
    // The field is filled only when the transfer was packed with bSignRequest, so an ordinary
    // certificate transfer ends here.
    if (block.signedRequest.empty()) return kNoSignedRequest;
    CopyTextCut(std::string_view(block.signedRequest), aRequestTransfer,
                TOutCapacity::WithZero(GetMaxPublicKeyTransferSize()));
    return 0;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ConvertTransferToSignedRequest", e);
    return kCapiException;
  }
}

// Compares the public keys as they appear in the text reports of the two transfers. The return
// value and aMatchResult are separate answers: differing keys in readable transfers give 0 with
// aMatchResult 0, and a match gives 0 with -1.
int32_t TCryptoAPI20Engine::CertAndRequestTransferMatch(const char* aCertificateTransfer,
                                                        const char* aRequestTransfer, int32_t& aMatchResult) {
  try {
    aMatchResult = 0;
    CryptDebugOut(u"Cert MATCH - START!");
    CryptDebugOut(u"Cert transfer size=" +
                  plat::DecimalText(aCertificateTransfer ? int64_t(std::strlen(aCertificateTransfer)) : 0) +
                  u", request transfer size=" +
                  plat::DecimalText(aRequestTransfer ? int64_t(std::strlen(aRequestTransfer)) : 0));
    // Room for the report plus the two characters put before it; a negative maximum counts as 0.
    // With a maximum of 1000 the string below has 1003 characters, which leaves 1001 from offset
    // 2: the report and its zero.
    const size_t capacity = size_t(std::max(GetMaxReportSize(), 0)) + 2;
    int32_t firstError = 0;
    auto publicKeyOf = [&](const char* transfer, std::u16string& key) {
      std::u16string report(capacity + 1, u'\0');
      // The marker starts with a line break, so one is put in front of the report. Otherwise a
      // "PKey=" on the very first line would not be found.
      report[0] = u'\r';
      report[1] = u'\n';
      int32_t r = GetReportByTransfer(transfer ? transfer : "", report.data() + 2);
      if (r && !firstError) firstError = r;
      std::u16string text = plat::FromPtr16(report.c_str());
      CryptDebugOut(text);
      static constexpr std::u16string_view kMarker = u"\r\nPKey=\r\n";
      size_t at = text.find(kMarker);
      // A report without the marker yields no key but sets no error, so the caller sees a plain
      // mismatch.
      if (r || at == std::u16string::npos) return false;
      at += kMarker.size();
      // The key runs up to the next blank line: "PKey=", then "AB 12", then a blank line gives "AB
      // 12". Without a blank line the count is huge and substr stops at the end of the text.
      key = text.substr(at, text.find(u"\r\n\r\n", at) - at);
      return true;
    };
    std::u16string certKey, reqKey;
    // Both keys are fetched before the comparison, so both reports reach the log even when the
    // first one fails. The error returned is then the certificate's.
    const bool haveCert = publicKeyOf(aCertificateTransfer, certKey);
    const bool haveReq = publicKeyOf(aRequestTransfer, reqKey);
    // The two flags keep a pair of failed lookups, whose keys are both empty, from counting as
    // equal.
    if (haveCert && haveReq && certKey == reqKey) {
      aMatchResult = -1;
      CryptDebugOut(u"Cert MATCH RESULT = TRUE!!!!");
    } else {
      CryptDebugOut(u"Cert MATCH RESULT = FALSE!!!!");
    }
    return firstError;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"CertAndRequestTransferMatch", e);
    return kCapiException;
  }
}

}  // namespace zrs
