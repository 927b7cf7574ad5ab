// engine_keygen: local generation (GenerateNewSEK), remote generation (RemoteGenerateStart/Ex,
// RemoteGenerateFinish/Ex) and the request for a new key (ExportObject kind 11).
#include "engine_keygen.h"

#include <cstring>
#include <vector>

#include "ce_capi2.h"
#include "cert_loading.h"
#include "crls.h"
#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "framework/text_trim.h"
#include "key_generation.h"
#include "keygen_params.h"
#include "local_stores.h"
#include "platform/files.h"
#include "platform/text.h"
#include "public_key_transfer.h"
#include "param_readers.h"
#include "winprov_utils.h"
#include "wrapper_cert_ops.h"

namespace zrs {

namespace {

// Makes new keys through the CryptoAPI provider and later installs the certificates issued for
// them. The local path generates a key and writes its request to a file. The remote path packs the
// request into a transfer text, and a later finish call takes the answer, checks it against the
// new key, refreshes the certificate and CRL folders and replaces the user's certificate. Remote
// start and finish do their key work between StartKeyOperation and EndKeyOperation. The remote
// starts leave their token error in FLastTokenError, which the export of a new-key request tests
// before it adds the token data.
constexpr int32_t kCannotWriteRequest = 14;
constexpr int32_t kCannotWriteKeyReport = 16;
constexpr int32_t kNoCommonName = 25;
constexpr int32_t kTokenSerialUnreadable = 84;
// Serves both as the smallest buffer a caller may offer and as the largest request that is handed
// back.
constexpr int32_t kNewKeyRequestSize = 6200;
// Too large for a positive int32_t, so a result code is cast to uint32_t before it is compared
// with this.
constexpr uint32_t kNteExists = 0x8009000Fu;

// The first 26 parameters for the log, one per line.
std::u16string ParamDump(TCryptoAPI20Engine& e, std::u16string_view title) {
  std::u16string text(title);
  // Labels count from one while EngineParam counts from zero: the line marked 12 shows
  // EngineParam(11), the value whose absence gives kNoCommonName.
  text += u"1: " + e.EngineParam(0);
  for (int32_t i = 1; i < 26; ++i) text += u"\n\r" + plat::DecimalText(i + 1) + u": " + e.EngineParam(i);
  return text;
}

// A folder that gets what the wrapper's stores hold and it does not (fill: a TFolderWriter
// behind it); made when missing. No file of it is replaced or deleted: a file may hold a
// certificate that no store holds or that shares its name with another. False when the folder
// cannot be made or a file not written.
template <class Fill>
bool FillFolder(const std::u16string& dir, Fill fill) {
  // fill runs only once the folder is there. Its false result goes up to the finish call, which
  // then stops with kCapiFileError.
  if (!plat::DirectoryExists(dir) && !CreateDirTree(dir)) {
    CryptDebugOut(u"RemoteGenerateFinish - cannot create " + dir);
    return false;
  }
  if (fill()) return true;
  CryptDebugOut(u"RemoteGenerateFinish - cannot write into " + dir);
  return false;
}

}  // namespace

// The old suffix goes first, so a key renewed many times carries one date suffix instead of a
// growing chain.
std::u16string NewKeyNameFromUID(const std::u16string& uid, std::time_t t) {
  return StripTimeStampSuffix(uid) + KeyDateSuffix(t);
}

int32_t RetryOnExistingContainer(uint32_t first, const std::u16string& aContainerNameLocation,
                                 const std::function<int32_t(uint32_t number)>& generate) {
  // Only the first eight characters count, so a longer value that begins with Ktr_NAME also gets a
  // single attempt.
  const bool ktrName =
      aContainerNameLocation.size() >= 8 && plat::SameText16(aContainerNameLocation.substr(0, 8), u"Ktr_NAME");
  uint32_t number = first;
  for (;;) {
    int32_t r = generate(number);
    // Results other than "exists" end the loop, success and failure alike: with first = 3 and
    // containers 3 and 4 taken, generate runs for 3, 4 and 5 and the answer for 5 is returned. The
    // sum is done in 64 bits so it cannot wrap, and counting up stops at 0x7FFFFFFE, which keeps
    // the number positive as an int32_t.
    if (uint32_t(r) != kNteExists || ktrName || uint64_t(number) + 1 > 0x7FFFFFFEull) return r;
    ++number;
  }
}

// Shared by GenerateNewSEK and ExportRequestForNewKey, which differ in where the request goes. The
// parameter checks stand before the generation, so a missing UID location or common name is
// reported before any key is made.
int32_t TCryptoAPI20Engine::GenerateNewKeyInternal(std::string& aRequest, std::string& aTokenID) {
  try {
    aRequest.clear();
    if (EngineParam(cpUIDLocation).empty()) return kCapiNoUIDLocation;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    if (Trim16(EngineParam(11)).empty()) return kNoCommonName;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    TKeyGenParameters params;
    if (int32_t r = ReadKeyGenParameters(*this, params, true)) return r;
    // A number that looks free here can still be refused by the provider, so it is only the
    // starting point for the retry loop below.
    const uint32_t first = GetFreeContainerNameIteratorInThread(*dll, params, ident.aContainerNameLocation);
    CryptDebugOut(ParamDump(*this, u"Generate New Key: \n\r"));
    int32_t r = RetryOnExistingContainer(first, ident.aContainerNameLocation, [&](uint32_t number) {
      return GenerateNewKeys(*dll, params, number, aRequest, ident.aContainerNameLocation, ident.aIteratorLocation);
    });
    // Copied whatever the result was. params is shared by all attempts, so this is the state the
    // last one left.
    aTokenID = params.TokenID;
    return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GenerateNewKeyInternal", e);
    return kCapiException;
  }
}

// Both names lead to one generation: calling both runs it twice and writes to the path in the same
// parameter.
int32_t TCryptoAPI20Engine::GenerateNewSSK() { return GenerateNewSEK(); }

int32_t TCryptoAPI20Engine::GenerateNewSEK() {
  try {
    std::string request, token;
    if (int32_t r = GenerateNewKeyInternal(request, token)) return r;
    std::u16string file = ExpandRootPath(EngineParam(18));
    // The key already exists at this point. A failed write does not undo it, and a repeated call
    // generates again.
    if (!WriteBufferToFile(file, request.data(), uint32_t(request.size()))) return kCannotWriteRequest;
    return 0;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GenerateNewSEK", e);
    return kCapiException;
  }
}

// Common core of the remote starts and of ExportRequestForNewKey. aOut must hold
// GetMaxPublicKeyTransferSize() bytes, because no capacity is passed in. With bRawRequest the
// request text itself goes there, otherwise a transfer that carries it. aTokenID and aTokenError
// stay untouched when the call fails before the generation.
int32_t TCryptoAPI20Engine::InternalRemoteGenerateStart(char* aOut, std::string& aTokenID, bool bNoVisual,
                                                        bool bRawRequest, bool bNewName, const std::u16string& aNewUID,
                                                        int32_t& aTokenError) {
  try {
    if (EngineParam(cpUIDLocation).empty()) return kCapiNoUIDLocation;
    TKeyGenParameters params;
    if (int32_t r = ReadKeyGenParameters(*this, params, true)) return r;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    // The key report goes to "RG<UID>.txt": a UID that is no file name is refused before any
    // key is made.
    if (!EngineParam(cpUserCertFile).empty()) {
      // The extra element leaves room for the closing zero. The text is then read back through the
      // pointer, which drops the unused rest of the buffer.
      std::u16string current(size_t(GetMaxUIDLength()) + 1, u'\0');
      if (int32_t r = GetCurrentUID(current.data())) return r;
      if (!IsSafeFileNameUID(plat::FromPtr16(current.c_str()))) {
        CryptDebugOut(u"InternalRemoteGenerateStart - the UID is no file name: " + plat::FromPtr16(current.c_str()));
        return kCannotWriteKeyReport;
      }
    }
    std::string request;
    std::u16string keyReport;
    {
      dll->StartKeyOperation();
      // Built right after the start, so the operation is closed on an early return and on an
      // exception too. The enclosing block ends it before the result is packed and the report
      // written.
      struct TEnd {
        TCryptoAPI20_DLL* d;
        ~TEnd() { d->EndKeyOperation(); }
      } end{dll};
      CryptDebugOut(u"GenNewKey Start");
      // SYS_REF is replaced by the common name's OID, so the table below can match it like any
      // other attribute.
      if (ident.aContainerNameLocation == u"SYS_REF") ident.aContainerNameLocation = u"2.5.4.3";
      if (bNewName) {
        const std::pair<const char16_t*, const std::u16string*> named[] = {
            {u"2.5.4.3", &params.CN}, {u"2.5.4.6", &params.C},  {u"2.5.4.7", &params.L},
            {u"2.5.4.8", &params.S},  {u"2.5.4.10", &params.O}, {u"2.5.4.11", &params.OU},
            {u"1.2.840.113549.1.9.1", &params.E}};
        bool empty = false;
        for (const auto& [oid, field] : named)
          if (ident.aContainerNameLocation == oid) empty = field->empty();
        if (empty) {
          ident.aContainerNameLocation = u"2.5.4.3";
          CryptDebugOut(
              u"InternalRemoteGenerateStart - new ContainerName not set in params. COMMON_NAME is used for new "
              u"ContainerName");
        }
      }
      int32_t r = GenerateNewKeysForCurrentUser(*dll, aNewUID, params, ident, LastReq(), LastLoad(), bNewName,
                                                request, keyReport, GetINNLEFlag());
      // Copied before r is tested, so the caller learns the token error even when the generation
      // failed.
      aTokenID = params.TokenID;
      aTokenError = params.TokenErrorCode;
      if (r) return r;
    }
    int32_t r = 0;
    if (bRawRequest) {
      // The request is copied whole or not at all, since a cut one could not be decoded by the
      // receiver.
      if (!CopyTextWhole(std::string_view(request), aOut, TOutCapacity::WithZero(GetMaxPublicKeyTransferSize())))
        return kCapiBufferTooSmall;
    } else {
      // The transfer carries the current UID, not aNewUID, which went only into the generation.
      std::u16string current(size_t(GetMaxUIDLength()) + 1, u'\0');
      if ((r = GetCurrentUID(current.data())) != 0) return r;
      int32_t len = 0;
      r = PreparePublicKeyTransferByBuffer(plat::FromPtr16(current.c_str()), aOut, bNoVisual, true, request, u"new.req",
                                           len);
    }
    // After a failure aOut may hold no finished text, so an empty one is logged instead of reading
    // it.
    CryptDebugOut(u"InternalRemoteGenerateStart - PublicKeyTransfer is " +
                  plat::Cp1251ToUtf16(r == 0 ? std::string_view(aOut) : std::string_view()));
    if (r == 0 && !EngineParam(cpUserCertFile).empty()) {
      std::u16string current(size_t(GetMaxUIDLength()) + 1, u'\0');
      if ((r = GetCurrentUID(current.data())) != 0) return r;
      // GetReport called without a UID looks for this same name in the same folder, so the two
      // must change together.
      std::u16string file = AppendDirDelimiter(ExpandRootPath(EngineParam(cpAbonentDir))) + u"RG" +
                            plat::FromPtr16(current.c_str()) + u".txt";
      // The size is in bytes: a report of 100 characters makes a file of 200 bytes. Neither a byte
      // order mark nor a closing zero is added here.
      if (!WriteBufferToFile(file, keyReport.data(), uint32_t(keyReport.size() * sizeof(char16_t))))
        return kCannotWriteKeyReport;
    }
    return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"InternalRemoteGenerateStart", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::RemoteGenerateStart(char* aPublicKeyTransfer) {
  try {
    std::u16string current(size_t(GetMaxUIDLength()) + 1, u'\0');
    if (int32_t r = GetCurrentUID(current.data())) return r;
    std::string token;
    int32_t tokenError = 0;
    // The current UID is passed as the new one and all three modes are off, so the result is a
    // plain transfer.
    int32_t r = InternalRemoteGenerateStart(aPublicKeyTransfer, token, false, false, false,
                                            plat::FromPtr16(current.c_str()), tokenError);
    FLastTokenError = tokenError;
    return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"RemoteGenerateStart", e);
    return kCapiException;
  }
}

// Settles the name of the new key first, then hands over to InternalRemoteGenerateStart. aStep
// goes in as the wanted mode and comes back as 1.
int32_t TCryptoAPI20Engine::RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) {
  try {
    CryptDebugOut(ParamDump(*this, u"RGStartEX: \n\r"));
    const int32_t step = aStep;
    // Reset before anything can fail, so the caller finds 1 after an error too; step keeps the
    // mode that was asked for.
    aStep = 1;
    const std::u16string location = EngineParam(cpUIDLocation);
    std::u16string name;
    // For these locations the name is built from the common name of the current certificate, and
    // aNewUID is not used.
    if (!plat::SameText16(location, u"SN") && !plat::SameText16(location, u"Ovl_SN") &&
        !plat::SameText16(UIDLocationToOID(EngineParam(cpContainerNameLocation)), u"CCERT")) {
      std::u16string current(size_t(GetMaxUIDLength()) + 1, u'\0');
      if (int32_t r = GetCurrentUID(current.data())) return r;
      std::u16string uid = plat::FromPtr16(current.c_str());
      // Stands before the look at aNewUID, so the current UID must be readable even when the
      // caller supplies a name.
      if (uid.empty()) return kCapiUIDNotRead;
      std::u16string given = plat::FromPtr16(aNewUID);
      name = !given.empty() ? given : NewKeyNameFromUID(uid, std::time(nullptr));
    } else {
      TCryptoAPI20_DLL* dll = nullptr;
      if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
      TPubKeyIdentifiers ident;
      FillPubKeyIdentifiers(*this, ident, true, 0);
      std::u16string cn;
      if (int32_t r = GetCurrentCertCN(*dll, ident, cn)) return r;
      if (cn.empty()) return kCapiUIDNotRead;
      name = MakeNameFromCN(cn);
    }
    std::string token;
    int32_t tokenError = 0;
    // Step 10 asks for a new name, 20 to 29 for the raw request, 30 for a new name together with
    // bNoVisual, and anything above 30 for bNoVisual alone. Other values give the plain transfer.
    int32_t r = InternalRemoteGenerateStart(aPublicKeyTransfer, token, step >= 30, step >= 20 && step <= 29,
                                            step == 10 || step == 30, name, tokenError);
    FLastTokenError = tokenError;
    return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"RemoteGenerateStartEx", e);
    return kCapiException;
  }
}

