// certctx: certificate and CRL contexts and certificate properties.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "asn.h"
#include "certstore.h"
#include "flat.h"
#include "platform/library.h"
#include "platform/text.h"

namespace capi {

namespace {
HandleSet<CertCtx> gCerts;
HandleSet<CrlCtx> gCrls;

// CRYPT_KEY_PROV_INFO at rest: container, provider (UTF-8 lines), type, flags, key spec.
Bytes SerializeProvInfo(const CRYPT_KEY_PROV_INFO& i) {
  std::string s = plat::Utf16ToUtf8(U16(i.pwszContainerName)) + "\n" + plat::Utf16ToUtf8(U16(i.pwszProvName)) + "\n" +
                  std::to_string(i.dwProvType) + "\n" + std::to_string(i.dwFlags) + "\n" + std::to_string(i.dwKeySpec);
  return Bytes(s.begin(), s.end());
}

void OutputProvInfo(const Bytes& b, void* data, DWORD* cb) {
  std::string s(b.begin(), b.end());
  std::vector<std::string> f;
  size_t pos = 0;
  while (f.size() < 5) {
    size_t nl = s.find('\n', pos);
    f.push_back(s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  Check(f.size() == 5, CRYPT_E_NOT_FOUND);
  Flat out;
  size_t at = out.New<CRYPT_KEY_PROV_INFO>();
  out.WStr(CAPI_OFF(at, CRYPT_KEY_PROV_INFO, pwszContainerName), plat::Utf8ToUtf16(f[0]));
  out.WStr(CAPI_OFF(at, CRYPT_KEY_PROV_INFO, pwszProvName), plat::Utf8ToUtf16(f[1]));
  out.SetDword(CAPI_OFF(at, CRYPT_KEY_PROV_INFO, dwProvType), static_cast<DWORD>(std::stoul(f[2])));
  out.SetDword(CAPI_OFF(at, CRYPT_KEY_PROV_INFO, dwFlags), static_cast<DWORD>(std::stoul(f[3])));
  out.SetDword(CAPI_OFF(at, CRYPT_KEY_PROV_INFO, dwKeySpec), static_cast<DWORD>(std::stoul(f[4])));
  out.Output(data, cb);
}

DWORD KeySpecOfProvInfo(const Bytes& b) {
  std::string s(b.begin(), b.end());
  size_t last = s.rfind('\n');
  return last == std::string::npos ? 0 : static_cast<DWORD>(std::strtoul(s.c_str() + last + 1, nullptr, 10));
}

void ReleaseKeyProv(CertCtx& c) {
  if (c.keyProv && c.keyProvRelease) Advapi().release(c.keyProv);
  c.keyProv = 0;
  c.keySpec = 0;
}

}  // namespace

std::string Sha1Of(const uint8_t* p, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  CheckSsl(EVP_Digest(p, n, md, &len, EVP_sha1(), nullptr), "EVP_Digest", NTE_FAIL);
  return std::string(reinterpret_cast<char*>(md), len);
}

CertCtx* NewCertCtx(const uint8_t* der, size_t n) {
  Check(der != nullptr && n > 0, CRYPT_E_ASN1_ERROR);
  auto c = std::make_unique<CertCtx>();
  c->der.assign(der, der + n);
  Flat f;
  DecodeStruct(2, c->der.data(), c->der.size(), 0, f);
  c->info = f.Materialize();
  c->sha1 = Sha1Of(der, n);
  c->pub.dwCertEncodingType = X509_ASN_ENCODING;
  c->pub.pbCertEncoded = c->der.data();
  c->pub.cbCertEncoded = static_cast<DWORD>(c->der.size());
  c->pub.pCertInfo = reinterpret_cast<CERT_INFO*>(c->info.get());
  CertCtx* raw = c.release();
  gCerts.Add(raw);
  return raw;
}

CertCtx* CertOf(PCCERT_CONTEXT p) {
  auto* c = reinterpret_cast<CertCtx*>(const_cast<CERT_CONTEXT*>(p));
  Check(p != nullptr && gCerts.Has(c), CAPI_E_INVALIDARG);
  return c;
}

CertCtx::~CertCtx() { X509_free(parsed); }

// Parsing decodes the public key (for GOST keys through the engine, the dearest step of building
// a chain or a message), so each context parses once.
x509_st* SharedX509(CertCtx& c) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  if (!c.parsed) {
    const unsigned char* p = c.der.data();
    c.parsed = d2i_X509(nullptr, &p, static_cast<long>(c.der.size()));
  }
  if (c.parsed) X509_up_ref(c.parsed);
  return c.parsed;
}

void AddRefCert(CertCtx* c) { ++c->refs; }

void FreeCert(CertCtx* c) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  if (--c->refs > 0) return;
  gCerts.Remove(c);
  ReleaseKeyProv(*c);
  delete c;
}

CrlCtx* NewCrlCtx(const uint8_t* der, size_t n) {
  Check(der != nullptr && n > 0, CRYPT_E_ASN1_ERROR);
  auto c = std::make_unique<CrlCtx>();
  c->der.assign(der, der + n);
  Flat f;
  DecodeStruct(3, c->der.data(), c->der.size(), 0, f);
  c->info = f.Materialize();
  c->sha1 = Sha1Of(der, n);
  c->pub.dwCertEncodingType = X509_ASN_ENCODING;
  c->pub.pbCrlEncoded = c->der.data();
  c->pub.cbCrlEncoded = static_cast<DWORD>(c->der.size());
  c->pub.pCrlInfo = reinterpret_cast<CRL_INFO*>(c->info.get());
  CrlCtx* raw = c.release();
  gCrls.Add(raw);
  return raw;
}

CrlCtx* CrlOf(PCCRL_CONTEXT p) {
  auto* c = reinterpret_cast<CrlCtx*>(const_cast<CRL_CONTEXT*>(p));
  Check(p != nullptr && gCrls.Has(c), CAPI_E_INVALIDARG);
  return c;
}

void AddRefCrl(CrlCtx* c) { ++c->refs; }

void FreeCrl(CrlCtx* c) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  if (--c->refs > 0) return;
  gCrls.Remove(c);
  delete c;
}

