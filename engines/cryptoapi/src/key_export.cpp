// key_export: disk keys and the password callbacks that protect them.
#include "key_export.h"

#include <atomic>

#include "platform/library.h"
#include "platform/text.h"
#include "signing_context.h"
#include "ce_capi2.h"
#include "framework/rgen_util.h"
#include "platform/files.h"
#include "platform/secure_wipe.h"

namespace zrs {

namespace {

// Writes a private key to disk as two files: BaseName.key holds the key wrapped by a freshly
// generated session key, and BaseName.mk holds that session key wrapped by one derived from a
// password. ExportKeysInDir drives the work: GetExportMasterKeys obtains the password and makes
// both wrapping keys, then ExportOneKey writes each file. The password comes from process-wide
// callbacks, so SetInternalPasswordCallback has to run first or the export ends before a file is
// created.
std::atomic<TPassRequestFunc> gPassRequest{nullptr};
std::atomic<TPassRequestExFunc> gPassRequestEx{nullptr};

constexpr int32_t kPasswordChars = 256;

// The new key's password from the callbacks: false when none is set or the user cancels.
bool AskNewKeyPassword(const std::u16string& keyName, std::u16string& password) {
  char16_t buf[kPasswordChars] = {};
  bool ok = false;
  // The extended callback wins when both are set; if it returns 0, the plain one is not tried.
  if (TPassRequestExFunc ex = gPassRequestEx.load())
    ok = ex(keyName.c_str(), buf, kPasswordChars) != 0;
  else if (TPassRequestFunc f = gPassRequest.load())
    ok = f(buf, kPasswordChars) != 0;
  // A callback that fills all 256 characters still leaves a terminated string, of at most 255.
  buf[kPasswordChars - 1] = 0;
  if (ok) password = plat::FromPtr16(buf);
  plat::SecureWipe(buf, sizeof buf);
  return ok;
}

void DestroyKey(TCryptoAPI20_DLL& dll, HCRYPTKEY& key, const char16_t* step) {
  // A failed destroy is reported under its step but not returned, so cleanup cannot replace the
  // caller's result.
  if (key && !dll.Advapi()->CryptDestroyKey(key)) LastCryptoError(step);
  key = 0;
}

}  // namespace

void SetInternalPasswordCallback(TPassRequestFunc CallBack, TPassRequestExFunc CallBackEx) {
  gPassRequest.store(CallBack);
  gPassRequestEx.store(CallBackEx);
}

int32_t DeriveKeyFromPassword(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, const std::u16string& Password, HCRYPTKEY& Key) {
  Key = 0;
  if (Password.empty()) return kCapiNullPointer;
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTHASH hash = 0;
  if (!a.CryptCreateHash(hProv, CALG_MD5, 0, 0, &hash)) return LastCryptoError(u"DeriveKeyFromPassword - FCryptCreateHash");
  // The hash covers the code page 1251 bytes without a terminator, so six Cyrillic letters feed
  // six bytes. Reading the key back needs the same conversion.
  std::string ansi = plat::Utf16ToCp1251(Password);
  int32_t result = 0;
  if (!a.CryptHashData(hash, reinterpret_cast<const BYTE*>(ansi.data()), static_cast<DWORD>(ansi.size()), 0))
    result = LastCryptoError(u"DeriveKeyFromPassword - FCryptHashData");
  else if (!a.CryptDeriveKey(hProv, CALG_RC4, hash, CRYPT_EXPORTABLE, &Key))
    result = LastCryptoError(u"DeriveKeyFromPassword - FCryptDeriveKey");
  plat::SecureWipe(ansi.data(), ansi.size());
  if (!a.CryptDestroyHash(hash)) LastCryptoError(u"DeriveKeyFromPassword - FCryptDestroyHash");
  if (result) Key = 0;
  return result;
}

int32_t GetExportMasterKeys(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, const std::u16string& Dir, bool Prompt,
                            HCRYPTKEY& PswKey, HCRYPTKEY& ExpKey, const std::u16string& Name) {
  // Both handles start at zero and are zero again on failure, so the caller releases them only
  // after success.
  PswKey = ExpKey = 0;
  (void)Prompt;
  std::u16string password;
  if (!AskNewKeyPassword(Name.empty() ? Dir : Name, password)) return 92;
  // A disk key is never written in clear: an empty password is refused.
  int32_t result = password.empty() ? kCapiNullPointer : DeriveKeyFromPassword(dll, hProv, password, PswKey);
  plat::SecureWipe(password.data(), password.size() * sizeof(char16_t));
  if (result) return result;
  if (!dll.Advapi()->CryptGenKey(hProv, CALG_RC4, CRYPT_EXPORTABLE, &ExpKey)) {
    ExpKey = 0;
    // The error is taken before DestroyKey, whose own API call could overwrite it.
    result = LastCryptoError(u"GetExportMasterKeys - CryptGenKey ExpKey");
    DestroyKey(dll, PswKey, u"GetExportMasterKeys - CryptDestroyKey PswKey");
  }
  return result;
}

int32_t ExportOneKey(TCryptoAPI20_DLL& dll, HCRYPTKEY Key, HCRYPTKEY WrapKey, const std::u16string& FileName,
                     DWORD BlobType) {
  TCapiAdvapi32& a = *dll.Advapi();
  DWORD len = 0;
  // With a null buffer this call only reports the size needed; the second call fills the blob and
  // sets len to the bytes written, which is what goes to the file.
  if (!a.CryptExportKey(Key, WrapKey, BlobType, 0, nullptr, &len)) return LastCryptoError(u"ExportOneKey - CryptExportKey1");
  std::vector<uint8_t> blob(len);
  if (!a.CryptExportKey(Key, WrapKey, BlobType, 0, blob.data(), &len)) {
    plat::SecureWipe(blob.data(), blob.size());
    return LastCryptoError(u"ExportOneKey - CryptExportKey2");
  }
  bool ok = WriteBufferToFile(FileName, blob.data(), len);
  plat::SecureWipe(blob.data(), blob.size());
  return ok ? 0 : kCapiKeyFileNotWritten;
}

int32_t ExportKeysInDir(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, HCRYPTKEY UserKey, const std::u16string& Dir,
                        const std::u16string& BaseName, const std::u16string& KeyName, bool Prompt) {
  HCRYPTKEY pswKey = 0, expKey = 0;
  if (int32_t r = GetExportMasterKeys(dll, hProv, Dir, Prompt, pswKey, expKey, KeyName)) return r;
  const std::u16string dir = AppendDirDelimiter(Dir);
  const std::u16string keyFile = dir + BaseName + u".key", masterFile = dir + BaseName + u".mk";
  int32_t result = 0;
  CreateDirTree(Dir);
  // An existing key file is left untouched and the export fails.
  if (plat::FileExists(keyFile)) {
    result = static_cast<int32_t>(0x8009000F);
  } else if ((result = ExportOneKey(dll, UserKey, expKey, keyFile, PRIVATEKEYBLOB)) == 0) {
    // Without its .mk file the .key file cannot be unwrapped, so it is deleted when the second
    // export fails.
    if ((result = ExportOneKey(dll, expKey, pswKey, masterFile, SYMMETRICWRAPKEYBLOB)) != 0)
      plat::DeleteFile(keyFile);
  }
  DestroyKey(dll, expKey, u"ExportKeysInDir - CryptDestroyKey ExpKey");
  DestroyKey(dll, pswKey, u"ExportKeysInDir - CryptDestroyKey PswKey");
  return result;
}

}  // namespace zrs
