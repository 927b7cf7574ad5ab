// mp_cms: CMS signatures, envelopes and message inspection over OpenSSL and the GOST engine.
#include "mp_cms.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "mp_store.h"
#include "platform/gost_engine.h"
#include "mp_x509.h"

namespace mp {

namespace {
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

BioPtr MemIn(std::string_view b) {
  return BioPtr(CheckPtr(BIO_new_mem_buf(b.data(), static_cast<int>(b.size())), MP_E_NO_MEMORY, "BIO_new_mem_buf"));
}

std::string ToDer(CMS_ContentInfo* cms) {
  unsigned char* p = nullptr;
  int n = i2d_CMS_ContentInfo(cms, &p);
  Check(n > 0, MP_E_ASN1_ENCODE, "i2d_CMS_ContentInfo");
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

const EVP_MD* GostDigest(int nid) {
  const EVP_MD* md = Gost() ? ENGINE_get_digest(Gost(), nid) : nullptr;
  if (!md) Fail(MP_E_DIGEST_ALGORITHM, "the GOST digest is not available");
  return md;
}

// Frees the digest BIOs that CMS_dataInit put in front of a caller's content BIO.
void FreeChain(BIO* chain, BIO* content) {
  if (!content) {
    BIO_free_all(chain);
    return;
  }
  while (chain && chain != content) {
    BIO* next = BIO_pop(chain);
    BIO_free(chain);
    chain = next;
  }
}
}  // namespace

const EVP_MD* DigestFor(EVP_PKEY* key, const std::string& digestName) {
  switch (key ? EVP_PKEY_get_base_id(key) : 0) {
    case NID_id_GostR3410_2001:
      return GostDigest(NID_id_GostR3411_94);
    case NID_id_GostR3410_2012_256:
      return GostDigest(NID_id_GostR3411_2012_256);
    case NID_id_GostR3410_2012_512:
      return GostDigest(NID_id_GostR3411_2012_512);
    default:
      break;
  }
  const std::string n = Upper(digestName);
  if (n == "SHA1") return EVP_sha1();
  if (n == "SHA256" || n == "R3410-R3411" || n.empty()) return EVP_sha256();
  if (n == "SHA512") return EVP_sha512();
  Fail(MP_E_DIGEST_ALGORITHM, "digest " + digestName + " does not fit the key");
}

const EVP_CIPHER* CipherByName(const std::string& name) {
  const std::string n = Upper(name);
  if (n == "RUS-GAMMAR" || n == "GOST89" || n == "GOST28147") {
    const EVP_CIPHER* c = Gost() ? ENGINE_get_cipher(Gost(), NID_id_Gost28147_89) : nullptr;
    if (!c) Fail(MP_E_CIPHER_ALGORITHM, "GOST 28147-89 is not available");
    return c;
  }
  if (n == "DES-EDE3-CBC") return EVP_des_ede3_cbc();
  if (n == "AES-128-CBC") return EVP_aes_128_cbc();
  if (n == "AES-256-CBC") return EVP_aes_256_cbc();
  Fail(MP_E_CIPHER_ALGORITHM, "unknown cipher " + name);
}

CmsPtr ParseCms(std::string_view bytes) {
  if (bytes.empty()) Fail(MP_E_ASN1_DECODE, "empty message");
  CMS_ContentInfo* cms = DecodePemOrDer<CMS_ContentInfo>(bytes, PEM_read_bio_CMS, d2i_CMS_ContentInfo);
  Check(cms != nullptr, MP_E_ASN1_DECODE, "d2i_CMS_ContentInfo");
  return CmsPtr(cms);
}

std::string SignWith(X509* cert, EVP_PKEY* key, std::string_view content, bool withCert) {
  const Settings st = CurrentSettings();
  const unsigned flags = CMS_BINARY | CMS_PARTIAL;
  CmsPtr cms(CheckPtr(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags), MP_E_SIGN_INIT, "CMS_sign"));
  unsigned sflags = CMS_BINARY | CMS_NOSMIMECAP | (withCert ? 0 : CMS_NOCERTS) |
                    ((st.pkcs7Flags & MP_PKCS7_SIGNED_ATTRIBUTES) ? 0 : CMS_NOATTR);
  CheckPtr(CMS_add1_signer(cms.get(), cert, key, DigestFor(key, st.digest), sflags), MP_E_SIGN_INIT, "CMS_add1_signer");
  BioPtr in = MemIn(content);
  Check(CMS_final(cms.get(), in.get(), nullptr, flags) == 1, MP_E_SIGN_FINAL, "CMS_final");
  return ToDer(cms.get());
}

int32_t SignBuffer(MP_SIGN_CTX* ctx, std::string_view in, void** out, int32_t* outLength, bool detach) {
  if (ctx->signers.empty()) Fail(MP_E_SIGNER_INFO, "no signer");
  const Settings st = CurrentSettings();
  std::vector<PkeyPtr> keys;
  for (const auto& cert : ctx->signers) {
    PkeyPtr key = FindLoadedKey(X509_get0_pubkey(cert.get()));
    if (!key) Fail(MP_E_KEY_NOT_LOADED, "no private key for signer " + SerialHex(cert.get()));
    if (int32_t v = VerifyCert(cert.get(), nullptr, st.verifyFlags)) return v;
    keys.push_back(std::move(key));
  }
  const unsigned flags = CMS_BINARY | CMS_PARTIAL | (detach ? CMS_DETACHED : 0);
  CmsPtr cms(CheckPtr(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags), MP_E_SIGN_INIT, "CMS_sign"));
  const unsigned sflags = CMS_BINARY | CMS_NOSMIMECAP | (st.insertCert ? 0 : CMS_NOCERTS) |
                          ((st.pkcs7Flags & MP_PKCS7_SIGNED_ATTRIBUTES) ? 0 : CMS_NOATTR);
  for (size_t i = 0; i < keys.size(); ++i)
    CheckPtr(CMS_add1_signer(cms.get(), ctx->signers[i].get(), keys[i].get(), DigestFor(keys[i].get(), st.digest), sflags),
             MP_E_SIGN_INIT, "CMS_add1_signer");
  BioPtr data = MemIn(in);
  Check(CMS_final(cms.get(), data.get(), nullptr, flags) == 1, MP_E_SIGN_FINAL, "CMS_final");
  return PutOutput(ToDer(cms.get()), out, outLength);
}