// Takes the answer to a remote start, either as certificate text or as a transfer with the
// certificate inside. The order matters: the certificate is checked against the new key, then
// included in the folders, and only after that is the user's own file replaced and the local store
// rebuilt. An error in a later step leaves the earlier ones done.
int32_t TCryptoAPI20Engine::InternalRemoteGenerateFinish(const char* aArgument, bool bIsCertificate) {
  try {
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    // ident is local, so using the signing rule for certificate checks lasts for this call only.
    ident.aVerifyCert = ident.aVerifyCertOnSign;
    if (EngineParam(cpUIDLocation).empty()) return kCapiNoUIDLocation;
    if (!aArgument) return kCapiNullPointer;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    std::string cert;
    if (bIsCertificate) {
      // Read up to the first zero, so the certificate has to arrive in a text form and not as raw
      // bytes.
      cert = aArgument;
      std::u16string uid;
      // The uid itself is not used further on; the call refuses a certificate whose UID cannot be
      // read.
      if (int32_t r = GetUIDFromCertBuffer(*dll, cert.data(), uint32_t(cert.size()), ident.aUIDLocation, uid)) return r;
    } else {
      std::u16string uid(size_t(GetMaxUIDLength()) + 1, u'\0');
      if (int32_t r = GetUIDByPublicKeyTransfer(aArgument, uid.data())) return r;
      TPublicKeyBlock block;
      if (int32_t r = GetPublicKeyBlockByTransfer(aArgument, block)) return r;
      cert = block.content;
    }
    std::u16string current(size_t(GetMaxUIDLength()) + 1, u'\0');
    if (int32_t r = GetCurrentUID(current.data())) return r;
    if (EngineParam(cpUIDLocation).empty()) return kCapiNoUIDLocation;

    dll->StartKeyOperation();
    // The guard lives to the end of the function, so each return below closes the operation, after
    // the local store has been rebuilt.
    struct TEnd {
      TCryptoAPI20_DLL* d;
      ~TEnd() { d->EndKeyOperation(); }
    } end{dll};
    // Comes before the steps that write, so a certificate refused here leaves the folders and the
    // user's file as they were.
    if (int32_t r = CheckNewKeyReady(*dll, cert.data(), int32_t(cert.size()), ident, false)) return r;
    const std::u16string abonents = EngineParam(cpAbonentDir);
    // MY names a Windows system store and not a folder, in any letter case. The same goes for ROOT
    // at the CA folder below, and neither is written to as a directory.
    if (plat::UpperCase16(abonents) != u"MY")
      if (int32_t r = IncludeCertificateBuffer(*dll, cert.data(), uint32_t(cert.size()), ident)) return r;
    // What the stores hold (the folders' certificates among them) goes to the folders.
    if (int32_t r = InitPublicKeyObjects(*dll, ident, false)) return r;
    const std::u16string ca = EngineParam(cpCADir);
    if (!ca.empty() && plat::UpperCase16(ca) != u"ROOT" &&
        !FillFolder(ExpandRootDir(ca), [&] { return SaveCACertificatesToDisk(*dll, ident); }))
      return kCapiFileError;
    if (!abonents.empty() && plat::UpperCase16(abonents) != u"MY" &&
        !FillFolder(ExpandRootDir(abonents), [&] { return SaveAbonentsCertificatesToDisk(*dll, ident); }))
      return kCapiFileError;
    if (!ident.aCRLPath.empty() &&
        !FillFolder(ident.aCRLPath,
                    [&] { return SaveCRLsToDisk(*dll, std::u16string(WithoutTrailingBackslash(ident.aCRLPath))); }))
      return kCapiFileError;

    // With a certificate file configured the new certificate replaces that file. Without one it is
    // loaded straight from memory further down.
    if (!ident.aCurrentUserCertificate.empty()) {
      const std::u16string& own = ident.aCurrentUserCertificate;
      if (plat::FileExists(own)) {
        // The old certificate stays beside the new one under its UID, or its serial number
        // when the UID is no plain file name; the file is replaced only once the copy is there.
        std::u16string oldUID;
        if (GetUIDFromCertFile(*dll, own, ident.aUIDLocation, oldUID) == 0 && !oldUID.empty() &&
            !IsSafeFileNameUID(oldUID)) {
          CryptDebugOut(u"RemoteGenerateFinish - the old UID is no file name: " + oldUID);
          oldUID.clear();
          GetUIDFromCertFile(*dll, own, u"SN", oldUID);
        }
        // With no name to keep it under, the old certificate gets no copy and the file is simply
        // overwritten below.
        if (!oldUID.empty()) {
          std::u16string dir = AppendDirDelimiter(plat::ExtractFileDir(own));
          // The copy must not land on the file it is made from. For UID A1 and the file user.cer
          // the copy is A1.cer, but when the file itself is A1.cer the copy becomes A1.old.
          const std::u16string ext = plat::SameText16(dir + oldUID + u".cer", own) ? u".old" : u".cer";
          // A certificate kept by an earlier renewal under the same UID stays: this one goes
          // under the next free name.
          std::string ownBytes, held;
          plat::ReadFileBytes(own, ownBytes);
          std::u16string target = dir + oldUID + ext;
          // If A1.cer is taken by another certificate, A1 (2).cer is tried, then A1 (3).cer, up to
          // number 9999. A file with the same bytes ends the search, so repeating a finish adds no
          // further copies.
          for (int64_t n = 2; n < 10000 && plat::FileExists(target) &&
                              !(plat::ReadFileBytes(target, held) && held == ownBytes);
               ++n)
            target = dir + oldUID + u" (" + plat::DecimalText(n) + u")" + ext;
          if (!CopyFileViaMemory(own, target)) {
            CryptDebugOut(u"RemoteGenerateFinish - cannot keep the old certificate as " + target);
            return kCapiFileError;
          }
        }
      } else {
        // The result is not tested here, because a folder that is still missing makes the write
        // below fail with kCapiFileError.
        CreateDirTree(plat::ExtractFileDir(own));
      }
      if (!WriteBufferToFile(own, cert.data(), uint32_t(cert.size()))) return kCapiFileError;
      // Objects set up earlier in this call date from before the file was replaced, so they are
      // cleared before the local store is made, and again once that has succeeded.
      ClearGlobalObjects(*dll);
      if (int32_t r = RemoteGenerateCreateLocalStore(*dll, ident)) return r;
      ClearGlobalObjects(*dll);
      return 0;
    }
    // The old key and certificate are let go before the new certificate is loaded. If loading
    // fails, the global objects are cleared as well, so nothing half set up remains in use.
    ClearSecretKeyAndCurrentCert(*dll);
    if (int32_t r = LoadSelfCertificate(*dll, ident, cert.data(), uint32_t(cert.size()))) {
      ClearGlobalObjects(*dll);
      return r;
    }
    return RemoteGenerateCreateLocalStore(*dll, ident);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"RemoteGenerateFinish", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::RemoteGenerateFinish(const char* aPublicKeyTransfer) {
  return InternalRemoteGenerateFinish(aPublicKeyTransfer, false);
}

int32_t TCryptoAPI20Engine::RemoteGenerateFinishEx(const char* aPublicKeyTransfer, int32_t& aStep) {
  // Only the exact value 20 marks the argument as a bare certificate; any other step reads it as a
  // transfer. The step is tested before it is reset, and the reset happens on failure too.
  int32_t r = InternalRemoteGenerateFinish(aPublicKeyTransfer, aStep == 20);
  aStep = 1;
  return r;
}

// Replaces the Base64 request in aRequest with a Base64 signed message around it. aRequest changes
// only on success. There is no handler here, so exceptions reach the one in
// ExportRequestForNewKey.
int32_t TCryptoAPI20Engine::MakePKSC7FromPKCS10(std::string& aRequest) {
  std::vector<uint8_t> der = DecodeBase64(RemoveLineBreaks(aRequest));
  if (der.empty()) {
    FiledCause().SetLastExceptionInfo(
        u"TCryptoAPI20Engine.MakePKSC7FromPKCS10: Unable to decode existing BASE64 request buffer to Der!");
    return kCapiException;
  }
  CryptDebugOut(u"TCryptoAPI20Engine.MakePKSC7FromPKCS10: BASE64 request buffer of pkcs#10 decoded to DER");
  // An attached signature with the own key over the DER request.
  std::vector<char> work(size_t(GetMaxSignAddition()) + 2 * aRequest.size());
  std::memcpy(work.data(), der.data(), der.size());
  int32_t size = int32_t(der.size());
  // size goes in as the DER length and comes back as the length of the signed message, hence the
  // range check that follows.
  if (int32_t r = InternalAddSign(work.data(), size, 0, false, false, true, int32_t(work.size()))) return r;
  if (size < 0 || size_t(size) > work.size()) return kCapiException;
  CryptDebugOut(u"TCryptoAPI20Engine.MakePKSC7FromPKCS10: pkcs#10 singed to pksc#7");
  aRequest = EncodeBase64(work.data(), size_t(size));
  return 0;
}

int32_t TCryptoAPI20Engine::ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) {
  try {
    // Stands before the generation, so a buffer that is too small is refused without a key being
    // made.
    if (auto done = CheckOutCapacity(kCapiBufferTooSmall, kNewKeyRequestSize, aData, aDataSize)) return *done;
    std::string request, token;
    // This provider takes the local generation path, and its request is not wrapped in a signature
    // afterwards.
    if (Trim16(EngineParam(cpProvider)) == u"Tumar CSP") {
      if (int32_t r = GenerateNewKeyInternal(request, token)) return r;
    } else {
      std::string raw(size_t(GetMaxPublicKeyTransferSize()), '\0');
      // The new key keeps the current UID: with an empty one the renewal refuses the subject (31)
      // whatever the container-name location.
      std::u16string current(size_t(GetMaxUIDLength()) + 1, u'\0');
      if (int32_t r = GetCurrentUID(current.data())) return r;
      int32_t tokenError = 0;
      int32_t r = InternalRemoteGenerateStart(raw.data(), token, false, true, false, plat::FromPtr16(current.c_str()),
                                              tokenError);
      FLastTokenError = tokenError;
      if (r) return r;
      // Cuts raw at its first zero; without that the unused rest of the buffer would go into the
      // Base64 decoding.
      request = raw.c_str();
      if ((r = MakePKSC7FromPKCS10(request)) != 0) return r;
    }
    if (aFlags & 2) {
      // The token ID becomes part of the answer here, so a token error that was harmless without
      // this flag ends the call.
      if (FLastTokenError) return kTokenSerialUnreadable;
      std::vector<uint8_t> der = DecodeBase64(RemoveLineBreaks(request));
      request = EncodeNameAndData(token, der.data(), der.size());
    }
    // The answer and its zero must fit the caller's buffer (at least 6200 bytes, checked above).
    if (request.size() > size_t(kNewKeyRequestSize) ||
        !CopyTextWhole(std::string_view(request), static_cast<char*>(aData), TOutCapacity::WithZero(aDataSize))) {
      // The size leaves out the closing zero, so a buffer must be one byte larger than this. A
      // request above 6200 bytes is refused even when the caller's buffer could take it.
      aDataSize = int32_t(request.size());
      return kCapiBufferTooSmall;
    }
    aDataSize = int32_t(request.size());
    return 0;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportRequestForNewKey", e);
    return kCapiException;
  }
}

}  // namespace zrs
