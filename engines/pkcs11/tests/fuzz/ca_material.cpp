// The authority of the token signatures target: its key lives here for the whole run.
#include "ca_material.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace tokenfuzz {
namespace {

// Builds one self-signed RSA authority on first use and puts other certificates under it by
// changing their issuer and signing them with its key. The key, the certificate and its DER come
// from the same single initialisation and are kept until the process ends. Callers of AuthorityDer
// and IssueAgain therefore deal with the same authority.
struct TAuthority {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string der;
};

std::string Der(int n, unsigned char* der) {
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<const char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

const TAuthority& Authority() {
  static const TAuthority a = [] {
    TAuthority t;
    t.key = EVP_RSA_gen(1024);
    t.cert = X509_new();
    if (!t.key || !t.cert) std::abort();
    X509_set_version(t.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(t.cert), 1);
    // Valid from one day back (86400 seconds) to 365 days ahead, so a small clock difference does
    // not put it out of its dates.
    X509_gmtime_adj(X509_getm_notBefore(t.cert), -86400L);
    X509_gmtime_adj(X509_getm_notAfter(t.cert), 365 * 86400L);
    X509_set_pubkey(t.cert, t.key);
    X509_NAME* name = X509_get_subject_name(t.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fuzz Token CA"), -1,
                               -1, 0);
    X509_set_issuer_name(t.cert, name);
    if (X509_sign(t.cert, t.key, EVP_sha256()) <= 0) std::abort();
    unsigned char* der = nullptr;
    t.der = Der(i2d_X509(t.cert, &der), der);
    return t;
  }();
  return a;
}

}  // namespace

const std::string& AuthorityDer() { return Authority().der; }

std::string IssueAgain(std::string_view certDer) {
  const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
  X509* cert = d2i_X509(nullptr, &p, long(certDer.size()));
  if (!cert) return {};
  std::string out;
  // The issuer is replaced before signing because the signature covers it; in the other order the
  // new signature would not verify.
  if (X509_set_issuer_name(cert, X509_get_subject_name(Authority().cert)) == 1 &&
      X509_sign(cert, Authority().key, EVP_sha256()) > 0) {
    unsigned char* der = nullptr;
    out = Der(i2d_X509(cert, &der), der);
  }
  X509_free(cert);
  return out;
}

}  // namespace tokenfuzz
