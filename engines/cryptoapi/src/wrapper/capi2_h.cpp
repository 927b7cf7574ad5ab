// capi2_h: binding of advapi32 and crypt32, provider selection and the wrapper's locks.
#include "capi2_h.h"

#include <string>

#include "framework/debug_log.h"
#include "local_stores.h"
#include "provider_list.h"
#include "wrapper_cert_ops.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Verification contexts need no container and are released at once when only probed.
constexpr DWORD kProbeProviderType = 75;

}  // namespace

// When advapi32 does not load, the constructor returns at once and every pointer keeps its null
// initializer. The owner must test IsLibraryLoaded before it calls through any of them.
TCapiAdvapi32::TCapiAdvapi32(std::u16string_view file) : TOutsideLibrary(file) {
  if (!IsLibraryLoaded()) return;
  Bind("CryptAcquireContextW", CryptAcquireContext);
  BindOptional("CryptEnumProvidersW", CryptEnumProviders);
  Bind("CryptVerifySignatureW", CryptVerifySignature);
  Bind("CryptSignHashW", CryptSignHash);
  // Where this export is missing the pointer stays null, and references to cached signing contexts
  // are counted in the wrapper's FSignCryptoProvReferenseList instead.
  BindOptional("CryptContextAddRef", CryptContextAddRef);
  Bind("CryptGetProvParam", CryptGetProvParam);
  Bind("CryptReleaseContext", CryptReleaseContext);
  Bind("CryptSetProvParam", CryptSetProvParam);
  Bind("CryptDeriveKey", CryptDeriveKey);
  Bind("CryptDestroyKey", CryptDestroyKey);
  Bind("CryptExportKey", CryptExportKey);
  Bind("CryptGenKey", CryptGenKey);
  Bind("CryptGenRandom", CryptGenRandom);
  Bind("CryptGetKeyParam", CryptGetKeyParam);
  Bind("CryptGetUserKey", CryptGetUserKey);
  Bind("CryptImportKey", CryptImportKey);
  Bind("CryptSetKeyParam", CryptSetKeyParam);
  Bind("CryptDecrypt", CryptDecrypt);
  Bind("CryptEncrypt", CryptEncrypt);
  Bind("CryptCreateHash", CryptCreateHash);
  Bind("CryptDestroyHash", CryptDestroyHash);
  Bind("CryptGetHashParam", CryptGetHashParam);
  Bind("CryptHashData", CryptHashData);
  Bind("CryptSetHashParam", CryptSetHashParam);
}

