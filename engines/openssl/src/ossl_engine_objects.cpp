// TOSSLEngine: public-key transfers, requests for new keys, remote regeneration, reports and the
// object import and export kinds of the engine.
#include <algorithm>
#include <cstring>

#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/engine_text_utils.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "ossl_engine.h"
#include "ossl_utils.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zrs {

namespace {

constexpr int32_t kMaxContent = 4096;
constexpr int32_t kMaxRequestText = 4096;
constexpr int32_t kMaxNewKeyFile = 3170;

// A zero-terminated text into a caller buffer of a fixed, announced capacity (characters + zero).
int32_t WriteFixed(std::string_view text, char* out, int32_t capacity) {
  return CopyTextWhole(text, out, TOutCapacity::WithZero(capacity)) ? osslOk : osslBadArgument;
}

// A report cut to the report limit (its terminating zero counted).
int32_t WriteReport(const std::u16string& report, char16_t* out, int32_t maxChars) {
  return CopyTextCut(std::u16string_view(report), out, TOutCapacity::WithZero(maxChars)) ? osslOk : osslBadArgument;
}

// A 32-bit flag under the size protocol; with room the size argument stays as it was.
int32_t WriteFlag(int32_t value, void* aData, int32_t& aDataSize, int32_t tooSmall) {
  if (auto done = CheckOutCapacity(tooSmall, 4, aData, aDataSize)) return *done;
  int32_t room = aDataSize;
  return CopyToOutBuffer(tooSmall, &value, 4, aData, &room);
}

std::string Text8(const char* p) { return p ? std::string(p) : std::string(); }

}  // namespace

// ---- Transfers ----------------------------------------------------------------------------------

int32_t TOSSLEngine::GetPublicKeyTransferByBuffer(const void* Data, int32_t Len, std::string& Transfer) {
  int32_t max = GetMaxPublicKeyTransferSize();
  if (!Data || Len < 0 || Len > max) return osslBadArgument;
  if (Len + GetMaxSignAddition() > max) return osslBadCertFormat;
  CryptDebugOut(u"GetPublicKeyTransferByBuffer: before add sign " + plat::DecimalText(Len));
  std::vector<uint8_t> buf(static_cast<size_t>(Len + GetMaxSignAddition()));
  std::memcpy(buf.data(), Data, static_cast<size_t>(Len));
  int32_t size = Len;
  int32_t rc = AddSign(buf.data(), size, nullptr);
  if (rc != osslOk) return rc;
  CryptDebugOut(u"GetPublicKeyTransferByBuffer: after add sign " + plat::DecimalText(size));
  std::string text = EncodeBase64(buf.data(), static_cast<size_t>(size));
  if (text.empty()) return osslBadCertFormat;
  CryptDebugOut(u"GetPublicKeyTransferByBuffer: after mime " + plat::DecimalText(static_cast<long>(text.size())));
  if (text.size() > static_cast<size_t>(max)) return osslBadCertFormat;
  Transfer = std::move(text);
  return osslOk;
}

