// messages: CMS over OpenSSL, and the decoding message kept as DER parts so that controls
// change only what they name (an unauthenticated attribute leaves the signed bytes alone).
#include "messages.h"

#include <climits>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "algorithms.h"
#include "asn.h"
#include "der.h"
#include "flat.h"
#include "platform/gost_engine.h"
#include "platform/library.h"

namespace capi {

namespace {

// Builds and opens whole CMS messages in memory, one call per message. The signing and encrypting
// paths create a partial CMS structure, attach signers or recipients, and only then run CMS_final,
// because that step computes the digests, signatures or ciphertext; Der turns the result into
// bytes. The reading paths go through ParseCms, check the content type, find a certificate and
// then process the content. Failures leave as exceptions from Check, CheckSsl, Fail and
// FailOpenSsl, so OpenSSL objects sit in owning pointers or are freed by hand before a throw.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// An empty vector has no data pointer, and OpenSSL gives no BIO for a null buffer: an empty
// document reads from a byte of its own.
const uint8_t kNoBytes = 0;
// The BIO reads the caller's memory without copying it, so the data must outlive the BIO. The
// length is narrowed to int, which is why SignMessage checks n against INT_MAX before it calls
// this.
Bio MemBio(const uint8_t* data, size_t n) { return Bio(BIO_new_mem_buf(n ? data : &kNoBytes, static_cast<int>(n))); }
Bio MemBio(const Bytes& b) { return MemBio(b.data(), b.size()); }
// Copies the bytes out, because the pointer from BIO_get_mem_data belongs to the BIO and dies with
// it.
Bytes BioBytes(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return Bytes(p, p + n);
}

// The returned pointer owns its X509 reference and releases it when it goes out of scope.
X509Ptr X509Of(const CERT_CONTEXT& c) {
  X509* x = SharedX509(*CertOf(&c));
  if (!x) FailOpenSsl("d2i_X509", CRYPT_E_ASN1_ERROR);
  return X509Ptr(x);
}

Bytes Der(CMS_ContentInfo* cms) { return ToDer(cms, i2d_CMS_ContentInfo, "i2d_CMS_ContentInfo", CRYPT_E_MSG_ERROR); }

// The GOST engine is tried before decoding and its absence is no error at this point. d2i moves
// the pointer it is given, so it works on the copy q. Null or empty input is refused before
// OpenSSL sees it.
Cms ParseCms(const uint8_t* p, size_t n) {
  TryGostEngine();
  Check(p != nullptr && n > 0, CAPI_E_INVALIDARG);
  const unsigned char* q = p;
  CMS_ContentInfo* c = d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(n));
  if (!c) FailOpenSsl("d2i_CMS_ContentInfo", CRYPT_E_ASN1_BADTAG);
  return Cms(c);
}

// Goes from OID to algorithm id to OpenSSL digest. A null OID and an id with no digest both end in
// CRYPT_E_UNKNOWN_ALGO, so callers never receive a null digest.
const EVP_MD* MdOfOid(LPCSTR oid) {
  Check(oid != nullptr, CRYPT_E_UNKNOWN_ALGO);
  const EVP_MD* md = DigestOfAlg(HashAlgOfOid(oid));
  Check(md != nullptr, CRYPT_E_UNKNOWN_ALGO);
  return md;
}

const EVP_CIPHER* CipherOfOid(LPCSTR oid) {
  Check(oid != nullptr, CRYPT_E_UNKNOWN_ALGO);
  std::string_view o(oid);
  // GOST needs the engine, so here its loading is demanded and not just tried. The cipher
  // registered by name is preferred; the algorithm table's own cipher serves when the name is not
  // found.
  if (o == szOID_CP_GOST_28147) {
    EnsureGostEngine();
    const EVP_CIPHER* c = EVP_get_cipherbyname("gost89");
    return c ? c : CipherOfAlg(CALG_G28147)->cipher();
  }
  if (o == szOID_RSA_DES_EDE3_CBC) return EVP_des_ede3_cbc();
  if (o == "2.16.840.1.101.3.4.1.2") return EVP_aes_128_cbc();
  if (o == szOID_NIST_AES256_CBC) return EVP_aes_256_cbc();
  Fail(CRYPT_E_UNKNOWN_ALGO);
}

// The certificate of a signer: from the caller's callback, else from the message's own set.
CertCtx* SignerCert(const CRYPT_VERIFY_MESSAGE_PARA& para, CMS_SignerInfo* si, STACK_OF(X509)* certs, const uint8_t* msg,
                    size_t n) {
  // These three are get0 results: they belong to the SignerInfo and must not be freed here. A
  // signer is named either by issuer and serial or by key identifier, and the pointers of the
  // unused form stay null.
  ASN1_OCTET_STRING* keyid = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  CheckSsl(CMS_SignerInfo_get0_signer_id(si, &keyid, &issuer, &serial), "get0_signer_id", CRYPT_E_SIGNER_NOT_FOUND);
  if (para.pfnGetSignerCertificate) {
    // The callback is asked by issuer and serial through a CERT_INFO, so a signer named only by
    // key identifier cannot be looked up this way.
    Check(issuer && serial, CRYPT_E_SIGNER_NOT_FOUND);
    unsigned char* ip = nullptr;
    // Given a null output pointer, i2d allocates the buffer itself, hence the OPENSSL_free calls
    // below.
    int in = i2d_X509_NAME(issuer, &ip);
    unsigned char* sp = nullptr;
    int sn = i2d_ASN1_INTEGER(serial, &sp);
    der::Tlv st;
    der::Read(sp, static_cast<size_t>(sn), st);
    // CERT_INFO holds the serial with its least significant byte first, while DER has the most
    // significant first. The DER integer 02 02 01 A5 has the content 01 A5, and the callback gets
    // A5 01.
    Bytes le = Reversed(st.content, st.len);
    CERT_INFO id{};
    id.Issuer = {static_cast<DWORD>(in), ip};
    id.SerialNumber = {static_cast<DWORD>(le.size()), le.data()};
    // The message's certificates as a store for the callback.
    Store* s = StoreFromPkcs7(msg, n);
    PCCERT_CONTEXT got = para.pfnGetSignerCertificate(para.pvGetArg, X509_ASN_ENCODING, &id, s);
    // The store is open only for the length of the callback. It and both buffers are released
    // before the result is checked, so a callback that finds nothing leaks none of them.
    CloseStore(s, 0);
    OPENSSL_free(ip);
    OPENSSL_free(sp);
    Check(got != nullptr, CRYPT_E_SIGNER_NOT_FOUND);
    return CertOf(got);  // the callback's reference passes to the caller
  }
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    X509* x = sk_X509_value(certs, i);
    // Zero means a match. The comparison follows whichever identifier the signer uses, so signers
    // named by key identifier are found here too.
    if (CMS_SignerInfo_cert_cmp(si, x) == 0) {
      return CertCtxOfX509(x);
    }
  }
  Fail(CRYPT_E_SIGNER_NOT_FOUND);
}

}  // namespace

