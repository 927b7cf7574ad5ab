#pragma once
// The GOST engine of libengine-gost-openssl, the one source of GOST keys, signatures and
// digests over OpenSSL 3 (Debian's GOST provider has no keys). One wrapper object per process
// owns the engine's structural and functional references.
//
// How to use it
// -------------
//   plat::ossl::TGostEngine& gost = plat::ossl::TGostEngine::Instance();
//   if (!gost.Ok()) ...                                      // the engine is not installed
//   const EVP_MD* md = gost.Digest(NID_id_GostR3411_94);     // throws TOutsideCallError if absent
//   ZRS_OPENSSL_CALL(EVP_DigestInit_ex, ctx.get(), md, gost.Engine());
// A target that includes it defines OPENSSL_SUPPRESS_DEPRECATED (the ENGINE interface) and links
// OpenSSL::Crypto.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/x509.h>

#include "platform/openssl_call.h"

namespace plat::ossl {

namespace detail {

// Steps through DER (definite lengths only): into an element, or over it.
struct TDerWalk {
  const unsigned char* p;
  const unsigned char* end;
  bool At(int tag, int cls) const {
    TDerWalk peek = *this;
    return peek.Step(tag, cls, false);
  }
  bool Step(int tag, int cls, bool into) {
    const unsigned char* q = p;
    long len = 0;
    int t = 0, c = 0;
    const int r = p < end ? ASN1_get_object(&q, &len, &t, &c, end - p) : 0x80;
    if ((r & 0x80) || (r & 0x01) || t != tag || c != cls) return false;
    if (into) end = q + len;
    p = into ? q : q + len;
    return true;
  }
};

}  // namespace detail

// The GOST engine reads the GOST 28147-89 parameters of an envelope's content cipher without
// checking that they decoded: a damaged block is dereferenced as NULL and takes the process
// down. An envelope is checked before CMS_decrypt hands it to the engine: false when its content
// cipher is GOST 28147-89 with parameters other than SEQUENCE { OCTET STRING, OBJECT IDENTIFIER }.
// Any other message (another cipher, not an envelope) passes, to be judged by OpenSSL.
inline bool EnvelopeCipherParamsSound(CMS_ContentInfo* cms) {
  unsigned char* der = nullptr;
  const int n = cms ? i2d_CMS_ContentInfo(cms, &der) : -1;
  if (n <= 0) return true;
  detail::TDerWalk w{der, der + n};
  // ContentInfo { type, [0] EnvelopedData { version, [0] originatorInfo OPTIONAL, recipientInfos,
  // EncryptedContentInfo { contentType, contentEncryptionAlgorithm, ... } } }
  bool found = w.Step(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) && w.Step(V_ASN1_OBJECT, V_ASN1_UNIVERSAL, false) &&
               w.Step(0, V_ASN1_CONTEXT_SPECIFIC, true) && w.Step(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) &&
               w.Step(V_ASN1_INTEGER, V_ASN1_UNIVERSAL, false);
  if (found && w.At(0, V_ASN1_CONTEXT_SPECIFIC)) found = w.Step(0, V_ASN1_CONTEXT_SPECIFIC, false);
  found = found && w.Step(V_ASN1_SET, V_ASN1_UNIVERSAL, false) && w.Step(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) &&
          w.Step(V_ASN1_OBJECT, V_ASN1_UNIVERSAL, false);
  X509_ALGOR* alg = found ? d2i_X509_ALGOR(nullptr, &w.p, w.end - w.p) : nullptr;
  OPENSSL_free(der);
  bool sound = true;
  if (alg) {
    const ASN1_OBJECT* oid = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&oid, &type, &value, alg);
    // Other types than a SEQUENCE the engine refuses by itself.
    if (OBJ_obj2nid(oid) == NID_id_Gost28147_89 && type == V_ASN1_SEQUENCE) {
      const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(value);
      const unsigned char* q = ASN1_STRING_get0_data(seq);
      ASN1_SEQUENCE_ANY* items = d2i_ASN1_SEQUENCE_ANY(nullptr, &q, ASN1_STRING_length(seq));
      sound = items && sk_ASN1_TYPE_num(items) == 2 && ASN1_TYPE_get(sk_ASN1_TYPE_value(items, 0)) == V_ASN1_OCTET_STRING &&
              ASN1_TYPE_get(sk_ASN1_TYPE_value(items, 1)) == V_ASN1_OBJECT;
      sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
    }
    X509_ALGOR_free(alg);
  }
  ERR_clear_error();
  return sound;
}

class TGostEngine {
 public:
  static TGostEngine& Instance() {
    static TGostEngine engine;
    return engine;
  }
  TGostEngine(const TGostEngine&) = delete;
  TGostEngine& operator=(const TGostEngine&) = delete;

  bool Ok() const { return initialised_; }
  ENGINE* Engine() const { return initialised_ ? engine_ : nullptr; }
  const EVP_MD* Digest(int nid) const {
    return ZRS_OPENSSL_CALL(ENGINE_get_digest, Engine(), nid);
  }

 private:
  TGostEngine() {
    ENGINE_load_builtin_engines();
    engine_ = ENGINE_by_id("gost");
    initialised_ = engine_ && ENGINE_init(engine_) == 1;
    ERR_clear_error();  // a missing engine is answered by Ok(), not by the error queue
  }
  ~TGostEngine() {
    if (initialised_) ENGINE_finish(engine_);
    if (engine_) ENGINE_free(engine_);
  }
  ENGINE* engine_ = nullptr;
  bool initialised_ = false;
};

}  // namespace plat::ossl
