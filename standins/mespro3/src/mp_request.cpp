// mp_request: the subject and extensions of new requests and MakePSECertificateRequestEx.
#include "mp_request.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "mp_cms.h"
#include "mp_store.h"
#include "mp_x509.h"

namespace mp {

namespace {
// Subject sign tool named in requests that ask for it.
constexpr const char* kSignTool = "mespro3";

void CheckOid(const char* oid) {
  ASN1_OBJECT* obj = oid ? OBJ_txt2obj(oid, 1) : nullptr;
  if (!obj) {
    ERR_clear_error();
    Fail(MP_E_NAME_FORMAT, std::string("bad OID ") + (oid ? oid : "(null)"));
  }
  ASN1_OBJECT_free(obj);
}

void AddExtension(STACK_OF(X509_EXTENSION) * exts, int nid, int critical, void* value) {
  X509_EXTENSION* ext = X509V3_EXT_i2d(nid, critical, value);
  Check(ext != nullptr, MP_E_REQUEST_CREATE, "X509V3_EXT_i2d");
  sk_X509_EXTENSION_push(exts, ext);
}

void AddRawExtension(STACK_OF(X509_EXTENSION) * exts, const char* oid, const std::string& der) {
  ASN1_OBJECT* obj = CheckPtr(OBJ_txt2obj(oid, 1), MP_E_REQUEST_CREATE, "OBJ_txt2obj");
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
  ASN1_OBJECT_free(obj);
  ASN1_OCTET_STRING_free(os);
  Check(ext != nullptr, MP_E_REQUEST_CREATE, "X509_EXTENSION_create_by_OBJ");
  sk_X509_EXTENSION_push(exts, ext);
}

struct RequestSettings {
  std::vector<DnItem> dn;
  bool signTool;
  uint32_t keyUsage;
  int32_t keyUsageCritical;
  std::vector<OidFlag> eku, policies;
  uint32_t flags;
  std::string digest;
};
RequestSettings Snapshot() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return RequestSettings{s.dn, s.signTool, s.keyUsage, s.keyUsageCritical, s.eku, s.policies, s.requestFlags, s.digest};
}

// INNLE and OGRNIP: NumericStrings of qualified certificates, like INN, OGRN and SNILS.
bool IsNumericOnlyAttribute(const std::string& oid) { return oid == "1.2.643.100.4" || oid == "1.2.643.100.5"; }

ReqPtr BuildRequest(EVP_PKEY* key, const RequestSettings& st) {
  ReqPtr req(CheckPtr(X509_REQ_new(), MP_E_NO_MEMORY, "X509_REQ_new"));
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  for (const auto& item : st.dn) {
    ASN1_OBJECT* obj = CheckPtr(OBJ_txt2obj(item.oid.c_str(), 1), MP_E_NAME_FORMAT, "OBJ_txt2obj");
    const auto* bytes = reinterpret_cast<const unsigned char*>(item.value.data());
    const int length = static_cast<int>(item.value.size());
    int ok = 0;
    if (IsNumericOnlyAttribute(item.oid)) {
      // OpenSSL's string table knows INN, OGRN and SNILS as NumericStrings but not these: the
      // value is checked and typed here the same way.
      ASN1_STRING* numeric = nullptr;
      ok = ASN1_mbstring_copy(&numeric, bytes, length, MBSTRING_UTF8, B_ASN1_NUMERICSTRING) == V_ASN1_NUMERICSTRING &&
           X509_NAME_add_entry_by_OBJ(name, obj, V_ASN1_NUMERICSTRING, numeric->data, numeric->length, -1, 0) == 1;
      ASN1_STRING_free(numeric);
    } else {
      ok = X509_NAME_add_entry_by_OBJ(name, obj, MBSTRING_UTF8, bytes, length, -1, 0);
    }
    ASN1_OBJECT_free(obj);
    Check(ok == 1, MP_E_NAME_FORMAT, "X509_NAME_add_entry_by_OBJ");
  }
  Check(X509_REQ_set_pubkey(req.get(), key) == 1, MP_E_REQUEST_CREATE, "X509_REQ_set_pubkey");

  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  CheckPtr(exts, MP_E_NO_MEMORY, "sk_X509_EXTENSION_new_null");
  struct ExtsFree {
    void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
  };
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> guard(exts);
  if (st.keyUsage) {
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    for (int i = 0; i < 9; ++i)
      if (st.keyUsage & (1u << i)) ASN1_BIT_STRING_set_bit(bits, i, 1);
    AddExtension(exts, NID_key_usage, st.keyUsageCritical ? 1 : 0, bits);
    ASN1_BIT_STRING_free(bits);
  }
  if (!st.eku.empty()) {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    int critical = 0;
    for (const auto& e : st.eku) {
      sk_ASN1_OBJECT_push(eku, OBJ_txt2obj(e.oid.c_str(), 1));
      critical |= e.critical;
    }
    AddExtension(exts, NID_ext_key_usage, critical ? 1 : 0, eku);
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  }
  if (!st.policies.empty()) {
    CERTIFICATEPOLICIES* pols = sk_POLICYINFO_new_null();
    int critical = 0;
    for (const auto& p : st.policies) {
      POLICYINFO* pi = POLICYINFO_new();
      pi->policyid = OBJ_txt2obj(p.oid.c_str(), 1);
      sk_POLICYINFO_push(pols, pi);
      critical |= p.critical;
    }
    AddExtension(exts, NID_certificate_policies, critical ? 1 : 0, pols);
    sk_POLICYINFO_pop_free(pols, POLICYINFO_free);
  }
  if (st.signTool) {
    ASN1_UTF8STRING* s = ASN1_UTF8STRING_new();
    ASN1_STRING_set(s, kSignTool, -1);
    unsigned char* der = nullptr;
    int n = i2d_ASN1_UTF8STRING(s, &der);
    ASN1_UTF8STRING_free(s);
    Check(n > 0, MP_E_REQUEST_CREATE, "i2d_ASN1_UTF8STRING");
    std::string d(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    AddRawExtension(exts, "1.2.643.100.111", d);
  }
  if (sk_X509_EXTENSION_num(exts) > 0)
    Check(X509_REQ_add_extensions(req.get(), exts) == 1, MP_E_REQUEST_CREATE, "X509_REQ_add_extensions");
  Check(X509_REQ_sign(req.get(), key, DigestFor(key, st.digest)) > 0, MP_E_REQUEST_SIGN, "X509_REQ_sign");
  return req;
}

std::string Pem(const char* label, const std::string& der) {
  BioPtr bio(CheckPtr(BIO_new(BIO_s_mem()), MP_E_NO_MEMORY, "BIO_new"));
  Check(PEM_write_bio(bio.get(), label, "", reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size())) > 0,
        MP_E_ASN1_ENCODE, "PEM_write_bio");
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

void Deliver(const char* reqFile, const std::string& bytes) {
  static const char kBuffer[] = "buffer:\\";
  if (Lower(std::string(reqFile).substr(0, sizeof kBuffer - 1)) == kBuffer) {
    const char* hex = reqFile + sizeof kBuffer - 1;
    char* end = nullptr;
    const uintptr_t address = static_cast<uintptr_t>(std::strtoull(hex, &end, 16));
    if (!address || end == hex || *end) Fail(MP_E_NO_REQUEST_FILE, std::string("bad buffer form ") + reqFile);
    void* data = AllocBytes(bytes);
    char text[64];
    std::snprintf(text, sizeof text, "POINTER=%" PRIXPTR " LENGTH=%zu", reinterpret_cast<uintptr_t>(data), bytes.size());
    std::memcpy(reinterpret_cast<char*>(address), text, std::strlen(text) + 1);
    return;
  }
  Location loc = Resolve(reqFile);
  if (loc.fs.empty() || !WriteFileAtomic(loc.fs, bytes)) Fail(MP_E_WRITE_REQUEST, std::string("cannot write ") + reqFile);
}
}  // namespace

int32_t SetDn(const char* oid, const char* value, bool replace) {
  CheckOid(oid);
  MP_REQUIRE(value);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (replace)
    for (auto& item : s.dn)
      if (item.oid == oid) {
        item.value = value;
        return 0;
      }
  s.dn.push_back(DnItem{oid, value});
  return 0;
}

int32_t AddOidFlag(bool policy, const char* oid, int32_t critical) {
  CheckOid(oid);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  (policy ? s.policies : s.eku).push_back(OidFlag{oid, critical});
  return 0;
}

int32_t MakeRequest(const char* reqFile, const char* reqKeyPSEDir, const char* reqKeyFile, const char* sgnKeyPSEDir,
                    const char* sgnKeyFile, int32_t certParamType, const void* certParam1, const void* certParam2) {
  if (!reqFile || !*reqFile) Fail(MP_E_NO_REQUEST_FILE, "no request file");
  if (!reqKeyPSEDir) Fail(MP_E_NO_KEY_FILE, "no key store for the request");
  const RequestSettings st = Snapshot();
  PkeyPtr key = StoreKey(reqKeyPSEDir, reqKeyFile);
  ReqPtr req = BuildRequest(key.get(), st);
  std::string der = ReqDer(req.get());
  const bool pem = st.flags & MP_REQUEST_PEM;
  if (st.flags & MP_REQUEST_SIGNED) {
    if (!certParam1) Fail(MP_E_NULL_PARAM, "no certificate of the request's signer");
    X509Ptr cert = certParamType == MP_ID_BUFFER
                       ? ParseCert(InBytes(certParam1, static_cast<int32_t>(reinterpret_cast<intptr_t>(certParam2))))
                       : CertFromId(certParamType, certParam1, 0);
    if (!cert) Fail(MP_E_READ_CERT, "no certificate of the request's signer");
    PkeyPtr signer = FindLoadedKey(X509_get0_pubkey(cert.get()));
    if (!signer && sgnKeyPSEDir) {
      signer = StoreKey(sgnKeyPSEDir, sgnKeyFile);
      if (EVP_PKEY_eq(signer.get(), X509_get0_pubkey(cert.get())) != 1) signer.reset();
      ERR_clear_error();
    }
    if (!signer) Fail(MP_E_KEY_NOT_LOADED, "no private key of the request's signer");
    std::string cms = SignWith(cert.get(), signer.get(), der, st.flags & MP_REQUEST_SIGNER_CERT);
    Deliver(reqFile, pem ? Pem("PKCS7", cms) : cms);
    return 0;
  }
  Deliver(reqFile, pem ? Pem("CERTIFICATE REQUEST", der) : der);
  return 0;
}

}  // namespace mp