int32_t TOSSLEngine::WriteTransferContainInBuffer(const char* Transfer, std::string& Content, std::string& Signer) {
  return Guard("WriteTransferContainInBuffer", [&]() -> int32_t {
    if (!Transfer || !*Transfer) return osslBadArgument;
    // The size is checked before anything is decoded: a transfer is at most
    // GetMaxPublicKeyTransferSize characters, and the text is read no further than that.
    const size_t max = static_cast<size_t>(GetMaxPublicKeyTransferSize());
    std::string_view text(Transfer, strnlen(Transfer, max + 1));
    CryptDebugOut(u"WriteTransferContainInBuffer: transfer size " + plat::DecimalText(static_cast<long>(text.size())));
    if (text.size() > max) {
      CryptDebugOut(u"WriteTransferContainInBuffer: transfer longer than " + plat::DecimalText(static_cast<long>(max)));
      return osslBadCertFormat;
    }
    std::vector<uint8_t> bytes = DecodeBase64(text);
    if (bytes.empty()) return osslBadCertFormat;
    CryptDebugOut(u"WriteTransferContainInBuffer: decoded transfer size " +
                  plat::DecimalText(static_cast<long>(bytes.size())));
    int32_t size = static_cast<int32_t>(bytes.size());
    if (size < 5) return osslBadSignedData;
    const uint8_t* t = bytes.data() + size - 4;
    int64_t L = int64_t(t[0]) | (int64_t(t[1]) << 8) | (int64_t(t[2]) << 16) | (int64_t(t[3]) << 24);
    if (L > size - 5) return osslBadSignedData;
    if (L > kMaxContent) return osslBadArgument;
    TOSSLParam p;
    TOpenSSL_DLL* api = nullptr;
    int32_t rc = OpenWrapper(p, api);
    if (rc != osslOk) return rc;
    // The signer is checked: a certificate of the store, or one that the store's authorities
    // issued (a transfer may carry its signer's own certificate).
    TX509Ptr candidate(nullptr, {api});
    api->ReadCertificateBuffer(bytes.data(), static_cast<int32_t>(L), candidate);
    api->GetLastLibraryError();
    std::string signer;
    rc = api->VerifySign(p, SignModeNumber(), true, bytes.data(), static_cast<int32_t>(L), bytes.data() + L,
                         size - static_cast<int32_t>(L) - 4, signer, candidate.get());
    if (rc != osslOk) return rc;
    Content.assign(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(L));
    Signer = signer;
    return osslOk;
  });
}

int32_t TOSSLEngine::GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) {
  std::u16string uid = plat::FromPtr16(aUID);
  if (uid.empty()) return osslBadUID;
  return WithWrapper("GetPublicKeyTransfer", [&](TOpenSSL_DLL& api, const TOSSLParam& p) -> int32_t {
    std::string pem;
    int32_t rc = api.WriteCertificateInBufferBySN(p, plat::Utf16ToCp1251(uid), pem);
    if (rc != osslOk) return rc;
    std::string transfer;
    rc = GetPublicKeyTransferByBuffer(pem.data(), static_cast<int32_t>(pem.size()), transfer);
    if (rc != osslOk) return rc;
    return WriteFixed(transfer, aPublicKeyTransfer, GetMaxPublicKeyTransferSize() + 1);
  });
}

int32_t TOSSLEngine::ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) {
  char16_t uid[51] = {};
  int32_t rc = GetCurrentUID(uid);
  if (rc != osslOk) return rc;
  return GetPublicKeyTransfer(uid, aPublicKeyTransfer);
}

int32_t TOSSLEngine::GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) {
  return Guard("GetPublicKeyTransferByFile", [&]() -> int32_t {
    std::string buf(kMaxContent, '\0');
    uint32_t size = kMaxContent;
    std::u16string file = ExpandRootPath(plat::FromPtr16(aFilenames));
    if (file.empty() || !plat::FileExists(file) || !ReadFileToBuffer(file, buf.data(), size)) return osslCertFileRead;
    std::string transfer;
    int32_t rc = GetPublicKeyTransferByBuffer(buf.data(), static_cast<int32_t>(size), transfer);
    if (rc != osslOk) return rc;
    return WriteFixed(transfer, aPublicKeyTransfer, GetMaxPublicKeyTransferSize() + 1);
  });
}

int32_t TOSSLEngine::IncludePublicKeyTransfer(const char* aPublicKeyTransfer) {
  std::string content, signer;
  int32_t rc = WriteTransferContainInBuffer(aPublicKeyTransfer, content, signer);
  if (rc != osslOk) return rc;
  return WithWrapper("IncludePublicKeyTransfer", [&](TOpenSSL_DLL& api, const TOSSLParam& p) -> int32_t {
    if (p.AbonentsDirName.empty() || !plat::DirectoryExists(p.AbonentsDirName)) return osslBadAbonentsDir;
    return api.IncludePKeyFromBuffer(p, content.data(), static_cast<int32_t>(content.size()), true);
  });
}

