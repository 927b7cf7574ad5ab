// mp_x509: certificates, requests, CRLs, names, information records and certificate checks.
#include "mp_x509.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace mp {

namespace {
// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied before
// the BIO can go away. An empty BIO gives an empty string.
std::string BioText(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

BioPtr OutBio() { return BioPtr(CheckPtr(BIO_new(BIO_s_mem()), MP_E_NO_MEMORY, "BIO_new")); }

// A null or unreadable time gives empty text. tm_mon counts from 0 and tm_year from 1900, so
// tm_mday 5, tm_mon 2 and tm_year 124 print as "05.03.2024". The time is GMT, and the text carries
// no zone.
std::string TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || !ASN1_TIME_to_tm(t, &tm)) return {};
  char buf[80];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A null or unprintable key still gives the algorithm line, so a certificate with an unsupported
// key can be described. Errors left by the failed print are dropped.
std::string PublicKeyText(EVP_PKEY* key) {
  std::string s = "Public Key Algorithm: " + KeyAlgorithmName(key) + "\n";
  BioPtr bio = OutBio();
  if (key && EVP_PKEY_print_public(bio.get(), key, 8, nullptr) > 0) s += BioText(bio.get());
  ERR_clear_error();
  return s;
}

char* Dup(const std::string& s) { return AllocText(s); }
}  // namespace

X509Ptr ParseCert(std::string_view bytes) {
  if (bytes.empty()) Fail(MP_E_DECODE_CERT, "empty certificate");
  X509* c = DecodePemOrDer<X509>(bytes, PEM_read_bio_X509, d2i_X509);
  Check(c != nullptr, MP_E_DECODE_CERT, "d2i_X509");
  // libcrypto fills a certificate's extension cache on its first use, and that first fill races
  // with other threads reading the cache. Loaded and cached certificates are shared by every
  // thread that signs or verifies, so the cache is filled here, before any is shared.
  X509_check_purpose(c, -1, 0);
  // The result of the cache fill is not looked at: a certificate with a malformed extension is
  // still returned, and the errors it queued are cleared here.
  ERR_clear_error();
  return X509Ptr(c);
}

X509Ptr ReadCertFile(const char* path) {
  MP_REQUIRE(path);
  Location loc = Resolve(path);
  // Signing names its certificate by file every time; decoding a GOST key costs more than the
  // signature's hashing, so a file that has not changed is decoded once.
  struct stat st;
  if (loc.fs.empty() || ::stat(loc.fs.c_str(), &st) != 0) Fail(MP_E_READ_CERT, std::string("cannot read ") + path);
  // Modification time, size and inode together, such as "1700000000.5/1200/42". The inode tells
  // apart a file replaced by another of equal size and time. The stamp is taken before the bytes
  // are read: if the file changes in between, the new bytes are filed under the old stamp and the
  // next call decodes again.
  const std::string stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
                            std::to_string(st.st_size) + "/" + std::to_string(st.st_ino);
  State& s = S();
  {
    // The result is taken from the entry while the lock is held, since another thread may replace
    // or clear the entry as soon as it is released. The lock is not held while the file is read
    // and decoded.
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.certFiles.find(loc.fs);
    if (it != s.certFiles.end() && it->second.first == stamp) return Dup(it->second.second.get());
  }
  std::string bytes;
  if (!ReadFile(loc.fs, bytes)) Fail(MP_E_READ_CERT, std::string("cannot read ") + path);
  X509Ptr cert = ParseCert(bytes);
  // The key is fetched before the certificate is shared through the cache. One whose key cannot be
  // decoded is still returned; users of the key have to handle null.
  X509_get0_pubkey(cert.get());
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(s.mu);
  // Bounds the cache without tracking age: with 65 entries present the whole map is dropped before
  // the new one goes in, so it holds at most 65.
  if (s.certFiles.size() > 64) s.certFiles.clear();
  s.certFiles[loc.fs] = {stamp, Dup(cert.get())};
  return cert;
}

