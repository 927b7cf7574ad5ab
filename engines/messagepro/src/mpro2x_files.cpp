// TMPro2xCryptoEngine: correspondents' certificates filed by UID in the certificates folder, CRLs
// in the CRL folder, the cache-only includes and the folder set-up of a new installation.
#include <string>

#include "framework/boundary_guard.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "framework/text_trim.h"
#include "mpro2x_engine.h"
#include "mpro2x_operation.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zrs {

namespace {
constexpr int32_t kMProNoCertFile = -111;
constexpr int32_t kMProSelfCertRemove = -120;
constexpr int32_t kMProNoCRLDir = -123;
constexpr int32_t kMProNoCRLFile = -124;
constexpr int32_t kMProBadCRL = -125;
constexpr int32_t kMaxCacheBuffer = 8192;

std::u16string Number(int32_t n, int width) {
  std::string s = std::to_string(n);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width - static_cast<int>(s.size())), '0');
  return plat::Utf8ToUtf16(s);
}

bool EndsWithText(const std::u16string& name, std::u16string_view ext) {
  return name.size() >= ext.size() && plat::SameText16(std::u16string_view(name).substr(name.size() - ext.size()), ext);
}
}  // namespace

bool IsSafeFileName(const std::u16string& name) {
  if (Trim16(name).empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < u' ' || c == u'/' || c == u'\\' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
        c == u'>' || c == u'|')
      return false;
  return true;
}

int32_t TMPro2xCryptoEngine::UpdateCertCashByFile(TMProDLL& w, const std::u16string& file) {
  if (!plat::FileExists(file)) return kMProNoCertFile;
  std::string bytes;
  if (!plat::ReadFileBytes(file, bytes) || bytes.size() > kMaxCertificateLength) return kMProFileSystem;
  const int32_t r = w.ReloadCertificate(bytes.data(), static_cast<int32_t>(bytes.size()));
  WriteDetailErrors(r);
  return r;
}

// Moves older files of the UID aside to UID.NNN: .pem first, then .cer.
int32_t TMPro2xCryptoEngine::MoveOlderCertificates(const std::u16string& dir, const std::u16string& uid) {
  int32_t result = 0;
  const int32_t n = GetNextExtNumber(dir, uid);
  for (const char16_t* ext : {u".pem", u".cer"}) {
    const std::u16string old = dir + uid + ext;
    if (plat::FileExists(old) && !plat::RenameFile(old, dir + uid + u"." + Number(n, 3), false)) {
      CryptDebugOut(u"MoveOlderCertificates - can not move " + old);
      result = kMProFileSystem;
    }
  }
  return result;
}

int32_t TMPro2xCryptoEngine::InternalIncludePublicKey(TMProDLL& w, const std::u16string& dir, const std::u16string& file,
                                                      bool move) {
  if (!plat::FileExists(file)) return kMProNoCertFile;
  std::u16string uid;
  if (int32_t r = w.GetUIDByCertFile(file, uid)) {
    WriteDetailErrors(r);
    return r;
  }
  if (!IsSafeFileName(uid)) {
    CryptDebugOut(u"InternalIncludePublicKey - the UID is no file name: " + uid);
    return kMProBadArgument;
  }
  int32_t result = MoveOlderCertificates(dir, uid);
  const std::u16string target = dir + uid + u".cer";
  const bool done = move ? plat::RenameFile(file, target, true) : CopyFileViaMemory(file, target) == 1;
  if (!done) result = kMProFileSystem;
  if (result == 0) result = UpdateCertCashByFile(w, target);
  return result;
}

int32_t TMPro2xCryptoEngine::IncludePublicKey(const char16_t* aFileName) {
  if (!aFileName || !*aFileName) return kMProBadArgument;
  return Operation("IncludePublicKey", false, [&](TMProDLL& w, TMProDLL::TTime) {
    const std::u16string dir = w.Params().PubDir;
    if (dir.empty()) return kMProBadArgument;
    return InternalIncludePublicKey(w, dir, ExpandRootPath(aFileName), true);
  });
}

int32_t TMPro2xCryptoEngine::IncludePublicEncodeKey(const char16_t* aFileName) { return IncludePublicKey(aFileName); }

int32_t TMPro2xCryptoEngine::IncludePKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize < 1 || aDataSize > kMaxCacheBuffer) return kMProBadArgument;
  return Operation("UpdateCertCashByBuffer", true,
                   [&](TMProDLL& w, TMProDLL::TTime) { return w.ReloadCertificate(aData, aDataSize); });
}

int32_t TMPro2xCryptoEngine::UpdateCertificateCash(const char16_t* aUID) {
  if (!aUID || !*aUID) return kMProBadArgument;
  return Operation("UpdateCertificateCash", false, [&](TMProDLL& w, TMProDLL::TTime) {
    const std::u16string uid(aUID);
    if (w.HasCertificate(uid)) return int32_t{0};
    if (!IsSafeFileName(uid)) return kMProBadArgument;
    const std::u16string dir = w.Params().PubDir;
    std::u16string file = dir + uid + u".pem";
    if (!plat::FileExists(file)) file = dir + uid + u".cer";
    return UpdateCertCashByFile(w, file);
  });
}

