// stores: memory, system (persisted per user), PKCS#7 and file stores; adding with the
// documented dispositions, enumeration, lookup (indexed by SHA-1 and serial number), CRLs.
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_set>

#include "asn.h"
#include "certstore.h"
#include "names.h"
#include "platform/files.h"
#include "platform/text.h"
#include "providers.h"

namespace capi {

namespace {

// Keeps certificates and CRLs in reference-counted stores and mirrors system stores to one folder
// each. OpenStore builds a store by kind; system stores are shared through gSystemStores, so
// opening one name twice gives the same object until the last CloseStore. A store owns one
// reference to each context in its lists, and functions that hand out a context add another for
// the caller. Insert and Remove keep the certificate list, positions, indexes and generation in
// step. StoreLock guards the lists within the process, while a lock on the store's folder guards
// its files between processes.
HandleSet<Store> gStores;
// Shared by every handle of the process; owned, so that unloading frees it.
std::unique_ptr<std::map<std::u16string, Store*>> gSystemStores;
std::atomic<uint64_t> gStoreIds{0};

std::string HexStr(const std::string& s) { return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The key is the serial's bytes exactly as the context stores them; FindCert has to build its key
// from the caller's blob in the same way.
std::string SerialKey(const CERT_INFO* ci) {
  return std::string(reinterpret_cast<const char*>(ci->SerialNumber.pbData), ci->SerialNumber.cbData);
}

std::string B64(const Bytes& b) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes. Four input bytes need 4
  // * 2 + 1 = 9, and the resize then cuts the text to the 8 characters returned.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size())));
  return out;
}

Bytes UnB64(const std::string& s) {
  Bytes out(3 * s.size() / 4 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QQ==" decodes
  // to n = 3, pad is 2, and one byte remains.
  size_t pad = (!s.empty() && s.back() == '=') ? ((s.size() > 1 && s[s.size() - 2] == '=') ? 2 : 1) : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// --- persistence of system stores: <sha1>.cer, <sha1>.prop ("id base64" lines), <sha1>.crl ---
// Every change of a store's files is made under the store folder's lock across processes.

// The store's folder itself is the lock: no file is added beside the certificates.
std::u16string StoreLockFile(const Store& s) { return s.dir; }

// Reads the lines PersistCert writes: "2 QUI=" becomes id 2 with the two bytes "AB". A line
// without a space is skipped, and of repeated ids the last one stays.
std::map<DWORD, Bytes> ParseProps(const std::string& text) {
  std::map<DWORD, Bytes> props;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    props[static_cast<DWORD>(std::strtoul(line.c_str(), nullptr, 10))] = UnB64(line.substr(sp + 1));
  }
  return props;
}

// Writes the certificate and merges its properties from three sides: props (now in memory),
// storedProps (as last read or written here) and the file as it is now. With stored {3:A}, memory
// {3:B} and file {3:A, 11:C}, the file becomes {3:B, 11:C}.
void PersistCert(const Store& s, CertCtx& c) {
  if (s.kind != StoreKind::System) return;
  plat::FileLock lock(StoreLockFile(s));
  // Throws before any file is touched, since the read, merge and write below are only consistent
  // while other processes are kept out.
  Check(lock.Held(), CRYPT_E_FILE_ERROR);
  std::u16string base = s.dir + u"/" + FromUtf8(HexStr(c.sha1));
  std::string der(c.der.begin(), c.der.end());
  Check(plat::WriteFileAtomic(base + u".cer", der, 0600), CRYPT_E_FILE_ERROR);
  // Only files that may exist are read or deleted: looking up a missing name scans the whole
  // folder. With no properties here now or before, the file is left as it is.
  if (c.props.empty() && c.storedProps.empty() && !c.propFile) return;
  // The file as another process may have changed it since it was read here: this context's
  // changes since then are applied to it, and what the other process set stays.
  std::map<DWORD, Bytes> merged;
  std::string text;
  const bool hadFile = plat::ReadFileBytes(base + u".prop", text);
  if (hadFile) merged = ParseProps(text);
  for (auto& [id, v] : c.props) {
    auto was = c.storedProps.find(id);
    // A value equal to the snapshot was not changed here, so it is not written; whatever another
    // process did to that property, even deleting it, stands.
    if (was == c.storedProps.end() || was->second != v) merged[id] = v;
  }
  // An id in the snapshot but no longer in memory was deleted here. An id found only in the file
  // was added elsewhere and is kept.
  for (auto& [id, v] : c.storedProps)
    if (!c.props.count(id)) merged.erase(id);
  std::string props;
  for (auto& [id, v] : merged) props += std::to_string(id) + " " + B64(v) + "\n";
  if (props.empty()) {
    if (hadFile) plat::DeleteFile(base + u".prop");
  } else {
    Check(plat::WriteFileAtomic(base + u".prop", props, 0600), CRYPT_E_FILE_ERROR);
  }
  // The context takes on the merged result, so properties set by another process show up here, and
  // the next comparison starts from what is on disk. The copy has to come before the move.
  c.props = merged;
  c.storedProps = std::move(merged);
  c.propFile = !props.empty();
}

// The file names follow from the hash alone, so nothing has to be read first. Stores of other
// kinds have no files and return at once.
void UnpersistCert(const Store& s, const CertCtx& c) {
  if (s.kind != StoreKind::System) return;
  plat::FileLock lock(StoreLockFile(s));
  std::u16string base = s.dir + u"/" + FromUtf8(HexStr(c.sha1));
  plat::DeleteFile(base + u".cer");
  if (c.propFile) plat::DeleteFile(base + u".prop");
}

// The name is the hash of the encoding, so saving the same CRL again replaces its own file and
// never another CRL's.
void PersistCrl(const Store& s, const CrlCtx& c) {
  if (s.kind != StoreKind::System) return;
  plat::FileLock lock(StoreLockFile(s));
  Check(lock.Held(), CRYPT_E_FILE_ERROR);
  std::string der(c.der.begin(), c.der.end());
  Check(plat::WriteFileAtomic(s.dir + u"/" + FromUtf8(HexStr(c.sha1)) + u".crl", der, 0600), CRYPT_E_FILE_ERROR);
}

// Takes over the caller's reference to c without adding one. The position must equal the index in
// certs, because EnumCerts continues from it.
void Insert(Store& s, CertCtx* c) {
  ++s.generation;
  c->store = &s;
  c->pub.hCertStore = &s;
  c->pos = s.certs.size();
  s.certs.push_back(c);
  s.bySha1.emplace(c->sha1, c);  // the first of equal certificates stays the one found
  s.bySerial.emplace(SerialKey(c->pub.pCertInfo), c);
}

// Unlinks the context but does not release the store's reference; the caller does that with
// FreeCert afterwards.
void Remove(Store& s, CertCtx* c) {
  ++s.generation;
  s.certs.erase(s.certs.begin() + static_cast<long>(c->pos));
  // The later entries move down by one: after removing position 1 of four, the former 2 and 3
  // become 1 and 2.
  for (size_t i = c->pos; i < s.certs.size(); ++i) s.certs[i]->pos = i;
  auto it = s.bySha1.find(c->sha1);
  if (it != s.bySha1.end() && it->second == c) s.bySha1.erase(it);
  // Different issuers may use the same serial number, so only the entry that points to this very
  // context is erased.
  auto range = s.bySerial.equal_range(SerialKey(c->pub.pCertInfo));
  for (auto i = range.first; i != range.second; ++i)
    if (i->second == c) {
      s.bySerial.erase(i);
      break;
    }
  // Another copy with the same hash (CERT_STORE_ADD_ALWAYS) takes over the index.
  for (CertCtx* o : s.certs)
    if (o->sha1 == c->sha1) {
      // If the index still names another copy, emplace changes nothing.
      s.bySha1.emplace(c->sha1, o);
      break;
    }
  // Without a store, DeleteCert only releases the caller's reference, PersistCertProperties does
  // nothing, and EnumCerts refuses the context as prev.
  c->store = nullptr;
  c->pub.hCertStore = nullptr;
}

// Takes over the reference as Insert does. CRLs have no index; AddCrl finds duplicates by walking
// the list.
void InsertCrl(Store& s, CrlCtx* c) {
  ++s.generation;
  c->store = &s;
  c->pub.hCertStore = &s;
  c->pos = s.crls.size();
  s.crls.push_back(c);
}

void LoadSystemStore(Store& s) {
  auto entries = plat::ListDirectory(s.dir);
  // Makes the enumeration order after loading depend on the file names alone, not on the order in
  // which the folder was listed.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  std::unordered_set<std::u16string> names;
  for (auto& e : entries) names.insert(e.name);
  for (auto& e : entries) {
    std::string name = ToUtf8(e.name);
    // A longer name than four characters is required, so a file called just ".cer" does not count.
    auto ends = [&](const char* x) { return name.size() > 4 && name.compare(name.size() - 4, 4, x) == 0; };
    if (!ends(".cer") && !ends(".crl")) continue;
    std::string raw;
    if (!plat::ReadFileBytes(s.dir + u"/" + e.name, raw)) continue;
    try {
      if (ends(".crl")) {
        InsertCrl(s, NewCrlCtx(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
        continue;
      }
      CertCtx* c = NewCertCtx(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
      std::string props;
      std::u16string propName = e.name.substr(0, e.name.size() - 4) + u".prop";
      // The name set tells whether a property file exists without probing the folder for it.
      if (names.count(propName) && plat::ReadFileBytes(s.dir + u"/" + propName, props)) {
        c->propFile = true;
        c->props = ParseProps(props);
        // Starting with equal maps means that PersistCert sees only later changes as made here.
        c->storedProps = c->props;
      }
      Insert(s, c);
    } catch (const Error&) {
      // A damaged file is skipped; the rest of the store stays usable.
    }
  }
}

// A caller may still hold contexts of this store, and these outlive it. Their back pointers are
// cleared first so that they do not point to freed memory. The entry in gSystemStores is not
// touched here; CloseStore erases it beforehand.
void DestroyStore(Store* s) {
  for (CertCtx* c : s->certs) {
    c->store = nullptr;
    c->pub.hCertStore = nullptr;
    FreeCert(c);
  }
  for (CrlCtx* c : s->crls) {
    c->store = nullptr;
    c->pub.hCertStore = nullptr;
    FreeCrl(c);
  }
  gStores.Remove(s);
  delete s;
}

Store* NewStore(StoreKind kind) {
  auto* s = new Store();
  s->kind = kind;
  s->id = ++gStoreIds;
  // StoreOf accepts only handles registered here; DestroyStore takes them out again.
  gStores.Add(s);
  return s;
}

// Opens, shares or deletes a named store. The name is put in upper case first, so "ca" and "CA"
// are one store: key "U:CA", folder stores/user/4341. Writing the name in hex keeps characters
// such as '/' out of the path.
Store* OpenSystem(std::u16string name, DWORD flags) {
  Check(!name.empty(), CAPI_E_INVALIDARG);
  name = plat::UpperCase16(name);
  bool machine = (flags & CERT_SYSTEM_STORE_LOCAL_MACHINE) == CERT_SYSTEM_STORE_LOCAL_MACHINE;
  std::u16string key = (machine ? u"M:" : u"U:") + name;
  // Both ToUtf8 results are temporaries that live until the end of this statement, so the pointer
  // passed to Hex stays valid during the call.
  std::u16string dir =
      HomeSubDir(machine ? u"stores/machine" : u"stores/user") + u"/" + FromUtf8(Hex(reinterpret_cast<const uint8_t*>(ToUtf8(name).data()), ToUtf8(name).size()));
  if (!gSystemStores) gSystemStores = std::make_unique<std::map<std::u16string, Store*>>();
  if (flags & CERT_STORE_DELETE_FLAG) {
    auto it = gSystemStores->find(key);
    // An open store would go on writing into the folder, so deletion is refused while any handle
    // to it exists in this process.
    Check(it == gSystemStores->end(), CAPI_ERROR_BUSY);
    for (auto& e : plat::ListDirectory(dir)) plat::DeleteFile(dir + u"/" + e.name);
    plat::RemoveDirectory(dir);
    // Null is the normal result of a deletion, as there is no store left to return; failures
    // throw.
    return nullptr;
  }
  // A store that is already open is returned as it stands, without reading the folder again.
  // Certificates added by another process appear only after the last handle here was closed and
  // the store is opened anew.
  auto it = gSystemStores->find(key);
  if (it != gSystemStores->end()) {
    ++it->second->refs;
    return it->second;
  }
  if (!plat::DirectoryExists(dir)) {
    // Checked before the folder is made, so a failed attempt to open an existing store leaves
    // nothing behind.
    Check(!(flags & CERT_STORE_OPEN_EXISTING_FLAG), CAPI_ERROR_FILE_NOT_FOUND);
    plat::ForceDirectories(dir, 0700);
  }
  plat::RemoveStaleTempFiles(dir);
  Store* s = NewStore(StoreKind::System);
  s->name = name;
  s->machine = machine;
  s->dir = dir;
  LoadSystemStore(*s);
  (*gSystemStores)[key] = s;
  return s;
}

Bytes FileBytes(LPCWSTR path) {
  Check(path != nullptr, CAPI_E_INVALIDARG);
  std::string raw;
  Check(plat::ReadFileBytes(U16(path), raw), CAPI_ERROR_FILE_NOT_FOUND);
  return Bytes(raw.begin(), raw.end());
}

// PEM "CERTIFICATE" blocks or base64 to DER; other input as is.
Bytes UnPem(const Bytes& in) {
  std::string s(in.begin(), in.end());
  // Only the first block is decoded, whatever its label, and input without such a line is returned
  // unchanged.
  size_t b = s.find("-----BEGIN ");
  if (b == std::string::npos) return in;
  size_t body = s.find('\n', b);
  // If no line end follows the opening line, body is npos and this search finds nothing either, so
  // the check below returns the input.
  size_t e = s.find("-----END ", body);
  if (body == std::string::npos || e == std::string::npos) return in;
  std::string b64;
  // EVP_DecodeBlock does not accept line breaks inside the text, so all white space is dropped
  // first.
  for (size_t i = body; i < e; ++i)
    if (!std::isspace(static_cast<unsigned char>(s[i]))) b64 += s[i];
  Bytes out = UnB64(b64);
  // If decoding fails, the caller gets the input back and reports the error when it parses it.
  return out.empty() ? in : out;
}

// The type decides what para points to, and para is read without a null check here; FindCert makes
// sure it is set for all types but CERT_FIND_ANY.
bool Matches(CertCtx& c, DWORD type, const void* para, DWORD encoding) {
  const CERT_INFO* ci = c.pub.pCertInfo;
  switch (type) {
    case CERT_FIND_ANY: return true;
    case CERT_FIND_SHA1_HASH: {
      auto* b = static_cast<const CRYPT_HASH_BLOB*>(para);
      return b->cbData == c.sha1.size() && std::memcmp(b->pbData, c.sha1.data(), b->cbData) == 0;
    }
    case CERT_FIND_MD5_HASH: {
      auto* b = static_cast<const CRYPT_HASH_BLOB*>(para);
      unsigned char md[16];
      unsigned n = 0;
      EVP_Digest(c.der.data(), c.der.size(), md, &n, EVP_md5(), nullptr);
      return b->cbData == n && std::memcmp(b->pbData, md, n) == 0;
    }
    case CERT_FIND_SUBJECT_NAME: return SameBlob(ci->Subject, *static_cast<const CERT_NAME_BLOB*>(para));
    case CERT_FIND_ISSUER_NAME: return SameBlob(ci->Issuer, *static_cast<const CERT_NAME_BLOB*>(para));
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ISSUER_STR_W:
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_ISSUER_STR_A: {
      // The low half of the type selects the name field and the high half the text form.
      // CERT_FIND_SUBJECT_STR_W is 0x00080007: 7 is CERT_INFO_SUBJECT_FLAG, and 8 means wide text;
      // the other form is read as UTF-8.
      bool subject = (type & 0xFFFF) == CERT_INFO_SUBJECT_FLAG;
      std::u16string want = ((type >> 16) == 8) ? U16(static_cast<LPCWSTR>(para))
                                                : plat::Utf8ToUtf16(static_cast<const char*>(para));
      const CERT_NAME_BLOB& n = subject ? ci->Subject : ci->Issuer;
      std::u16string have = NameToString(n.pbData, n.cbData, CERT_SIMPLE_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG);
      // A match anywhere in the name counts, without regard to case, so an empty search text
      // matches every certificate.
      return plat::LowerCase16(have).find(plat::LowerCase16(want)) != std::u16string::npos;
    }
    case CERT_FIND_PUBLIC_KEY: {
      auto* k = static_cast<const CERT_PUBLIC_KEY_INFO*>(para);
      const CRYPT_BIT_BLOB& a = k->PublicKey;
      const CRYPT_BIT_BLOB& b = ci->SubjectPublicKeyInfo.PublicKey;
      // Only the key bits are compared, not the algorithm. The test for length 0 avoids passing
      // null pointers to memcmp.
      return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
    }
    case CERT_FIND_SUBJECT_CERT: {
      auto* id = static_cast<const CERT_INFO*>(para);
      return SameBlob(id->Issuer, ci->Issuer) && SameBlob(id->SerialNumber, ci->SerialNumber);
    }
    case CERT_FIND_ISSUER_OF: {
      auto* subject = static_cast<const CERT_CONTEXT*>(para);
      // Compares names only. Several certificates can carry the same subject, so the caller may
      // have to continue the search with prev.
      return SameBlob(subject->pCertInfo->Issuer, ci->Subject);
    }
    case CERT_FIND_EXISTING: {
      auto* other = static_cast<const CERT_CONTEXT*>(para);
      return other->cbCertEncoded == c.der.size() && std::memcmp(other->pbCertEncoded, c.der.data(), c.der.size()) == 0;
    }
    case CERT_FIND_PROPERTY: {
      DWORD id = *static_cast<const DWORD*>(para);
      // The key handle is kept in keyProv and not among props, so both ids are answered from
      // there.
      if (id == CERT_KEY_CONTEXT_PROP_ID || id == CERT_KEY_PROV_HANDLE_PROP_ID) return c.keyProv != 0;
      return c.props.count(id) > 0;
    }
    case CERT_FIND_KEY_IDENTIFIER: {
      auto* b = static_cast<const CRYPT_HASH_BLOB*>(para);
      DWORD n = 0;
      try {
        // The first call asks for the length, the second fills the buffer. A certificate whose
        // identifier cannot be obtained counts as no match, so the search goes on to the next one.
        GetCertProperty(c, CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &n);
        Bytes id(n);
        GetCertProperty(c, CERT_KEY_IDENTIFIER_PROP_ID, id.data(), &n);
        return b->cbData == n && std::memcmp(b->pbData, id.data(), n) == 0;
      } catch (const Error&) {
        return false;
      }
    }
  }
  (void)encoding;
  // Reached only when there is a certificate to test: in an empty store, FindCert reports an
  // unknown type as not found.
  Fail(CAPI_E_INVALIDARG);
}

}  // namespace

// The lock is recursive because functions that hold it call each other, as FindCert does with
// EnumCerts.
std::recursive_mutex& StoreLock() {
  // Built in static storage and never destroyed: usable from other objects' destructors at exit,
  // and nothing on the heap that an unload of the library would leave behind.
  alignas(std::recursive_mutex) static unsigned char storage[sizeof(std::recursive_mutex)];
  static std::recursive_mutex* m = new (storage) std::recursive_mutex();
  return *m;
}

Store* StoreOf(HCERTSTORE h) {
  auto* s = static_cast<Store*>(h);
  // The handle is looked up in gStores before anything is read through it, so a closed store's
  // handle gives an error instead of an access to freed memory.
  Check(h != nullptr && gStores.Has(s), CAPI_E_INVALIDARG);
  return s;
}

// Unwraps the outer sequence of an OID and a [0] element, then reads the signed data inside it.
// The result is a memory store with copies of the certificates and CRLs; signers are not examined.
Store* StoreFromPkcs7(const uint8_t* p, size_t n) {
  der::Tlv ci = der::Expect(p, n, der::kSequence);
  std::vector<der::Tlv> parts;
  Check(der::ReadAll(ci.content, ci.len, parts) && parts.size() == 2 && parts[1].tag == 0xA0, CRYPT_E_ASN1_ERROR);
  std::string oid;
  der::OidToText(parts[0].content, parts[0].len, oid);
  Check(oid == szOID_RSA_signedData, CRYPT_E_INVALID_MSG_TYPE);
  der::Tlv sd = der::Expect(parts[1].content, parts[1].len, der::kSequence);
  std::vector<der::Tlv> fields;
  Check(der::ReadAll(sd.content, sd.len, fields), CRYPT_E_ASN1_ERROR);
  Store* s = NewStore(StoreKind::Memory);
  try {
    for (auto& f : fields) {
      // The two context tags mark the certificate set and the CRL set. Version, digests, content
      // and signers have other tags and are passed over.
      if (f.tag != 0xA0 && f.tag != 0xA1) continue;
      std::vector<der::Tlv> items;
      Check(der::ReadAll(f.content, f.len, items), CRYPT_E_ASN1_ERROR);
      for (auto& it : items) {
        // The whole element including its header is passed on, since that is the encoding the
        // context hashes and returns. Other kinds of entry in the certificate set are skipped.
        if (f.tag == 0xA0 && it.tag == der::kSequence) Insert(*s, NewCertCtx(it.start, it.total));
        if (f.tag == 0xA1) InsertCrl(*s, NewCrlCtx(it.start, it.total));
      }
    }
  } catch (...) {
    DestroyStore(s);
    throw;
  }
  return s;
}

Store* OpenStore(LPCSTR provider, DWORD, HCRYPTPROV, DWORD flags, const void* para) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  uintptr_t kind = reinterpret_cast<uintptr_t>(provider);
  // By the Windows convention, provider is either a small integer or a pointer to a name. An
  // unknown name leaves the pointer value in kind, which matches no case below and ends in the
  // final error.
  if (kind > 0xFFFF) {
    std::string_view name(provider);
    if (name == "System") kind = 10;
    else if (name == "Memory") kind = 2;
    else if (name == "PKCS7") kind = 5;
    else if (name == "File") kind = 8;
    else if (name == "Collection") kind = 11;
  }
  switch (kind) {
    case 2: return NewStore(StoreKind::Memory);
    case 11: return NewStore(StoreKind::Collection);
    // A null name becomes an empty one, which OpenSystem rejects as an invalid argument.
    case 9: return OpenSystem(plat::Utf8ToUtf16(static_cast<const char*>(para) ? static_cast<const char*>(para) : ""), flags);
    case 10: return OpenSystem(U16(static_cast<LPCWSTR>(para)), flags);
    case 5: {
      auto* b = static_cast<const CRYPT_DATA_BLOB*>(para);
      Check(b != nullptr && b->pbData != nullptr, CAPI_E_INVALIDARG);
      return StoreFromPkcs7(b->pbData, b->cbData);
    }
    case 8: {
      Bytes der = UnPem(FileBytes(static_cast<LPCWSTR>(para)));
      der::Tlv t;
      Check(der::Read(der.data(), der.size(), t), CRYPT_E_ASN1_ERROR);
      std::vector<der::Tlv> parts;
      der::ReadAll(t.content, t.len, parts);
      // The first inner element tells the formats apart: PKCS#7 starts with an OID, a certificate
      // with a nested sequence.
      if (!parts.empty() && parts[0].tag == der::kOid) return StoreFromPkcs7(der.data(), der.size());
      Store* s = NewStore(StoreKind::Memory);
      try {
        // Using t.total instead of the buffer size leaves out any bytes after the certificate.
        Insert(*s, NewCertCtx(der.data(), t.total));
      } catch (...) {
        DestroyStore(s);
        throw;
      }
      return s;
    }
  }
  Fail(CAPI_ERROR_FILE_NOT_FOUND);
}

// The duplicate is the same pointer, so each call needs a CloseStore of its own.
Store* DuplicateStore(Store* s) {
  ++s->refs;
  return s;
}

bool CloseStore(Store* s, DWORD) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  if (--s->refs > 0) return true;
  // The key has to be built just as in OpenSystem. The entry must go before the store is
  // destroyed, or the next open of that name would return a freed object.
  if (s->kind == StoreKind::System && gSystemStores) gSystemStores->erase((s->machine ? u"M:" : u"U:") + s->name);
  DestroyStore(s);
  return true;
}

// Adds a copy of c, never c itself, and returns the store's context with a reference for the
// caller. "Existing" means the same SHA-1, so a renewed certificate with another encoding is
// simply added beside the old one.
CertCtx* AddCert(Store& s, CertCtx& c, DWORD disposition) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  Check(disposition >= CERT_STORE_ADD_NEW && disposition <= CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES, CAPI_E_INVALIDARG);
  // A root that is already present can be added again without consent, for instance to change its
  // properties.
  if (s.kind == StoreKind::System && s.name == u"ROOT" && !s.bySha1.count(c.sha1)) {
    // Windows asks the user before a root becomes trusted; the answer comes from configuration.
    Check(RootConsent(), CAPI_ERROR_CANCELLED);
  }
  auto it = s.bySha1.find(c.sha1);
  CertCtx* existing = it == s.bySha1.end() ? nullptr : it->second;
  bool inherit = disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES ||
                 disposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES;
  if (existing) {
    switch (disposition) {
      case CERT_STORE_ADD_NEW: Fail(CRYPT_E_EXISTS);
      case CERT_STORE_ADD_USE_EXISTING:
        // Properties of the new context that the existing one lacks are added.
        for (auto& [id, v] : c.props) existing->props.emplace(id, v);
        PersistCert(s, *existing);
        AddRefCert(existing);
        return existing;
      case CERT_STORE_ADD_NEWER:
      case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES: Fail(CRYPT_E_EXISTS);  // the same encoding is not newer
      default: break;
    }
  }
  // Parsed before the old entry is removed, so an encoding that is refused leaves the store as it
  // was.
  CertCtx* copy = NewCertCtx(c.der.data(), c.der.size());
  copy->props = c.props;
  if (existing) {
    // The copy takes over the existing one's files (both are named by the hash).
    copy->storedProps = existing->storedProps;
    copy->propFile = existing->propFile;
  }
  if (existing && disposition != CERT_STORE_ADD_ALWAYS) {
    // emplace never overwrites, so the new context's values win: new {11:X} and old {11:Y, 2:K}
    // give {11:X, 2:K}.
    if (inherit)
      for (auto& [id, v] : existing->props) copy->props.emplace(id, v);
    Remove(s, existing);
    FreeCert(existing);
  }
  Insert(s, copy);
  try {
    PersistCert(s, *copy);
  } catch (...) {
    // A copy that could not be written does not stay in the list, and the exception still reaches
    // the caller.
    Remove(s, copy);
    FreeCert(copy);
    throw;
  }
  // The copy now has two references, the store's from its creation and this one for the caller.
  AddRefCert(copy);
  return copy;
}

// Uses up the caller's reference. If consent is refused, it throws before any file or reference is
// touched.
void DeleteCert(CertCtx& c) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  Store* s = c.store;
  if (s) {
    if (s->kind == StoreKind::System && s->name == u"ROOT") Check(RootConsent(), CAPI_ERROR_CANCELLED);
    UnpersistCert(*s, c);
    Remove(*s, &c);
    FreeCert(&c);  // the store's reference
  }
  FreeCert(&c);  // the caller's reference
}

// Uses up prev and returns its successor with a new reference; null restarts at the first
// certificate. A prev that has been removed from the store no longer has it as its store and is
// refused.
CertCtx* EnumCerts(Store& s, CertCtx* prev) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  size_t next = 0;
  if (prev) {
    Check(prev->store == &s, CAPI_E_INVALIDARG);
    // The position is read first because FreeCert may destroy prev.
    next = prev->pos + 1;
    FreeCert(prev);
  }
  if (next >= s.certs.size()) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  CertCtx* c = s.certs[next];
  AddRefCert(c);
  return c;
}

