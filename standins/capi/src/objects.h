// objects: what advapi32's handles stand for: provider contexts over key containers, keys and
// hash objects. Handles are the objects' addresses, checked against the live set on every use.
#pragma once
#include <openssl/rc4.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "algorithms.h"
#include "capi_common.h"
#include "providers.h"

namespace capi {

// A key pair of a container.
struct StoredKey {
  PKey pkey;
  ALG_ID alg = 0;
  bool exportable = false;
  Bytes certificate;  // DER written with KP_CERTIFICATE; kept with the key
};

// A persistent key container: one owner-only file under the state folder.
struct Container {
  std::u16string name;    // without reader prefix
  std::u16string reader;  // empty: the local store of containers
  bool machine = false;
  DWORD provType = 0;
  std::string uniqueId;
  StoredKey keys[2];  // [0] AT_KEYEXCHANGE, [1] AT_SIGNATURE
  // The keyset of a verification context: private keys imported into it live in memory only
  // and go with the context; nothing of it is ever written.
  bool ephemeral = false;

  // Splits "\\.\READER\name"; checks the reader against the configuration.
  static void ParseName(std::u16string_view full, std::u16string& reader, std::u16string& name);
  std::u16string FilePath() const;
  std::u16string FullyQualifiedName() const;

  // An in-memory keyset for a verification context of that provider type.
  static std::shared_ptr<Container> NewEphemeral(DWORD provType);
  bool Load();  // false when the file does not exist; throws on a damaged one
  // Makes a change under the lock of the container files across processes: the file is read
  // again, the change applied to what it holds, and the result written in one step (0600,
  // private keys sealed). This copy then holds what the file holds.
  void Update(const std::function<void(Container&)>& change);
  bool CreateNew();  // false when it exists
  bool Delete() const;
  // Names of the containers of a reader ("" = local) of the user or the machine.
  static std::vector<std::u16string> List(const std::u16string& reader, bool machine);
  // Removes what writers killed while writing left in the containers' folder.
  static void RemoveStaleFiles(const std::u16string& reader, bool machine);

 private:
  std::u16string LockPath() const;
  void Write() const;  // under the lock
};

struct Prov {
  std::atomic<int> refs{1};
  ProviderDef def;
  Family family = Family::Rsa;
  bool verifyOnly = false;
  bool silent = false;
  std::shared_ptr<Container> container;  // null for a verification context
  std::u16string reader;                 // reader named by a verification context
  std::mutex m;
  // Enumeration cursors of CryptGetProvParam
  std::vector<std::string> enumContainers;
  size_t enumContainerPos = 0;
  size_t enumAlgPos = 0;
  std::vector<std::string> enumReaders;
  size_t enumReaderPos = 0;
  Bytes param107;  // provider parameter 107 of GOST providers, kept as set
};

// Agreement: a GOST shared key of an own private key and a peer's public key (gost_agreement.cpp).
enum class KeyKind { Pair, Public, Session, Agreement };
struct GostKeyState;

struct Key {
  KeyKind kind = KeyKind::Session;
  std::shared_ptr<Container> container;  // for pairs of a container
  Family family = Family::Rsa;
  DWORD keySpec = 0;
  ALG_ID alg = 0;
  bool exportable = false;
  PKey pkey;                  // pairs and public keys
  SecureBytes secret;         // session keys: the effective cipher key (salt included)
  DWORD keyBits = 0;          // session keys: the length CryptoAPI reports
  Bytes iv;                   // block ciphers
  CipherCtx stream;           // cipher state between non-final calls
  bool streamEncrypt = false;
  std::unique_ptr<RC4_KEY> rc4;  // RC4 state between non-final calls
  Bytes certificate;          // KP_CERTIFICATE
  bool baseProvider = false;
  std::shared_ptr<GostKeyState> gost;  // ephemeral and agreement keys of GOST providers
};

struct Hash {
  ALG_ID alg = 0;
  Family family = Family::Rsa;
  Prov* prov = nullptr;  // referenced for the life of the hash
  MdCtx ctx;
  Bytes value;
  bool finished = false;
  bool fed = false;  // data has been hashed
  // The Avest keyed hash (vendor_providers.h): its key and output length.
  Bytes macKey;
  DWORD outBits = 0;
};

// Handle sets
Prov* ProvOf(HCRYPTPROV h);  // throws NTE_BAD_UID
Key* KeyOf(HCRYPTKEY h);     // throws NTE_BAD_KEY
Hash* HashOf(HCRYPTHASH h);  // throws NTE_BAD_HASH
HCRYPTPROV NewProvHandle(std::unique_ptr<Prov> p);
void ReleaseProv(Prov* p);
void AddRefProv(Prov* p);
HCRYPTKEY NewKeyHandle(std::unique_ptr<Key> k);
void DestroyKey(Key* k);
HCRYPTHASH NewHashHandle(std::unique_ptr<Hash> h);
void DestroyHash(Hash* h);

// Provider-context operations (advapi32 semantics)
HCRYPTPROV AcquireContext(LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags);
void GetProvParam(Prov& p, DWORD param, BYTE* data, DWORD* len, DWORD flags);
void SetProvParam(Prov& p, DWORD param, const BYTE* data, DWORD flags);

// Keys
HCRYPTKEY GenKey(Prov& p, ALG_ID alg, DWORD flags);
HCRYPTKEY GetUserKey(Prov& p, DWORD spec);
HCRYPTKEY DeriveKey(Prov& p, ALG_ID alg, Hash& base, DWORD flags);
Bytes ExportKey(Key& k, Key* exp, DWORD blobType, DWORD flags);
HCRYPTKEY ImportKey(Prov& p, const BYTE* data, DWORD len, Key* pub, DWORD flags);
void GetKeyParam(Key& k, DWORD param, BYTE* data, DWORD* len, DWORD flags);
void SetKeyParam(Key& k, DWORD param, const BYTE* data, DWORD flags);
void Encrypt(Key& k, Hash* h, bool final, BYTE* data, DWORD* len, DWORD bufLen);
void Decrypt(Key& k, Hash* h, bool final, BYTE* data, DWORD* len);
// A public key object (for CryptImportPublicKeyInfo and certificates).
HCRYPTKEY NewPublicKeyHandle(PKey pkey, ALG_ID alg);
// The key material followed by the first 8 bytes of its SHA-1, and the check of that form.
Bytes WrapCheckValue(const Bytes& material);
bool UnwrapCheckValue(const Bytes& wrapped, Bytes& material);
// The private key of a context's container for a key spec (for messages); throws NTE_NO_KEY.
PKey ContainerPrivateKey(Prov& p, DWORD spec);

// Hashes
HCRYPTHASH CreateHash(Prov& p, ALG_ID alg);
void HashData(Hash& h, const BYTE* data, DWORD len);
const Bytes& HashValue(Hash& h);  // finishes the hash
void GetHashParam(Hash& h, DWORD param, BYTE* data, DWORD* len);
void SetHashParam(Hash& h, DWORD param, const BYTE* data);
Bytes SignHash(Hash& h, DWORD spec, DWORD flags);
bool VerifySignature(Hash& h, const BYTE* sig, DWORD sigLen, Key& pub, DWORD flags);

}  // namespace capi