// Persisted properties are written by the store (see PersistCert); this only changes memory.
void SetCertProperty(CertCtx& c, DWORD id, DWORD flags, const void* data) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  switch (id) {
    case CERT_SHA1_HASH_PROP_ID:
    case CERT_MD5_HASH_PROP_ID: Fail(CAPI_E_INVALIDARG);  // computed from the certificate
    case CERT_KEY_CONTEXT_PROP_ID: {
      ReleaseKeyProv(c);
      if (!data) return;
      auto* k = static_cast<const CERT_KEY_CONTEXT*>(data);
      Check(k->cbSize >= sizeof(CERT_KEY_CONTEXT), CAPI_E_INVALIDARG);
      c.keyProv = k->hCryptProv;
      c.keySpec = k->dwKeySpec;
      c.keyProvRelease = !(flags & CERT_STORE_NO_CRYPT_RELEASE_FLAG);
      return;
    }
    case CERT_KEY_PROV_HANDLE_PROP_ID: {
      ReleaseKeyProv(c);
      if (!data) return;
      c.keyProv = *static_cast<const HCRYPTPROV*>(data);
      c.keyProvRelease = !(flags & CERT_STORE_NO_CRYPT_RELEASE_FLAG);
      return;
    }
    case CERT_KEY_PROV_INFO_PROP_ID:
      if (!data)
        c.props.erase(id);
      else
        c.props[id] = SerializeProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(data));
      return;
  }
  if (!data) {
    c.props.erase(id);
    return;
  }
  auto* b = static_cast<const CRYPT_DATA_BLOB*>(data);
  Check(b->pbData != nullptr || b->cbData == 0, CAPI_E_INVALIDARG);
  c.props[id] = Bytes(b->pbData, b->pbData + b->cbData);
}