CertCtx* FindCert(Store& s, DWORD type, const void* para, DWORD encoding, CertCtx* prev) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  Check(type == CERT_FIND_ANY || para != nullptr, CAPI_E_INVALIDARG);
  // The index names one certificate per hash, so it serves only the first call. With prev, the
  // scan at the end finds further copies.
  if (!prev && type == CERT_FIND_SHA1_HASH) {
    auto* b = static_cast<const CRYPT_HASH_BLOB*>(para);
    auto it = s.bySha1.find(std::string(reinterpret_cast<const char*>(b->pbData), b->cbData));
    if (it == s.bySha1.end()) {
      SetLastError(CRYPT_E_NOT_FOUND);
      return nullptr;
    }
    AddRefCert(it->second);
    return it->second;
  }
  // The serial index narrows the candidates, and Matches then compares the issuer too.
  if (type == CERT_FIND_SUBJECT_CERT) {
    auto* id = static_cast<const CERT_INFO*>(para);
    std::string key(reinterpret_cast<const char*>(id->SerialNumber.pbData), id->SerialNumber.cbData);
    auto range = s.bySerial.equal_range(key);
    CertCtx* best = nullptr;
    size_t after = prev ? prev->pos : SIZE_MAX;
    for (auto i = range.first; i != range.second; ++i) {
      CertCtx* c = i->second;
      // Picking the lowest position after prev makes repeated calls follow store order, whatever
      // order the index yields: with matches at 5, 2 and 9 and prev at 2, the result is 5.
      if (prev && c->pos <= after) continue;
      if (Matches(*c, type, para, encoding) && (!best || c->pos < best->pos)) best = c;
    }
    if (prev) FreeCert(prev);
    if (!best) {
      SetLastError(CRYPT_E_NOT_FOUND);
      return nullptr;
    }
    AddRefCert(best);
    return best;
  }
  // EnumCerts releases each rejected certificate as it moves on, so only the one returned keeps a
  // reference.
  CertCtx* c = EnumCerts(s, prev);
  while (c && !Matches(*c, type, para, encoding)) c = EnumCerts(s, c);
  if (!c) SetLastError(CRYPT_E_NOT_FOUND);
  return c;
}