Bytes SignMessage(const CRYPT_SIGN_MESSAGE_PARA& para, bool detached, const uint8_t* data, size_t n) {
  Check(para.cbSize >= offsetof(CRYPT_SIGN_MESSAGE_PARA, cAuthAttr), CAPI_E_INVALIDARG);
  Check(para.pSigningCert != nullptr, CRYPT_E_NO_SIGNER);
  CertCtx* signer = CertOf(para.pSigningCert);
  PKey key = CertPrivateKey(*signer);
  X509Ptr x = X509Of(signer->pub);
  const EVP_MD* md = MdOfOid(para.HashAlgorithm.pszObjId);
  // CMS_PARTIAL keeps CMS_sign from finishing the message, which leaves room for the signer,
  // attributes, certificates and CRLs. CMS_BINARY stops the text line-ending conversion that would
  // change the signed bytes.
  unsigned flags = CMS_BINARY | CMS_PARTIAL | (detached ? CMS_DETACHED : 0);
  Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  Check(cms != nullptr, NTE_NO_MEMORY);
  bool hasAuth = para.cAuthAttr > 0;
  // CMS_NOCERTS keeps the signer's certificate from being added by itself: the message carries
  // just those listed in rgpMsgCert. Without authenticated attributes CMS_NOATTR makes the
  // signature cover the content directly; with them OpenSSL also adds its standard signed
  // attributes, the message digest among them.
  unsigned sflags = CMS_BINARY | CMS_NOCERTS | (hasAuth ? 0 : CMS_NOATTR);
  // The SignerInfo belongs to the message, so it is never freed here and stays usable after
  // CMS_final.
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), x.get(), key.get(), md, sflags);
  if (!si) FailOpenSsl("CMS_add1_signer", NTE_BAD_KEY);
  for (DWORD i = 0; i < para.cAuthAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = para.rgAuthAttr[i];
    for (DWORD j = 0; j < a.cValue; ++j) {
      // Each value is encoded as a single-valued attribute of its own, so an entry with cValue 0
      // adds nothing.
      Bytes attr = EncodeAttribute(CRYPT_ATTRIBUTE{a.pszObjId, 1, &a.rgValue[j]});
      const unsigned char* q = attr.data();
      X509_ATTRIBUTE* xa = d2i_X509_ATTRIBUTE(nullptr, &q, static_cast<long>(attr.size()));
      if (!xa) FailOpenSsl("d2i_X509_ATTRIBUTE", CRYPT_E_ASN1_ERROR);
      int ok = CMS_signed_add1_attr(si, xa);
      // The add1 call stored a copy, so ours is freed on success and failure alike, before
      // CheckSsl can throw.
      X509_ATTRIBUTE_free(xa);
      CheckSsl(ok, "CMS_signed_add1_attr", NTE_FAIL);
    }
  }
  for (DWORD i = 0; i < para.cMsgCert; ++i) CheckSsl(CMS_add1_cert(cms.get(), X509Of(*para.rgpMsgCert[i]).get()), "CMS_add1_cert", NTE_FAIL);
  for (DWORD i = 0; i < para.cMsgCrl; ++i) {
    const unsigned char* q = para.rgpMsgCrl[i]->pbCrlEncoded;
    X509_CRL* crl = d2i_X509_CRL(nullptr, &q, para.rgpMsgCrl[i]->cbCrlEncoded);
    if (!crl) FailOpenSsl("d2i_X509_CRL", CRYPT_E_ASN1_ERROR);
    int ok = CMS_add1_crl(cms.get(), crl);
    X509_CRL_free(crl);
    CheckSsl(ok, "CMS_add1_crl", NTE_FAIL);
  }
  Check(n <= INT_MAX, NTE_BAD_LEN);
  Bio in = MemBio(data, n);
  // The content is digested and the signature made here. Whatever the signature must cover has to
  // be in place by now, which is why the authenticated attributes come earlier.
  CheckSsl(CMS_final(cms.get(), in.get(), nullptr, flags), "CMS_final", NTE_FAIL);
  // Unauthenticated attributes lie outside the signature, so they can be attached to the finished
  // SignerInfo without invalidating it. Unlike the authenticated ones, each keeps its values
  // together in one attribute.
  for (DWORD i = 0; i < para.cUnauthAttr; ++i) {
    Bytes attr = EncodeAttribute(para.rgUnauthAttr[i]);
    const unsigned char* q = attr.data();
    X509_ATTRIBUTE* xa = d2i_X509_ATTRIBUTE(nullptr, &q, static_cast<long>(attr.size()));
    if (!xa) FailOpenSsl("d2i_X509_ATTRIBUTE", CRYPT_E_ASN1_ERROR);
    int ok = CMS_unsigned_add1_attr(si, xa);
    X509_ATTRIBUTE_free(xa);
    CheckSsl(ok, "CMS_unsigned_add1_attr", NTE_FAIL);
  }
  return Der(cms.get());
}