// The kind decides how id is read: a path, a serial number in hex, or a buffer. Length counts for
// the buffer alone; the two text kinds run to their terminating zero. A serial that matches no
// loaded certificate gives null, while an unreadable file or buffer fails.
X509Ptr CertFromId(int32_t kind, const void* id, int32_t length) {
  MP_REQUIRE(id);
  switch (kind) {
    case MP_ID_FILE:
      return ReadCertFile(static_cast<const char*>(id));
    case MP_ID_SERIAL:
      return FindLoadedCert(Upper(static_cast<const char*>(id)));
    case MP_ID_BUFFER:
      return ParseCert(InBytes(id, length));
    default:
      Fail(MP_E_BAD_PARAM_INDEX, "unknown certificate kind " + std::to_string(kind));
  }
}

ReqPtr ParseRequest(std::string_view bytes) {
  if (bytes.empty()) Fail(MP_E_DECODE_REQUEST, "empty request");
  X509_REQ* r = DecodePemOrDer<X509_REQ>(bytes, PEM_read_bio_X509_REQ, d2i_X509_REQ);
  Check(r != nullptr, MP_E_DECODE_REQUEST, "d2i_X509_REQ");
  return ReqPtr(r);
}

CrlPtr ParseCrl(std::string_view bytes) {
  if (bytes.empty()) Fail(MP_E_DECODE_CRL, "empty CRL");
  X509_CRL* c = DecodePemOrDer<X509_CRL>(bytes, PEM_read_bio_X509_CRL, d2i_X509_CRL);
  Check(c != nullptr, MP_E_DECODE_CRL, "d2i_X509_CRL");
  return CrlPtr(c);
}

// Works on the integer's content as libcrypto keeps it, without the DER padding byte: an encoded
// 00 9A 01 gives "9A01". The sign is kept outside these bytes and does not show in the text.
std::string SerialHex(const X509* cert) {
  const ASN1_INTEGER* sn = X509_get0_serialNumber(cert);
  if (!sn) return {};
  std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sn)), static_cast<size_t>(ASN1_STRING_length(sn)));
  return Hex(bytes, true);
}

// Given a null output pointer, i2d_X509 allocates the buffer itself; it is copied and must go back
// through OPENSSL_free.
std::string CertDer(X509* cert) {
  unsigned char* p = nullptr;
  int n = i2d_X509(cert, &p);
  Check(n > 0, MP_E_ASN1_ENCODE, "i2d_X509");
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

std::string ReqDer(X509_REQ* req) {
  unsigned char* p = nullptr;
  int n = i2d_X509_REQ(req, &p);
  Check(n > 0, MP_E_ENCODE_REQUEST, "i2d_X509_REQ");
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

// The DER pointer belongs to the name object, so it is copied and not freed.
std::string NameDer(const X509_NAME* name) {
  const unsigned char* p = nullptr;
  size_t n = 0;
  Check(name && X509_NAME_get0_der(const_cast<X509_NAME*>(name), &p, &n), MP_E_ASN1_ENCODE, "X509_NAME_get0_der");
  return std::string(reinterpret_cast<const char*>(p), n);
}

NamePtr ParseName(const void* der, int32_t length) {
  std::string_view b = InBytes(der, length);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data());
  X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(b.size()));
  Check(n != nullptr, MP_E_NAME_FORMAT, "d2i_X509_NAME");
  return NamePtr(n);
}