// Only an identical encoding counts as existing, so a later CRL of the same issuer is added next
// to the earlier one. The result carries a reference for the caller.
CrlCtx* AddCrl(Store& s, CrlCtx& c, DWORD disposition) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  CrlCtx* existing = nullptr;
  for (CrlCtx* x : s.crls)
    if (x->sha1 == c.sha1) existing = x;
  if (existing) {
    if (disposition == CERT_STORE_ADD_NEW || disposition == CERT_STORE_ADD_NEWER ||
        disposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES)
      Fail(CRYPT_E_EXISTS);
    if (disposition == CERT_STORE_ADD_USE_EXISTING) {
      AddRefCrl(existing);
      return existing;
    }
  }
  CrlCtx* copy = NewCrlCtx(c.der.data(), c.der.size());
  if (existing && disposition != CERT_STORE_ADD_ALWAYS) {
    ++s.generation;
    s.crls.erase(s.crls.begin() + static_cast<long>(existing->pos));
    // Positions are renumbered before InsertCrl gives the new CRL the last one.
    for (size_t i = 0; i < s.crls.size(); ++i) s.crls[i]->pos = i;
    existing->store = nullptr;
    FreeCrl(existing);
  }
  InsertCrl(s, copy);
  PersistCrl(s, *copy);
  AddRefCrl(copy);
  return copy;
}

