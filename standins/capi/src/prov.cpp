// prov: provider contexts: acquiring and releasing them over key containers, and their
// parameters (names, enumerations of containers, readers and algorithms).
#include <cstdlib>

#include "gost_agreement.h"
#include "objects.h"
#include "platform/env.h"
#include "platform/text.h"
#include "vendor_providers.h"

namespace capi {

namespace {
HandleSet<Prov> gProvs;
HandleSet<Key> gKeys;
HandleSet<Hash> gHashes;

// Serialises creating and deleting container files within the process.
std::mutex gContainerFiles;

std::u16string DefaultContainerName() {
  std::u16string user = plat::GetEnvVar(u"USER");
  return user.empty() ? u"default" : user;
}

struct AlgEntry {
  ALG_ID alg;
  DWORD bits;
  const char* name;
};

std::vector<AlgEntry> AlgsOf(const Prov& p) {
  std::vector<AlgEntry> a;
  bool base = IsBaseProvider(p.def.name);
  if (p.family == Family::Rsa) {
    a = {{CALG_MD5, 128, "MD5"},       {CALG_SHA1, 160, "SHA-1"},  {CALG_RC4, base ? 40u : 128u, "RC4"},
         {CALG_RC2, base ? 40u : 128u, "RC2"}, {CALG_RSA_SIGN, 1024, "RSA_SIGN"}, {CALG_RSA_KEYX, 1024, "RSA_KEYX"}};
    if (!base) a.push_back({CALG_3DES, 168, "3DES"});
    if (p.def.type == PROV_RSA_AES) {
      a.push_back({CALG_SHA_256, 256, "SHA-256"});
      a.push_back({CALG_AES_128, 128, "AES 128"});
      a.push_back({CALG_AES_256, 256, "AES 256"});
    }
  } else {
    a = {{CALG_GR3411, 256, "GR 34.11"}, {CALG_G28147, 256, "GOST 28147-89"}};
    if (p.family != Family::Gost2001) {
      a.push_back({CALG_GR3411_2012_256, 256, "GR 34.11-2012 256"});
      a.push_back({CALG_GR3411_2012_512, 512, "GR 34.11-2012 512"});
    }
    DWORD bits = p.family == Family::Gost2012_512 ? 1024 : 512;
    a.push_back({SignAlgOfFamily(p.family), bits, "GOST R 34.10"});
    a.push_back({ExchAlgOfFamily(p.family), bits, "GOST R 34.10 DH"});
  }
  return a;
}

// One step of an enumeration: CRYPT_FIRST restarts; a null buffer asks for the longest entry
// without moving on; the end of the list is ERROR_NO_MORE_ITEMS.
void Enumerate(const std::vector<std::string>& items, size_t& pos, BYTE* data, DWORD* len, DWORD flags) {
  if (flags & CRYPT_FIRST) pos = 0;
  if (!data) {
    size_t longest = 0;
    for (auto& s : items) longest = std::max(longest, s.size() + 1);
    Check(pos < items.size(), CAPI_ERROR_NO_MORE_ITEMS);
    PutBytes(nullptr, len, nullptr, longest);
    return;
  }
  Check(pos < items.size(), CAPI_ERROR_NO_MORE_ITEMS);
  PutText(data, len, items[pos]);
  ++pos;
}

}  // namespace

Prov* ProvOf(HCRYPTPROV h) {
  auto* p = reinterpret_cast<Prov*>(h);
  Check(h != 0 && gProvs.Has(p), NTE_BAD_UID);
  return p;
}
Key* KeyOf(HCRYPTKEY h) {
  auto* k = reinterpret_cast<Key*>(h);
  Check(h != 0 && gKeys.Has(k), NTE_BAD_KEY);
  return k;
}
Hash* HashOf(HCRYPTHASH h) {
  auto* x = reinterpret_cast<Hash*>(h);
  Check(h != 0 && gHashes.Has(x), NTE_BAD_HASH);
  return x;
}

HCRYPTPROV NewProvHandle(std::unique_ptr<Prov> p) {
  Prov* raw = p.release();
  gProvs.Add(raw);
  return reinterpret_cast<HCRYPTPROV>(raw);
}
void AddRefProv(Prov* p) { ++p->refs; }
void ReleaseProv(Prov* p) {
  if (--p->refs == 0) {
    gProvs.Remove(p);
    delete p;
  }
}
HCRYPTKEY NewKeyHandle(std::unique_ptr<Key> k) {
  Key* raw = k.release();
  gKeys.Add(raw);
  return reinterpret_cast<HCRYPTKEY>(raw);
}
void DestroyKey(Key* k) {
  if (gKeys.Remove(k)) delete k;
}
HCRYPTHASH NewHashHandle(std::unique_ptr<Hash> h) {
  Hash* raw = h.release();
  gHashes.Add(raw);
  return reinterpret_cast<HCRYPTHASH>(raw);
}
void DestroyHash(Hash* h) {
  if (gHashes.Remove(h)) {
    if (h->prov) ReleaseProv(h->prov);
    delete h;
  }
}

HCRYPTPROV AcquireContext(LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags) {
  const DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
  Check((flags & ~known) == 0, NTE_BAD_FLAGS);
  auto p = std::make_unique<Prov>();
  if (provider && *provider) {
    Check(FindProvider(provider, p->def), NTE_KEYSET_NOT_DEF);
    Check(p->def.type == type, NTE_PROV_TYPE_NO_MATCH);
  } else {
    Check(KnownType(type), NTE_PROV_TYPE_NOT_DEF);
    p->def = {DefaultProviderName(type), type};
  }
  p->family = FamilyOfType(type);
  if (p->family != Family::Rsa) EnsureGostEngine();
  p->silent = (flags & CRYPT_SILENT) != 0;
  bool machine = (flags & CRYPT_MACHINE_KEYSET) != 0;
  std::u16string full = U16(container);
  if (type == PROV_TUMAR_CSP) full = TumarContainerName(full);

  if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT && (flags & CRYPT_NEWKEYSET) && !full.empty()) {
    // A named container of a verification context lives in memory with the context.
    Check((flags & CRYPT_DELETEKEYSET) == 0, NTE_BAD_FLAGS);
    auto c = std::make_shared<Container>();
    c->ephemeral = true;
    c->name = full;
    c->provType = type;
    c->CreateNew();
    p->container = c;
    return NewProvHandle(std::move(p));
  }
  if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
    Check((flags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET)) == 0, NTE_BAD_FLAGS);
    // A verification context may name a reader ("\\.\READER\") to enumerate its containers.
    if (!full.empty()) {
      std::u16string reader, name;
      Container::ParseName(full, reader, name);
      p->reader = reader;
    }
    p->verifyOnly = true;
    return NewProvHandle(std::move(p));
  }

  auto c = std::make_shared<Container>();
  c->machine = machine;
  Container::ParseName(full.empty() ? DefaultContainerName() : full, c->reader, c->name);
  if (c->name.empty()) c->name = DefaultContainerName();
  c->provType = type;
  std::lock_guard<std::mutex> g(gContainerFiles);
  Container::RemoveStaleFiles(c->reader, c->machine);
  if (flags & CRYPT_DELETEKEYSET) {
    Check(c->Delete(), NTE_BAD_KEYSET);
    return 0;
  }
  if (flags & CRYPT_NEWKEYSET) {
    Check(c->CreateNew(), NTE_EXISTS);
  } else {
    Check(c->Load(), NTE_BAD_KEYSET);
  }
  p->container = c;
  p->reader = c->reader;
  return NewProvHandle(std::move(p));
}