int32_t TMPro2xCryptoEngine::RemoveCertificate(const char16_t* UID) {
  if (!UID || !*UID) return kMProBadArgument;
  return Operation("RemoveCertificate", false, [&](TMProDLL& w, TMProDLL::TTime) {
    const std::u16string uid(UID);
    std::u16string own;
    if (int32_t r = w.GetCurrentUID(own)) return r;
    if (plat::SameText16(own, uid)) return kMProSelfCertRemove;
    if (!IsSafeFileName(uid)) return kMProBadArgument;
    const std::u16string dir = w.Params().PubDir;
    std::u16string removed;
    if (!dir.empty()) {
      for (const char16_t* ext : {u".pem", u".cer"}) {
        const std::u16string file = dir + uid + ext;
        if (!plat::FileExists(file)) continue;
        w.GetUIDByCertFile(file, removed);
        if (!plat::DeleteFile(file)) return kMProFileSystem;
      }
    }
    if (!removed.empty()) w.RemoveCertificate(removed);
    return int32_t{0};
  });
}

int32_t TMPro2xCryptoEngine::IncludeCRL(const char16_t* aCRLFileName) {
  if (!aCRLFileName || !*aCRLFileName) return kMProBadArgument;
  return Operation("IncludeCRL", false, [&](TMProDLL& w, TMProDLL::TTime) {
    const std::u16string file = ExpandRootPath(aCRLFileName);
    if (!plat::FileExists(file)) return kMProNoCRLFile;
    const std::u16string dir = plat::IncludeTrailingBackslash(w.Params().CRLDir);
    if (!plat::DirectoryExists(dir)) plat::ForceDirectories(dir);
    if (w.Params().CRLDir.empty() || !plat::DirectoryExists(dir)) return kMProNoCRLDir;
    std::u16string issuer;
    w.GetCRLIssuerName(file, issuer);
    if (issuer.empty()) return kMProBadCRL;
    // The CRL this one replaces: the first of the same issuer (.pem files first).
    std::u16string replaced;
    const auto entries = plat::ListDirectory(dir);
    for (const char16_t* ext : {u"pem", u"crl"}) {
      for (const auto& e : entries) {
        if (!replaced.empty()) break;
        if (e.isDirectory || !EndsWithText(e.name, ext)) continue;
        std::u16string other;
        if (w.GetCRLIssuerName(dir + e.name, other) == 0 && other == issuer) replaced = dir + e.name;
      }
    }
    // The new file goes in first; the old one goes only once the new one is in place.
    const std::u16string target = dir + u"crl" + plat::DecimalText(GetNextFileNumber(dir, u"crl*.crl")) + u".crl";
    if (!plat::RenameFile(file, target, false)) return kMProFileSystem;
    if (!replaced.empty() && !plat::DeleteFile(replaced)) return kMProFileSystem;
    w.ClearEngineCash();
    return int32_t{0};
  });
}

int32_t TMPro2xCryptoEngine::CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) {
  if (!selfcert || !*selfcert) return kMProBadArgument;
  return Operation("CreateDirStructure", false, [&](TMProDLL& w, TMProDLL::TTime) {
    const std::u16string own = ExpandRootPath(ParamValue(mpCurrentCertificate));
    const std::u16string ca = ExpandRootDir(ParamValue(mpPrivateDisk)) + u"CA\\";
    const std::u16string dir = w.Params().PubDir;
    const std::u16string self = ExpandRootPath(selfcert);
    if (!plat::FileExists(self) || dir.empty()) return kMProFileSystem;
    for (const std::u16string& d : {ca, dir})
      if (!plat::DirectoryExists(d) && !plat::ForceDirectories(d)) return kMProFileSystem;
    if (!own.empty() && plat::MapPath(own) != plat::MapPath(self) && CopyFileViaMemory(self, own) != 1)
      return kMProFileSystem;
    if (int32_t r = InternalIncludePublicKey(w, dir, self, false)) return r;
    std::vector<std::u16string> list;
    DecodeUIDsList(CaCertificates ? std::u16string(CaCertificates) : std::u16string(), list);
    for (const auto& item : list) {
      if (item.empty()) continue;
      const std::u16string target = ca + u"ca" + plat::DecimalText(GetNextFileNumber(ca, u"ca*.cer")) + u".cer";
      if (CopyFileViaMemory(ExpandRootPath(item), target) != 1) return kMProFileSystem;
    }
    return int32_t{0};
  });
}

int32_t TMPro2xCryptoEngine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData, int32_t& aDataSize) {
  return Operation("ExportSelfOpenKeyPresenFlag", true, [&](TMProDLL& w, TMProDLL::TTime) {
    const int32_t flag = w.CheckSelfCertificateLoaded() ? 1 : 0;
    return CopyToOutBuffer(kMProBadArgument, &flag, sizeof flag, aData, &aDataSize);
  });
}

}  // namespace zrs