void GetCertProperty(CertCtx& c, DWORD id, void* data, DWORD* cb) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  switch (id) {
    case CERT_SHA1_HASH_PROP_ID: return PutBytes(data, cb, c.sha1.data(), c.sha1.size());
    case CERT_MD5_HASH_PROP_ID: {
      unsigned char md[16];
      unsigned n = 0;
      CheckSsl(EVP_Digest(c.der.data(), c.der.size(), md, &n, EVP_md5(), nullptr), "EVP_Digest", NTE_FAIL);
      return PutBytes(data, cb, md, n);
    }
    case CERT_KEY_CONTEXT_PROP_ID: {
      Check(c.keyProv != 0, CRYPT_E_NOT_FOUND);
      CERT_KEY_CONTEXT k{sizeof(CERT_KEY_CONTEXT), c.keyProv, c.keySpec};
      return PutBytes(data, cb, &k, sizeof k);
    }
    case CERT_KEY_PROV_HANDLE_PROP_ID:
      Check(c.keyProv != 0, CRYPT_E_NOT_FOUND);
      return PutBytes(data, cb, &c.keyProv, sizeof c.keyProv);
    case CERT_KEY_SPEC_PROP_ID: {
      DWORD spec = c.keySpec;
      auto it = c.props.find(CERT_KEY_PROV_INFO_PROP_ID);
      if (!spec && it != c.props.end()) spec = KeySpecOfProvInfo(it->second);
      Check(spec != 0, CRYPT_E_NOT_FOUND);
      return PutDword(data, cb, spec);
    }
    case CERT_KEY_PROV_INFO_PROP_ID: {
      auto it = c.props.find(id);
      Check(it != c.props.end(), CRYPT_E_NOT_FOUND);
      return OutputProvInfo(it->second, data, cb);
    }
    case CERT_KEY_IDENTIFIER_PROP_ID: {
      auto it = c.props.find(id);
      if (it != c.props.end()) return PutBytes(data, cb, it->second);
      const CERT_INFO* ci = c.pub.pCertInfo;
      for (DWORD i = 0; i < ci->cExtension; ++i)
        if (std::string_view(ci->rgExtension[i].pszObjId) == szOID_SUBJECT_KEY_IDENTIFIER) {
          der::Tlv t = der::Expect(ci->rgExtension[i].Value.pbData, ci->rgExtension[i].Value.cbData, der::kOctetString);
          return PutBytes(data, cb, t.content, t.len);
        }
      const CRYPT_BIT_BLOB& k = ci->SubjectPublicKeyInfo.PublicKey;
      std::string h = Sha1Of(k.pbData, k.cbData);
      return PutBytes(data, cb, h.data(), h.size());
    }
  }
  auto it = c.props.find(id);
  Check(it != c.props.end(), CRYPT_E_NOT_FOUND);
  PutBytes(data, cb, it->second);
}

HCRYPTPROV AcquireCertKey(CertCtx& c, DWORD flags, DWORD* spec, bool* callerFree) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  if (c.keyProv) {
    *spec = c.keySpec;
    *callerFree = false;
    return c.keyProv;
  }
  auto it = c.props.find(CERT_KEY_PROV_INFO_PROP_ID);
  Check(it != c.props.end(), CRYPT_E_NO_KEY_PROPERTY);
  DWORD cb = 0;
  OutputProvInfo(it->second, nullptr, &cb);
  std::vector<uint64_t> buf(cb / 8 + 1);
  OutputProvInfo(it->second, buf.data(), &cb);
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
  HCRYPTPROV h = 0;
  DWORD acquire = (info->dwFlags & CRYPT_MACHINE_KEYSET) | ((flags & CRYPT_ACQUIRE_SILENT_FLAG) ? CRYPT_SILENT : 0);
  LPCWSTR prov = info->pwszProvName && *info->pwszProvName ? info->pwszProvName : nullptr;
  if (!Advapi().acquire(&h, info->pwszContainerName, prov, info->dwProvType, acquire)) Fail(plat::GetLastError());
  if (flags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) {
    EVP_PKEY* k = Advapi().privateKey(h, info->dwKeySpec);
    bool same = false;
    if (k) {
      PKey certKey = KeyOfPublicKeyInfo(c.pub.pCertInfo->SubjectPublicKeyInfo);
      same = EVP_PKEY_eq(k, certKey.get()) == 1;
      EVP_PKEY_free(k);
    }
    if (!same) {
      Advapi().release(h);
      Fail(NTE_BAD_PUBLIC_KEY);
    }
  }
  *spec = info->dwKeySpec;
  if (flags & CRYPT_ACQUIRE_CACHE_FLAG) {
    c.keyProv = h;
    c.keySpec = info->dwKeySpec;
    c.keyProvRelease = true;
    *callerFree = false;
  } else {
    *callerFree = true;
  }
  return h;
}

PKey CertPrivateKey(CertCtx& c) {
  DWORD spec = 0;
  bool callerFree = false;
  HCRYPTPROV h = AcquireCertKey(c, CRYPT_ACQUIRE_SILENT_FLAG, &spec, &callerFree);
  EVP_PKEY* k = Advapi().privateKey(h, spec);
  uint32_t err = plat::GetLastError();
  if (callerFree) Advapi().release(h);
  if (!k) Fail(err);
  return PKey(k);
}

}  // namespace capi
