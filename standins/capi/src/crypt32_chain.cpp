// crypt32_chain: chain engines, chains, the base chain policy and PFX import.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "algorithms.h"
#include "certstore.h"
#include "export_macros.h"
#include "providers.h"
#include "platform/library.h"
#include "platform/random.h"
#include "platform/text.h"

using namespace capi;

#ifndef ZRS_CAPI_OMIT_CertCreateCertificateChainEngine
// The size check accepts a caller's structure that ends just before dwUrlRetrievalTimeout, so a
// shorter, older layout passes while anything smaller is refused. A nonzero count of additional
// stores must come with an array. The engine is made under the store lock, the same lock that
// CertFreeCertificateChainEngine takes to free it.
CAPI_EXPORT BOOL CAPI_CALL CertCreateCertificateChainEngine(CERT_CHAIN_ENGINE_CONFIG* pConfig,
                                                            HCERTCHAINENGINE* phChainEngine) {
  return CAPI_GUARD_BOOL("CertCreateCertificateChainEngine", {
    Check(pConfig != nullptr && phChainEngine != nullptr, CAPI_E_INVALIDARG);
    Check(pConfig->cbSize >= offsetof(CERT_CHAIN_ENGINE_CONFIG, dwUrlRetrievalTimeout), CAPI_E_INVALIDARG);
    Check(pConfig->cAdditionalStore == 0 || pConfig->rghAdditionalStore != nullptr, CAPI_E_INVALIDARG);
    std::lock_guard<std::recursive_mutex> g(StoreLock());
    *phChainEngine = NewChainEngine(*pConfig);
  });
}
#endif

#ifndef ZRS_CAPI_OMIT_CertFreeCertificateChainEngine
CAPI_EXPORT void CAPI_CALL CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine) {
  // The export returns void, so the BOOL exists only to give Guard a result type and is dropped.
  Guard<BOOL>("CertFreeCertificateChainEngine", 0, [&]() -> BOOL {
    std::lock_guard<std::recursive_mutex> g(StoreLock());
    FreeChainEngine(hChainEngine);
    return 1;
  });
}
#endif

#ifndef ZRS_CAPI_OMIT_CertGetCertificateChain
// The output is cleared before the certificate and store handles are resolved, so a failure in
// those steps leaves the caller with null and not a stale pointer. A null hAdditionalStore is
// allowed and means no extra store. The result is given back through CertFreeCertificateChain.
CAPI_EXPORT BOOL CAPI_CALL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                                                   FILETIME* pTime, HCERTSTORE hAdditionalStore,
                                                   CERT_CHAIN_PARA* pChainPara, DWORD dwFlags, void*,
                                                   PCCERT_CHAIN_CONTEXT* ppChainContext) {
  return CAPI_GUARD_BOOL("CertGetCertificateChain", {
    Check(ppChainContext != nullptr && pChainPara != nullptr, CAPI_E_INVALIDARG);
    *ppChainContext = nullptr;
    Store* extra = hAdditionalStore ? StoreOf(hAdditionalStore) : nullptr;
    *ppChainContext = GetChain(hChainEngine, *CertOf(pCertContext), pTime, extra, pChainPara, dwFlags);
  });
}
#endif

#ifndef ZRS_CAPI_OMIT_CertFreeCertificateChain
CAPI_EXPORT void CAPI_CALL CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  Guard<BOOL>("CertFreeCertificateChain", 0, [&]() -> BOOL {
    std::lock_guard<std::recursive_mutex> g(StoreLock());
    FreeChain(pChainContext);
    return 1;
  });
}
#endif

#ifndef ZRS_CAPI_OMIT_CertVerifyCertificateChainPolicy
// The policy is compared as a pointer value, since the predefined policies are small integers cast
// to LPCSTR and not text. Any policy but the base one fails with CRYPT_E_NOT_FOUND. TRUE means the
// check could be run; the verdict on the chain is in pPolicyStatus.
CAPI_EXPORT BOOL CAPI_CALL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                                            CERT_CHAIN_POLICY_PARA*,
                                                            CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
  return CAPI_GUARD_BOOL("CertVerifyCertificateChainPolicy", {
    Check(pPolicyStatus != nullptr, CAPI_E_INVALIDARG);
    Check(pszPolicyOID == CERT_CHAIN_POLICY_BASE, CRYPT_E_NOT_FOUND);
    BasePolicy(pChainContext, *pPolicyStatus);
  });
}
#endif

