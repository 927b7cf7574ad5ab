// The fuzz targets' key material: the authority's key lives here for the whole run.
#include "testsupport/fuzz_pki.h"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <utility>

namespace fuzzpki {
namespace {

struct TKeys {
  EVP_PKEY* caKey = nullptr;
  EVP_PKEY* userKey = nullptr;
  X509* ca = nullptr;
  X509* user = nullptr;
  TPki pki;
};

std::string Der(int n, unsigned char* der) {
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<const char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

X509* MakeCert(const char* cn, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(c), 365 * 86400L);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  if (!issuer) {
    // An authority as verifiers require one: a CA that signs certificates and CRLs.
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (!ext) std::abort();
      X509_add_ext(c, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  if (X509_sign(c, issuerKey, EVP_sha256()) <= 0) std::abort();
  return c;
}

const TKeys& Keys() {
  static const TKeys k = [] {
    TKeys t;
    t.caKey = EVP_RSA_gen(1024);
    EVP_PKEY* userKey = t.userKey = EVP_RSA_gen(1024);
    if (!t.caKey || !userKey) std::abort();
    t.ca = MakeCert("Fuzz Authority", 1, t.caKey, nullptr, t.caKey);
    t.user = MakeCert("Fuzz User", 0x0A1B, userKey, t.ca, t.caKey);
    unsigned char* der = nullptr;
    t.pki.caDer = Der(i2d_X509(t.ca, &der), der);
    der = nullptr;
    t.pki.userDer = Der(i2d_X509(t.user, &der), der);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(userKey);
    der = nullptr;
    t.pki.userKeyDer = Der(p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : -1, der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    t.pki.userUid = "0A1B";
    return t;
  }();
  return k;
}

std::string CmsDer(CMS_ContentInfo* cms) {
  unsigned char* der = nullptr;
  std::string out = Der(cms ? i2d_CMS_ContentInfo(cms, &der) : -1, der);
  CMS_ContentInfo_free(cms);
  return out;
}

}  // namespace

const TPki& Pki() { return Keys().pki; }

std::string UserPfx(const char* password) {
  const TKeys& k = Keys();
  // One round of each derivation: the key is the run's own, made a moment ago.
  PKCS12* p12 = PKCS12_create(password, "Fuzz User", k.userKey, k.user, nullptr, 0, 0, 1, 1, 0);
  unsigned char* der = nullptr;
  std::string out = Der(p12 ? i2d_PKCS12(p12, &der) : -1, der);
  PKCS12_free(p12);
  return out;
}

std::string SignCms(std::string_view content, bool detached) {
  const TKeys& k = Keys();
  BIO* in = BIO_new_mem_buf(content.data(), int(content.size()));
  CMS_ContentInfo* cms =
      CMS_sign(k.user, k.userKey, nullptr, in, CMS_BINARY | (detached ? CMS_DETACHED : 0));
  BIO_free(in);
  return CmsDer(cms);
}

std::string EnvelopeCms(std::string_view content) {
  const TKeys& k = Keys();
  STACK_OF(X509)* to = sk_X509_new_null();
  sk_X509_push(to, k.user);
  BIO* in = BIO_new_mem_buf(content.data(), int(content.size()));
  CMS_ContentInfo* cms = CMS_encrypt(to, in, EVP_aes_128_cbc(), CMS_BINARY);
  BIO_free(in);
  sk_X509_free(to);
  return CmsDer(cms);
}

std::string IssueForRequest(std::string_view request, long serial) {
  BIO* in = BIO_new_mem_buf(request.data(), int(request.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (!req) {
    const auto* p = reinterpret_cast<const unsigned char*>(request.data());
    req = d2i_X509_REQ(nullptr, &p, long(request.size()));
  }
  EVP_PKEY* key = req ? X509_REQ_get0_pubkey(req) : nullptr;
  std::string out;
  X509* c = key ? X509_new() : nullptr;
  if (c && X509_set_version(c, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(c), -86400L) && X509_gmtime_adj(X509_getm_notAfter(c), 365 * 86400L) &&
      X509_set_pubkey(c, key) == 1 && X509_set_subject_name(c, X509_REQ_get_subject_name(req)) == 1 &&
      X509_set_issuer_name(c, X509_get_subject_name(Keys().ca)) == 1 && X509_sign(c, Keys().caKey, EVP_sha256()) > 0) {
    unsigned char* der = nullptr;
    out = Der(i2d_X509(c, &der), der);
  }
  X509_free(c);
  X509_REQ_free(req);
  return out;
}

std::string IssueAgain(std::string_view certDer) {
  const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
  X509* cert = d2i_X509(nullptr, &p, long(certDer.size()));
  if (!cert) return {};
  std::string out;
  if (X509_set_issuer_name(cert, X509_get_subject_name(Keys().ca)) == 1 &&
      X509_sign(cert, Keys().caKey, EVP_sha256()) > 0) {
    unsigned char* der = nullptr;
    out = Der(i2d_X509(cert, &der), der);
  }
  X509_free(cert);
  return out;
}

std::string ResignCrl(std::string_view crlDer) {
  const auto* p = reinterpret_cast<const unsigned char*>(crlDer.data());
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, long(crlDer.size()));
  if (!crl) return {};
  std::string out;
  if (X509_CRL_set_issuer_name(crl, X509_get_subject_name(Keys().ca)) == 1 &&
      X509_CRL_sign(crl, Keys().caKey, EVP_sha256()) > 0) {
    unsigned char* der = nullptr;
    out = Der(i2d_X509_CRL(crl, &der), der);
  }
  X509_CRL_free(crl);
  return out;
}

std::string EmptyCrl() {
  X509_CRL* crl = X509_CRL_new();
  ASN1_TIME* last = X509_gmtime_adj(nullptr, -86400L);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 30 * 86400L);
  std::string out;
  if (crl && last && next && X509_CRL_set_version(crl, 1) == 1 &&
      X509_CRL_set_issuer_name(crl, X509_get_subject_name(Keys().ca)) == 1 && X509_CRL_set1_lastUpdate(crl, last) == 1 &&
      X509_CRL_set1_nextUpdate(crl, next) == 1 && X509_CRL_sign(crl, Keys().caKey, EVP_sha256()) > 0) {
    unsigned char* der = nullptr;
    out = Der(i2d_X509_CRL(crl, &der), der);
  }
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  return out;
}

TCrlEntry UserEntry(std::string_view crlDer) {
  TCrlEntry out;
  const auto* p = reinterpret_cast<const unsigned char*>(crlDer.data());
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, long(crlDer.size()));
  if (!crl) return out;
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  out.listInForce = X509_cmp_current_time(X509_CRL_get0_lastUpdate(crl)) < 0 &&
                    (!next || X509_cmp_current_time(next) > 0);
  X509_REVOKED* entry = nullptr;
  if (X509_CRL_get0_by_serial(crl, &entry, X509_get_serialNumber(Keys().user)) != 0 && entry) {
    out.listed = true;
    int critical = 0;
    if (auto* reason = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr))) {
      out.reason = int(ASN1_ENUMERATED_get(reason));
      ASN1_ENUMERATED_free(reason);
    }
    out.dateHasCome = X509_cmp_current_time(X509_REVOKED_get0_revocationDate(entry)) <= 0;
  }
  X509_CRL_free(crl);
  return out;
}

}  // namespace fuzzpki