// The last argument asks for the dotted number even where libcrypto knows a name. OBJ_obj2txt
// returns the length the full text needs, so a result of 128 or more means it was cut; an empty
// string is returned instead of a shortened OID.
std::string OidText(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 && n < static_cast<int>(sizeof buf) ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Takes the first entry of that type: a name with two OU entries yields the first. A missing entry
// gives an empty string, but one that is present and cannot be converted to UTF-8 fails.
std::string NameEntry(const X509_NAME* name, const char* oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  if (!obj) {
    ERR_clear_error();
    Fail(MP_E_NAME_FORMAT, std::string("bad OID ") + oid);
  }
  int idx = X509_NAME_get_index_by_OBJ(name, obj, -1);
  ASN1_OBJECT_free(obj);
  if (idx < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
  Check(n >= 0, MP_E_NAME_FORMAT, "ASN1_STRING_to_UTF8");
  std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

// Dropping ASN1_STRFLGS_ESC_MSB lets non-ASCII letters through as UTF-8; with it, a Cyrillic
// letter stored as D0 96 would print as "\D0\96".
std::string OneLine(const X509_NAME* name) {
  BioPtr bio = OutBio();
  X509_NAME_print_ex(bio.get(), name, 0, (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT);
  return BioText(bio.get());
}

// Accepts null and gives an empty name. Types outside the fixed cases get libcrypto's short name
// in upper case, so an EC key reads "ID-ECPUBLICKEY".
std::string KeyAlgorithmName(EVP_PKEY* key) {
  if (!key) return {};
  switch (EVP_PKEY_get_base_id(key)) {
    case NID_id_GostR3410_2001:
      return "ECR3410-CP";
    case NID_id_GostR3410_2012_256:
      return "GOST3410-2012-256";
    case NID_id_GostR3410_2012_512:
      return "GOST3410-2012-512";
    case EVP_PKEY_RSA:
      return "RSA";
    default: {
      const char* sn = OBJ_nid2sn(EVP_PKEY_get_base_id(key));
      return Upper(sn ? sn : "UNKNOWN");
    }
  }
}

// OIDs come in the certificate's order. An empty list does not tell an absent extension from one
// that is repeated or cannot be decoded, because X509_get_ext_d2i returns null for all of these.
std::vector<std::string> ExtKeyUsage(X509* cert) {
  std::vector<std::string> out;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (!eku) {
    ERR_clear_error();
    return out;
  }
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) out.push_back(OidText(sk_ASN1_OBJECT_value(eku, i)));
  EXTENDED_KEY_USAGE_free(eku);
  return out;
}

// The subject's extension holds one UTF8String, the issuer's a sequence of strings, so the two are
// decoded differently. False means absent or undecodable; out keeps its old content in the first
// case and is emptied in the second.
bool SignTool(X509* cert, bool issuer, std::string& out) {
  ASN1_OBJECT* obj = OBJ_txt2obj(issuer ? "1.2.643.100.112" : "1.2.643.100.111", 1);
  int idx = obj ? X509_get_ext_by_OBJ(cert, obj, -1) : -1;
  ASN1_OBJECT_free(obj);
  if (idx < 0) return false;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, idx));
  // The d2i calls advance the pointer they are given, so they work on this local one.
  const unsigned char* p = ASN1_STRING_get0_data(data);
  const long n = ASN1_STRING_length(data);
  out.clear();
  if (!issuer) {
    ASN1_UTF8STRING* s = d2i_ASN1_UTF8STRING(nullptr, &p, n);
    if (!s) {
      ERR_clear_error();
      return false;
    }
    out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    ASN1_UTF8STRING_free(s);
    return true;
  }
  // Elements are decoded without a fixed schema, and those that are not UTF8String are skipped.
  // The strings "A" and "B" become "A;B".
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, n);
  if (!seq) {
    ERR_clear_error();
    return false;
  }
  for (int i = 0; i < sk_ASN1_TYPE_num(seq); ++i) {
    ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, i);
    if (ASN1_TYPE_get(t) != V_ASN1_UTF8STRING) continue;
    if (!out.empty()) out += ";";
    out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t->value.utf8string)),
               static_cast<size_t>(ASN1_STRING_length(t->value.utf8string)));
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return true;
}