int32_t CheckSign(MP_SIGN_CTX* ctx, std::string_view message, void** out, int32_t* outLength, bool attached,
                  const void* data, int32_t dataLength) {
  ctx->status.clear();
  ctx->signatureCerts.clear();
  CmsPtr cms = ParseCms(message);
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) Fail(MP_E_NOT_SIGNED, "not a signed-data message");
  const bool embedded = CMS_get0_content(cms.get()) && *CMS_get0_content(cms.get());
  if (!attached && !data) Fail(MP_E_NULL_PARAM, "no data for a detached signature");
  if (attached && !embedded) Fail(MP_E_NOT_SIGNED, "the message holds no content");
  const Settings st = CurrentSettings();

  BioPtr content;
  if (!attached) content = MemIn(std::string_view(static_cast<const char*>(data), static_cast<size_t>(std::max(dataLength, 0))));
  BIO* chain = CMS_dataInit(cms.get(), content.get());
  Check(chain != nullptr, MP_E_READ_INPUT, "CMS_dataInit");
  std::string plain;
  char buf[16384];
  int n;
  while ((n = BIO_read(chain, buf, sizeof buf)) > 0) plain.append(buf, static_cast<size_t>(n));

  X509Stack embeddedCerts(CMS_get1_certs(cms.get()));
  // The signers the caller named are the only certificates a signature may be checked with;
  // a caller that named none lets the message's and the loaded certificates serve.
  std::vector<X509Ptr> candidates;
  for (const auto& c : ctx->signers) candidates.push_back(Dup(c.get()));
  if (candidates.empty()) {
    for (int i = 0; embeddedCerts && i < sk_X509_num(embeddedCerts.get()); ++i)
      candidates.push_back(Dup(sk_X509_value(embeddedCerts.get(), i)));
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& c : s.certs) candidates.push_back(Dup(c.get()));
  }

  STACK_OF(CMS_SignerInfo)* sinfos = CMS_get0_SignerInfos(cms.get());
  const int count = sinfos ? sk_CMS_SignerInfo_num(sinfos) : 0;
  for (int i = 0; i < count; ++i) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sinfos, i);
    X509* cert = nullptr;
    for (const auto& c : candidates)
      if (CMS_SignerInfo_cert_cmp(si, c.get()) == 0) {
        cert = c.get();
        break;
      }
    if (!cert) {
      ctx->status.push_back(MP_E_SIGNER_CERT_NOT_FOUND);
      ctx->signatureCerts.emplace_back();
      continue;
    }
    CMS_SignerInfo_set1_signer_cert(si, cert);
    bool ok = CMS_signed_get_attr_count(si) < 0 || CMS_SignerInfo_verify(si) == 1;
    ok = ok && CMS_SignerInfo_verify_content(si, chain) == 1;
    ERR_clear_error();
    int32_t status = ok ? VerifyCert(cert, embeddedCerts.get(), st.verifyFlags) : MP_E_SIGNATURE_NOT_CONFIRMED;
    ctx->status.push_back(status);
    ctx->signatureCerts.push_back(Dup(cert));
  }
  FreeChain(chain, content.get());
  if (count == 0) return MP_E_NO_SIGNATURES;

  int32_t result = 0;
  bool confirmed = false;
  for (int32_t s : ctx->status) {
    if (s != 0) result = count == 1 ? s : MP_E_UNCONFIRMED_SIGNATURES;
    confirmed = confirmed || s == 0;
  }
  // The content is handed out only when a signature vouches for it: a message that fails its
  // check leaves the caller's buffer as it was.
  if (attached && out && confirmed) {
    int32_t put = PutOutput(plain, out, outLength);
    if (put != 0) return put;
  }
  return result;
}

