// Public-key transfers of the CryptoCom engine and remote key renewal: a 1440-byte block with the
// owner's UID and public-key file, signed in the attached form with the engine's own key, in base64.
#include <cstring>

#include "ccm3x_ops.h"
#include "ce_ccm3x.h"
#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zrs {
namespace {

constexpr size_t kBlockSize = 1440;
// The step code of a renewal whose failure is reported through the step, compared whole.
constexpr int32_t kSoftStep = 10;
constexpr size_t kBlockFileOffset = 260;

bool SafeFileName(const std::string& uid) {
  return !uid.empty() && uid != "." && uid != ".." && uid.find_first_of("\\/:*?\"<>|") == std::string::npos;
}

// The date and time stamp of renewed UIDs: " (dd-mm-yyyy hh-nn-ss)".
std::string TimeStamp() {
  time_t t = time(nullptr);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  char b[32];
  strftime(b, sizeof(b), " (%d-%m-%Y %H-%M-%S)", &tmv);
  return b;
}

}  // namespace

int32_t TCryptoCom3xEngine::PrepareTransferByBuffer(const std::string& file, char* out, const std::string& uid) {
  if (!out) return kCcBadArgument;
  if (file.size() > kMaxPKeyFile || uid.size() > 255) return kCcBadArgument;
  std::vector<uint8_t> block(kBlockSize + size_t(GetMaxSignAddition()), 0);
  std::memcpy(block.data(), uid.data(), uid.size());
  uint32_t len = uint32_t(file.size());
  for (int i = 0; i < 4; ++i) block[256 + i] = uint8_t(len >> (8 * i));
  std::memcpy(block.data() + kBlockFileOffset, file.data(), file.size());
  int32_t size = int32_t(kBlockSize);
  if (int32_t r = AddSign(block.data(), size, u"")) return r;
  std::string text = EncodeBase64(block.data(), size_t(size));
  if (text.empty()) {
    FiledCause().SetLastExceptionInfo(
        u"TCryptoCom3xEngine.PrepareTransferByBuffer: Unable to encode transfer to BASE64!");
    return kCcException;
  }
  if (text.size() > size_t(GetMaxPublicKeyTransferSize())) return kCcBufferSmall;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

int32_t ReadPublicKeyBlock(const uint8_t* block, size_t size, std::string& file, std::string& uid) {
  // The signed data must be the whole block; its key-file length is checked before use.
  if (size != kBlockSize) return kCcSignFormat;
  const uint8_t* b = block;
  uint32_t len = uint32_t(b[256]) | uint32_t(b[257]) << 8 | uint32_t(b[258]) << 16 | uint32_t(b[259]) << 24;
  if (len > kMaxPKeyFile) return kCcPKeyFile;
  const void* z = std::memchr(b, 0, 256);
  uid.assign(reinterpret_cast<const char*>(b), z ? size_t(static_cast<const uint8_t*>(z) - b) : 255);
  file.assign(reinterpret_cast<const char*>(b) + kBlockFileOffset, len);
  return 0;
}

int32_t TCryptoCom3xEngine::GetPublicKeyBlockByTransfer(const char* transfer, std::string& file, std::string& uid) {
  if (!transfer || !*transfer) return kCcBadArgument;
  std::vector<uint8_t> data = DecodeBase64(transfer);
  if (data.empty()) return kCcBadArgument;
  int32_t size = int32_t(data.size());
  if (int32_t r = RemoveSignature(data.data(), size, u"")) return r;
  return ReadPublicKeyBlock(data.data(), size_t(size), file, uid);
}

int32_t TCryptoCom3xEngine::GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) {
  if (!aUID || !*aUID || !aPublicKeyTransfer) return kCcBadArgument;
  std::string file;
  int32_t r = WithWrapper("GetPublicKeyTransfer", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    TCCom3x_CashNode node;
    if (int32_t e = ReadPK(dll, up, plat::Utf16ToCp1251(aUID), node, false)) return e;
    file = PKeyFileBytes(node);
    return 0;
  });
  return r ? r : PrepareTransferByBuffer(file, aPublicKeyTransfer, plat::Utf16ToCp1251(aUID));
}

int32_t TCryptoCom3xEngine::ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) {
  std::u16string uid(size_t(GetMaxUIDLength()) + 1, u'\0');
  if (int32_t r = GetCurrentUID(uid.data())) return r;
  return GetPublicKeyTransfer(uid.c_str(), aPublicKeyTransfer);
}