// The structure is zeroed without releasing what it pointed to, so one that was filled before must
// go through ClearCertInfo first. Zeroing also lets a failure halfway release just the texts made
// so far.
void FillCertInfo(X509* cert, MP_CERT_INFO* info) {
  std::memset(info, 0, sizeof *info);
  const X509_NAME* subj = X509_get_subject_name(cert);
  const X509_NAME* iss = X509_get_issuer_name(cert);
  try {
    // X.509 encodes the version from zero: a stored 2 is reported as 3.
    info->version = static_cast<int32_t>(X509_get_version(cert) + 1);
    info->serial = Dup(SerialHex(cert));
    info->notBefore = Dup(TimeText(X509_get0_notBefore(cert)));
    info->notAfter = Dup(TimeText(X509_get0_notAfter(cert)));
    info->issuer = Dup(OneLine(iss));
    info->issuerCN = Dup(NameEntry(iss, "2.5.4.3"));
    info->issuerO = Dup(NameEntry(iss, "2.5.4.10"));
    info->issuerOU = Dup(NameEntry(iss, "2.5.4.11"));
    info->issuerC = Dup(NameEntry(iss, "2.5.4.6"));
    info->issuerEmail = Dup(NameEntry(iss, "1.2.840.113549.1.9.1"));
    info->subject = Dup(OneLine(subj));
    info->subjectC = Dup(NameEntry(subj, "2.5.4.6"));
    info->subjectST = Dup(NameEntry(subj, "2.5.4.8"));
    info->subjectL = Dup(NameEntry(subj, "2.5.4.7"));
    info->subjectO = Dup(NameEntry(subj, "2.5.4.10"));
    info->subjectOU = Dup(NameEntry(subj, "2.5.4.11"));
    info->subjectEmail = Dup(NameEntry(subj, "1.2.840.113549.1.9.1"));
    info->subjectTitle = Dup(NameEntry(subj, "2.5.4.12"));
    info->commonName = Dup(NameEntry(subj, "2.5.4.3"));
    // The key may be null here; both helpers that receive it accept that, and the other fields are
    // still filled.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    ERR_clear_error();
    info->publicKeyAlgorithm = Dup(KeyAlgorithmName(key));
    info->publicKey = Dup(PublicKeyText(key));
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&sig, &alg, cert);
    info->signatureAlgorithm = Dup(alg ? OidText(alg->algorithm) : std::string());
    BioPtr bio = OutBio();
    if (sig) X509_signature_dump(bio.get(), sig, 8);
    info->signature = Dup(BioText(bio.get()));
    BioPtr text = OutBio();
    X509_print_ex(text.get(), cert, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB, 0);
    ERR_clear_error();
    info->text = Dup(BioText(text.get()));
  } catch (...) {
    ClearCertInfo(info);
    throw;
  }
}

void ClearCertInfo(MP_CERT_INFO* info) {
  if (!info) return;
  // This list must match the text fields that FillCertInfo sets: a field added there and left out
  // here would leak.
  char** texts[] = {&info->serial, &info->notBefore, &info->notAfter, &info->issuer, &info->issuerCN,
                    &info->issuerO, &info->issuerOU, &info->issuerC, &info->issuerEmail, &info->subject,
                    &info->subjectC, &info->subjectST, &info->subjectL, &info->subjectO, &info->subjectOU,
                    &info->subjectEmail, &info->subjectTitle, &info->commonName, &info->publicKeyAlgorithm,
                    &info->publicKey, &info->signatureAlgorithm, &info->signature, &info->text};
  for (char** t : texts) {
    FreeAllocated(*t);
    *t = nullptr;
  }
  info->version = 0;
}

