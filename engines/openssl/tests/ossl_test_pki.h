#pragma once
// Test material made at run time with OpenSSL: RSA keys, a CA, certificates with chosen serials
// and dates, revocation lists; written as PEM or DER files. Checks against the openssl tool.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/text.h"

namespace ossltest {

namespace fs = std::filesystem;

inline EVP_PKEY* NewRsa(int bits = 1024) { return EVP_RSA_gen(bits); }

inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Runs a shell command quietly; its exit status.
inline int RunQuiet(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct TCertSpec {
  std::string cn = "User";
  long serial = 1;
  long notBeforeDays = -1;
  long notAfterDays = 30;
  bool ca = false;
};

// A certificate for key, signed by issuerKey under issuer (self-signed when issuer is null).
inline X509* MakeCert(const TCertSpec& s, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), s.serial);
  X509_gmtime_adj(X509_getm_notBefore(c), s.notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(c), s.notAfterDays * 86400L);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  if (s.ca) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
    ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

struct TRevoked {
  long serial;
  long dayOffset;   // revocation date relative to now
  int reason = -1;  // the entry's CRLReason, none when negative
};

inline X509_CRL* MakeCrl(X509* ca, EVP_PKEY* caKey, const std::vector<TRevoked>& revoked, long lastDays = -1,
                         long nextDays = 7) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
  ASN1_TIME* t = ASN1_TIME_adj(nullptr, time(nullptr), lastDays, 0);
  X509_CRL_set1_lastUpdate(crl, t);
  ASN1_TIME_free(t);
  t = ASN1_TIME_adj(nullptr, time(nullptr), nextDays, 0);
  X509_CRL_set1_nextUpdate(crl, t);
  ASN1_TIME_free(t);
  for (const TRevoked& r : revoked) {
    X509_REVOKED* e = X509_REVOKED_new();
    ASN1_INTEGER* sn = ASN1_INTEGER_new();
    ASN1_INTEGER_set(sn, r.serial);
    X509_REVOKED_set_serialNumber(e, sn);
    ASN1_INTEGER_free(sn);
    ASN1_TIME* d = ASN1_TIME_adj(nullptr, time(nullptr), r.dayOffset, 0);
    X509_REVOKED_set_revocationDate(e, d);
    ASN1_TIME_free(d);
    if (r.reason >= 0) {
      ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
      ASN1_ENUMERATED_set(reason, r.reason);
      X509_REVOKED_add1_ext_i2d(e, NID_crl_reason, reason, 0, 0);
      ASN1_ENUMERATED_free(reason);
    }
    X509_CRL_add0_revoked(crl, e);
  }
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, caKey, EVP_sha256());
  return crl;
}

// The text a PEM writer puts into a memory stream.
template <class Write>
std::string PemText(Write write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, n);
  BIO_free(b);
  return s;
}

// The DER bytes of an object through its i2d function.
template <class T, class I2d>
std::string DerBytes(T* object, I2d i2d) {
  unsigned char* p = nullptr;
  int n = i2d(object, &p);
  std::string s(reinterpret_cast<char*>(p), n);
  OPENSSL_free(p);
  return s;
}

inline std::string CertPem(X509* c) { return PemText([&](BIO* b) { PEM_write_bio_X509(b, c); }); }
inline std::string CertDer(X509* c) { return DerBytes(c, i2d_X509); }
inline std::string CrlPem(X509_CRL* c) { return PemText([&](BIO* b) { PEM_write_bio_X509_CRL(b, c); }); }
inline std::string CrlDer(X509_CRL* c) { return DerBytes(c, i2d_X509_CRL); }
inline std::string KeyPem(EVP_PKEY* k) {
  return PemText([&](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

// A fresh folder under the system's temporary folder, removed with the object.
struct TTempDir {
  fs::path path;
  TTempDir() {
    static int counter = 0;
    path = fs::temp_directory_path() /
           ("zrs_ossl_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" +
            std::to_string(std::rand()));
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TTempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
  std::u16string u16(const std::string& rel = "") const {
    return plat::Utf8ToUtf16(rel.empty() ? path.string() : (path / rel).string());
  }
};

}  // namespace ossltest