// Follows the same rules as EnumCerts: prev is used up, and it must still belong to this store.
CrlCtx* EnumCrls(Store& s, CrlCtx* prev) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  size_t next = 0;
  if (prev) {
    Check(prev->store == &s, CAPI_E_INVALIDARG);
    next = prev->pos + 1;
    FreeCrl(prev);
  }
  if (next >= s.crls.size()) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  AddRefCrl(s.crls[next]);
  return s.crls[next];
}

namespace {
// A delta CRL carries the delta CRL indicator extension.
bool IsDeltaCrl(const CrlCtx& c) {
  const CRL_INFO* ci = c.pub.pCrlInfo;
  for (DWORD i = 0; i < ci->cExtension; ++i)
    if (std::string_view(ci->rgExtension[i].pszObjId) == "2.5.29.27") return true;
  return false;
}
}  // namespace

// On input, flags names the checks wanted; on return, a check that passed has its bit cleared, so
// a bit still set means it failed or could not be made. prev is used up as in EnumCrls.
CrlCtx* CrlFromStore(Store& s, CertCtx* issuer, CrlCtx* prev, DWORD* flags) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  DWORD want = flags ? *flags : 0;
  Check((want & ~(CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_BASE_CRL_FLAG |
                  CERT_STORE_DELTA_CRL_FLAG)) == 0,
        CAPI_E_INVALIDARG);
  // Asking for only base or only delta CRLs skips the other kind; asking for both returns both.
  bool wantBase = want & CERT_STORE_BASE_CRL_FLAG, wantDelta = want & CERT_STORE_DELTA_CRL_FLAG;
  auto skip = [&](CrlCtx* c) {
    if (issuer && !SameBlob(c->pub.pCrlInfo->Issuer, issuer->pub.pCertInfo->Subject)) return true;
    // Equal values mean neither or both kinds were asked for, and then nothing is skipped by kind.
    if (wantBase == wantDelta) return false;
    return IsDeltaCrl(*c) ? !wantDelta : !wantBase;
  };
  CrlCtx* c = EnumCrls(s, prev);
  while (c && skip(c)) c = EnumCrls(s, c);
  if (!c) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  if (flags) {
    DWORD out = want;
    if ((want & CERT_STORE_TIME_VALIDITY_FLAG)) {
      const FILETIME& nu = c->pub.pCrlInfo->NextUpdate;
      // A CRL without a next update time never goes out of date, so it passes the check.
      if (!(nu.dwHighDateTime || nu.dwLowDateTime) || UnixOfFileTime(nu) >= static_cast<int64_t>(time(nullptr)))
        out &= ~CERT_STORE_TIME_VALIDITY_FLAG;
    }
    // Without an issuer there is no key to verify with, so the signature bit stays set.
    if ((want & CERT_STORE_SIGNATURE_FLAG) && issuer) {
      if (VerifySignedBlob(c->der.data(), c->der.size(), issuer->pub.pCertInfo->SubjectPublicKeyInfo))
        out &= ~CERT_STORE_SIGNATURE_FLAG;
    }
    // The flag of the kind returned is cleared: with both asked, a delta CRL leaves the base
    // flag set and a base CRL the delta flag.
    out &= ~(IsDeltaCrl(*c) ? CERT_STORE_DELTA_CRL_FLAG : CERT_STORE_BASE_CRL_FLAG);
    *flags = out;
  }
  return c;
}