int32_t Encrypt(MP_CIPHER_CTX* ctx, std::string_view in, void** out, int32_t* outLength) {
  if (ctx->recipients.empty()) Fail(MP_E_RECIPIENT_INFO, "no recipient");
  const Settings st = CurrentSettings();
  const EVP_CIPHER* cipher = CipherByName(st.cipher);
  BioPtr data = MemIn(in);
  CmsPtr cms(CheckPtr(CMS_encrypt(nullptr, nullptr, cipher, CMS_BINARY | CMS_PARTIAL), MP_E_SIGN_INIT, "CMS_encrypt"));
  // Key parameters are set when the content key exists: the GOST key transport needs it.
  for (const auto& c : ctx->recipients)
    CheckPtr(CMS_add1_recipient_cert(cms.get(), c.get(), CMS_BINARY | CMS_KEY_PARAM), MP_E_RECIPIENT_INFO,
             "CMS_add1_recipient_cert");
  Check(CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY) == 1, MP_E_SIGN_FINAL, "CMS_final");
  return PutOutput(ToDer(cms.get()), out, outLength);
}

int32_t Decrypt(std::string_view in, void** out, int32_t* outLength) {
  CmsPtr cms = ParseCms(in);
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped) Fail(MP_E_NOT_ENCRYPTED, "not an enveloped-data message");
  // The recipient whose certificate is loaded with its private key.
  X509Ptr cert;
  PkeyPtr key;
  {
    std::vector<X509Ptr> certs;
    {
      State& s = S();
      std::lock_guard<std::mutex> lock(s.mu);
      for (const auto& c : s.certs) certs.push_back(Dup(c.get()));
    }
    STACK_OF(CMS_RecipientInfo)* ris = CMS_get0_RecipientInfos(cms.get());
    for (int i = 0; ris && i < sk_CMS_RecipientInfo_num(ris) && !key; ++i) {
      CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(ris, i);
      if (CMS_RecipientInfo_type(ri) != CMS_RECIPINFO_TRANS) continue;
      for (const auto& c : certs) {
        if (CMS_RecipientInfo_ktri_cert_cmp(ri, c.get()) != 0) continue;
        if (PkeyPtr k = FindLoadedKey(X509_get0_pubkey(c.get()))) {
          cert = Dup(c.get());
          key = std::move(k);
          break;
        }
      }
    }
    ERR_clear_error();
  }
  if (!key) Fail(MP_E_KEY_NOT_LOADED, "no loaded key of a recipient");
  if (!plat::ossl::EnvelopeCipherParamsSound(cms.get())) Fail(MP_E_DECRYPT, "damaged GOST 28147-89 cipher parameters");
  BioPtr plain(CheckPtr(BIO_new(BIO_s_mem()), MP_E_NO_MEMORY, "BIO_new"));
  Check(CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, plain.get(), CMS_BINARY) == 1, MP_E_DECRYPT, "CMS_decrypt");
  char* p = nullptr;
  long n = BIO_get_mem_data(plain.get(), &p);
  return PutOutput(std::string(p, static_cast<size_t>(n)), out, outLength);
}

}  // namespace mp
