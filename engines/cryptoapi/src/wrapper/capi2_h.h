#pragma once
// capi2_h: TCryptoAPI20_DLL, the CryptoAPI wrapper of the CryptoAPI engine. One object binds
// advapi32 and crypt32 by name, opens one provider and carries the state that the engine's
// operations share; engines reach wrappers only through their process-wide cache.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capi/cryptoapi.h"
#include "framework/co_types.h"
#include "platform/outside_library.h"

namespace zrs {

// advapi32 as this engine binds it. The optional entry points may stay null.
class TCapiAdvapi32 : public plat::TOutsideLibrary {
 public:
  explicit TCapiAdvapi32(std::u16string_view file);
  PFN_CryptAcquireContextW CryptAcquireContext = nullptr;
  PFN_CryptEnumProvidersW CryptEnumProviders = nullptr;  // optional
  PFN_CryptVerifySignatureW CryptVerifySignature = nullptr;
  PFN_CryptSignHashW CryptSignHash = nullptr;
  PFN_CryptContextAddRef CryptContextAddRef = nullptr;  // optional
  PFN_CryptGetProvParam CryptGetProvParam = nullptr;
  PFN_CryptReleaseContext CryptReleaseContext = nullptr;
  PFN_CryptSetProvParam CryptSetProvParam = nullptr;
  PFN_CryptDeriveKey CryptDeriveKey = nullptr;
  PFN_CryptDestroyKey CryptDestroyKey = nullptr;
  PFN_CryptExportKey CryptExportKey = nullptr;
  PFN_CryptGenKey CryptGenKey = nullptr;
  PFN_CryptGenRandom CryptGenRandom = nullptr;
  PFN_CryptGetKeyParam CryptGetKeyParam = nullptr;
  PFN_CryptGetUserKey CryptGetUserKey = nullptr;
  PFN_CryptImportKey CryptImportKey = nullptr;
  PFN_CryptSetKeyParam CryptSetKeyParam = nullptr;
  PFN_CryptDecrypt CryptDecrypt = nullptr;
  PFN_CryptEncrypt CryptEncrypt = nullptr;
  PFN_CryptCreateHash CryptCreateHash = nullptr;
  PFN_CryptDestroyHash CryptDestroyHash = nullptr;
  PFN_CryptGetHashParam CryptGetHashParam = nullptr;
  PFN_CryptHashData CryptHashData = nullptr;
  PFN_CryptSetHashParam CryptSetHashParam = nullptr;
  // CryptoAPI reports failure as FALSE with the reason in GetLastError: the result is tested
  // by the caller, never thrown by the call layer.
  template <class R>
  R Check(const char*, R r) const {
    return r;
  }
};

// crypt32 as this engine binds it.
class TCapiCrypt32 : public plat::TOutsideLibrary {
 public:
  explicit TCapiCrypt32(std::u16string_view file);
  PFN_CryptDecodeObject CryptDecodeObject = nullptr;
  PFN_CryptEncodeObject CryptEncodeObject = nullptr;
  PFN_CryptVerifyCertificateSignature CryptVerifyCertificateSignature = nullptr;
  PFN_CertFreeCertificateContext CertFreeCertificateContext = nullptr;
  PFN_CertEnumCertificatesInStore CertEnumCertificatesInStore = nullptr;
  PFN_CertSetCertificateContextProperty CertSetCertificateContextProperty = nullptr;
  PFN_CertGetCertificateContextProperty CertGetCertificateContextProperty = nullptr;
  PFN_CryptSignMessage CryptSignMessage = nullptr;
  PFN_CryptVerifyMessageSignature CryptVerifyMessageSignature = nullptr;
  PFN_CryptVerifyDetachedMessageSignature CryptVerifyDetachedMessageSignature = nullptr;
  PFN_CryptAcquireCertificatePrivateKey CryptAcquireCertificatePrivateKey = nullptr;
  PFN_CryptEncryptMessage CryptEncryptMessage = nullptr;
  PFN_CertAddCertificateContextToStore CertAddCertificateContextToStore = nullptr;
  PFN_CryptDecryptMessage CryptDecryptMessage = nullptr;
  PFN_CertFindCertificateInStore CertFindCertificateInStore = nullptr;
  PFN_CertCloseStore CertCloseStore = nullptr;
  PFN_CertCreateCertificateContext CertCreateCertificateContext = nullptr;
  PFN_CertOpenSystemStoreW CertOpenSystemStore = nullptr;
  PFN_CertNameToStrW CertNameToStr = nullptr;  // optional
  PFN_CertOpenStore CertOpenStore = nullptr;
  PFN_CertGetStoreProperty CertGetStoreProperty = nullptr;
  PFN_CryptExportPublicKeyInfo CryptExportPublicKeyInfo = nullptr;
  PFN_CryptExportPublicKeyInfoEx CryptExportPublicKeyInfoEx = nullptr;
  PFN_CryptSignAndEncodeCertificate CryptSignAndEncodeCertificate = nullptr;
  PFN_CertDuplicateCertificateContext CertDuplicateCertificateContext = nullptr;
  PFN_CertDuplicateStore CertDuplicateStore = nullptr;
  PFN_CertCreateCertificateChainEngine CertCreateCertificateChainEngine = nullptr;
  PFN_CertGetCertificateChain CertGetCertificateChain = nullptr;  // optional
  PFN_CertFreeCertificateChainEngine CertFreeCertificateChainEngine = nullptr;
  PFN_CertDeleteCertificateFromStore CertDeleteCertificateFromStore = nullptr;
  PFN_CertSetStoreProperty CertSetStoreProperty = nullptr;
  PFN_CertSaveStore CertSaveStore = nullptr;
  PFN_CryptGetMessageCertificates CryptGetMessageCertificates = nullptr;
  PFN_CertCompareCertificate CertCompareCertificate = nullptr;
  PFN_CertCreateCRLContext CertCreateCRLContext = nullptr;
  PFN_CertFindCertificateInCRL CertFindCertificateInCRL = nullptr;
  PFN_CertGetCRLFromStore CertGetCRLFromStore = nullptr;
  PFN_CertAddCRLContextToStore CertAddCRLContextToStore = nullptr;
  PFN_CertFreeCRLContext CertFreeCRLContext = nullptr;
  PFN_CertRemoveEnhancedKeyUsageIdentifier CertRemoveEnhancedKeyUsageIdentifier = nullptr;
  PFN_CertVerifyCRLRevocation CertVerifyCRLRevocation = nullptr;
  PFN_CryptHashMessage CryptHashMessage = nullptr;
  PFN_CryptFindOIDInfo CryptFindOIDInfo = nullptr;
  PFN_CertGetIntendedKeyUsage CertGetIntendedKeyUsage = nullptr;
  PFN_CertFreeCertificateChain CertFreeCertificateChain = nullptr;
  PFN_CryptRegisterOIDInfo CryptRegisterOIDInfo = nullptr;
  PFN_CryptEnumOIDInfo CryptEnumOIDInfo = nullptr;  // optional
  PFN_CertEnumCRLsInStore CertEnumCRLsInStore = nullptr;  // optional
  PFN_CryptMsgOpenToDecode CryptMsgOpenToDecode = nullptr;
  PFN_CryptMsgClose CryptMsgClose = nullptr;
  PFN_CryptMsgGetParam CryptMsgGetParam = nullptr;
  PFN_CryptMsgUpdate CryptMsgUpdate = nullptr;
  PFN_CryptMsgControl CryptMsgControl = nullptr;
  PFN_CryptHashPublicKeyInfo CryptHashPublicKeyInfo = nullptr;  // optional
  PFN_CryptImportPublicKeyInfo CryptImportPublicKeyInfo = nullptr;  // optional
  PFN_PFXIsPFXBlob PFXIsPFXBlob = nullptr;  // optional
  PFN_PFXImportCertStore PFXImportCertStore = nullptr;  // optional
  template <class R>
  R Check(const char*, R r) const {
    return r;
  }
};

// A certificate under a name (a UID, a file path, where a CA certificate came from); the list
// that holds it owns the context.
struct TNamedCert {
  std::u16string name;
  PCCERT_CONTEXT cert = nullptr;
};
using TNamedCertList = std::vector<TNamedCert>;

// The process-wide lock of the certificate stores and lists that every wrapper shares.
std::recursive_mutex& CertStoreLock();

class TCryptoAPI20_DLL {
 public:
  static constexpr const char16_t* kDefaultProviderName = u"Microsoft Base Cryptographic Provider v1.0";