int32_t TOSSLEngine::IncludeCACertificateFromTransfer(const char* aPublicKeyTransfer) {
  std::string content, signer;
  int32_t rc = WriteTransferContainInBuffer(aPublicKeyTransfer, content, signer);
  if (rc != osslOk) return rc;
  return IncludeCABuffer(0, content.data(), static_cast<int32_t>(content.size()));
}

int32_t TOSSLEngine::SavePublicKeyFromTransfer(const char16_t* aDestPath, const char* aPublicKeyTransfer) {
  std::string content, signer;
  int32_t rc = WriteTransferContainInBuffer(aPublicKeyTransfer, content, signer);
  if (rc != osslOk) return rc;
  return WithWrapper("SavePublicKeyFromTransfer", [&](TOpenSSL_DLL& api, const TOSSLParam&) -> int32_t {
    const char16_t* name = nullptr;
    switch (api.GetOSSLCertOrRequestTypeByBuffer(content.data(), static_cast<int32_t>(content.size()))) {
      case osslRequest: name = u"new.req"; break;
      case osslUserCertificate:
      case osslCACertificate: name = u"new.cer"; break;
      default: return osslBadCertFormat;
    }
    std::u16string file = ExpandRootDir(plat::FromPtr16(aDestPath)) + name;
    return WriteBufferToFile(file, content.data(), static_cast<uint32_t>(content.size())) ? osslOk : osslWriteError;
  });
}

int32_t TOSSLEngine::GetUIDByPublicKeyTransfer(const char* aPublicKeyTransfer, char16_t* UID) {
  if (!UID || !aPublicKeyTransfer || !*aPublicKeyTransfer) return osslBadArgument;
  std::string content, signer;
  int32_t rc = WriteTransferContainInBuffer(aPublicKeyTransfer, content, signer);
  if (rc != osslOk) return rc;
  return WithWrapper("GetUIDByPublicKeyTransfer", [&](TOpenSSL_DLL& api, const TOSSLParam&) -> int32_t {
    std::string sn;
    int32_t r = api.GetCertSNByBuffer(content.data(), static_cast<int32_t>(content.size()), sn);
    if (r != osslOk) return r;
    CopyTextCut(std::u16string_view(plat::Cp1251ToUtf16(sn)), UID, TOutCapacity::WithoutZero(GetMaxUIDLength()));
    return osslOk;
  });
}

int32_t TOSSLEngine::CertAndRequestTransferMatch(const char* aCertificateTransfer, const char* aRequestTransfer,
                                                 int32_t& aMatchResult) {
  std::string cert, req, signer;
  int32_t rc = WriteTransferContainInBuffer(aCertificateTransfer, cert, signer);
  if (rc != osslOk) return rc;
  rc = WriteTransferContainInBuffer(aRequestTransfer, req, signer);
  if (rc != osslOk) return rc;
  return WithWrapper("CertAndRequestTransferMatch", [&](TOpenSSL_DLL& api, const TOSSLParam&) -> int32_t {
    bool match = false;
    int32_t r = api.CertAndRequestMatch(cert.data(), static_cast<int32_t>(cert.size()), req.data(),
                                        static_cast<int32_t>(req.size()), match);
    if (r == osslOk) aMatchResult = match ? -1 : 0;
    return r;
  });
}

// ---- Requests and remote regeneration -----------------------------------------------------------

