// TMPro2xCryptoEngine: public-key transfers (a certificate or request in a fixed block, signed
// attached with the own key and base64-encoded) and the two-call remote key generation.
#include <cstring>
#include <string>
#include <vector>

#include "framework/debug_log.h"
#include "framework/exceptions.h"
#include "framework/mime_code.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "framework/text_trim.h"
#include "mpro2x_engine.h"
#include "mpro2x_operation.h"
#include "mpro_transfer.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zrs {

namespace {
constexpr int32_t kMProNoTransferContent = -112;
constexpr int32_t kMProLowMemory = -117;
constexpr int32_t kMProKeyExchangeIO = -116;
constexpr int32_t kMProRemoteGenDir = -115;
constexpr int32_t kMProKeysDoNotMatch = -119;
constexpr int32_t kMProSelfCertificate = -120;
constexpr int32_t kRequestCapacity = 12352;
constexpr int32_t kRequestBuffer = 8192;
constexpr size_t kMaxTransferText = 65536;  // the longest transfer any engine of the system writes is 46088
constexpr const char16_t* kRequestName = u"Certificate Request";

// The certificate and the request hold the same public key (the library compares them).
int32_t CertificateAndRequestMatch(TMProDLL& w, const std::string& cert, const std::string& request, bool& match) {
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  if (int32_t r = w.InitializeThreadData()) return r;
  match = ZRS_OUTSIDE_CALL(f, CertAndRequestMatchBuffer, cert.data(), static_cast<int32_t>(cert.size()), request.data(),
                           static_cast<int32_t>(request.size())) != 0;
  return 0;
}

bool WriteFile(const std::u16string& file, const std::string& bytes) {
  return WriteBufferToFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()));
}
}  // namespace

int32_t TMPro2xCryptoEngine::BuildTransfer(const std::u16string& name, const std::string& content, std::string& transfer) {
  std::string block;
  if (int32_t r = PackPublicKeyBlock(name, content, BuildParams().UseHardwareDigest, block)) return r;
  // The block signed attached with the own key, in place.
  std::vector<char> signedBlock(static_cast<size_t>(GetMaxSignAddition()) + kVisualPublicKeyBlockSize);
  std::memcpy(signedBlock.data(), block.data(), block.size());
  int32_t size = static_cast<int32_t>(block.size());
  if (int32_t r = AddSign(signedBlock.data(), size, nullptr)) return r;
  if (size < 0 || static_cast<size_t>(size) > signedBlock.size()) return kMProException;
  transfer = MimeEncodeBuffer(signedBlock.data(), size);
  return transfer.size() + 1 > static_cast<size_t>(GetMaxPublicKeyTransferSize()) ? kMProException : 0;
}

int32_t TMPro2xCryptoEngine::GetPublicKeyBlockByTransfer(const char* transfer, TMProTransferRecord& record) {
  if (!transfer) return kMProBadArgument;
  try {
    const std::string_view text(transfer, strnlen(transfer, kMaxTransferText));
    void* decoded = nullptr;
    int32_t size = 0;
    SafeDecodeBuffer(text.data(), static_cast<int32_t>(text.size()), decoded, size);
    struct Free {
      void* p;
      ~Free() { FreeMimeBuffer(p); }
    } free{decoded};
    if (!decoded || size <= 0) return kMProBadArgument;
    // Nothing of the transfer is used before its signature is checked; the signer stays known.
    if (int32_t r = RemoveSignatureOf(decoded, size, record.Signer)) return r;
    if (record.Signer.empty()) return kMProNoTransferContent;
    return UnpackPublicKeyBlock(decoded, size, record) ? 0 : kMProNoTransferContent;
  } catch (const std::exception& e) {
    StoreNamedException(u"TMProCryptoEngine", "GetPublicKeyBlockByTransfer", e);
    return kMProException;
  }
}

void TMPro2xCryptoEngine::StoreNamedException(std::u16string_view storedClass, std::string_view method,
                                              const std::exception& e) {
  std::u16string text(storedClass);
  text += u'.';
  text += plat::Utf8ToUtf16(method) + u": " + ExceptionClassName(e) + u": " + ExceptionMessage(e);
  CryptDebugOut(text);
  FiledCause().SetLastExceptionInfo(text);
}

