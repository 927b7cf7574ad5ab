// certstore: certificate and CRL contexts and the stores that hold them: memory stores,
// system stores persisted per user (one DER file and one property file per certificate, shared
// by every handle of the process), PKCS#7 stores and collections; properties of certificates.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "capi_common.h"
#include "internals.h"

namespace capi {

struct Store;

struct CertCtx {
  CERT_CONTEXT pub{};  // first: PCCERT_CONTEXT points here
  std::atomic<int> refs{1};
  Bytes der;
  std::unique_ptr<uint8_t[]> info;  // CERT_INFO block
  std::string sha1;                 // raw 20 bytes
  std::map<DWORD, Bytes> props;     // blob properties, key provider info (serialized)
  HCRYPTPROV keyProv = 0;           // CERT_KEY_CONTEXT / CERT_KEY_PROV_HANDLE
  DWORD keySpec = 0;
  bool keyProvRelease = false;
  Store* store = nullptr;  // the store holding it; null for a free-standing context
  size_t pos = 0;          // index in the store
  bool propFile = false;   // a system store holds a property file for it
  std::map<DWORD, Bytes> storedProps;  // what that file held when this process last read or wrote it
  x509_st* parsed = nullptr;  // the certificate parsed once for chain building (under the store lock)
  CertCtx() = default;
  CertCtx(const CertCtx&) = delete;
  CertCtx& operator=(const CertCtx&) = delete;
  ~CertCtx();
};

struct CrlCtx {
  CRL_CONTEXT pub{};
  std::atomic<int> refs{1};
  Bytes der;
  std::unique_ptr<uint8_t[]> info;
  std::string sha1;
  Store* store = nullptr;
  size_t pos = 0;
};

enum class StoreKind { Memory, System, Collection };

struct Store {
  std::atomic<int> refs{1};
  StoreKind kind = StoreKind::Memory;
  std::u16string name;  // system stores: name upper-cased
  bool machine = false;
  bool readOnly = false;
  std::u16string dir;  // system stores: folder of the files
  std::vector<CertCtx*> certs;
  std::unordered_map<std::string, CertCtx*> bySha1;
  std::unordered_multimap<std::string, CertCtx*> bySerial;  // key: serial bytes
  std::vector<CrlCtx*> crls;
  std::map<DWORD, Bytes> props;
  std::vector<Store*> members;  // collections
  // Unique in the process, and counting every change of the certificates and CRLs: a chain
  // kept from another store or generation is built again.
  uint64_t id = 0;
  uint64_t generation = 0;
};

// The one lock of all stores and contexts of the process.
std::recursive_mutex& StoreLock();

const Internals& Advapi();  // advapi32's services (throws when advapi32 is missing)

// Contexts
CertCtx* NewCertCtx(const uint8_t* der, size_t n);  // throws CRYPT_E_ASN1_*
CertCtx* CertCtxOfX509(x509_st* x);
// The context's certificate as OpenSSL's object, parsed once, with a reference for the caller;
// nullptr when it does not parse.
x509_st* SharedX509(CertCtx& c);
CertCtx* CertOf(PCCERT_CONTEXT c);                   // checks it is live; throws E_INVALIDARG
void AddRefCert(CertCtx* c);
void FreeCert(CertCtx* c);
CrlCtx* NewCrlCtx(const uint8_t* der, size_t n);
CrlCtx* CrlOf(PCCRL_CONTEXT c);
void AddRefCrl(CrlCtx* c);
void FreeCrl(CrlCtx* c);

// The key of a certificate: its key context, or the container its provider information names.
HCRYPTPROV AcquireCertKey(CertCtx& c, DWORD flags, DWORD* spec, bool* callerFree);
PKey CertPrivateKey(CertCtx& c);

// Properties
void SetCertProperty(CertCtx& c, DWORD id, DWORD flags, const void* data);
void GetCertProperty(CertCtx& c, DWORD id, void* data, DWORD* cb);

// Stores
Store* OpenStore(LPCSTR provider, DWORD encoding, HCRYPTPROV prov, DWORD flags, const void* para);
Store* StoreOf(HCERTSTORE h);
Store* DuplicateStore(Store* s);
bool CloseStore(Store* s, DWORD flags);
CertCtx* AddCert(Store& s, CertCtx& c, DWORD disposition);  // a new reference to the store's context
void DeleteCert(CertCtx& c);                                 // frees the caller's reference too
CertCtx* EnumCerts(Store& s, CertCtx* prev);                 // frees prev; null at the end
CertCtx* FindCert(Store& s, DWORD findType, const void* para, DWORD flags, CertCtx* prev);
CrlCtx* AddCrl(Store& s, CrlCtx& c, DWORD disposition);
CrlCtx* EnumCrls(Store& s, CrlCtx* prev);
CrlCtx* CrlFromStore(Store& s, CertCtx* issuer, CrlCtx* prev, DWORD* flags);
void SaveStore(Store& s, DWORD saveAs, DWORD saveTo, void* para);
// Chains
struct ChainEngine;
ChainEngine* NewChainEngine(const CERT_CHAIN_ENGINE_CONFIG& cfg);
void FreeChainEngine(HCERTCHAINENGINE h);
PCCERT_CHAIN_CONTEXT GetChain(HCERTCHAINENGINE h, CertCtx& leaf, const FILETIME* when, Store* extra,
                              const CERT_CHAIN_PARA* para, DWORD flags);
void FreeChain(PCCERT_CHAIN_CONTEXT c);
void BasePolicy(PCCERT_CHAIN_CONTEXT c, CERT_CHAIN_POLICY_STATUS& status);

// Writes a system store's copy of the certificate's properties.
void PersistCertProperties(CertCtx& c);
Bytes StoreAsPkcs7(Store& s);
// Certificates and CRLs of a PKCS#7 SignedData (ContentInfo) into a memory store.
Store* StoreFromPkcs7(const uint8_t* p, size_t n);
std::string Sha1Of(const uint8_t* p, size_t n);
// Whether a signed blob (certificate, CRL, request) verifies under a public key.
bool VerifySignedBlob(const uint8_t* p, size_t n, const CERT_PUBLIC_KEY_INFO& key);
PKey KeyOfPublicKeyInfo(const CERT_PUBLIC_KEY_INFO& key);
ALG_ID HashAlgOfSignOid(std::string_view oid);
// A signed blob: the to-be-signed DER, the algorithm and the signature as OpenSSL makes it.
Bytes SignBlob(EVP_PKEY* key, const Bytes& tbs, const CRYPT_ALGORITHM_IDENTIFIER& alg);

}  // namespace capi