  // The library names are those of the platform; tests name variants that lack entry points.
  explicit TCryptoAPI20_DLL(const std::u16string& aProviderName, std::u16string_view advapi32 = u"advapi32.dll",
                            std::u16string_view crypt32 = u"crypt32.dll");
  ~TCryptoAPI20_DLL();
  TCryptoAPI20_DLL(const TCryptoAPI20_DLL&) = delete;
  TCryptoAPI20_DLL& operator=(const TCryptoAPI20_DLL&) = delete;

  bool FIsLibraryLoaded = false;     // advapi32
  bool FIsAddLibraryLoaded = false;  // crypt32
  bool FIsAllFunctionInited = false;
  bool FIsSelectedProviderLoaded = false;
  bool FIsDefaultProviderLoaded = false;
  bool FNeedThreadFlag = false;

  std::u16string FProviderName;
  uint32_t FProviderType = 0;
  HCRYPTPROV FProviderHandle = 0;

  // Key time-outs in seconds: last use and load.
  // Read by the key-cache thread while an engine's lookup of the wrapper sets them.
  std::atomic<int32_t> LastReq{5};
  std::atomic<int32_t> LastLoad{60};

  // Bound libraries: null when the library could not be loaded.
  TCapiAdvapi32* Advapi() const { return advapi_.get(); }
  TCapiCrypt32* Crypt() const { return crypt_.get(); }