int32_t TMPro2xCryptoEngine::SaveTransferContent(const std::u16string& dir, const char* transfer,
                                                 const std::u16string& fileName) {
  TMProTransferRecord record;
  if (int32_t r = GetPublicKeyBlockByTransfer(transfer, record)) return r;
  return WriteFile(dir + fileName, ExtractPemBlock(record.Content)) ? 0 : kMProFileSystem;
}

int32_t TMPro2xCryptoEngine::GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) {
  if (!aUID || !*aUID || !aPublicKeyTransfer) return kMProBadArgument;
  return Operation("GetPublicKeyTransfer", false, [&](TMProDLL& w, TMProDLL::TTime t) {
    std::string cert;
    if (int32_t r = w.GetCertificateByUID(t, aUID, cert)) return r;
    std::string transfer;
    if (int32_t r = BuildTransfer(aUID, cert, transfer)) return r;
    CopyTextWhole(std::string_view(transfer), aPublicKeyTransfer, TOutCapacity::WithZero(GetMaxPublicKeyTransferSize()));
    return int32_t{0};
  });
}

int32_t TMPro2xCryptoEngine::ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) {
  if (!aPublicKeyTransfer) return kMProBadArgument;
  std::u16string own;
  const int32_t r = Operation("ExcludeSelfPublicKeyTransfer", false,
                              [&](TMProDLL& w, TMProDLL::TTime) { return w.GetCurrentUID(own); });
  return r != 0 ? r : GetPublicKeyTransfer(own.c_str(), aPublicKeyTransfer);
}

int32_t TMPro2xCryptoEngine::GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) {
  if (!aPublicKeyTransfer || !aFilenames || !*aFilenames) return kMProBadArgument;
  return Operation("GetPublicKeyTransferByFile", false, [&](TMProDLL& w, TMProDLL::TTime) {
    std::string bytes(kMPro1PublicKeyBlockSize, '\0');
    uint32_t size = static_cast<uint32_t>(bytes.size());
    if (!ReadFileToBuffer(ExpandRootPath(aFilenames), bytes.data(), size)) return kMProFileSystem;
    bytes.resize(size);
    std::u16string uid, sn, cn;
    if (w.ParseCertificate(bytes.data(), static_cast<int32_t>(bytes.size()), uid, sn, cn) != 0) uid = kRequestName;
    std::string transfer;
    if (int32_t r = BuildTransfer(uid, bytes, transfer)) return r;
    CopyTextWhole(std::string_view(transfer), aPublicKeyTransfer, TOutCapacity::WithZero(GetMaxPublicKeyTransferSize()));
    return int32_t{0};
  });
}

int32_t TMPro2xCryptoEngine::ExportTransferByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                                    int32_t& aDataSize) {
  if (auto done = CheckOutCapacity(kMProBadArgument, GetMaxPublicKeyTransferSize(), aData, aDataSize)) return *done;
  if (!aParamData || aParamDataSize < 1) return kMProBadArgument;
  return Operation("ExportTransferByBuffer", false, [&](TMProDLL& w, TMProDLL::TTime) {
    const std::string bytes(static_cast<const char*>(aParamData), static_cast<size_t>(aParamDataSize));
    std::u16string uid, sn, cn;
    if (int32_t r = w.ParseCertificate(bytes.data(), aParamDataSize, uid, sn, cn)) {
      WriteDetailErrors(r);
      uid = kRequestName;
    }
    std::string transfer;
    if (int32_t r = BuildTransfer(uid, bytes, transfer)) return r;
    int32_t size = aDataSize;
    const int32_t r = CopyTextToOutBuffer(kMProBadArgument, std::string_view(transfer), static_cast<char*>(aData), size,
                                          TOutUnit::Bytes, TOutZero::NotCountedAfterCopy);
    aDataSize = size;
    return r;
  });
}