// Follows the same pattern as TCapiAdvapi32: each export is looked up by name, and nothing is
// bound if crypt32 does not load. An entry bound with BindOptional needs a null test at the place
// of its call.
TCapiCrypt32::TCapiCrypt32(std::u16string_view file) : TOutsideLibrary(file) {
  if (!IsLibraryLoaded()) return;
  Bind("CryptDecodeObject", CryptDecodeObject);
  Bind("CryptEncodeObject", CryptEncodeObject);
  Bind("CryptVerifyCertificateSignature", CryptVerifyCertificateSignature);
  Bind("CertFreeCertificateContext", CertFreeCertificateContext);
  Bind("CertEnumCertificatesInStore", CertEnumCertificatesInStore);
  Bind("CertSetCertificateContextProperty", CertSetCertificateContextProperty);
  Bind("CertGetCertificateContextProperty", CertGetCertificateContextProperty);
  Bind("CryptSignMessage", CryptSignMessage);
  Bind("CryptVerifyMessageSignature", CryptVerifyMessageSignature);
  Bind("CryptVerifyDetachedMessageSignature", CryptVerifyDetachedMessageSignature);
  Bind("CryptAcquireCertificatePrivateKey", CryptAcquireCertificatePrivateKey);
  Bind("CryptEncryptMessage", CryptEncryptMessage);
  Bind("CertAddCertificateContextToStore", CertAddCertificateContextToStore);
  Bind("CryptDecryptMessage", CryptDecryptMessage);
  Bind("CertFindCertificateInStore", CertFindCertificateInStore);
  Bind("CertCloseStore", CertCloseStore);
  Bind("CertCreateCertificateContext", CertCreateCertificateContext);
  // The exported name carries the W suffix while the member drops it, so text arguments to the
  // member are UTF-16.
  Bind("CertOpenSystemStoreW", CertOpenSystemStore);
  BindOptional("CertNameToStrW", CertNameToStr);
  Bind("CertOpenStore", CertOpenStore);
  Bind("CertGetStoreProperty", CertGetStoreProperty);
  Bind("CryptExportPublicKeyInfo", CryptExportPublicKeyInfo);
  Bind("CryptExportPublicKeyInfoEx", CryptExportPublicKeyInfoEx);
  Bind("CryptSignAndEncodeCertificate", CryptSignAndEncodeCertificate);
  Bind("CertDuplicateCertificateContext", CertDuplicateCertificateContext);
  Bind("CertDuplicateStore", CertDuplicateStore);
  Bind("CertCreateCertificateChainEngine", CertCreateCertificateChainEngine);
  BindOptional("CertGetCertificateChain", CertGetCertificateChain);
  Bind("CertFreeCertificateChainEngine", CertFreeCertificateChainEngine);
  Bind("CertDeleteCertificateFromStore", CertDeleteCertificateFromStore);
  Bind("CertSetStoreProperty", CertSetStoreProperty);
  Bind("CertSaveStore", CertSaveStore);
  Bind("CryptGetMessageCertificates", CryptGetMessageCertificates);
  Bind("CertCompareCertificate", CertCompareCertificate);
  Bind("CertCreateCRLContext", CertCreateCRLContext);
  Bind("CertFindCertificateInCRL", CertFindCertificateInCRL);
  Bind("CertGetCRLFromStore", CertGetCRLFromStore);
  Bind("CertAddCRLContextToStore", CertAddCRLContextToStore);
  Bind("CertFreeCRLContext", CertFreeCRLContext);
  Bind("CertRemoveEnhancedKeyUsageIdentifier", CertRemoveEnhancedKeyUsageIdentifier);
  Bind("CertVerifyCRLRevocation", CertVerifyCRLRevocation);
  Bind("CryptHashMessage", CryptHashMessage);
  Bind("CryptFindOIDInfo", CryptFindOIDInfo);
  Bind("CertGetIntendedKeyUsage", CertGetIntendedKeyUsage);
  Bind("CertFreeCertificateChain", CertFreeCertificateChain);
  Bind("CryptRegisterOIDInfo", CryptRegisterOIDInfo);
  BindOptional("CryptEnumOIDInfo", CryptEnumOIDInfo);
  BindOptional("CertEnumCRLsInStore", CertEnumCRLsInStore);
  Bind("CryptMsgOpenToDecode", CryptMsgOpenToDecode);
  Bind("CryptMsgClose", CryptMsgClose);
  Bind("CryptMsgGetParam", CryptMsgGetParam);
  Bind("CryptMsgUpdate", CryptMsgUpdate);
  Bind("CryptMsgControl", CryptMsgControl);
  BindOptional("CryptHashPublicKeyInfo", CryptHashPublicKeyInfo);
  BindOptional("CryptImportPublicKeyInfo", CryptImportPublicKeyInfo);
  BindOptional("PFXIsPFXBlob", PFXIsPFXBlob);
  BindOptional("PFXImportCertStore", PFXImportCertStore);
}

namespace {
// Built before and destroyed after every other object of the library: wrappers freed at unload
// still take it.
__attribute__((init_priority(101))) std::recursive_mutex gCertStoreLock;
}  // namespace

// The lock is recursive, so a thread that already holds it, for example between StartKeyOperation
// and EndKeyOperation, can enter a function that takes it again.
std::recursive_mutex& CertStoreLock() { return gCertStoreLock; }