// Follows FillCertInfo's pattern: zero first, then fill, and on failure release through
// ClearRequestInfo and rethrow. A structure already filled must be cleared before it is passed
// again.
void FillRequestInfo(X509_REQ* req, MP_REQUEST_INFO* info) {
  std::memset(info, 0, sizeof *info);
  const X509_NAME* subj = X509_REQ_get_subject_name(req);
  try {
    info->version = static_cast<int32_t>(X509_REQ_get_version(req) + 1);
    info->subject = Dup(OneLine(subj));
    info->commonName = Dup(NameEntry(subj, "2.5.4.3"));
    info->country = Dup(NameEntry(subj, "2.5.4.6"));
    info->state = Dup(NameEntry(subj, "2.5.4.8"));
    info->locality = Dup(NameEntry(subj, "2.5.4.7"));
    info->organization = Dup(NameEntry(subj, "2.5.4.10"));
    info->organizationalUnit = Dup(NameEntry(subj, "2.5.4.11"));
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    ERR_clear_error();
    info->publicKeyAlgorithm = Dup(KeyAlgorithmName(key));
    info->publicKey = Dup(PublicKeyText(key));
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_REQ_get0_signature(req, &sig, &alg);
    info->signatureAlgorithm = Dup(alg ? OidText(alg->algorithm) : std::string());
    BioPtr text = OutBio();
    X509_REQ_print_ex(text.get(), req, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB, 0);
    ERR_clear_error();
    info->text = Dup(BioText(text.get()));
  } catch (...) {
    ClearRequestInfo(info);
    throw;
  }
}

void ClearRequestInfo(MP_REQUEST_INFO* info) {
  if (!info) return;
  char** texts[] = {&info->subject, &info->commonName, &info->country, &info->state,
                    &info->locality, &info->organization, &info->organizationalUnit, &info->publicKeyAlgorithm,
                    &info->publicKey, &info->signatureAlgorithm, &info->text};
  for (char** t : texts) {
    FreeAllocated(*t);
    *t = nullptr;
  }
  info->version = 0;
}

// Compares text exactly, so the caller supplies the serial in SerialHex's form. Own certificates
// are searched before CAs and the first match wins; serials are unique per issuer only, so two
// issuers may share one. Null means no match.
X509Ptr FindLoadedCert(const std::string& serialHex) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto* list : {&s.certs, &s.cas})
    for (const auto& c : *list)
      if (SerialHex(c.get()) == serialHex) return Dup(c.get());
  return nullptr;
}

namespace {
// Called by libcrypto for each check of the chain; returning 1 lets verification go on. The
// waivers cover just expired and not yet valid: a time field that cannot be read, or a missing
// CRL, still fails.
int VerifyCallback(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  const uint32_t flags = *static_cast<const uint32_t*>(X509_STORE_CTX_get_app_data(ctx));
  const int err = X509_STORE_CTX_get_error(ctx);
  if ((flags & MP_VERIFY_NO_CERT_TIME) && (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID))
    return 1;
  if ((flags & MP_VERIFY_NO_CRL_TIME) && (err == X509_V_ERR_CRL_HAS_EXPIRED || err == X509_V_ERR_CRL_NOT_YET_VALID))
    return 1;
  return 0;
}

// The issuer among the trusted CAs. CAs of one name may differ in key (a renewed CA, or the CAs
// of two engine objects in one process), and a certificate without an authority key identifier
// names its issuer by name only: the CA whose key verifies the certificate is the issuer; with
// none, the first CA of that name, so the chain reports the signature failure.
int GetIssuerByKey(X509** issuer, X509_STORE_CTX* ctx, X509* x) {
  *issuer = nullptr;
  STACK_OF(X509)* found = X509_STORE_CTX_get1_certs(ctx, X509_get_issuer_name(x));
  if (!found) return 0;
  X509* fallback = nullptr;
  for (int i = 0; i < sk_X509_num(found) && !*issuer; ++i) {
    X509* c = sk_X509_value(found, i);
    // Compares names, key identifiers and key usage without touching the signature. Two CAs of one
    // name can both pass: if the first one's key does not verify x, it stays as fallback while the
    // second is tried.
    if (X509_check_issued(c, x) != X509_V_OK) continue;
    if (!fallback) fallback = c;
    EVP_PKEY* key = X509_get0_pubkey(c);
    if (key && X509_verify(x, key) == 1) *issuer = c;
  }
  ERR_clear_error();
  if (!*issuer) *issuer = fallback;
  // The caller receives a reference of its own, taken before the stack and its references are
  // released below.
  if (*issuer) X509_up_ref(*issuer);
  sk_X509_pop_free(found, X509_free);
  return *issuer ? 1 : 0;
}
}  // namespace