int32_t TMPro2xCryptoEngine::ExportTransferContent(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                                   int32_t& aDataSize) {
  if (!aParamData) return kMProBadArgument;
  return Operation("ExportTransferContent", false, [&](TMProDLL&, TMProDLL::TTime) {
    const std::string text(ParamText(aParamData, aParamDataSize));
    TMProTransferRecord record;
    if (int32_t r = GetPublicKeyBlockByTransfer(text.c_str(), record)) return r;
    const std::string content = ExtractPemBlock(record.Content);
    return CopyToOutBuffer(kMProBadArgument, content.data(), content.size(), aData, &aDataSize);
  });
}

int32_t TMPro2xCryptoEngine::SavePublicKeyFromTransfer(const char16_t* aDestPath, const char* aPublicKeyTransfer) {
  if (!aDestPath || !aPublicKeyTransfer) return kMProBadArgument;
  return Operation("SavePublicKeyFromTransfer", false, [&](TMProDLL&, TMProDLL::TTime) {
    return SaveTransferContent(ExpandRootDir(aDestPath), aPublicKeyTransfer, u"Tmp_cert.pem");
  });
}

int32_t TMPro2xCryptoEngine::GetUIDByPublicKeyTransfer(const char* aPublicKeyTransfer, char16_t* UID) {
  if (!UID || !aPublicKeyTransfer) return kMProBadArgument;
  return Operation("GetUIDByPublicKeyTransfer", false, [&](TMProDLL&, TMProDLL::TTime) {
    TMProTransferRecord record;
    if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, record)) return r;
    return CopyTextWhole(std::u16string_view(record.Name), UID, TOutCapacity::WithoutZero(GetMaxUIDLength()))
               ? 0
               : kMProStringLength;
  });
}

int32_t TMPro2xCryptoEngine::CertAndRequestTransferMatch(const char* aCertificateTransfer, const char* aRequestTransfer,
                                                         int32_t& aMatchResult) {
  if (!aCertificateTransfer || !aRequestTransfer) return kMProBadArgument;
  return Operation("CertAndRequestTransferMatch", false, [&](TMProDLL& w, TMProDLL::TTime) {
    aMatchResult = 0;
    TMProTransferRecord cert, request;
    if (int32_t r = GetPublicKeyBlockByTransfer(aCertificateTransfer, cert)) return r;
    if (int32_t r = GetPublicKeyBlockByTransfer(aRequestTransfer, request)) return r;
    bool match = false;
    if (int32_t r = CertificateAndRequestMatch(w, cert.Content, request.Content, match)) return r;
    aMatchResult = match ? -1 : 0;
    return int32_t{0};
  });
}

int32_t TMPro2xCryptoEngine::CheckCorrespondentCertificate(TMProDLL& w, TMProDLL::TTime t, const std::string& cert) {
  std::u16string uid, sn, cn;
  if (int32_t r = w.ParseCertificate(cert.data(), static_cast<int32_t>(cert.size()), uid, sn, cn)) {
    WriteDetailErrors(r);
    return r;
  }
  std::u16string own;
  if (w.GetCurrentUID(own) == 0 && plat::SameText16(own, uid)) {
    CryptDebugOut(u"IncludePublicKeyTransfer - the certificate names the own UID " + uid);
    return kMProSelfCertificate;
  }
  const int32_t r = w.VerifyCertificate(t, cert.data(), static_cast<int32_t>(cert.size()));
  if (r != 0) {
    CryptDebugOut(u"IncludePublicKeyTransfer - the certificate of " + uid + u" does not verify: " +
                  plat::DecimalText(r));
    WriteDetailErrors(r);
  }
  return r;
}