namespace {

int32_t KeyLengthOf(const std::u16string& text, int32_t& length) {
  length = 1024;
  if (!text.empty()) {
    std::string s = plat::Utf16ToUtf8(text);
    if (s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return osslBadNumber;
    length = std::stoi(s);
  }
  if (length % 8 != 0 || length < 512 || length > 2048) return osslBadKeyLength;
  return osslOk;
}

}  // namespace

int32_t TOSSLEngine::ExportRequestForNewKey(int32_t, void* aData, int32_t& aDataSize) {
  return Guard("ExportRequestForNewKey", [&]() -> int32_t {
    if (auto done = CheckOutCapacity(osslNoMemory, kMaxRequestText, aData, aDataSize)) return *done;
    int32_t length = 0;
    int32_t rc = KeyLengthOf(Param(opKeyLength), length);
    if (rc != osslOk) return rc;
    TOSSLParam p;
    TOpenSSL_DLL* api = nullptr;
    rc = OpenWrapper(p, api);
    if (rc != osslOk) return rc;
    std::string text;
    if (p.SVMode == u"5") {
      std::string sec;
      rc = api->CreateNewRSAKeyPairMem(length, sec, text, p.PassReq);
      if (rc == osslOk &&
          !WriteBufferToFile(ExpandRootPath(Param(opSKeyFilename)), sec.data(), static_cast<uint32_t>(sec.size())))
        rc = osslWriteError;
      WipeSecret(sec);
      if (rc != osslOk) return rc;
    } else {
      std::u16string cn = Param(opCommonName), c = Param(opCountry), st = Param(opState), l = Param(opCity),
                     o = Param(opCompany), ou = Param(opDepartment), e = Param(opEMail);
      if (cn.empty() && c.empty() && st.empty() && l.empty() && o.empty() && ou.empty() && e.empty())
        return osslNoKeyGenParams;
      rc = api->CreateNewRSAKey_Mem(cn, c, st, l, o, ou, e, length, ExpandRootDir(Param(opSKeyFilename)), text,
                                    p.PassReq);
      if (rc != osslOk) return rc;
    }
    if (text.size() > static_cast<size_t>(kMaxRequestText - 1)) text.resize(kMaxRequestText - 1);
    return CopyTextToOutBuffer(osslNoMemory, std::string_view(text), static_cast<char*>(aData), aDataSize,
                               TOutUnit::Bytes, TOutZero::NotCountedAfterCopy);
  });
}

int32_t TOSSLEngine::RemoteGenerateStartEx(const char16_t*, char* aPublicKeyTransfer, int32_t& aStep) {
  return Guard("RemoteGenerateStartEx", [&]() -> int32_t {
    int32_t length = 0;
    int32_t rc = KeyLengthOf(Param(opKeyLength), length);
    if (rc != osslOk) return rc;
    TOSSLParam p;
    FillOSSLParam(p);
    if ((aStep == 0 || aStep == 20) && !plat::DirectoryExists(p.SKDir)) {
      aStep += 2;
      return osslOk;
    }
    TOpenSSL_DLL* api = nullptr;
    rc = GetCryptoAPI(p, api);
    if (rc != osslOk) return rc;
    std::string own;
    rc = api->GetSelfSN(p, own);
    if (rc != osslOk) return rc;
    std::string request;
    rc = api->RegenerateRSAKey(p, length, p.SKDir, request);
    if (rc != osslOk) return rc;
    if (aStep < 20) {
      std::string transfer;
      rc = GetPublicKeyTransferByBuffer(request.data(), static_cast<int32_t>(request.size()), transfer);
      if (rc != osslOk) return rc;
      rc = WriteFixed(transfer, aPublicKeyTransfer, GetMaxPublicKeyTransferSize() + 1);
    } else {
      rc = WriteFixed(request, aPublicKeyTransfer, GetMaxPublicKeyTransferSize() + 1);
    }
    if (rc == osslOk) aStep = 1;
    return rc;
  });
}

int32_t TOSSLEngine::RemoteGenerateFinishEx(const char* aPublicKeyTransfer, int32_t& aStep) {
  return Guard("RemoteGenerateFinishEx", [&]() -> int32_t {
    std::string content;
    if (aStep < 20) {
      std::string signer;
      int32_t rc = WriteTransferContainInBuffer(aPublicKeyTransfer, content, signer);
      if (rc != osslOk) return rc;
    } else {
      content = Text8(aPublicKeyTransfer);
      if (content.size() > static_cast<size_t>(kMaxContent)) return osslBadArgument;
    }
    TOSSLParam p;
    FillOSSLParam(p);
    std::u16string key = p.SKDir + u"__newsec.key";
    if (!plat::FileExists(key)) {
      if (aStep == 0 || aStep == 20) {
        aStep += 2;
        return osslOk;
      }
      return osslNoNewKeyFile;
    }
    TOpenSSL_DLL* api = nullptr;
    int32_t rc = GetCryptoAPI(p, api);
    if (rc != osslOk) return rc;
    std::string keyText(kMaxNewKeyFile, '\0');
    uint32_t size = kMaxNewKeyFile;
    if (!ReadFileToBuffer(key, keyText.data(), size)) return osslKeyFileRead;
    keyText.resize(size);
    rc = api->CheckCertAndPrivateKeyPair(p, content.data(), static_cast<int32_t>(content.size()), keyText.data(),
                                         static_cast<int32_t>(keyText.size()));
    WipeSecret(keyText);
    if (rc != osslOk) return osslNewCertCheckFailed;
    rc = api->ExchangeKeysInCash(p, content.data(), static_cast<int32_t>(content.size()), key);
    if (rc == osslOk) aStep = 1;
    return rc;
  });
}

int32_t TOSSLEngine::CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) {
  return WithWrapper("CreateDirStructure", [&](TOpenSSL_DLL&, const TOSSLParam& p) -> int32_t {
    std::vector<std::u16string> cas;
    DecodeUIDsList(plat::FromPtr16(CaCertificates), cas);
    std::u16string self = ExpandRootPath(plat::FromPtr16(selfcert));
    if (self.empty() || !plat::FileExists(self)) return osslIOError;
    if (self != p.SelfCertFilename) {
      if (p.SelfCertFilename.empty() || !CreateDirTree(plat::ExtractFileDir(p.SelfCertFilename)) ||
          CopyFileViaMemory(self, p.SelfCertFilename) != 1)
        return osslIOError;
    }
    if (p.CADirName.empty() || p.AbonentsDirName.empty() || !CreateDirTree(p.CADirName) ||
        !CreateDirTree(p.AbonentsDirName))
      return osslIOError;
    for (const std::u16string& item : cas) {
      if (item.empty()) continue;
      int32_t n = GetNextFileNumber(p.CADirName, u"ca*.cer");
      std::u16string target = AppendDirDelimiter(p.CADirName) + u"ca" + plat::DecimalText(n) + u".cer";
      if (CopyFileViaMemory(ExpandRootPath(item), target) != 1) return osslIOError;
    }
    return osslOk;
  });
}

