// key_export: disk keys and the password callbacks that protect them.
#include "key_export.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <vector>

#include "capi_texts.h"
#include "platform/library.h"
#include "platform/text.h"
#include "signing_context.h"
#include "capi_common.h"
#include "cert_loading.h"
#include "chain_engines.h"
#include "local_stores.h"
#include "container_names.h"
#include "framework/debug_log.h"
#include "key_containers.h"
#include "operation_callbacks.h"
#include "framework/rgen_util.h"
#include "platform/files.h"
#include "platform/secure_wipe.h"

namespace zrs {

namespace {

// Zeroes the caller's handle even when CryptDestroyKey fails, so calling it again on the same
// variable does nothing. The error code is dropped, which keeps the caller's own result unchanged.
void DestroyKey(TCryptoAPI20_DLL& dll, HCRYPTKEY& key, const char16_t* step) {
  if (key && !dll.Advapi()->CryptDestroyKey(key)) LastCryptoError(step);
  key = 0;
}

}  // namespace

// The password is converted to code page 1251, hashed with MD5, and the hash is turned into an RC4
// key. Whatever later unwraps the ".mk" file has to repeat exactly these steps, or it gets a
// different key. Key is 0 after every failure; on success the caller owns the handle and must
// destroy it.
int32_t DeriveKeyFromPassword(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, const std::u16string& Password, HCRYPTKEY& Key) {
  Key = 0;
  if (Password.empty()) return kCapiNullPointer;
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTHASH hash = 0;
  if (!a.CryptCreateHash(hProv, CALG_MD5, 0, 0, &hash)) return LastCryptoError(u"DeriveKeyFromPassword - FCryptCreateHash");
  // The converted bytes are a second copy of the password, so they are held in the same wiping
  // wrapper type as the original.
  plat::TWiped<std::string> ansi(plat::Utf16ToCp1251(Password));
  int32_t result = 0;
  if (!a.CryptHashData(hash, reinterpret_cast<const BYTE*>(ansi->data()), static_cast<DWORD>(ansi->size()), 0))
    result = LastCryptoError(u"DeriveKeyFromPassword - FCryptHashData");
  else if (!a.CryptDeriveKey(hProv, CALG_RC4, hash, CRYPT_EXPORTABLE, &Key))
    result = LastCryptoError(u"DeriveKeyFromPassword - FCryptDeriveKey");
  // Reached on success and on failure alike. A hash that cannot be destroyed does not fail the
  // call, because the derived key no longer depends on it.
  if (!a.CryptDestroyHash(hash)) dll.LogLastError(u"DeriveKeyFromPassword - FCryptDestroyHash");
  if (result) Key = 0;
  return result;
}

// ExpKey will wrap the private key and PswKey will wrap ExpKey. On success the caller owns both
// handles and must destroy them; on every failure both are 0, so there is nothing to release.
int32_t GetExportMasterKeys(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, const std::u16string& Dir, bool Prompt,
                            HCRYPTKEY& PswKey, HCRYPTKEY& ExpKey, const std::u16string& Name) {
  PswKey = ExpKey = 0;
  TWipedText password;
  if (GetKeyPassword(password, Dir, Name, false, Prompt, true) == -1) return 92;
  // A disk key is never written in clear: an empty password is refused.
  int32_t result = password->empty() ? kCapiNullPointer : DeriveKeyFromPassword(dll, hProv, *password, PswKey);
  if (result) return result;
  // CRYPT_EXPORTABLE is required here: ExportKeysInDir later exports this key itself into the
  // ".mk" file.
  if (!dll.Advapi()->CryptGenKey(hProv, CALG_RC4, CRYPT_EXPORTABLE, &ExpKey)) {
    ExpKey = 0;
    // The error is taken before the password key is destroyed, since that call could replace the
    // last error.
    result = LastCryptoError(u"GetExportMasterKeys - CryptGenKey ExpKey");
    DestroyKey(dll, PswKey, u"GetExportMasterKeys - CryptDestroyKey PswKey");
  }
  return result;
}

// CryptExportKey runs twice, first with a null buffer to learn the size and then to fill a buffer
// of that size. The blob can hold key material, so it is wiped on each path that leaves after the
// buffer was allocated.
int32_t ExportOneKey(TCryptoAPI20_DLL& dll, HCRYPTKEY Key, HCRYPTKEY WrapKey, const std::u16string& FileName,
                     DWORD BlobType) {
  TCapiAdvapi32& a = *dll.Advapi();
  DWORD len = 0;
  if (!a.CryptExportKey(Key, WrapKey, BlobType, 0, nullptr, &len)) return LastCryptoError(u"ExportOneKey - CryptExportKey1");
  std::vector<uint8_t> blob(len);
  if (!a.CryptExportKey(Key, WrapKey, BlobType, 0, blob.data(), &len)) {
    plat::SecureWipe(blob.data(), blob.size());
    return LastCryptoError(u"ExportOneKey - CryptExportKey2");
  }
  // Writes len bytes rather than blob.size(), because the second export may report fewer bytes
  // than the first one asked for.
  bool ok = WriteBufferToFile(FileName, blob.data(), len);
  plat::SecureWipe(blob.data(), blob.size());
  return ok ? 0 : kCapiKeyFileNotWritten;
}

int32_t ExportKeysInDir(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, HCRYPTKEY UserKey, const std::u16string& Dir,
                        const std::u16string& BaseName, const std::u16string& KeyName, bool Prompt) {
  HCRYPTKEY pswKey = 0, expKey = 0;
  // The password is asked for first, so a cancelled prompt returns before the directory or a file
  // is created.
  if (int32_t r = GetExportMasterKeys(dll, hProv, Dir, Prompt, pswKey, expKey, KeyName)) return r;
  const std::u16string dir = AppendDirDelimiter(Dir);
  const std::u16string keyFile = dir + BaseName + u".key", masterFile = dir + BaseName + u".mk";
  int32_t result = 0;
  CreateDirTree(Dir);
  // An existing key file is never overwritten: the call ends with NTE_EXISTS and neither file is
  // written.
  if (plat::FileExists(keyFile)) {
    result = static_cast<int32_t>(0x8009000F);
  } else if ((result = ExportOneKey(dll, UserKey, expKey, keyFile, PRIVATEKEYBLOB)) == 0) {
    // The ".key" file can only be unwrapped with the key stored in ".mk". If the second file
    // fails, the first is useless and would also block the next attempt as already existing, so it
    // is deleted.
    if ((result = ExportOneKey(dll, expKey, pswKey, masterFile, SYMMETRICWRAPKEYBLOB)) != 0)
      plat::DeleteFile(keyFile);
  }
  DestroyKey(dll, expKey, u"ExportKeysInDir - CryptDestroyKey ExpKey");
  DestroyKey(dll, pswKey, u"ExportKeysInDir - CryptDestroyKey PswKey");
  return result;
}

// The key travels as a PRIVATEKEYBLOB without a wrapping key, so it must be exportable. hProv is
// replaced only after the import succeeded; on every failure the caller still holds its old, open
// context.
int32_t CreateVerContextWithSKey(TCryptoAPI20_DLL& dll, HCRYPTPROV& hProv, DWORD KeySpec, const std::u16string& BaseName) {
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTKEY key = 0;
  if (!a.CryptGetUserKey(hProv, KeySpec, &key)) return LastCryptoError(u"CreateVerContextWithSKey - FCryptGetUserKey ");
  DWORD len = 0;
  std::vector<uint8_t> blob;
  // The comma expression resizes the buffer between the size query and the real export; if the
  // query fails, neither happens.
  bool exported = a.CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &len) &&
                  (blob.resize(len), a.CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.data(), &len));
  int32_t result = exported ? 0 : LastCryptoError(u"CreateVerContextWithSKey - FCryptExportKey ");
  a.CryptDestroyKey(key);
  if (result) {
    plat::SecureWipe(blob.data(), blob.size());
    return result;
  }
  const auto now = std::chrono::system_clock::now();
  const time_t t = std::chrono::system_clock::to_time_t(now);
  const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The object address, local date and milliseconds keep names of successive copies apart. The
  // milliseconds are not padded: 7 ms gives "-7)".
  const std::u16string name = BaseName + plat::DecimalText(int64_t(reinterpret_cast<uintptr_t>(&dll))) + u" (" +
                              LocalDateText(tm) + u"-" + plat::DecimalText(ms) + u")";
  HCRYPTPROV fresh = 0;
  if (!a.CryptAcquireContext(&fresh, name.c_str(), dll.ProviderNameOrNil(), dll.FProviderType,
                             CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET)) {
    result = LastCryptoError(u"CreateVerContextWithSKey - FCryptAcquireContext");
  } else if (HCRYPTKEY imported = 0; !a.CryptImportKey(fresh, blob.data(), len, 0, 0, &imported)) {
    result = LastCryptoError(u"CreateVerContextWithSKey - FCryptImportKey");
    a.CryptReleaseContext(fresh, 0);
  } else {
    // Only the handle is closed; the imported key stays in the new context. The old context is
    // released after that, when nothing more is needed from it.
    a.CryptDestroyKey(imported);
    a.CryptReleaseContext(hProv, 0);
    hProv = fresh;
  }
  plat::SecureWipe(blob.data(), blob.size());
  return result;
}

