// pfx_import: PFX import to disk, key names and the provider version.
#include "pfx_import.h"

#include <vector>

#include "cert_loading.h"
#include "capi_common.h"
#include "key_containers.h"
#include "key_export.h"
#include "signing_context.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "platform/files.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Turns a PFX image into files: it is imported into a temporary certificate store, each
// certificate is visited once, and those with a private key have the key and certificate exported
// while the others are written as chain files. The key container left by the import is deleted
// after each export, and the first error stops the walk. The public-key thumbprint computed here
// names the exported key and is also what ExportKeyName returns, so a certificate alone leads to
// its key. The provider version functions stand apart from the import.
constexpr int32_t kPfxFileNotWritten = 6;


// Logs the reason and hands the code back, so that a failure can be logged and returned in one
// expression.
int32_t Refuse(int32_t code, std::u16string_view text) {
  CryptDebugOut(u"TCryptoAPI20_DLL.ExportFromPFX: " + std::u16string(text));
  return code;
}

// The PEM text with its closing zero into a file; false (logged) when it cannot be written.
bool WriteCertFile(const std::u16string& path, PCCERT_CONTEXT cert) {
  std::string pem = CertToPEM(cert);
  std::u16string dir = plat::ExtractFileDir(path);
  // A path without a directory part skips this step; otherwise the directory tree is created
  // before the file.
  if (!dir.empty()) CreateDirTree(dir);
  return WriteBufferToFile(path, pem.data(), uint32_t(pem.size()));
}

// The provider, container and provider type of the key the certificate's property names;
// failures are only logged.
void ReadKeyProvider(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, std::u16string& provName, std::u16string& container,
                     DWORD& provType) {
  TCapiCrypt32& c = *dll.Crypt();
  DWORD size = 0;
  if (!c.CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    CryptDebugOut(u"TCryptoAPI20_DLL.ExportFromPFX: ReadProvName (len)");
    return;
  }
  // The property is a structure followed by the strings it points to, so the buffer is made of
  // 64-bit units to align it. The size rounds up: 20 bytes give 20 / 8 + 1 = 3 units, or 24 bytes.
  std::vector<uint64_t> buf(size / 8 + 1);
  if (!c.CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) {
    CryptDebugOut(u"TCryptoAPI20_DLL.ExportFromPFX: ReadProvName");
    return;
  }
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  provName = info->pwszProvName ? plat::FromPtr16(info->pwszProvName) : std::u16string();
  container = info->pwszContainerName ? plat::FromPtr16(info->pwszContainerName) : std::u16string();
  provType = info->dwProvType;
  CryptDebugOut(u"TCryptoAPI20_DLL.ExportFromPFX: ReadProvName = " + provName);
}

}  // namespace

int32_t GetPkeyThumbprint(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, std::u16string& thumbprint) {
  // Only the key bits are hashed, without the algorithm identifier or other certificate fields, so
  // a renewed certificate with the same key gets the same thumbprint.
  const CRYPT_BIT_BLOB& bits = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  return HashBufferSHA1Hex(dll, bits.pbData, bits.cbData, thumbprint);
}