Bytes VerifyMessage(const CRYPT_VERIFY_MESSAGE_PARA& para, DWORD index, const uint8_t* msg, size_t n,
                    const Bytes* detachedContent, CertCtx** signerOut) {
  Cms cms = ParseCms(msg, n);
  Check(OBJ_obj2nid(CMS_get0_type(cms.get())) == NID_pkcs7_signed, CRYPT_E_UNEXPECTED_MSG_TYPE);
  STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms.get());
  Check(sis && sk_CMS_SignerInfo_num(sis) > 0, CRYPT_E_NO_SIGNER);
  Check(index < static_cast<DWORD>(sk_CMS_SignerInfo_num(sis)), CRYPT_E_NO_SIGNER);
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sis, static_cast<int>(index));
  // The get1 call returns a stack with its own references, or null when the message carries no
  // certificates. It has to be released on the throwing path as well as the normal one.
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  CertCtx* signer = nullptr;
  try {
    signer = SignerCert(para, si, certs, msg, n);
  } catch (...) {
    sk_X509_pop_free(certs, X509_free);
    throw;
  }
  sk_X509_pop_free(certs, X509_free);
  // Frees the signer's context on each exit, including a throw, unless ownership has passed to
  // signerOut at the end.
  struct Guard {
    CertCtx* c;
    ~Guard() {
      if (c) FreeCert(c);
    }
  } keep{signer};
  X509Ptr x = X509Of(signer->pub);
  // Only the asked SignerInfo is checked, with its own certificate: the message's other signers
  // neither need certificates here nor decide this one's answer.
  Bio content = detachedContent ? MemBio(*detachedContent) : Bio();
  ASN1_OCTET_STRING** embedded = CMS_get0_content(cms.get());
  // Without detached content the message must carry its own. When detached content is given, that
  // is what gets hashed, through the BIO passed to CMS_dataInit.
  if (!detachedContent && (!embedded || !*embedded)) Fail(CRYPT_E_MSG_ERROR);
  BIO* chain = CMS_dataInit(cms.get(), content.get());
  if (!chain) {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    Fail(ERR_GET_REASON(e) == CMS_R_NO_CONTENT ? CRYPT_E_MSG_ERROR : NTE_BAD_SIGNATURE);
  }
  // CMS_dataInit put digest BIOs in front of the caller's content: they go, the content stays.
  auto freeChain = [&] {
    while (chain && chain != content.get()) {
      BIO* next = BIO_pop(chain);
      BIO_free(chain);
      chain = next;
    }
  };
  Bytes plain;
  unsigned char buf[16384];
  // Reading to the end is what feeds the digest BIOs, so this loop must finish before the content
  // is verified. The same pass collects the plain content to return.
  int got;
  while ((got = BIO_read(chain, buf, sizeof buf)) > 0) plain.insert(plain.end(), buf, buf + got);
  CMS_SignerInfo_set1_signer_cert(si, x.get());
  // With no signed attributes the count is negative, and there is no attribute signature to check:
  // the next call verifies the signature over the content itself. With signed attributes, this
  // step checks the signature over them and the next compares their message digest with the
  // computed one.
  bool ok = CMS_signed_get_attr_count(si) < 0 || CMS_SignerInfo_verify(si) == 1;
  ok = ok && CMS_SignerInfo_verify_content(si, chain) == 1;
  // The chain is needed until the content check is done and is taken down before any failure is
  // raised. For embedded content there is no caller BIO, so the loop runs to null.
  freeChain();
  ERR_clear_error();
  if (!ok) Fail(NTE_BAD_SIGNATURE);
  if (signerOut) {
    *signerOut = signer;
    keep.c = nullptr;
  }
  return plain;
}