// Construction does not throw when a library or provider is absent; it stops early and leaves the
// flags to tell how far it came. With advapi32 loaded but crypt32 not, FIsLibraryLoaded is true,
// FIsAddLibraryLoaded is false, Crypt() still returns an object whose pointers are null, and no
// provider is opened.
TCryptoAPI20_DLL::TCryptoAPI20_DLL(const std::u16string& aProviderName, std::u16string_view advapi32,
                                   std::u16string_view crypt32) {
  CryptDebugOut(u"CryptoAPI20_DLL.Create - Start aProviderName=" + aProviderName);
  advapi_ = std::make_unique<TCapiAdvapi32>(advapi32);
  if (!advapi_->IsLibraryLoaded()) {
    CryptDebugOut(u"CryptoAPI20_DLL.Create - can not load advapi32.dll");
    return;
  }
  FIsLibraryLoaded = true;
  crypt_ = std::make_unique<TCapiCrypt32>(crypt32);
  if (!crypt_->IsLibraryLoaded()) {
    CryptDebugOut(u"CryptoAPI20_DLL.Create - can not load crypt32.dll");
    return;
  }
  FIsAddLibraryLoaded = true;
  TCapiAdvapi32& a = *advapi_;
  TCapiCrypt32& c = *crypt_;
  // A missing required function only clears this flag; construction goes on as long as the acquire
  // and release functions exist.
  FIsAllFunctionInited = a.IsAllFunctionInited() && c.IsAllFunctionInited();
  // Without both functions a context could not be opened and given back, so both provider flags
  // stay false and FProviderHandle stays 0.
  if (!a.CryptAcquireContext || !a.CryptReleaseContext) return;

  HCRYPTPROV probe = 0;
  // The outcome of the probe is not kept and has no influence on which provider is opened below.
  if (a.CryptAcquireContext(&probe, nullptr, nullptr, kProbeProviderType, CRYPT_VERIFYCONTEXT))
    a.CryptReleaseContext(probe, 0);

  if (!aProviderName.empty()) {
    FProviderName = aProviderName;
    // CryptAcquireContext needs the type together with the name, so the type is looked up first.
    // It is 0 when the name is not among the installed providers.
    GetProviderType();
    if (!a.CryptAcquireContext(&FProviderHandle, nullptr, FProviderName.c_str(), FProviderType,
                               CRYPT_VERIFYCONTEXT)) {
      FProviderHandle = 0;
      // One provider name has a second name to fall back on. FProviderName is overwritten before
      // the retry, so the type must be looked up again, and the wrapper keeps the second name even
      // if that attempt fails too.
      if (FProviderName == u"Crypto-Pro Cryptographic Service Provider") {
        FProviderName = u"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider";
        GetProviderType();
        if (!a.CryptAcquireContext(&FProviderHandle, nullptr, FProviderName.c_str(), FProviderType,
                                   CRYPT_VERIFYCONTEXT))
          FProviderHandle = 0;
      }
      if (!FProviderHandle)
        CryptDebugOut(u"CryptoAPI20_DLL.Create - provider not found: " + FProviderName + u", type " +
                      plat::DecimalText(FProviderType));
    }
    // Set whether or not the context opened, so IsProviderLoaded does not prove a usable handle;
    // FProviderHandle tells that, and AcquireProviderContext can try again later.
    FIsSelectedProviderLoaded = true;
  } else {
    FProviderName = kDefaultProviderName;
    FProviderType = PROV_RSA_FULL;
    // The null name lets CryptoAPI choose the default provider of this type; the name stored above
    // is not passed here.
    if (!a.CryptAcquireContext(&FProviderHandle, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
      FProviderHandle = 0;
    FIsDefaultProviderLoaded = true;
  }
  CryptDebugOut(u"CryptoAPI20_DLL.Create - Finish FProviderName=" + FProviderName + u", FProviderType=" +
                plat::DecimalText(FProviderType) + u", FIsAllFunctionInited=" +
                (FIsAllFunctionInited ? u"True" : u"False"));
}

// Everything obtained through the libraries is given back in this body, because advapi_ and crypt_
// are destroyed only after it ends. Moving a release into a later member destructor could call
// into an unloaded library.
TCryptoAPI20_DLL::~TCryptoAPI20_DLL() {
  CryptDebugOut(u"CryptoAPI20_DLL.Destroy (unload library)!");
  if (FIsAddLibraryLoaded) {
    // The clearing functions work on stores and lists that CertStoreLock guards, so the lock is
    // held across both calls.
    std::lock_guard<std::recursive_mutex> g(CertStoreLock());
    ClearGlobalObjects(*this);
    ClearImportedObjects(*this);
  }
  if (FMyStore && crypt_ && crypt_->CertCloseStore) crypt_->CertCloseStore(FMyStore, 0);
  FMyStore = nullptr;
  if (FProviderHandle && advapi_ && advapi_->CryptReleaseContext) advapi_->CryptReleaseContext(FProviderHandle, 0);
  FProviderHandle = 0;
  CryptDebugOut(u"CryptoAPI20_DLL.Destroy finish");
}

// Does nothing when a handle is already open, so repeated calls do not leak contexts. The lock
// keeps two threads from both seeing 0 and opening one each; being recursive, it also admits a
// caller inside StartKeyOperation.
bool TCryptoAPI20_DLL::AcquireProviderContext() {
  std::lock_guard<std::recursive_mutex> g(CryptoApiKeyOperation);
  if (FProviderHandle) return true;
  if (!advapi_ || !advapi_->CryptAcquireContext) return false;
  if (!advapi_->CryptAcquireContext(&FProviderHandle, nullptr, ProviderNameOrNil(), FProviderType, CRYPT_VERIFYCONTEXT))
    FProviderHandle = 0;
  return FProviderHandle != 0;
}

// The type is cleared first, so an empty name, a failed enumeration or an unknown name yields 0
// and never the type of a former name. Call it again after each change of FProviderName. If
// several entries match, the first one wins.
uint32_t TCryptoAPI20_DLL::GetProviderType() {
  FProviderType = 0;
  if (FProviderName.empty()) return 0;
  TProviderEntries list;
  if (FillProviderList(*this, list) != 0) return 0;
  for (const TProviderEntry& p : list)
    if (plat::SameText16(p.name, FProviderName)) {
      FProviderType = p.type;
      break;
    }
  return FProviderType;
}

// Each call needs an EndKeyOperation on the same thread, on error paths too, since no guard object
// releases the locks. Code that needs both locks must take them in this order, or two threads can
// block each other. A "try" line in the log without its follower shows a thread still waiting for
// the key-operation lock.
void TCryptoAPI20_DLL::StartKeyOperation() {
  CryptDebugOut(u"StartKeyOperation try Critic.BeginWrite");
  CryptoApiKeyOperation.lock();
  CryptDebugOut(u"StartKeyOperation Critic.BeginWrite");
  CertStoreLock().lock();
}

void TCryptoAPI20_DLL::EndKeyOperation() {
  CertStoreLock().unlock();
  CryptoApiKeyOperation.unlock();
  CryptDebugOut(u"EndKeyOperation Critic.EndWrite");
}

int32_t TCryptoAPI20_DLL::LogLastError(std::u16string_view aContext) {
  // Read before anything else, because building and writing the log text may itself change the
  // thread's last error. For the same reason callers should come here directly after the failed
  // call.
  uint32_t code = plat::GetLastError();
  CryptDebugOut(u"Error " + plat::DecimalText(int32_t(code)) + u": " + plat::SysErrorMessage(code) + u". " +
                std::u16string(aContext));
  // Codes with the high bit set come out negative: 0x80090016 is returned as -2146893802. Compare
  // the result with constants cast to int32_t.
  return int32_t(code);
}

}  // namespace zrs
