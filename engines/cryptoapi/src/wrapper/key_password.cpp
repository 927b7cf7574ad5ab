// key_password: SetKeyNewPassword, the password change of a disk key.
#include "key_password.h"

#include <mutex>
#include <string>

#include "capi_texts.h"
#include "cert_loading.h"
#include "container_names.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "key_containers.h"
#include "key_export.h"
#include "local_stores.h"
#include "pfx_import.h"
#include "platform/files.h"
#include "platform/text.h"
#include "signing_context.h"
#include "winprov_utils.h"

namespace zrs {

namespace {

// The user's certificate: the own one of the stores, else the configured file, else the one the
// wrapper loaded or was given.
int32_t GetUserCertificate(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, PCCERT_CONTEXT& cert) {
  cert = nullptr;
  if (GetPublicKeyObjects(dll, ident, nullptr, true, cert) == 0 && cert) return 0;
  cert = nullptr;
  if (!ident.aCurrentUserCertificate.empty()) return LoadCertContextFromFile(dll, ident.aCurrentUserCertificate, cert);
  std::lock_guard<std::recursive_mutex> lock(CertStoreLock());
  PCCERT_CONTEXT own = dll.FFileUserCert ? dll.FFileUserCert : dll.FImportedSelfCert;
  if (own) cert = dll.Crypt()->CertDuplicateCertificateContext(own);
  return cert ? 0 : kCapiNoUserCertificate;
}

// One file of the key: the current one moves to the backup, the new one takes its place.
struct TSwappedFile {
  std::u16string current, backup, fresh;
  bool placed = false;  // the new file stands under the current name

  bool Swap() {
    if (plat::FileExists(current)) {
      if (plat::FileExists(backup)) plat::DeleteFile(backup);
      if (plat::FileExists(backup)) return false;
      if (!CopyFileViaMemory(current, backup) || !plat::FileExists(backup)) return false;
      plat::DeleteFile(current);
      if (plat::FileExists(current)) return false;
    }
    if (plat::FileExists(fresh)) {
      placed = true;
      if (!CopyFileViaMemory(fresh, current) || !plat::FileExists(current)) return false;
    }
    return true;
  }
  // The old file back from the backup. A new file with no old one behind it is removed: a mask
  // file beside an unwrapped key would make that key unreadable.
  bool Restore() {
    if (plat::FileExists(backup)) {
      plat::DeleteFile(current);
      return CopyFileViaMemory(backup, current) && plat::FileExists(current);
    }
    if (placed) plat::DeleteFile(current);
    return !placed || !plat::FileExists(current);
  }
};

}  // namespace

int32_t SetKeyNewPassword(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent) {
  if (!StartsWithText(PubKeyIdent.aContainerNameLocation, u"DISK:")) return kCapiNoPasswordChange;
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = GetUserCertificate(dll, PubKeyIdent, cert)) return r;
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  std::u16string newDir, bakDir;
  int32_t result = [&]() -> int32_t {
    std::u16string container, dir, thumbprint;
    if (int32_t r = GetContainerNameFromCert(dll, cert, PubKeyIdent, container, dir)) return r;
    if (int32_t r = GetPkeyThumbprint(dll, cert, thumbprint)) return r;
    const std::u16string cn = GetNameAttributeByOID(dll, cert->pCertInfo->Subject, "2.5.4.3");
    // The current password is asked here; nothing on disk is touched before the key opens.
    DWORD spec = 0;
    if (int32_t r = AcquireContextForSign(dll, cert, PubKeyIdent.aContainerNameLocation, dir, container, prov, spec,
                                          true, false))
      return r;
    if (!a.CryptGetUserKey(prov, spec, &key)) {
      key = 0;
      return LastCryptoError(u"SetKeyNewPassword - FCryptGetUserKey");
    }
    const std::u16string base = AppendDirDelimiter(dir);
    newDir = base + u"new\\";
    bakDir = base + u"bak\\";
    for (const std::u16string& d : {newDir, bakDir})
      if (plat::DirectoryExists(d)) RemoveDirectoryTree(d);
    CreateDirTree(bakDir);
    if (int32_t r = ExportKeysInDir(dll, prov, key, newDir, thumbprint, cn, true)) return r;
    TSwappedFile files[] = {{base + thumbprint + u".key", bakDir + thumbprint + u".key", newDir + thumbprint + u".key"},
                            {base + thumbprint + u".mk", bakDir + thumbprint + u".mk", newDir + thumbprint + u".mk"}};
    bool swapped = files[0].Swap() && files[1].Swap();
    if (!swapped) {
      CryptDebugOut(u"SetKeyNewPassword - the key files could not be swapped; the old ones are restored");
      bool restored = files[0].Restore();
      restored = files[1].Restore() && restored;
      if (!restored) {
        // The backup stays where the user can find the old key.
        CryptDebugOut(u"SetKeyNewPassword - restore failed, the old key files stay in " + bakDir);
        bakDir.clear();
      }
      return kCapiKeyFileSwapFailed;
    }
    return 0;
  }();
  if (!newDir.empty() && plat::DirectoryExists(newDir)) RemoveDirectoryTree(newDir);
  if (!bakDir.empty() && plat::DirectoryExists(bakDir)) RemoveDirectoryTree(bakDir);
  if (key && !a.CryptDestroyKey(key)) dll.LogLastError(u"SetKeyNewPassword - FCryptDestroyKey");
  if (prov) a.CryptReleaseContext(prov, 0);
  dll.Crypt()->CertFreeCertificateContext(cert);
  CryptDebugOut(u"SetKeyNewPassword - Result=" + plat::DecimalText(result));
  return result;
}

}  // namespace zrs