// ---- Reports ------------------------------------------------------------------------------------

int32_t TOSSLEngine::GetReportByFile(const char16_t* aFilename, char16_t* Report) {
  std::u16string name = plat::FromPtr16(aFilename);
  if (name.empty()) return osslCertFileError;
  return WithWrapper("GetReportByFile", [&](TOpenSSL_DLL& api, const TOSSLParam&) -> int32_t {
    std::u16string file = ExpandRootPath(name), report;
    int32_t rc = api.GetCertReportByFile(file, report);
    if (rc != osslOk) rc = api.GetReqReportByFile(file, report);
    if (rc != osslOk) return rc;
    return WriteReport(report, Report, GetMaxReportSize());
  });
}

int32_t TOSSLEngine::GetReport(const char16_t* UID, char16_t* Report) {
  std::u16string uid = plat::FromPtr16(UID);
  if (uid.empty()) {
    std::u16string dir;
    GetUserKeyDir(AppendDirDelimiter(plat::ExtractFileDir(ExpandRootPath(Param(opUserSecretKey)))), dir);
    std::u16string file = AppendDirDelimiter(dir) + u"new.req";
    return GetReportByFile(file.c_str(), Report);
  }
  return WithWrapper("GetReport", [&](TOpenSSL_DLL& api, const TOSSLParam& p) -> int32_t {
    std::u16string report;
    int32_t rc = api.GetCertReportBySN(p, plat::Utf16ToCp1251(uid), report);
    if (rc != osslOk) return rc;
    return WriteReport(report, Report, GetMaxReportSize());
  });
}

