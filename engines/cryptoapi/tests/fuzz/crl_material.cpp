// The OpenSSL part of the CRL target: the authority's key lives here for the whole run.
#include "crl_material.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace crlfuzz {
namespace {

// MakeMaterial fills these once and they stay for the life of the process; ResignCrl and ListsUser
// read them, so it must run before either.
EVP_PKEY* gCaKey = nullptr;
X509* gCa = nullptr;
X509* gUser = nullptr;

// Takes over the buffer an i2d call allocated and frees it whether or not the encoding succeeded;
// a count of zero or less gives an empty string.
std::string Der(int n, unsigned char* der) {
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<const char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

// With no issuer, the subject name serves as the issuer name too, so passing the certificate's own
// key as issuerKey makes it self-signed. The caller owns the result.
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
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(c, issuerKey, EVP_sha256()) <= 0) std::abort();
  return c;
}

}  // namespace

TMaterial MakeMaterial() {
  gCaKey = EVP_RSA_gen(1024);
  EVP_PKEY* userKey = EVP_RSA_gen(1024);
  if (!gCaKey || !userKey) std::abort();
  gCa = MakeCert("Fuzz CRL Authority", 1, gCaKey, nullptr, gCaKey);
  gUser = MakeCert("Fuzz CRL User", 0x77, userKey, gCa, gCaKey);
  EVP_PKEY_free(userKey);
  TMaterial m;
  unsigned char* der = nullptr;
  m.caDer = Der(i2d_X509(gCa, &der), der);
  // i2d allocates a buffer only when this pointer is null; otherwise it writes through it.
  der = nullptr;
  m.userDer = Der(i2d_X509(gUser, &der), der);
  return m;
}

std::string ResignCrl(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, long(der.size()));
  if (!crl) return {};
  std::string out;
  // The issuer name is replaced before signing, since the signature covers it. If either step
  // fails, the result stays empty.
  if (X509_CRL_set_issuer_name(crl, X509_get_subject_name(gCa)) == 1 && X509_CRL_sign(crl, gCaKey, EVP_sha256()) > 0) {
    unsigned char* enc = nullptr;
    out = Der(i2d_X509_CRL(crl, &enc), enc);
  }
  X509_CRL_free(crl);
  return out;
}

bool ListsUser(std::string_view crlDer) {
  const auto* p = reinterpret_cast<const unsigned char*>(crlDer.data());
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, long(crlDer.size()));
  if (!crl) return false;
  X509_REVOKED* entry = nullptr;
  // OpenSSL answers 2, not 1, for an entry whose reason is removeFromCRL, so such an entry counts
  // as not listed.
  const bool listed = X509_CRL_get0_by_cert(crl, &entry, gUser) == 1;
  X509_CRL_free(crl);
  return listed;
}

}  // namespace crlfuzz