Bytes EncryptMessage(const CRYPT_ENCRYPT_MESSAGE_PARA& para, DWORD count, PCCERT_CONTEXT* recipients, const Bytes& data) {
  Check(count > 0 && recipients != nullptr, CAPI_E_INVALIDARG);
  TryGostEngine();
  const EVP_CIPHER* cipher = CipherOfOid(para.ContentEncryptionAlgorithm.pszObjId);
  Bio in = MemBio(data);
  // CMS_PARTIAL postpones the encryption until the recipients are in. CMS_final then reads the
  // data through a fresh BIO.
  Cms cms(CMS_encrypt(nullptr, in.get(), cipher, CMS_BINARY | CMS_PARTIAL));
  if (!cms) FailOpenSsl("CMS_encrypt", CRYPT_E_UNKNOWN_ALGO);
  for (DWORD i = 0; i < count; ++i) {
    X509Ptr x = X509Of(*recipients[i]);
    EVP_PKEY* pk = X509_get0_pubkey(x.get());
    // RSA recipients take the short call; other key types go through CMS_add1_recipient with
    // CMS_KEY_PARAM.
    bool rsa = pk && EVP_PKEY_get_base_id(pk) == EVP_PKEY_RSA;
    // GOST key transport sets its parameters when the content key is known, not on adding.
    CMS_RecipientInfo* ri = rsa ? CMS_add1_recipient_cert(cms.get(), x.get(), 0)
                                : CMS_add1_recipient(cms.get(), x.get(), nullptr, nullptr, CMS_KEY_PARAM);
    if (!ri) FailOpenSsl("CMS_add1_recipient", CRYPT_E_UNKNOWN_ALGO);
  }
  Bio again = MemBio(data);
  CheckSsl(CMS_final(cms.get(), again.get(), nullptr, CMS_BINARY), "CMS_final", NTE_FAIL);
  return Der(cms.get());
}