int32_t TMPro2xCryptoEngine::IncludePublicKeyTransfer(const char* aPublicKeyTransfer) {
  if (!aPublicKeyTransfer) return kMProBadArgument;
  return Operation("IncludePublicKeyTransfer", false, [&](TMProDLL& w, TMProDLL::TTime t) {
    // Any known signer may send a transfer: what it carries never takes the place of the own
    // certificate, and becomes a correspondent's only when a CA of the CA folder issued it.
    TMProTransferRecord record;
    if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, record)) return r;
    const std::string cert = ExtractPemBlock(record.Content);
    if (int32_t r = CheckCorrespondentCertificate(w, t, cert)) return r;
    const std::u16string dir = w.Params().PubDir;
    if (Trim16(ParamValue(mpCertificatesDirectory)).empty() || dir.empty())
      return w.ReloadCertificate(record.Content.data(), static_cast<int32_t>(record.Content.size()));
    // Filed under a fresh name first, then under its UID like any included certificate.
    const std::u16string name = u"crt" + IntToStrPad5(GetNextFileNumber(dir, u"crt*.cer")) + u".cer";
    if (!WriteFile(dir + name, cert)) return kMProFileSystem;
    if (!plat::FileExists(dir + name)) return kMProNoTransferContent;
    const int32_t r = InternalIncludePublicKey(w, dir, dir + name, true);
    if (r != 0) plat::DeleteFile(dir + name);  // what did not become a certificate of the folder goes
    return r;
  });
}

int32_t TMPro2xCryptoEngine::IncludeCACertificateFromTransfer(const char* aPublicKeyTransfer) {
  if (!aPublicKeyTransfer) return kMProBadArgument;
  return Operation("IncludeCACertificateFromTransfer", false, [&](TMProDLL& w, TMProDLL::TTime) {
    TMProTransferRecord record;
    if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, record)) return r;
    // Only a certificate goes into the CA folder.
    std::u16string uid, sn, cn;
    if (int32_t r = w.ParseCertificate(record.Content.data(), static_cast<int32_t>(record.Content.size()), uid, sn, cn))
      return r;
    const std::u16string dir = w.Params().CADir;
    if (dir.empty() || !CreateDirTree(dir)) return kMProFileSystem;
    std::u16string file = dir + u"ca.cer";
    if (plat::FileExists(file)) file = dir + u"ca" + IntToStrPad5(GetNextFileNumber(dir, u"ca*.cer")) + u".cer";
    if (!WriteFile(file, record.Content)) return kMProFileSystem;
    w.ClearEngineCash();
    return int32_t{0};
  });
}

int32_t TMPro2xCryptoEngine::RemoteGenerateStartEx(const char16_t*, char* aPublicKeyTransfer, int32_t& aStep) {
  if (!aPublicKeyTransfer) return kMProBadArgument;
  const int32_t startStep = aStep;
  const bool stepped = aStep == 0 || aStep == 10 || aStep == 20;
  return Operation("RemoteGenerateStartEx", false, [&](TMProDLL& w, TMProDLL::TTime t) {
    std::u16string uid;
    if (w.GetCurrentUID(uid) != 0 && stepped) {
      // No current certificate: the caller goes on without one.
      aStep += 2;
      w.ClearEngineCash();
      return int32_t{0};
    }
    TMProKeyGenParams k = BuildKeyGenParams();
    const bool changeSubj = startStep >= 10 && startStep < 20;
    if (startStep < 20) {
      CryptDebugOut(u"Clear NewKeysPath");
      k.NewKeysPath.clear();  // the new keys replace the current store
    }
    std::string request(kRequestBuffer, '\0');
    int32_t size = kRequestBuffer;
    int32_t r = w.GenerateNewSEKBuffer(t, k, request.data(), size, changeSubj, uid);
    if (r == 0) {
      request.resize(static_cast<size_t>(size));
      const std::u16string self = ExpandRootPath(ParamValue(mpCurrentCertificate));
      if (!Trim16(self).empty())
        WriteFile(AppendDirDelimiter(plat::ExtractFileDir(self)) + u"Tmp_cert.pem", request);  // a copy; failures ignored
      std::string out;
      if (startStep >= 20)
        out = ExtractPemBlock(request);
      else if ((r = BuildTransfer(uid, request, out)) != 0)
        return r;
      if (!CopyTextWhole(std::string_view(out), aPublicKeyTransfer, TOutCapacity::WithZero(GetMaxPublicKeyTransferSize())))
        return kMProLowMemory;
      aStep = 1;
      return int32_t{0};
    }
    WriteDetailErrors(r);
    if (r == kMProRemoteGenDir && stepped) {
      aStep += 2;
      w.ClearEngineCash();
      return int32_t{0};
    }
    return r;
  });
}