  bool IsProviderLoaded() const { return FIsSelectedProviderLoaded || FIsDefaultProviderLoaded; }
  // The type under which FProviderName is installed, 0 when it is not (also kept in FProviderType).
  uint32_t GetProviderType();
  // Opens the verification context of the provider into FProviderHandle (0 when that fails).
  bool AcquireProviderContext();
  // FProviderName, or null when it is empty.
  const char16_t* ProviderNameOrNil() const { return FProviderName.empty() ? nullptr : FProviderName.c_str(); }

  // The key-operation lock of this wrapper, then the store lock; released in the opposite order.
  void StartKeyOperation();
  void EndKeyOperation();

  // Logs the last CryptoAPI error with its text and the context and returns its code.
  static int32_t LogLastError(std::u16string_view aContext);

  // The key-operation lock alone (the signing context takes it without the store lock).
  std::recursive_mutex& KeyOperationLock() { return CryptoApiKeyOperation; }

  // ---- Certificate stores; guarded by CertStoreLock ----
  PCCERT_CONTEXT FFileUserCert = nullptr;  // the current user's certificate
  HCERTSTORE FLocalStore = nullptr;        // partners' certificates: the MY store or a memory store
  bool FLocalStore_Is_MY = false;
  // The local store's certificates by UID, upper-cased (UIDs compare without case): each one's
  // UID as written and serial-number text, in the order they came; only for subject locations.
  std::unique_ptr<std::unordered_map<std::u16string, std::vector<std::pair<std::u16string, std::u16string>>>>
      FGlobalCertList;
  HCERTSTORE FMyStore = nullptr;    // opened on first need
  HCERTSTORE FRootStore = nullptr;  // restricted roots; only while the CA place is a directory
  std::unique_ptr<TNamedCertList> FIssuerCertificateList;
  HCERTSTORE FIssuerCertificateStore = nullptr;  // CA certificates and CRLs
  // Handed to the wrapper by the caller; they survive rebuilds of the stores.
  PCCERT_CONTEXT FImportedSelfCert = nullptr;
  std::unique_ptr<TNamedCertList> FImportedCACerts;
  std::unique_ptr<TNamedCertList> FImportedABCerts;
  std::unique_ptr<std::vector<std::u16string>> FSkipInstallRootCACerts;
  // The configuration the stores were built from.
  std::u16string FUserCertificate, FUIDLocation, FAbonentCertificate, FCACertificate, FCRLPath;
  bool FVerifyCertificate = true;
  HCERTCHAINENGINE FChainEngine = nullptr;
  HCERTCHAINENGINE FChainEngineRoot = nullptr;
  // The parameters the chain engines were built with.
  CERT_CHAIN_PARA FChainPara{}, FChainParaRoot{};
  CERT_CHAIN_ENGINE_CONFIG FChainConfig{}, FChainConfigRoot{};

  // ---- The cached signing key; guarded by the key-operation lock ----
  HCRYPTPROV FSignCryptoProv = 0;
  DWORD FdwKeySpec = 0;
  std::u16string FSignKeyContainerName;
  std::string FSignDeviceName, FSignReaderName;
  // Reference counts of cached contexts where advapi32 has no CryptContextAddRef.
  std::vector<std::pair<HCRYPTPROV, int32_t>> FSignCryptoProvReferenseList;
  bool FKeysOnDisk = false;
  int32_t FCacheContextCount = 0;
  // Key-cache times run on the monotonic clock.
  using TKeyClock = std::chrono::steady_clock;
  TKeyClock::time_point LastKeyRequestTime = TKeyClock::now();
  TKeyClock::time_point LastLoadKeyTime = TKeyClock::now();
  int32_t PreviousKeyRequestTimeOut = 0;
  int32_t PreviousLoadKeyTimeOut = 0;

 private:
  std::recursive_mutex CryptoApiKeyOperation;
  // Each wrapper holds its own reference to the libraries, so that a wrapper freed at unload
  // never outlives the functions it releases its contexts with.
  std::unique_ptr<TCapiAdvapi32> advapi_;
  std::unique_ptr<TCapiCrypt32> crypt_;
};

}  // namespace zrs