int32_t TOSSLEngine::GetReportByTransfer(const char* aPublicKeyTransfer, char16_t* Report) {
  std::string content, signer;
  int32_t rc = WriteTransferContainInBuffer(aPublicKeyTransfer, content, signer);
  if (rc != osslOk) return rc;
  return WithWrapper("GetReportByTransfer", [&](TOpenSSL_DLL& api, const TOSSLParam&) -> int32_t {
    std::u16string report;
    int32_t r = api.GetCertReportByBuffer(content.data(), static_cast<int32_t>(content.size()), report);
    if (r != osslOk) r = api.GetReqReportByBuffer(content.data(), static_cast<int32_t>(content.size()), report);
    if (r != osslOk) return r;
    return WriteReport(report, Report, GetMaxReportSize());
  });
}

// ---- Import kinds -------------------------------------------------------------------------------

int32_t TOSSLEngine::IncludeCABuffer(int32_t, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return osslBadArgument;
  return WithWrapper("IncludeCABuffer", [&](TOpenSSL_DLL& api, const TOSSLParam& p) -> int32_t {
    if (p.CADirName.empty() || !plat::DirectoryExists(p.CADirName)) return osslNoCADir;
    return api.IncludeCACertFromBuffer(p, aData, aDataSize, true);
  });
}

int32_t TOSSLEngine::IncludeCAFile(int32_t aFlags, void* aData) {
  std::u16string file = plat::FromPtr16(static_cast<const char16_t*>(aData));
  std::string buf(kMaxContent, '\0');
  uint32_t size = kMaxContent;
  if (file.empty() || !plat::FileExists(file) || !ReadFileToBuffer(file, buf.data(), size)) return osslCertFileError;
  return IncludeCABuffer(aFlags, buf.data(), static_cast<int32_t>(size));
}

int32_t TOSSLEngine::IncludePKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return osslBadArgument;
  return WithWrapper("IncludePKBufferCashOnly", [&](TOpenSSL_DLL& api, const TOSSLParam& p) {
    return api.IncludePKeyFromBuffer(p, aData, aDataSize, false);
  });
}

int32_t TOSSLEngine::IncludeCAKeyBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return osslBadArgument;
  return WithWrapper("IncludeCAKeyBufferCashOnly", [&](TOpenSSL_DLL& api, const TOSSLParam& p) {
    return api.IncludeCACertFromBuffer(p, aData, aDataSize, false);
  });
}

int32_t TOSSLEngine::IncludeSelfPKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return osslBadArgument;
  return WithWrapper("IncludeSelfPKBufferCashOnly", [&](TOpenSSL_DLL& api, const TOSSLParam& p) {
    return api.IncludeSelfPKeyFromBufferInCash(p, aData, aDataSize);
  });
}

// ---- ExportObject kinds -------------------------------------------------------------------------

int32_t TOSSLEngine::ExportOpenKey(int32_t, const void* aParamData, void* aData, int32_t& aDataSize) {
  std::u16string uid = plat::FromPtr16(static_cast<const char16_t*>(aParamData));
  if (uid.empty()) return osslBadUID;
  return WithWrapper("GetPublicKeyTransfer", [&](TOpenSSL_DLL& api, const TOSSLParam& p) -> int32_t {
    std::string pem;
    int32_t rc = api.WriteCertificateInBufferBySN(p, plat::Utf16ToCp1251(uid), pem);
    if (rc != osslOk) return rc;
    pem.push_back('\0');
    return CopyToOutBuffer(osslNoMemory, pem.data(), pem.size(), aData, &aDataSize);
  });
}

