// key_containers: AcquireContextForSign and its three ways, disk keys, the key comparison
// with the certificate, public-key read-out and the password prompts.
#include "key_containers.h"

#include <cstring>
#include <vector>

#include "capi_common.h"
#include "capi_texts.h"
#include "cert_install.h"
#include "cert_loading.h"
#include "container_names.h"
#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "framework/zrvk_lib.h"
#include "key_export.h"
#include "operation_callbacks.h"
#include "platform/files.h"
#include "platform/text.h"
#include "signing_context.h"

namespace zrs {

namespace {

// Opens a CryptoAPI context for the private key of a certificate and holds the helpers around
// that. A location text picks the way: a named container, the key information stored for the
// certificate, or a key file pair in a folder. Named containers and key files end in CertMatchKey,
// which exports the public key and compares it with the certificate's. Encrypted key files also
// pass through the password prompts. A failed acquire leaves hProv at 0; after a successful one
// the context is open and the caller has to release it.
constexpr int32_t kKeyMismatch = 87;
// Either file of the pair exists but could not be read.
constexpr int32_t kKeyUnreadable = 90;
// Given for a missing ".key" file only; a missing ".mk" file just means that the key is imported
// without a password.
constexpr int32_t kNoKeyFile = 91;
constexpr int32_t kCancelled = 92;
// Reported whenever the master key blob does not import under the password key, whatever error
// CryptoAPI gave; that error goes to the log.
constexpr int32_t kBadPassword = 99;
constexpr int32_t kDamagedKey = 100;
// Characters a callback may fill in, without the terminator.
constexpr int32_t kPasswordChars = 64;

// Key handles destroyed on every way out.
struct TKeyHandles {
  // The handles belong to a context opened elsewhere, so this object has to go out of scope before
  // that context is released. A handle left at 0 is skipped, and a failed destroy is logged
  // without changing the result.
  TCryptoAPI20_DLL& dll;
  HCRYPTKEY key = 0, master = 0, password = 0;
  ~TKeyHandles() {
    TCapiAdvapi32& a = *dll.Advapi();
    if (key && !a.CryptDestroyKey(key)) dll.LogLastError(u"CheckAndAcquireContextDisk - CryptDestroyKey CryptKey");
    if (master && !a.CryptDestroyKey(master)) dll.LogLastError(u"CheckAndAcquireContextDisk - CryptDestroyKey ExpKey");
    if (password && !a.CryptDestroyKey(password))
      dll.LogLastError(u"CheckAndAcquireContextDisk - CryptDestroyKey PswKey");
  }
};

// One key file pair loaded into an ephemeral context; on any failure nothing stays open.
int32_t CheckOneKey(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const std::u16string& Dir, bool bForPasswordChange,
                    const std::u16string& KeyFile, const std::u16string& MasterKeyFile, DWORD& KeySpec,
                    HCRYPTPROV& hProv, std::u16string& ContainerName) {
  CryptDebugOut(u"CheckAndAcquireContextDisk - CheckOneKey " + KeyFile);
  TCapiAdvapi32& a = *dll.Advapi();
  // The decrypted key lives in a verification context: in memory only, gone with the context,
  // so that no path (a crash included) leaves it in a container.
  std::string dir8 = plat::Utf16ToCp1251(Dir);
  // The reported name is the Base64 of the folder path in code page 1251 and opens nothing: "A:\K"
  // gives "QTpcSw==". It is set before the first step that can fail, so the caller gets it on
  // errors too.
  ContainerName = plat::Cp1251ToUtf16(EncodeBase64(dir8.data(), dir8.size()));
  if (!a.CryptAcquireContext(&hProv, nullptr, dll.ProviderNameOrNil(), dll.FProviderType, CRYPT_VERIFYCONTEXT)) {
    hProv = 0;
    return LastCryptoError(u"CheckAndAcquireContextDisk - CryptAcquireContext", 81);
  }
  // This value stands until both reads have succeeded; a failed read skips the imports and falls
  // through to the release below.
  int32_t result = kKeyUnreadable;
  {
    // The inner block ends the key handles before the context can be released. The comparison that
    // follows reaches the key through the context and does not need them.
    TKeyHandles keys{dll};
    plat::TWiped<std::string> keyBlob, masterBlob;
    bool read = plat::ReadFileBytes(KeyFile, *keyBlob);
    // The master file is looked for only once the key file has been read. When it is absent, the
    // key blob alone decides.
    bool withMaster = read && plat::FileExists(MasterKeyFile);
    if (withMaster) read = plat::ReadFileBytes(MasterKeyFile, *masterBlob);
    if (read) {
      result = 0;
      // An empty master file is treated like a missing one: no question is asked and the key is
      // imported with no wrapping key.
      if (withMaster && !masterBlob->empty()) {
        std::u16string cn = GetNameAttributeByOID(dll, Cert->pCertInfo->Subject, "2.5.4.3");
        TWipedText password;
        // The common name of the subject and the folder appear in the question, and a password
        // change asks for the old password. Only -1 means declined; an empty password is a valid
        // answer and goes on to the derivation.
        if (GetKeyPassword(password, Dir, cn, false, bForPasswordChange, false) == -1) {
          result = kCancelled;
        } else if ((result = DeriveKeyFromPassword(dll, hProv, *password, keys.password)) == 0) {
          // The keys form a chain: the password key unwraps the master key, and the master key
          // unwraps the private key below.
          if (!a.CryptImportKey(hProv, reinterpret_cast<const BYTE*>(masterBlob->data()), DWORD(masterBlob->size()),
                                keys.password, 0, &keys.master)) {
            keys.master = 0;
            dll.LogLastError(u"CheckAndAcquireContextDisk - FCryptImportKey (ExpKey)");
            result = kBadPassword;
          }
        }
      }
      // keys.master is still 0 when there was no master blob, which imports the key blob as
      // unencrypted. The key becomes exportable only for a password change, where it has to be
      // written out again under a new password.
      if (result == 0 &&
          !a.CryptImportKey(hProv, reinterpret_cast<const BYTE*>(keyBlob->data()), DWORD(keyBlob->size()), keys.master,
                            bForPasswordChange ? CRYPT_EXPORTABLE : 0, &keys.key)) {
        keys.key = 0;
        dll.LogLastError(u"CheckAndAcquireContextDisk - FCryptImportKey (CryptKey)");
        result = kDamagedKey;
      }
    }
  }
  // A key that loads is not yet the right one: the file name is derived from the certificate, but
  // the content may be another key. KeySpec is set by this comparison.
  if (result == 0) result = CertMatchKey(dll, hProv, Cert, KeySpec);
  if (result != 0) {
    a.CryptReleaseContext(hProv, 0);
    hProv = 0;
  }
  CryptDebugOut(u"CheckAndAcquireContextDisk - CheckOneKey " + KeyFile + u" (Result=" + plat::DecimalText(result) +
                u")");
  return result;
}

// The pair shares one base name, with ".key" for the private key and ".mk" for its master key.
// Only the absence of the first is an error, told apart from an unreadable file by its own code.
int32_t CheckKeyFilesInDir(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const std::u16string& Dir, const std::u16string& N,
                           bool bForPasswordChange, DWORD& KeySpec, HCRYPTPROV& hProv, std::u16string& ContainerName) {
  std::u16string base = AppendDirDelimiter(Dir) + N;
  std::u16string keyFile = base + u".key", masterFile = base + u".mk";
  if (!plat::FileExists(keyFile)) return kNoKeyFile;
  return CheckOneKey(dll, Cert, Dir, bForPasswordChange, keyFile, masterFile, KeySpec, hProv, ContainerName);
}

// Reads an extended or simple callback's answer into Password; -1 when declined.
template <class Call>
int32_t AskCallback(TWipedText& Password, Call call) {
  // The buffer is zeroed and one character longer than the limit told to the callback, so 64
  // characters without a terminator still end in zero.
  char16_t buf[kPasswordChars + 1] = {};
  bool ok = call(buf);
  // Starting at -1 keeps a declined prompt apart from an accepted empty password, which returns 0.
  int32_t r = -1;
  if (ok) {
    Password->assign(buf, plat::StrLen16(buf));
    r = int32_t(Password->size());
  }
  // The raw characters are wiped after both answers, since a callback may write something and then
  // decline.
  plat::SecureWipe(buf, sizeof buf);
  return r;
}

}  // namespace

// Gives the name under which key files are stored: 20 digest bytes as 40 upper-case hexadecimal
// digits. Hex is replaced only on success and keeps its old text otherwise.
int32_t HashBufferSHA1Hex(TCryptoAPI20_DLL& dll, const BYTE* data, size_t size, std::u16string& Hex) {
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTHASH h = 0;
  // The wrapper's provider context is opened on first need and stays with the wrapper; only the
  // hash object is destroyed here.
  if (!dll.FProviderHandle && !dll.AcquireProviderContext()) return LastCryptoError(u"HashBufferSHA1Hex - provider", 81);
  if (!a.CryptCreateHash(dll.FProviderHandle, CALG_SHA1, 0, 0, &h))
    return LastCryptoError(u"HashBufferSHA1Hex - CryptCreateHash", 81);
  BYTE value[20];
  DWORD n = sizeof value;
  int32_t r = 0;
  if (!a.CryptHashData(h, data, DWORD(size), 0) || !a.CryptGetHashParam(h, HP_HASHVAL, value, &n, 0))
    r = LastCryptoError(u"HashBufferSHA1Hex - CryptHashData", 81);
  a.CryptDestroyHash(h);
  if (r) return r;
  static const char16_t kHex[] = u"0123456789ABCDEF";
  Hex.clear();
  for (DWORD i = 0; i < n; ++i) {
    // High half first: the byte 167 (0xA7) gives index 10, "A", then 167 & 15 = 7, "7".
    Hex.push_back(kHex[value[i] >> 4]);
    Hex.push_back(kHex[value[i] & 15]);
  }
  return 0;
}

// With neither prefix, ContainerName is an input too: the container of that name is tried first,
// then the one recorded for the certificate. If both fail, the error of the named container is
// returned and the second goes to the log only. With the "DISK:" prefix the folder comes from Dir,
// not from the rest of the location text.
int32_t AcquireContextForSign(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const std::u16string& ContainerNameLocation,
                              const std::u16string& Dir, std::u16string& ContainerName, HCRYPTPROV& hProv,
                              DWORD& KeySpec, bool bForPasswordChange, bool bInstallCert) {
  hProv = 0;
  // The provider of the certificate's own key serves this context only: the wrapper keeps the
  // provider it was created for.
  DWORD provType = dll.FProviderType;
  std::u16string provName = dll.FProviderName;
  if (StartsWithText(ContainerNameLocation, u"SYS_REF"))
    return AcquireContextSysRef(dll, Cert, bInstallCert, KeySpec, provType, provName, ContainerName, hProv);
  if (StartsWithText(ContainerNameLocation, u"DISK:"))
    return CheckAndAcquireContextDisk(dll, Cert, Dir, bForPasswordChange, KeySpec, hProv, ContainerName);
  int32_t r = CheckAndAcquireContext(dll, Cert, ContainerName, KeySpec, hProv);
  if (r == 0) {
    CryptDebugOut(u"AcquireContextForSign - Acquired default ContainerName: " + ContainerName);
    return 0;
  }
  CryptDebugOut(u"AcquireContextForSign - try to Acquire SysRef Container");
  // A separate name keeps the caller's ContainerName intact when this second attempt fails as
  // well.
  std::u16string sysName;
  int32_t r2 = AcquireContextSysRef(dll, Cert, bInstallCert, KeySpec, provType, provName, sysName, hProv);
  if (r2 == 0) {
    ContainerName = sysName;
    CryptDebugOut(u"AcquireContextForSign - Acquired SysContainerName: " + sysName);
    return 0;
  }
  CryptDebugOut(u"AcquireContextForSign - Can not Acquire SysRef Container. ErrorCode=" + plat::DecimalText(r2));
  return r;
}

int32_t CheckAndAcquireContext(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const std::u16string& ContainerName,
                               DWORD& KeySpec, HCRYPTPROV& hProv) {
  CryptDebugOut(u"CheckAndAcquireContext - try FCryptAcquireContext " + ContainerName + u" " + dll.FProviderName);
  // Flags of 0 open an existing container with access to its private keys; no container is created
  // here.
  if (!dll.Advapi()->CryptAcquireContext(&hProv, ContainerName.c_str(), dll.ProviderNameOrNil(), dll.FProviderType, 0)) {
    hProv = 0;
    return LastCryptoError(u"CheckAndAcquireContext - CryptAcquireContext", 81);
  }
  // Opening proves only that the container exists. A key that does not match gives 87, and the
  // context is closed again so that the caller has nothing to release.
  if (int32_t r = CertMatchKey(dll, hProv, Cert, KeySpec)) {
    dll.Advapi()->CryptReleaseContext(hProv, 0);
    hProv = 0;
    return r;
  }
  return 0;
}

// Takes container, provider and key spec from the information stored for the certificate, so a
// certificate that lives under another provider than the wrapper's can still be opened.
int32_t AcquireContextSysRef(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, bool bInstallCert, DWORD& KeySpec,
                             DWORD& ProvType, std::u16string& ProvName, std::u16string& ContainerName,
                             HCRYPTPROV& hProv) {
  hProv = 0;
  int32_t r = GetCertKeyProvInfoEx(dll, Cert, ContainerName, false, ProvType, ProvName, KeySpec);
  // Installing is tried once and only on request. Its success alone does not count: the
  // information is read again and that second result decides. If the installation fails, the error
  // of the first read remains.
  if (r != 0 && bInstallCert) {
    CryptDebugOut(u"AcquireContextSysRef - try to install certificate");
    bool installed = false;
    if (InstallCertAndKeyContext(dll, Cert, installed) == 0)
      r = GetCertKeyProvInfoEx(dll, Cert, ContainerName, false, ProvType, ProvName, KeySpec);
  }
  if (r != 0) return r;
  // A null provider name makes CryptoAPI take the default provider of the given type, so an empty
  // text must not be passed as a name.
  const char16_t* prov = ProvName.empty() ? nullptr : ProvName.c_str();
  if (!dll.Advapi()->CryptAcquireContext(&hProv, ContainerName.c_str(), prov, ProvType, 0)) {
    hProv = 0;
    return LastCryptoError(u"AcquireContextSysRef - CryptAcquireContext", 81);
  }
  CryptDebugOut(u"AcquireContextSysRef - ContainerName=" + ContainerName + u", ProvName=" + ProvName);
  return 0;
}

int32_t CheckAndAcquireContextDisk(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT Cert, const std::u16string& Dir,
                                   bool bForPasswordChange, DWORD& KeySpec, HCRYPTPROV& hProv,
                                   std::u16string& ContainerName) {
  hProv = 0;
  // The hash covers the raw bytes of the public key bits, without the algorithm or the DER header.
  // Whoever writes the key files has to hash the same bytes, or the pair will not be found.
  const CRYPT_BIT_BLOB& bits = Cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  std::u16string n;
  if (int32_t r = HashBufferSHA1Hex(dll, bits.pbData, bits.cbData, n)) return r;
  CryptDebugOut(u"CheckAndAcquireContextDisk - try FCryptAcquireContext " + Dir + u"(" + dll.FProviderName + u"): " + n);
  // Removable drives of a Windows machine ("A:\KEYS\" found on any drive letter) have no
  // counterpart here: the configured directory is the only place searched.
  return CheckKeyFilesInDir(dll, Cert, Dir, n, bForPasswordChange, KeySpec, hProv, ContainerName);
}

// Proves that the context holds the certificate's private key by exporting its public half.
// Returns 0 on a match, 87 on a difference, or the export error when no key could be read; KeySpec
// then names the key slot tried last.
int32_t CertMatchKey(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, PCCERT_CONTEXT Cert, DWORD& KeySpec) {
  const CERT_PUBLIC_KEY_INFO& certKey = Cert->pCertInfo->SubjectPublicKeyInfo;
  // The certificate's own algorithm identifier is asked for in the export, so that both keys come
  // in the same encoding. Without one the text is empty and the provider picks the form.
  std::string oid = certKey.Algorithm.pszObjId ? certKey.Algorithm.pszObjId : "";
  std::string oidOut;
  std::vector<uint8_t> params;
  DWORD size = 0;
  // The first call only fetches the size. The second searches the key slots again from the start,
  // so it sets KeySpec anew.
  if (int32_t r = GetPublicKeyFromPrivateKey(dll, hProv, nullptr, oid, KeySpec, oidOut, params, size)) return r;
  std::vector<BYTE> bits(size);
  if (int32_t r = GetPublicKeyFromPrivateKey(dll, hProv, bits.data(), oid, KeySpec, oidOut, params, size)) return r;
  bits.resize(size);
  CryptDebugOut(u"CertMatchKey - pub key found PKeyAlgOID=" + plat::Utf8ToUtf16(oidOut));
  // The test saves the work of building two hexadecimal dumps that no log would take.
  if (IsCryptDebugOn()) {
    CryptDebugOut(u"CertMatchKey - pub key data\r\n" + BufferToHexStr(bits.data(), bits.size(), 2, 16));
    CryptDebugOut(u"CertMatchKey - cert pub key\r\n" + BufferToHexStr(certKey.PublicKey.pbData, certKey.PublicKey.cbData, 2, 16));
  }
  // The length is compared first, which also keeps memcmp within both blocks.
  if (bits.size() == certKey.PublicKey.cbData && std::memcmp(bits.data(), certKey.PublicKey.pbData, bits.size()) == 0) {
    CryptDebugOut(u"Certificate match key");
    return 0;
  }
  CryptDebugOut(u"Certificate do Not match key");
  return kKeyMismatch;
}

// A container can hold an exchange key, a signature key or both, so the usual slot for the
// algorithm is tried and then the other. KeySpec returns the slot that answered.
int32_t GetPublicKeyFromPrivateKey(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, BYTE* Buffer, const std::string& AlgOID,
                                   DWORD& KeySpec, std::string& AlgOIDOut, std::vector<uint8_t>& Params,
                                   DWORD& Size) {
  KeySpec = GetDefaultKeySpec(dll, AlgOID);
  int32_t first = GetPublicKeyFromPrivateKeyEx(dll, hProv, KeySpec, AlgOID, AlgOIDOut, Params, Size, Buffer);
  if (first == 0) return 0;
  KeySpec = KeySpec == AT_KEYEXCHANGE ? AT_SIGNATURE : AT_KEYEXCHANGE;
  int32_t second = GetPublicKeyFromPrivateKeyEx(dll, hProv, KeySpec, AlgOID, AlgOIDOut, Params, Size, Buffer);
  // A bad-key error from the second slot would hide the cause, so the first slot's error is
  // returned in that case. If the first fails with X and the second with NTE_BAD_KEY, the result
  // is X; a second failure Y of another kind gives Y.
  return second == int32_t(NTE_BAD_KEY) ? first : second;
}

// Reads one key slot. A null Buffer asks for the size, and the algorithm and parameters are filled
// in then too. A short Buffer gives 5, and in that case the three outputs keep their previous
// values.
int32_t GetPublicKeyFromPrivateKeyEx(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, DWORD KeySpec, const std::string& AlgOID,
                                     std::string& AlgOIDOut, std::vector<uint8_t>& Params, DWORD& Size, BYTE* Buffer) {
  TCapiCrypt32& c = *dll.Crypt();
  CryptDebugOut(u"GetPublicKeyFromPrivateKeyEx - FCryptExportPublicKeyInfo calc size (dwKeySpec=" +
                plat::DecimalText(KeySpec) + u", PKeyAlgOID=" + plat::Utf8ToUtf16(AlgOID) + u")");
  int32_t result = 0;
  // The same call serves the size query and the read, so both use the same function. An empty
  // identifier selects the plain export; otherwise the extended one is told which algorithm to
  // write.
  auto exportInfo = [&](CERT_PUBLIC_KEY_INFO* info, DWORD* n) {
    return AlgOID.empty() ? c.CryptExportPublicKeyInfo(hProv, KeySpec, kCapiEncoding, info, n)
                          : c.CryptExportPublicKeyInfoEx(hProv, KeySpec, kCapiEncoding,
                                                         const_cast<char*>(AlgOID.c_str()), 0, nullptr, info, n);
  };
  DWORD infoSize = 0;
  if (!exportInfo(nullptr, &infoSize)) {
    result = LastCryptoError(AlgOID.empty() ? u"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfo calc"
                                            : u"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfoEx calc",
                             81);
  } else {
    CryptDebugOut(u"GetPublicKeyFromPrivateKeyEx - try FCryptExportPublicKeyInfo. Ask KeyInfoSize=" +
                  plat::DecimalText(infoSize));
    // Whole 8-byte words align the structure, which holds pointers, and rounding up leaves room:
    // 100 bytes give 13 words, 104 bytes, and so do 96. The pointers in the result refer to this
    // block, so everything needed is copied out before it goes.
    std::vector<uint64_t> block(infoSize / 8 + 1, 0);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    if (!exportInfo(info, &infoSize)) {
      result = LastCryptoError(AlgOID.empty() ? u"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfo"
                                              : u"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfoEx",
                               81);
    } else {
      CryptDebugOut(u"GetPublicKeyFromPrivateKeyEx - FCryptExportPublicKeyInfo OK. New KeyInfoSize=" +
                    plat::DecimalText(infoSize));
      if (Buffer && Size < info->PublicKey.cbData) {
        result = 5;
      } else {
        AlgOIDOut = info->Algorithm.pszObjId ? info->Algorithm.pszObjId : "";
        Params.clear();
        // Parameters that point outside the block are left out and Params stays empty; the call
        // still succeeds, as the key bits do not depend on them.
        if (CheckPubKeyInfo(info, block.size() * 8))
          Params.assign(info->Algorithm.Parameters.pbData,
                        info->Algorithm.Parameters.pbData + info->Algorithm.Parameters.cbData);
        CryptDebugOut(u"GetPublicKeyFromPrivateKeyEx - GetAlgOIDandParamFromIdentifier: " +
                      plat::Utf8ToUtf16(AlgOIDOut) + u" " + BufferToHexStr(Params.data(), Params.size(), 0, 0));
        // Size becomes the exact length of the key, also when the buffer was larger.
        Size = info->PublicKey.cbData;
        if (Buffer) std::memcpy(Buffer, info->PublicKey.pbData, Size);
      }
    }
  }
  CryptDebugOut(u"GetPublicKeyFromPrivateKeyEx - finish Result=" + plat::DecimalText(result));
  return result;
}

// Checks that the parameters lie inside the exported block before they are copied. No parameters
// count as valid. With a block at 1000 of 104 bytes the end is 1104: 19 bytes at 1050 end at 1069
// and pass, while at 1090 they would end at 1109 and fail.
bool CheckPubKeyInfo(const CERT_PUBLIC_KEY_INFO* Info, size_t BlockSize) {
  const BYTE* p = Info->Algorithm.Parameters.pbData;
  if (!p) return true;
  auto start = reinterpret_cast<uintptr_t>(Info);
  auto end = start + BlockSize;
  auto a = reinterpret_cast<uintptr_t>(p);
  // The start itself is excluded because the structure's own fields are there; data may end
  // exactly at the end of the block.
  if (a > start && a + Info->Algorithm.Parameters.cbData <= end) return true;
  size_t oidLen = Info->Algorithm.pszObjId ? std::strlen(Info->Algorithm.pszObjId) : 0;
  CryptDebugOut(u"CheckPubKeyInfo - Real min size " +
                plat::DecimalText(int64_t(oidLen + Info->PublicKey.cbData + Info->Algorithm.Parameters.cbData + 25)) +
                u", mem size total " + plat::DecimalText(int64_t(BlockSize)));
  CryptDebugOut(u"CheckPubKeyInfo - ERROR. Start address " + plat::DecimalText(int64_t(start)) + u" (end " +
                plat::DecimalText(int64_t(end)) + u"), Alg data address " + plat::DecimalText(int64_t(a)) + u" (end " +
                plat::DecimalText(int64_t(a + Info->Algorithm.Parameters.cbData)) + u")");
  return false;
}

// Unlike the readers above, this returns the key bits wrapped as a DER BIT STRING and takes
// KeySpec as given, without trying the other slot. For 64 bytes of key with no unused bits that is
// 67 bytes: tag, length, the unused-bits byte and the key.
int32_t GetDerPublicKeyForCCERTSign(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, DWORD KeySpec, DWORD& Size, BYTE* Buffer) {
  TCapiCrypt32& c = *dll.Crypt();
  DWORD n = 0;
  if (!c.CryptExportPublicKeyInfo(hProv, KeySpec, kCapiEncoding, nullptr, &n))
    return LastCryptoError(u"GetDerPublicKeyForCCERTSign - FCryptExportPublicKeyInfo", 81);
  std::vector<uint64_t> block(n / 8 + 1, 0);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
  if (!c.CryptExportPublicKeyInfo(hProv, KeySpec, kCapiEncoding, info, &n))
    return LastCryptoError(u"GetDerPublicKeyForCCERTSign - FCryptExportPublicKeyInfo", 81);
  DWORD der = 0;
  // The structure is encoded once without output to learn the DER size, which differs from the
  // size of the key information read before.
  if (!c.CryptEncodeObject(kCapiEncoding, X509_BITS, &info->PublicKey, nullptr, &der))
    return LastCryptoError(u"GetPublicKeyFromPrivateKey - FCryptEncodeObject to get der size", 81);
  // The caller's capacity has to be tested before Size is overwritten with the needed length. On 5
  // Size is left as it came in.
  if (Buffer && Size < der) return 5;
  Size = der;
  if (Buffer && !c.CryptEncodeObject(kCapiEncoding, X509_BITS, &info->PublicKey, Buffer, &Size))
    return LastCryptoError(u"GetDerPublicKeyForCCERTSign - FCryptEncodeObject", 81);
  return 0;
}

// Copies the certificate's key bits without the unused-bits count. A null Buffer asks for the
// size; a short one gives 5 and leaves Size alone.
int32_t GetCertPublicKeyBits(PCCERT_CONTEXT Cert, BYTE* Buffer, DWORD& Size) {
  const CRYPT_BIT_BLOB& bits = Cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  if (Buffer && Size < bits.cbData) return 5;
  Size = bits.cbData;
  if (Buffer) std::memcpy(Buffer, bits.pbData, bits.cbData);
  return 0;
}

// Returns the length of the password, 0 for an accepted empty one, or -1 when nothing was
// obtained. One source is chosen in a fixed order: extended callback, keyboard library, simple
// callback. A refusal by the chosen source is final and the next one is not asked.
int32_t GetPasswordEx(TWipedText& Password, const std::u16string& Caption, const std::u16string& Prompt, bool NewKey,
                      const std::u16string& Hint) {
  const TOperationCallbacks& cb = CurrentCallbacks();
  int32_t r = -1;
  if (cb.extended) {
    CryptDebugOut(u"GetPasswordEx. beg-Call FPasswordExCallBack");
    r = AskCallback(Password, [&](char16_t* buf) { return cb.extended(Prompt.c_str(), buf, kPasswordChars) != 0; });
    CryptDebugOut(u"GetPasswordEx. end-Call FPasswordExCallBack. Result=" + plat::DecimalText(r));
  } else if (LoadKeyboardLib()) {
    CryptDebugOut(u"GetPasswordEx. beg-Call RequestPassword");
    TWipedText value;
    // Caption, hint and the new-key flag reach only the keyboard library; the extended callback
    // gets the prompt alone and the simple one no text. Password is assigned only when the library
    // reports 0.
    int32_t k = RequestPassword(Caption, Prompt, Hint, NewKey, 255, *value);
    if (k == 0) {
      *Password = *value;
      r = int32_t(Password->size());
    }
    CryptDebugOut(u"GetPasswordEx. end-Call RequestPin. Result=" + plat::DecimalText(k));
  } else if (cb.simple) {
    CryptDebugOut(u"GetPasswordEx. beg-Call FPasswordCallBack");
    r = AskCallback(Password, [&](char16_t* buf) { return cb.simple(buf, kPasswordChars) != 0; });
    CryptDebugOut(u"GetPasswordEx. end-Call FPasswordCallBack. Result=" + plat::DecimalText(r));
  }
  return r;
}

// Asks once for the password of an existing key file and twice for a new one, repeating until both
// entries agree. The result is the length or -1. After a declined confirmation Password still
// holds the first entry, so callers have to go by the result and not by the text.
int32_t GetKeyPassword(TWipedText& Password, const std::u16string& KeyName, const std::u16string& CN, bool bRetry,
                       bool bExisting, bool bNewKey) {
  const std::u16string caption = u"Пароль";
  const std::u16string hint = u"Вы можете использовать системную клавиатуру, но это не рекомендуется...";
  const std::u16string& X = CN;
  const std::u16string& Y = KeyName;
  const std::u16string leaveEmpty = u" (оставьте пустым, если пароль не нужен)\r\n";
  for (;;) {
    std::u16string prompt;
    if (!bNewKey)
      prompt = (bExisting ? u"Введите старый пароль для ключей " : u"Введите пароль для ключей ") + X + u"\r\n" + Y;
    else if (!bRetry)
      prompt = (bExisting ? u"Задайте новый пароль для ключей " : u"Задайте пароль для новых ключей ") + X + leaveEmpty + Y;
    else
      prompt = (bExisting ? u"Пароль и подтвержедение не совпадают. Задайте повторно новый пароль для ключей "
                          : u"Пароль и подтвержедение не совпадают. Задайте повторно пароль для новых ключей ") +
               X + leaveEmpty + Y;
    int32_t r = GetPasswordEx(Password, caption, prompt, bNewKey, hint);
    // An empty new password means that none is wanted, so it is accepted without confirmation.
    if (!bNewKey || r == -1 || Password->empty()) return r;
    TWipedText confirm;
    std::u16string again = (bExisting ? u"Подтвердите ввод нового пароля для ключей "
                                      : u"Подтвердите ввод пароля для новых ключей ") +
                           X + u"\r\n" + Y;
    // The confirmation is asked as an ordinary password, with the new-key flag off, because it
    // sets nothing by itself.
    int32_t c = GetPasswordEx(confirm, caption, again, false, hint);
    // Equal texts have equal lengths, so c is also the length of Password. With "abc" and then
    // "abd" the loop starts over, and Password is asked for again together with its confirmation.
    if (c == -1 || *confirm == *Password) return c;
    // From the second round on the question tells the user that the entries differed.
    bRetry = true;
  }
}

int32_t GetPFXPassword(TWipedText& Password) {
  // Asked once and without confirmation, since the password of an existing file is checked by
  // opening it.
  return GetPasswordEx(Password, u"Пароль", u"Введите пароль для импорта файла PFX/PKCS#12", false,
                       u"Вы можете использовать системную клавиатуру, но это не рекомендуется...");
}

}  // namespace zrs