// ---- PFX ----

namespace {

struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};

// Returns null for data that does not decode, so that each caller can choose its own answer, but a
// null blob or data pointer fails the Check. The attribute is needed because both callers can be
// compiled out by their OMIT macros.
[[maybe_unused]] std::unique_ptr<PKCS12, P12Free> ParsePfx(const CRYPT_DATA_BLOB* pfx) {
  Check(pfx != nullptr && pfx->pbData != nullptr, CAPI_E_INVALIDARG);
  TryGostEngine();
  const unsigned char* p = pfx->pbData;
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, pfx->cbData);
  // A failed decode is an expected answer here, so its errors must not stay in OpenSSL's queue for
  // a later call to report.
  ERR_clear_error();
  return std::unique_ptr<PKCS12, P12Free>(p12);
}

// The private key as a PRIVATEKEYBLOB of this stand-in (RSA: Microsoft's layout; GOST: the
// header and PKCS#8).
Bytes PrivateBlob(EVP_PKEY* key, Family f) {
  Bytes out;
  if (f == Family::Rsa) {
    BIO* b = BIO_new(BIO_s_mem());
    int ok = i2b_PrivateKey_bio(b, key);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The bytes are copied before BIO_free because p points into the BIO's own buffer. The result
    // is checked only after the free, so a failure does not leak the BIO.
    out.assign(p, p + n);
    BIO_free(b);
    CheckSsl(ok, "i2b_PrivateKey_bio", NTE_BAD_KEY);
    return out;
  }
  BLOBHEADER h{PRIVATEKEYBLOB, 0x20, 0, ExchAlgOfFamily(f)};
  out.assign(reinterpret_cast<BYTE*>(&h), reinterpret_cast<BYTE*>(&h) + sizeof h);
  Bytes der = PrivateKeyDer(key);
  out.insert(out.end(), der.begin(), der.end());
  // This temporary holds the plain private key, so it is wiped once its bytes are in the result.
  OPENSSL_cleanse(der.data(), der.size());
  return out;
}

DWORD TypeOfFamily(Family f) {
  switch (f) {
    case Family::Rsa: return PROV_RSA_FULL;
    case Family::Gost2001: return PROV_GOST_2001_DH;
    case Family::Gost2012_256: return PROV_GOST_2012_256;
    case Family::Gost2012_512: return PROV_GOST_2012_512;
  }
  return PROV_RSA_FULL;
}

// The most MAC rounds a PFX file may name, as for the other stores of passwords.
constexpr int64_t kMaxPfxMacIterations = 1000000;