int32_t TOSSLEngine::ExportTransferContent(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                           int32_t& aDataSize) {
  // The transfer text ends at its zero or at the size the caller gives; past the longest
  // transfer it is not read (one more character makes it refused as too long).
  // A negative size bounds nothing: reading on to a zero could run past the caller's buffer.
  if (aParamDataSize < 0) return osslBadArgument;
  std::string text;
  if (const auto* t = static_cast<const char*>(aParamData)) {
    const size_t longest = static_cast<size_t>(GetMaxPublicKeyTransferSize()) + 1;
    size_t limit = aParamDataSize > 0 ? std::min(static_cast<size_t>(aParamDataSize), longest) : longest;
    text.assign(t, strnlen(t, limit));
  }
  std::string content, signer;
  int32_t rc = WriteTransferContainInBuffer(text.c_str(), content, signer);
  if (rc != osslOk) return rc;
  return Guard("ExportTransferContent", [&] {
    return CopyToOutBuffer(osslNoMemory, content.data(), content.size(), aData, &aDataSize);
  });
}

int32_t TOSSLEngine::ExportRG_WO_dir_support(int32_t, void* aData, int32_t& aDataSize) {
  return WriteFlag(1, aData, aDataSize, osslBadArgument);
}

int32_t TOSSLEngine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData, int32_t& aDataSize) {
  return WithWrapper("ExportSelfOpenKeyPresenFlag", [&](TOpenSSL_DLL& api, const TOSSLParam& p) -> int32_t {
    std::string sn;
    int32_t present = api.GetSelfSN(p, sn) == osslOk ? 1 : 0;
    return WriteFlag(present, aData, aDataSize, osslNoMemory);
  });
}

int32_t TOSSLEngine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  return WriteFlag(1, aData, aDataSize, osslNoMemory);
}

int32_t TOSSLEngine::ExportKeyReportByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                             int32_t& aDataSize) {
  return WithWrapper("ExportKeyReportByBuffer", [&](TOpenSSL_DLL& api, const TOSSLParam&) -> int32_t {
    std::u16string report;
    int32_t rc = api.GetCertReportByBuffer(aParamData, aParamDataSize, report);
    if (rc != osslOk) rc = api.GetReqReportByBuffer(aParamData, aParamDataSize, report);
    if (rc != osslOk) return rc;
    return CopyToOutBuffer(osslNoMemory, report.data(), report.size() * sizeof(char16_t), aData, &aDataSize);
  });
}

int32_t TOSSLEngine::ExportTransferByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                            int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return osslBadArgument;
  return Guard("ExportRequestForNewKey", [&]() -> int32_t {
    if (auto done = CheckOutCapacity(osslNoMemory, GetMaxPublicKeyTransferSize(), aData, aDataSize)) return *done;
    std::string transfer;
    int32_t rc = GetPublicKeyTransferByBuffer(aParamData, aParamDataSize, transfer);
    if (rc != osslOk) return rc;
    return CopyToOutBuffer(osslNoMemory, transfer.data(), transfer.size(), aData, &aDataSize);
  });
}

int32_t TOSSLEngine::ExportParamCheckRes(int32_t, void* aData, int32_t& aDataSize) {
  return Guard("ExportParamCheckRes", [&] {
    std::u16string dir = TrimText(Param(opAbonentsDir));
    int32_t flag = (dir.empty() || plat::DirectoryExists(ExpandRootDir(dir))) ? 0 : 1;
    return WriteFlag(flag, aData, aDataSize, osslBadArgument);
  });
}