Bytes DecryptMessage(const CRYPT_DECRYPT_MESSAGE_PARA& para, const uint8_t* msg, size_t n, CertCtx** recipientOut) {
  Cms cms = ParseCms(msg, n);
  Check(OBJ_obj2nid(CMS_get0_type(cms.get())) == NID_pkcs7_enveloped, CRYPT_E_UNEXPECTED_MSG_TYPE);
  // Must pass before a key is looked up or used; otherwise the message is refused with
  // NTE_BAD_DATA.
  Check(plat::ossl::EnvelopeCipherParamsSound(cms.get()), NTE_BAD_DATA);
  STACK_OF(CMS_RecipientInfo)* ris = CMS_get0_RecipientInfos(cms.get());
  for (int i = 0; ris && i < sk_CMS_RecipientInfo_num(ris); ++i) {
    CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(ris, i);
    // Only key transport recipients are considered, since the certificate comparison below works
    // on that kind alone.
    if (CMS_RecipientInfo_type(ri) != CMS_RECIPINFO_TRANS) continue;
    for (DWORD s = 0; s < para.cCertStore; ++s) {
      Store* store = StoreOf(para.rghCertStore[s]);
      CertCtx* c = EnumCerts(*store, nullptr);
      while (c) {
        X509Ptr x = X509Of(c->pub);
        if (CMS_RecipientInfo_ktri_cert_cmp(ri, x.get()) == 0) {
          PKey key;
          try {
            key = CertPrivateKey(*c);
          } catch (const Error&) {
            // A matching certificate without a usable private key is not the end: another store
            // may hold the same certificate with its key.
            c = EnumCerts(*store, c);
            continue;
          }
          Bio out(BIO_new(BIO_s_mem()));
          int rc = CMS_decrypt(cms.get(), key.get(), x.get(), nullptr, out.get(), CMS_BINARY);
          // The first match with a private key decides. If decryption fails with it, the call
          // fails and no further recipients or stores are tried.
          if (rc != 1) {
            FreeCert(c);
            FailOpenSsl("CMS_decrypt", NTE_BAD_DATA);
          }
          // Returning here cuts the enumeration short, so the current context is either handed to
          // the caller or freed.
          if (recipientOut)
            *recipientOut = c;
          else
            FreeCert(c);
          return BioBytes(out.get());
        }
        c = EnumCerts(*store, c);
      }
    }
  }
  ERR_clear_error();
  Fail(CRYPT_E_NO_DECRYPT_CERT);
}

// Returns the bare digest, as long as the algorithm makes it; empty data is valid and gives the
// digest of nothing.
Bytes DigestOf(LPCSTR hashOid, const Bytes& data) {
  const EVP_MD* md = MdOfOid(hashOid);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  CheckSsl(EVP_Digest(data.data(), data.size(), out, &n, md, nullptr), "EVP_Digest", NTE_FAIL);
  return Bytes(out, out + n);
}

Bytes HashedMessage(LPCSTR hashOid, bool detached, const Bytes& data) {
  const EVP_MD* md = MdOfOid(hashOid);
  Bio in = MemBio(data);
  // Without CMS_PARTIAL the structure is finished in this one call. Detached leaves the content
  // out of the message but still hashes it.
  CMS_ContentInfo* raw = CMS_digest_create(in.get(), md, CMS_BINARY | (detached ? CMS_DETACHED : 0));
  if (!raw) FailOpenSsl("CMS_digest_create", NTE_FAIL);
  Cms cms(raw);
  return Der(cms.get());
}

}  // namespace capi