int32_t TCryptoCom3xEngine::GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) {
  if (!aFilenames || !*aFilenames) return kCcBadArgument;
  TCCom3x_CashNode node;
  if (int32_t r = InitCashNodeByFile(plat::Utf16ToCp1251(ExpandRootPath(aFilenames)), node)) return r;
  return PrepareTransferByBuffer(PKeyFileBytes(node), aPublicKeyTransfer, node.UID);
}

int32_t TCryptoCom3xEngine::GetUIDByPublicKeyTransfer(const char* aPublicKeyTransfer, char16_t* UID) {
  if (!UID) return kCcBadArgument;
  std::string file, uid;
  if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, file, uid)) return r;
  CopyTextCut(plat::Cp1251ToUtf16(uid), UID, TOutCapacity::WithoutZero(GetMaxUIDLength()));
  return 0;
}

int32_t TCryptoCom3xEngine::GetReportByTransfer(const char* aPublicKeyTransfer, char16_t* Report) {
  if (!Report) return kCcBadArgument;
  std::string file, uid;
  if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, file, uid)) return r;
  return WithWrapper("GetReportByTransfer", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    TCCom3x_CashNode node;
    if (int32_t r = InitCashNodeByBuffer(file.data(), file.size(), node)) return r;
    CopyTextCut(GetReportByNode(dll, up.CCErrorFile, node), Report, TOutCapacity::WithZero(GetMaxReportSize()));
    return 0;
  });
}

int32_t TCryptoCom3xEngine::IncludePublicKeyTransfer(const char* aPublicKeyTransfer) {
  std::string file, uid;
  if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, file, uid)) return r;
  bool save = !Trim16(ParamValue(4)).empty();
  return WithWrapper("IncludePublicKeyTransfer", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    return IncludePKey(dll, up, file.data(), file.size(), save);
  });
}

int32_t TCryptoCom3xEngine::SavePublicKeyFromTransfer(const char16_t* aDestPath, const char* aPublicKeyTransfer) {
  if (!aDestPath) return kCcBadArgument;
  std::string file, uid;
  if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, file, uid)) return r;
  std::u16string dir = ExpandRootDir(aDestPath);
  if (!SafeFileName(uid) || !plat::DirectoryExists(dir)) return kCcPKeyWrite;
  return WriteBufferToFile(dir + plat::Cp1251ToUtf16(uid) + u".pub", file.data(), uint32_t(file.size())) ? 0
                                                                                                         : kCcPKeyWrite;
}

int32_t TCryptoCom3xEngine::CertAndRequestTransferMatch(const char* aCertificateTransfer, const char* aRequestTransfer,
                                                        int32_t& aMatchResult) {
  std::string a, b, ua, ub;
  if (int32_t r = GetPublicKeyBlockByTransfer(aCertificateTransfer, a, ua)) return r;
  if (int32_t r = GetPublicKeyBlockByTransfer(aRequestTransfer, b, ub)) return r;
  aMatchResult = a == b ? -1 : 0;
  return 0;
}

int32_t TCryptoCom3xEngine::ExportTransferContent(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                  void* aData, int32_t& aDataSize) {
  // A positive size bounds the transfer text (it ends at its zero or there, whichever comes
  // first); a size of 0 leaves it to its zero, as every text parameter; a negative one is refused.
  if (!aParamData || aParamDataSize < 0) {
    CryptDebugOut(u"ExportTransferContent - no transfer or a negative size");
    return kCcBadArgument;
  }
  const std::string transfer(ParamText(aParamData, aParamDataSize));
  std::string file, uid;
  if (int32_t r = GetPublicKeyBlockByTransfer(transfer.c_str(), file, uid)) return r;
  return CopyToOutBuffer(kCcBufferSmall, file.data(), file.size(), aData, &aDataSize);
}

int32_t TCryptoCom3xEngine::ExportTransferByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                   void* aData, int32_t& aDataSize) {
  if (auto done = CheckOutCapacity(kCcBadArgument, GetMaxPublicKeyTransferSize(), aData, aDataSize)) return *done;
  if (!aParamData || aParamDataSize <= 0) return kCcBadArgument;
  TCCom3x_CashNode node;
  if (int32_t r = InitCashNodeByBuffer(aParamData, size_t(aParamDataSize), node)) return r;
  std::string text(size_t(GetMaxPublicKeyTransferSize()) + 1, '\0');
  if (int32_t r = PrepareTransferByBuffer(PKeyFileBytes(node), text.data(), node.UID)) return r;
  text.resize(std::strlen(text.c_str()));
  return CopyToOutBuffer(kCcBadArgument, text.data(), text.size(), aData, &aDataSize);
}