void PersistCertProperties(CertCtx& c) {
  if (c.store) PersistCert(*c.store, c);
}

// Builds signed data without signers: version 1, no digest algorithms, an empty content of type
// data, the sets and an empty signer list. StoreFromPkcs7 can read it back, but properties are not
// part of it.
Bytes StoreAsPkcs7(Store& s) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  Bytes certs, crls;
  for (CertCtx* c : s.certs) der::Append(certs, c->der);
  for (CrlCtx* c : s.crls) der::Append(crls, c->der);
  Bytes sd = der::Concat({der::Wrap(der::kInteger, Bytes{1}), der::Wrap(der::kSet, Bytes()),
                          der::Wrap(der::kSequence, der::Oid(szOID_RSA_data))});
  // The optional sets are left out when empty instead of being written with no content.
  if (!certs.empty()) der::Append(sd, der::Wrap(0xA0, certs));
  if (!crls.empty()) der::Append(sd, der::Wrap(0xA1, crls));
  der::Append(sd, der::Wrap(der::kSet, Bytes()));
  return der::Wrap(der::kSequence,
                   der::Concat({der::Oid(szOID_RSA_signedData), der::Wrap(0xA0, der::Wrap(der::kSequence, sd))}));
}

void SaveStore(Store& s, DWORD saveAs, DWORD saveTo, void* para) {
  // Other formats are refused before anything is encoded.
  Check(saveAs == CERT_STORE_SAVE_AS_PKCS7, CAPI_ERROR_CALL_NOT_IMPLEMENTED);
  Bytes p7 = StoreAsPkcs7(s);
  if (saveTo == CERT_STORE_SAVE_TO_MEMORY) {
    auto* b = static_cast<CRYPT_DATA_BLOB*>(para);
    Check(b != nullptr, CAPI_E_INVALIDARG);
    return PutBytes(b->pbData, &b->cbData, p7);
  }
  Check(saveTo == CERT_STORE_SAVE_TO_FILENAME_W && para != nullptr, CAPI_E_INVALIDARG);
  std::string raw(p7.begin(), p7.end());
  Check(plat::WriteFileAtomic(U16(static_cast<LPCWSTR>(para)), raw, 0600), CRYPT_E_FILE_ERROR);
}

}  // namespace capi