int32_t CheckNewKeyReady(TCryptoAPI20_DLL& dll, const void* CertBuffer, uint32_t CertBufferSize,
                         const TPubKeyIdentifiers& PubKeyIdent, bool bInstallCert) {
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = FCreateCertContextByBuffer(dll, CertBuffer, CertBufferSize, cert);
  CryptDebugOut(u"TCryptoAPI20_DLL.CheckNewKeyReady - FCreateCertContextByBuffer " + plat::DecimalText(r));
  if (r) return r;
  HCRYPTPROV prov = 0;
  // The steps run in a lambda so that each early return still reaches the release of the context
  // and the certificate below.
  [&] {
    r = VerifyCertOverLocalStores(dll, cert, PubKeyIdent);
    CryptDebugOut(u"TCryptoAPI20_DLL.CheckNewKeyReady - CheckCertValidity " + plat::DecimalText(r));
    if (r) return;
    std::u16string container, diskPath;
    if ((r = GetContainerNameFromCert(dll, cert, PubKeyIdent, container, diskPath))) return;
    // The key is looked for where signing looks for it: disk keys in their folder, the
    // certificate's key link (SYS_REF), or the container named from the certificate. The
    // temporary container of the renewal's start is gone by now.
    DWORD spec = 0;
    r = AcquireContextForSign(dll, cert, PubKeyIdent.aContainerNameLocation, diskPath, container, prov, spec, false,
                              bInstallCert);
    // The renewed certificate does not match the key in the container.
    if (r == 87) r = 67;
    if (r) return;
    CryptDebugOut(u"TCryptoAPI20_DLL.CheckNewKeyReady - AcquireContextForSign ОК:" + container);
    // For these provider types the check ends with the key match, and the certificate is not
    // written to the container.
    if (dll.FProviderType >= 420 && dll.FProviderType <= 423) return;
    TCapiAdvapi32& a = *dll.Advapi();
    HCRYPTKEY key = 0;
    if (!a.CryptGetUserKey(prov, spec, &key)) {
      r = LastCryptoError(u"CheckNewKeyReady - FCryptGetUserKey");
      return;
    }
    // CryptSetKeyParam takes a non-const pointer, so it gets a copy and the certificate context
    // stays untouched.
    std::vector<uint8_t> der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    if (!a.CryptSetKeyParam(key, KP_CERTIFICATE, der.data(), 0)) r = LastCryptoError(u"CheckNewKeyReady - FCryptSetKeyParam");
    // A failed destroy is reported only when storing succeeded, so the first error is the one
    // returned.
    if (!a.CryptDestroyKey(key) && r == 0) r = LastCryptoError(u"CheckNewKeyReady - FCryptDestroyKey");
  }();
  if (prov) dll.Advapi()->CryptReleaseContext(prov, 0);
  dll.Crypt()->CertFreeCertificateContext(cert);
  return r;
}

}  // namespace zrs