int32_t TMPro2xCryptoEngine::RemoteGenerateFinishEx(const char* aPublicKeyTransfer, int32_t& aStep) {
  if (!aPublicKeyTransfer) return kMProBadArgument;
  return Operation("RemoteGenerateFinishEx", false, [&](TMProDLL& w, TMProDLL::TTime) {
    const std::u16string self = ExpandRootPath(ParamValue(mpCurrentCertificate));
    const bool haveSelf = !Trim16(self).empty();
    if (haveSelf && (aStep == 0 || aStep == 20) &&
        (!plat::FileExists(self) || !plat::DirectoryExists(plat::ExtractFileDir(self)))) {
      aStep += 2;
      return int32_t{0};
    }
    std::string cert;
    std::u16string name;
    const bool fromTransfer = aStep < 20;
    if (fromTransfer) {
      TMProTransferRecord record;
      if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, record)) return r;
      cert = record.Content;
      name = record.Name;
    } else {
      cert.assign(aPublicKeyTransfer, strnlen(aPublicKeyTransfer, kMaxTransferText));
    }
    const std::u16string certDir = ExpandRootDir(ParamValue(mpCertificatesDirectory));
    const bool fileCopy = haveSelf && fromTransfer && !certDir.empty();
    if (fileCopy && !IsSafeFileName(name)) {
      CryptDebugOut(u"RemoteGenerateFinishEx - the transfer's name is no file name: " + name);
      return kMProNoTransferContent;
    }
    // Nothing is written or cached before the certificate is known to belong to the new key.
    if (w.CertificateBufAndPSePrivateKeysMatch(cert.data(), static_cast<int32_t>(cert.size())) != 0)
      return kMProKeysDoNotMatch;
    if (fileCopy && !WriteFile(certDir + name + u".cer", cert)) return kMProKeyExchangeIO;
    if (haveSelf) {
      if (!WriteFile(self, cert)) return kMProKeyExchangeIO;
      w.ClearEngineCash();
      if (int32_t r = w.ReloadCertificate(cert.data(), static_cast<int32_t>(cert.size()))) return r;
    } else if (int32_t r = w.LoadSelfCertificate(cert.data(), static_cast<int32_t>(cert.size()))) {
      return r;
    }
    aStep = 1;
    return int32_t{0};
  });
}

int32_t TMPro2xCryptoEngine::ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) {
  if (auto done = CheckOutCapacity(kMProLowMemory, kRequestCapacity, aData, aDataSize)) return *done;
  return Operation("ExportRequestForNewKey", false, [&](TMProDLL& w, TMProDLL::TTime t) {
    TMProKeyGenParams k = BuildKeyGenParams();
    if (!(aFlags & 1)) k.RequestType = 0;
    if (k.NewKeysPath.empty()) k.NewKeysPath = u"A:\\";
    std::string request(kRequestBuffer, '\0');
    int32_t size = kRequestBuffer;
    std::u16string uid;
    int32_t r = w.GenerateNewSEKBuffer(t, k, request.data(), size, true, uid);
    if (r != 0) {
      WriteDetailErrors(r);
      return r;
    }
    request.resize(static_cast<size_t>(size));
    std::string out = ExtractPemBlock(request);
    if (aFlags & 2) out = EncodeNameAndData(k.TokenID, request.data(), request.size());
    if (out.size() + 1 > static_cast<size_t>(kRequestCapacity)) {
      aDataSize = static_cast<int32_t>(out.size() + 1);
      return kMProLowMemory;
    }
    int32_t room = aDataSize;
    r = CopyTextToOutBuffer(kMProLowMemory, std::string_view(out), static_cast<char*>(aData), room, TOutUnit::Bytes,
                            TOutZero::NotCountedAfterCopy);
    aDataSize = room;
    return r;
  });
}

int32_t TMPro2xCryptoEngine::ExportRG_WO_dir_support(int32_t, void* aData, int32_t& aDataSize) {
  const int32_t one = 1;
  return CopyToOutBuffer(kMProBadArgument, &one, sizeof one, aData, &aDataSize);
}

int32_t TMPro2xCryptoEngine::ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) {
  return ExportRG_WO_dir_support(aFlags, aData, aDataSize);
}

}  // namespace zrs