int32_t TOSSLEngine::CheckSignAlgCompatible(const std::u16string& EngineType, const std::u16string& Partner,
                                            bool& Compatible) {
  Compatible = false;
  if (EngineType == u"Message-PRO") return osslOk;
  return WithWrapper("CheckSignAlgCompatible", [&](TOpenSSL_DLL& api, const TOSSLParam& p) -> int32_t {
    std::string own;
    int32_t rc = api.GetSelfSN(p, own);
    if (rc != osslOk) return rc;
    std::string ownOid, partnerOid;
    rc = api.GetKeyAlgOIDBySN(p, own, ownOid);
    if (rc != osslOk) return rc;
    rc = api.GetKeyAlgOIDBySN(p, plat::Utf16ToCp1251(Partner), partnerOid);
    if (rc != osslOk) return rc;
    if (EngineType == u"Ms Crypto API 2.0")
      Compatible = IsRSAAlgOID(ownOid) && IsRSAAlgOID(partnerOid) && p.SVMode == u"4";
    else if (EngineType == u"OpenSSL")
      Compatible = ownOid == partnerOid || IsRSAAlgOID(ownOid);
    return osslOk;
  });
}

int32_t TOSSLEngine::ExportKeyGenParams(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                        int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return osslBadArgument;
  return Guard("ExportKeyGenParams", [&]() -> int32_t {
    TOpenSSL_DLL* api = nullptr;
    int32_t rc = GetCryptoAPI(TOSSLParam{}, api, true);
    if (rc != osslOk) return rc;
    std::vector<std::u16string> names;
    for (int i = 0; i < opParamCount; ++i) names.push_back(ParamName(i + 1));
    std::string info;
    rc = api->GetCertKeyGenParams(aParamData, aParamDataSize, names, info);
    if (rc != osslOk) return rc;
    // The size query answers the text's own size (with its zero), so that a buffer of that size fits.
    return CopyTextToOutBuffer(osslBadArgument, std::string_view(info), static_cast<char*>(aData), aDataSize,
                               TOutUnit::Bytes, TOutZero::NotCountedAfterCopy);
  });
}

int32_t TOSSLEngine::OpenSSLSignData(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                     void* aData, int32_t& aDataSize) {
  return Guard("OpenSSLSignData", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return osslBadSignedData;
    const auto* s = static_cast<const uint8_t*>(aParamData);
    const void* nul = std::memchr(s, 0, static_cast<size_t>(aParamDataSize));
    int32_t u = nul ? static_cast<int32_t>(static_cast<const uint8_t*>(nul) - s) : aParamDataSize;
    int32_t rest = aParamDataSize - (u + 2);
    if (u == 0 || rest < 1) return osslBadSignedData;
    int H = s[u + 1];
    CryptDebugOut(u"OpenSSLSignData: HashAlg=" + plat::DecimalText(H));
    if (H == 1 || H == 2) return osslBadSignFormat;
    switch (aFlags) {
      case 0: return CopyToOutBuffer(osslBadArgument, s + u + 2, static_cast<size_t>(rest), aData, &aDataSize);
      case 1: {
        std::string_view uid(reinterpret_cast<const char*>(s), static_cast<size_t>(u));
        return CopyTextToOutBuffer(osslBadArgument, uid, static_cast<char*>(aData), aDataSize, TOutUnit::Bytes,
                                   TOutZero::NotCountedAfterCopy);
      }
      case 2: {
        const char* name = H == 3 ? "SHA" : H == 4 ? "SHA1" : H == 5 ? "MD5" : nullptr;
        if (!name) return osslBadHashAlg;
        // The size query and a short buffer answer 5, room for the longest name.
        if (auto done = CheckOutCapacity(osslBadArgument, 5, aData, aDataSize)) return *done;
        return CopyTextToOutBuffer(osslBadArgument, std::string_view(name), static_cast<char*>(aData), aDataSize,
                                   TOutUnit::Bytes, TOutZero::NotCountedAfterCopy);
      }
      default: return osslNoSuchParam;
    }
  });
}

}  // namespace zrs