// Returns 0 for a pass, otherwise an error code. After the cache lookup, the trust lists are
// copied into a private store under the lock, the chain is checked without it, and a pass is
// remembered.
int32_t VerifyCert(X509* cert, STACK_OF(X509)* untrusted, uint32_t flags) {
  if (flags & MP_VERIFY_NO_CHAIN) return 0;
  // A signer's certificate that passed against the same CAs and CRLs a moment ago passes again:
  // signing then costs one signature, not two.
  constexpr int64_t kFreshSeconds = 60;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdLen = 0;
  std::string digest;
  // With extra certificates from the caller the outcome depends on them too, so the digest stays
  // empty and the cache is neither read nor written.
  if (!untrusted && X509_digest(cert, EVP_sha256(), md, &mdLen) == 1) digest.assign(reinterpret_cast<char*>(md), mdLen);
  uint64_t generation = 0;
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    generation = s.trustGeneration;
    if (!digest.empty()) {
      // A hit needs the same trust generation and identical flags, so a pass under looser flags
      // does not serve a stricter call. A pass stored at second 100 counts at 159 but not at 160.
      auto it = s.verified.find(digest);
      if (it != s.verified.end() && std::get<0>(it->second) == generation && std::get<1>(it->second) == flags &&
          now - std::get<2>(it->second) < kFreshSeconds)
        return 0;
    }
  }
  StorePtr store(CheckPtr(X509_STORE_new(), MP_E_NO_MEMORY, "X509_STORE_new"));
  bool issuerCrl = false;
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Read again under the same lock as the lists, so the number stored with the result belongs to
    // exactly these CAs and CRLs, even if it moves while the chain is checked.
    generation = s.trustGeneration;
    for (const auto& ca : s.cas) X509_STORE_add_cert(store.get(), ca.get());
    for (const auto& crl : s.crls) {
      X509_STORE_add_crl(store.get(), crl.get());
      if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) == 0) issuerCrl = true;
    }
  }
  ERR_clear_error();
  // Without MP_VERIFY_CRL_OPTIONAL a missing CRL is a failure. With it, revocation is checked once
  // a loaded CRL bears the issuer's name. This flag covers the leaf certificate, not the CAs above
  // it.
  if (!(flags & MP_VERIFY_CRL_OPTIONAL) || issuerCrl) X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
  X509_STORE_set_get_issuer(store.get(), GetIssuerByKey);
  X509_STORE_CTX* ctx = CheckPtr(X509_STORE_CTX_new(), MP_E_NO_MEMORY, "X509_STORE_CTX_new");
  int32_t result = 0;
  // The callback reads the flags through a pointer to this local, which has to outlive
  // X509_verify_cert.
  uint32_t f = flags;
  if (!X509_STORE_CTX_init(ctx, store.get(), cert, untrusted)) {
    result = MP_E_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
  } else {
    X509_STORE_CTX_set_app_data(ctx, &f);
    X509_STORE_CTX_set_verify_cb(ctx, VerifyCallback);
    // An error waived by the callback can remain in the context after a pass, so the error is read
    // only when verification failed.
    if (X509_verify_cert(ctx) != 1) {
      // Expiry, for example, is returned as OpenSSL's 10. A failure that carries error 0 would
      // read as a pass to the caller, so it is turned into the general code.
      int err = X509_STORE_CTX_get_error(ctx);
      // OpenSSL's own reason, also past the library's classic codes 2..23 (an invalid CA, an
      // unknown critical extension, a path too long): no library code lies in that range.
      result = err > 0 && err < MP_E_NO_MEMORY ? err : MP_E_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
    }
  }
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  // Failures are not remembered, so each retry checks again. The time stored is the one taken on
  // entry, so the period runs from the start of the check.
  if (result == 0 && !digest.empty()) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.verified.size() > 256) s.verified.clear();
    s.verified[digest] = std::make_tuple(generation, flags, now);
  }
  return result;
}

}  // namespace mp