int32_t ExportFromPFX(TCryptoAPI20_DLL& dll, const CRYPT_DATA_BLOB& AData, const std::u16string& AKeyPath,
                      const std::u16string& ACertPath, const std::u16string& AChainPath, std::u16string& ProvName) {
  ProvName.clear();
  TCapiAdvapi32& a = *dll.Advapi();
  TCapiCrypt32& c = *dll.Crypt();
  CRYPT_DATA_BLOB blob = AData;
  if (!c.PFXImportCertStore) return Refuse(kNoPfxFunctions, u"No PFXImportCertStore!");
  // The format check is optional and is skipped when the function is not bound. It comes before
  // the password request, so the user is not asked about data that is not a PFX.
  if (c.PFXIsPFXBlob && !c.PFXIsPFXBlob(&blob)) return Refuse(kNotAPfx, u"Wrong PFX blob!");
  TWipedText password;
  if (GetPFXPassword(password) < 0) return Refuse(kNoPfxPassword, u"No password!");
  // The imported keys must be marked exportable, because ExportKeysInDir has to take them out of
  // the provider later.
  HCERTSTORE store = c.PFXImportCertStore(&blob, password->c_str(), CRYPT_EXPORTABLE);
  if (!store) return LastCryptoError(u"TCryptoAPI20_DLL.ExportFromPFX - No CertStore");

  const std::u16string chainDir = AppendDirDelimiter(AChainPath);
  int32_t result = 0;
  int n = 0;
  bool keyFound = false;
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the context passed in and returns the next one. Testing result first matters:
  // after an error the enumeration is not called again and cert still holds the current context.
  while (result == 0 && (cert = c.CertEnumCertificatesInStore(store, cert)) != nullptr) {
    // Counts every certificate, also those with a key, so chain file numbers can have gaps: with
    // the key's certificate first of three, the files are cert_2.cer and cert_3.cer.
    ++n;
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL callerFree = 0;
    if (!c.CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &callerFree)) {
      CryptDebugOut(u"TCryptoAPI20_DLL.ExportFromPFX: ProcessCert - FCryptAcquireCertificatePrivateKey");
      // A certificate that cannot be written ends the import: the caller would miss a link.
      if (!WriteCertFile(chainDir + u"cert_" + plat::DecimalText(n) + u".cer", cert))
        result = Refuse(kPfxFileNotWritten, u"ProcessCert - chain file not written");
      continue;
    }
    HCRYPTKEY key = 0;
    std::u16string thumbprint, container;
    DWORD provType = 0;
    // Read at once: the container the import made holds the private key and goes on every path.
    ReadKeyProvider(dll, cert, ProvName, container, provType);
    if (!a.CryptGetUserKey(prov, spec, &key)) {
      // Zeroed so that the cleanup below does not destroy a handle that was never obtained.
      key = 0;
      result = Refuse(LastCryptoError(u"CryptGetUserKey"), u"CryptGetUserKey");
    } else if ((result = GetPkeyThumbprint(dll, cert, thumbprint)) != 0) {
      Refuse(result, u"GetPkeyThmbPrint");
    } else {
      // Set before the export is tried; a failed export is reported through result, not as a
      // missing key.
      keyFound = true;
      const std::u16string cn = GetNameAttributeByOID(dll, cert->pCertInfo->Subject, "2.5.4.3");
      if ((result = ExportKeysInDir(dll, prov, key, AKeyPath, thumbprint, cn, false)) != 0) {
        Refuse(result, u"ProcessCert - ExportKeysInDir");
      } else if (!WriteCertFile(ACertPath, cert)) {
        result = Refuse(kPfxFileNotWritten, u"ProcessCert - certificate file not written");
      }
    }
    if (key) a.CryptDestroyKey(key);
    // The context is released only when the acquire call said that the caller owns it. The key
    // handle goes first, as it depends on the context.
    if (callerFree && prov) a.CryptReleaseContext(prov, 0);
    // The key lives on in its files only: the container the import made goes.
    if (!container.empty()) {
      // With CRYPT_DELETEKEYSET the call deletes the container and yields no usable handle, so
      // nothing is released afterwards. A failure here is logged and leaves result unchanged.
      HCRYPTPROV gone = 0;
      if (!a.CryptAcquireContext(&gone, container.c_str(), ProvName.empty() ? nullptr : ProvName.c_str(), provType,
                                 CRYPT_DELETEKEYSET))
        CryptDebugOut(u"TCryptoAPI20_DLL.ExportFromPFX: ProcessCert - FCryptAcquireContext delete " + container);
    }
  }
  // Non-null only when an error ended the loop early; after a full walk the enumeration has
  // already freed the last context.
  if (cert) c.CertFreeCertificateContext(cert);
  c.CertCloseStore(store, 0);
  // The loop's own error wins over the two general ones. A PFX with certificates but no key ends
  // with 97, after its chain files have been written.
  if (result) return result;
  if (n == 0) return Refuse(kNotAPfx, u"No certificates in PFX!");
  if (!keyFound) return Refuse(kNoPfxKey, u"No private key in PFX!");
  return 0;
}

int32_t ExportKeyName(TCryptoAPI20_DLL& dll, const void* CertBuf, int32_t CertLen, std::u16string& KeyName) {
  KeyName.clear();
  if (!CertBuf || CertLen <= 0) return kCapiBadParams;
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(dll, CertBuf, size_t(CertLen), cert)) return r;
  int32_t r = GetPkeyThumbprint(dll, cert, KeyName);
  dll.Crypt()->CertFreeCertificateContext(cert);
  return r;
}

int32_t GetProvVersionEx(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, void* pVersion, int32_t& len) {
  constexpr int32_t kMoreData = 234;  // ERROR_MORE_DATA, as CryptGetProvParam reports a short buffer
  TCapiAdvapi32& a = *dll.Advapi();
  DWORD n = 0;
  // The first call only asks for the size, and the second fills a buffer of that length.
  if (!a.CryptGetProvParam(hProv, PP_VERSION, nullptr, &n, 0)) return LastCryptoError(u"GetProvVersionEx - CryptGetProvParam");
  std::vector<BYTE> version(n);
  if (!a.CryptGetProvParam(hProv, PP_VERSION, version.data(), &n, 0))
    return LastCryptoError(u"GetProvVersionEx - CryptGetProvParam");
  return CopyToOutBuffer(kMoreData, version.data(), n, pVersion, &len);
}

int32_t GetProvVersion(TCryptoAPI20_DLL& dll, void* pVersion, int32_t& len) {
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  // CRYPT_VERIFYCONTEXT opens the provider without a stored key container, so the version can be
  // read when the user has no keys.
  if (!a.CryptAcquireContext(&prov, nullptr, dll.ProviderNameOrNil(), dll.FProviderType, CRYPT_VERIFYCONTEXT))
    return LastCryptoError(u"GetProvVersion - CryptAcquireContext");
  int32_t r = GetProvVersionEx(dll, prov, pVersion, len);
  a.CryptReleaseContext(prov, 0);
  return r;
}

}  // namespace zrs