[[maybe_unused]] HCERTSTORE ImportPfx(const CRYPT_DATA_BLOB* pfx, LPCWSTR password, DWORD flags) {
  auto p12 = ParsePfx(pfx);
  Check(p12 != nullptr, CRYPT_E_BAD_ENCODE);
  // The file names its MAC's round count: a crafted one must not cost billions of rounds
  // before the password is even known to be wrong.
  const ASN1_INTEGER* iter = nullptr;
  // iter is borrowed from p12 and stays null when the MAC or its count is absent, which leaves
  // rounds at 1. A count of 1000000 passes and 1000001 is refused; one too big for int64_t becomes
  // -1 and is refused too.
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12.get());
  int64_t rounds = 1;
  if (iter && !ASN1_INTEGER_get_int64(&rounds, iter)) rounds = -1;
  Check(rounds >= 1 && rounds <= kMaxPfxMacIterations, CRYPT_E_BAD_ENCODE);
  std::string pass = plat::Utf16ToUtf8(U16(password));
  const char* pw = pass.c_str();
  // A file without a MAC also fails here and is reported as a wrong password. pw keeps whichever
  // form of the empty password verified, for PKCS12_parse to use.
  if (!PKCS12_verify_mac(p12.get(), pw, -1)) {
    // An empty password may have been applied as "no password".
    if (pass.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0))
      pw = nullptr;
    else {
      ERR_clear_error();
      OPENSSL_cleanse(pass.data(), pass.size());
      Fail(CAPI_ERROR_INVALID_PASSWORD);
    }
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  int ok = PKCS12_parse(p12.get(), pw, &key, &cert, &ca);
  // The wipe comes before the result check so that it also happens on failure. pw may point into
  // pass and must not be used after this.
  OPENSSL_cleanse(pass.data(), pass.size());
  if (!ok) FailOpenSsl("PKCS12_parse", CRYPT_E_BAD_ENCODE);
  // The holders free the parsed objects on every exit, including exceptions. Each pointer may be
  // null, as a PFX need not contain a key, a certificate or extra certificates.
  PKey keyHolder(key);
  std::unique_ptr<X509, void (*)(X509*)> certHolder(cert, X509_free);
  struct CaFree {
    STACK_OF(X509)* s;
    ~CaFree() { sk_X509_pop_free(s, X509_free); }
  } caHolder{ca};

  std::lock_guard<std::recursive_mutex> g(StoreLock());
  Store* store = OpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  try {
    // Both references are dropped, so the returned pointer is good only while the store stays
    // open. ADD_ALWAYS keeps duplicates as separate entries.
    auto add = [&](X509* x) -> CertCtx* {
      CertCtx* c = CertCtxOfX509(x);
      CertCtx* added = AddCert(*store, *c, CERT_STORE_ADD_ALWAYS);
      FreeCert(c);
      FreeCert(added);  // the store keeps its reference
      return added;
    };
    CertCtx* leaf = cert ? add(cert) : nullptr;
    for (int i = 0; ca && i < sk_X509_num(ca); ++i) add(sk_X509_value(ca, i));
    if (key) {
      // The key goes into a new container of the default provider of its algorithm.
      Family f = FamilyOfKey(key);
      uint8_t rnd[16];
      Check(plat::GetRandomBytes(rnd, sizeof rnd), NTE_FAIL);
      // The 16 random bytes give a fresh name on each import, as CRYPT_NEWKEYSET fails if the
      // container already exists.
      std::u16string name = u"pfx-" + FromUtf8(Hex(rnd, sizeof rnd));
      DWORD type = TypeOfFamily(f);
      // A key that has no blob layout (an RSA prime longer than half the modulus, say) is
      // refused before a container is made for it: the handle would be left open.
      SecureBytes blob{PrivateBlob(key, f)};
      HCRYPTPROV h = 0;
      DWORD acquire = CRYPT_NEWKEYSET | ((flags & CRYPT_MACHINE_KEYSET) ? CRYPT_MACHINE_KEYSET : 0);
      if (!Advapi().acquire(&h, name.c_str(), nullptr, type, acquire)) Fail(plat::GetLastError());
      BOOL imported = Advapi().importKey(h, blob.b.data(), static_cast<DWORD>(blob.b.size()),
                                         (flags & CRYPT_EXPORTABLE) ? CRYPT_EXPORTABLE : 0);
      // The error is read before the release, which could overwrite it, and the provider is
      // released whether or not the import worked.
      uint32_t err = plat::GetLastError();
      Advapi().release(h);
      if (!imported) Fail(err);
      if (leaf) {
        // The property names the provider that holds the key, as Windows does.
        std::u16string provider = DefaultProviderName(type);
        // The machine keyset flag is repeated here so that a later user of the certificate looks
        // for the container where it was made. A key without a certificate is still imported, but
        // gets no such link.
        CRYPT_KEY_PROV_INFO info{name.data(), provider.data(), type, flags & CRYPT_MACHINE_KEYSET, 0, nullptr,
                                 AT_KEYEXCHANGE};
        SetCertProperty(*leaf, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
      }
    }
  } catch (...) {
    // The half-filled store is closed before the error goes on to the exported function's Guard.
    CloseStore(store, 0);
    throw;
  }
  return store;
}

}  // namespace

#ifndef ZRS_CAPI_OMIT_PFXIsPFXBlob
CAPI_EXPORT BOOL CAPI_CALL PFXIsPFXBlob(CRYPT_DATA_BLOB* pPFX) {
  // Only the outer structure is decoded: neither the password nor the MAC is checked, so a 1 does
  // not promise that an import will succeed.
  return Guard<BOOL>("PFXIsPFXBlob", 0, [&]() -> BOOL { return ParsePfx(pPFX) ? 1 : 0; });
}
#endif

#ifndef ZRS_CAPI_OMIT_PFXImportCertStore
CAPI_EXPORT HCERTSTORE CAPI_CALL PFXImportCertStore(CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags) {
  return Guard<HCERTSTORE>("PFXImportCertStore", nullptr, [&]() -> HCERTSTORE { return ImportPfx(pPFX, szPassword, dwFlags); });
}
#endif