void GetProvParam(Prov& p, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
  Check(len != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(p.m);
  switch (param) {
    case PP_NAME: return PutText(data, len, ToUtf8(p.def.name));
    case PP_PROVTYPE: return PutDword(data, len, p.def.type);
    case PP_IMPTYPE: return PutDword(data, len, CRYPT_IMPL_SOFTWARE);
    case PP_VERSION: return PutDword(data, len, p.family == Family::Rsa ? 0x200u : 0x500u);
    case PP_CONTAINER:
      Check(p.container != nullptr, NTE_BAD_KEYSET);
      return PutText(data, len, ToUtf8(p.container->name));
    case PP_UNIQUE_CONTAINER: {
      Check(p.container != nullptr, NTE_BAD_KEYSET);
      // A container on a medium is named by the medium, as smart-card providers name it.
      std::u16string medium = p.container->reader.empty() ? std::u16string() : ReaderMedium(p.container->reader);
      if (!medium.empty()) return PutText(data, len, "SCARD\\" + ToUtf8(medium) + "\\" + p.container->uniqueId);
      return PutText(data, len, ToUtf8(p.container->FullyQualifiedName()) + "#" + p.container->uniqueId);
    }
    case PP_KEYSET_TYPE:
      return PutDword(data, len, p.container && p.container->machine ? CRYPT_MACHINE_KEYSET : 0u);
    case PP_ENUMCONTAINERS: {
      if ((flags & CRYPT_FIRST) || p.enumContainers.empty()) {
        std::vector<std::u16string> readers;
        if (!p.reader.empty())
          readers.push_back(p.reader);
        else {
          readers.push_back(u"");
          for (auto& r : ConfiguredReaders()) readers.push_back(r);
        }
        bool machine = p.container && p.container->machine;
        p.enumContainers.clear();
        for (auto& r : readers)
          for (auto& n : Container::List(r, machine)) {
            Container c;
            c.reader = r;
            c.name = n;
            p.enumContainers.push_back(ToUtf8((flags & CRYPT_FQCN) ? c.FullyQualifiedName() : n));
          }
        flags |= CRYPT_FIRST;
      }
      return Enumerate(p.enumContainers, p.enumContainerPos, data, len, flags);
    }
    case PP_ENUMREADERS: {
      if ((flags & CRYPT_FIRST) || p.enumReaders.empty()) {
        p.enumReaders.clear();
        for (auto& r : ConfiguredReaders()) p.enumReaders.push_back(ToUtf8(r));
        flags |= CRYPT_FIRST;
      }
      return Enumerate(p.enumReaders, p.enumReaderPos, data, len, flags);
    }
    case PP_ENUMALGS: {
      auto algs = AlgsOf(p);
      if (flags & CRYPT_FIRST) p.enumAlgPos = 0;
      Check(p.enumAlgPos < algs.size(), CAPI_ERROR_NO_MORE_ITEMS);
      PROV_ENUMALGS e{};
      const AlgEntry& a = algs[p.enumAlgPos];
      e.aiAlgid = a.alg;
      e.dwBitLen = a.bits;
      e.dwNameLen = static_cast<DWORD>(std::strlen(a.name) + 1);
      std::memcpy(e.szName, a.name, e.dwNameLen);
      PutBytes(data, len, &e, sizeof e);
      if (data) ++p.enumAlgPos;
      return;
    }
    case 111:  // fully qualified container name "\\.\READER\NAME" ("\\.\READER" without a container)
      if (p.reader.empty()) return PutText(data, len, std::string());
      return PutText(data, len, "\\\\.\\" + ToUtf8(p.reader) + (p.container ? "\\" + ToUtf8(p.container->name) : ""));
    case 211:    // public key (SubjectPublicKeyInfo) of the signature key
    case 212: {  // ... and of the exchange key
      Check(p.container != nullptr, NTE_BAD_KEYSET);
      const StoredKey& k = p.container->keys[param == 212 ? 0 : 1];
      Check(k.pkey != nullptr, NTE_NO_KEY);
      return PutBytes(data, len, PublicKeyInfoDer(k.pkey.get()));
    }
  }
  Fail(NTE_BAD_TYPE);
}

void SetProvParam(Prov& p, DWORD param, const BYTE* data, DWORD) {
  switch (param) {
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
      // Containers of this provider carry no PIN; a PIN given is accepted and not kept.
      Check(data != nullptr, CAPI_ERROR_INVALID_PARAMETER);
      Check(p.container != nullptr, NTE_BAD_KEYSET);
      return;
    case 107:
      return SetGostProvParam107(p, data);
  }
  Fail(NTE_BAD_TYPE);
}

}  // namespace capi