int32_t TCryptoCom3xEngine::InternalRemoteGenerateStart(char* out, const std::string& newUID, bool takeSubject) {
  if (!out) return kCcBadArgument;
  TCCom3x_KeyGenParam kg;
  if (takeSubject)
    if (int32_t r = FillKeyGenParam(kg)) return r;
  std::string file;
  int32_t r = WithWrapper("RemoteGenerateStart", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    TCCom3x_CashNode node;
    bool created = false;
    if (int32_t e = GetCurrentSelfPKey(dll, up, node, created)) return e;
    node.UID = newUID;
    if (takeSubject) node.Subject = kg.Subject;
    if (int32_t e = RegenerateSelfKey(dll, up, node)) return e;
    file = PKeyFileBytes(node);
    return SaveNewPKeyFile(dll, up, file);
  });
  return r ? r : PrepareTransferByBuffer(file, out, newUID);
}

int32_t TCryptoCom3xEngine::RemoteGenerateStart(char* aPublicKeyTransfer) {
  std::u16string uid(size_t(GetMaxUIDLength()) + 1, u'\0');
  if (int32_t r = GetCurrentUID(uid.data())) return r;
  return InternalRemoteGenerateStart(aPublicKeyTransfer, plat::Utf16ToCp1251(plat::FromPtr16(uid.data())), false);
}

int32_t TCryptoCom3xEngine::RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) {
  std::string newUID = aNewUID ? plat::Utf16ToCp1251(aNewUID) : std::string();
  if (newUID.empty()) {
    std::u16string uid(size_t(GetMaxUIDLength()) + 1, u'\0');
    if (int32_t r = GetCurrentUID(uid.data())) {
      if (aStep == kSoftStep) {
        aStep += 2;
        return 0;
      }
      return r;
    }
    newUID = plat::Utf16ToCp1251(StripTimeStampSuffix(plat::FromPtr16(uid.data()))) + TimeStamp();
  }
  int32_t r = InternalRemoteGenerateStart(aPublicKeyTransfer, newUID, aStep > 9);
  if (r == 0) {
    aStep = 1;
    return 0;
  }
  if (aStep == kSoftStep) {
    aStep += 2;
    return 0;
  }
  return r;
}

int32_t TCryptoCom3xEngine::RemoteGenerateFinish(const char* aPublicKeyTransfer) {
  std::string file, uid;
  if (int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, file, uid)) return r;
  return WithWrapper("RemoteGenerateFinish", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    return CheckForSKeyAndReplacePKey(dll, up, file);
  });
}

int32_t TCryptoCom3xEngine::RemoteGenerateFinishEx(const char* aPublicKeyTransfer, int32_t& aStep) {
  int32_t r = RemoteGenerateFinish(aPublicKeyTransfer);
  if (r == 0) aStep = 1;
  return r;
}

int32_t TCryptoCom3xEngine::SaveNewPKeyFile(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const std::string& file) {
  if (IsTokenKeySet(up.KeyDevice, up.UserSKey)) {
    int32_t slot = -1;
    if (int32_t r = GetSlotNumberForTokenObject(dll, up.KeyDevice, up.UserSKey, slot, true, up.SerialNo, up.TokenSlot))
      return r;
    std::string path = MakeTokenPath(up.KeyDevice, slot) + TokenDir(up.UserSKey) + "/DDDD/0001";
    CryptDebugOut(u"Try to save new pkey " + plat::Cp1251ToUtf16(path) + u" to token.");
    int n = ZRS_OUTSIDE_CALL(dll, CADB_write_file, path.c_str(), file.data(), int(file.size()));
    if (n < int(file.size())) {
      dll.GetLibraryError(up.CCErrorFile);
      return kCcTokenWrite;
    }
    CryptDebugOut(u"SUCCESS save new pkey " + plat::Cp1251ToUtf16(path) + u" to token. Writed " +
                  plat::DecimalText(n) + u" bytes.");
    return 0;
  }
  return WriteBufferToFile(plat::Cp1251ToUtf16(up.UserSKey + "KEYS\\newpkey.dat"), file.data(), uint32_t(file.size()))
             ? 0
             : kCcPKeySave;
}

}  // namespace zrs
