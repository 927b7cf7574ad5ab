// ccom.so: the entry points of the CryptoCom library.
//
// Every entry point clears the calling thread's last error, honours ZRS_CCOM_FAIL, and turns
// any failure into its failure result with the error code stored for ERR_get_last_error.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cadb.h"
#include "ccom/ccom.h"
#include "contexts.h"
#include "errors.h"
#include "platform/winbase.h"
#include "pse.h"
#include "token_tree.h"

using namespace ccom;

ccom_ecgost_sign::~ccom_ecgost_sign() { d.fill(0); }
ccom_ecgost_dh::~ccom_ecgost_dh() { d.fill(0); }

namespace {

template <class R, class F>
R Guard(const char* name, R failValue, F&& body) {
  ClearLastError();
  if (uint32_t code = InjectedFailure(name)) {
    SetLastError(code, name, "failure injected by ZRS_CCOM_FAIL");
    return failValue;
  }
  try {
    return body();
  } catch (const Error& e) {
    SetLastError(e.code, name, e.what());
  } catch (const std::bad_alloc&) {
    SetLastError(CCOM_ERR_MEMORY, name, "out of memory");
  } catch (const std::exception& e) {
    SetLastError(CCOM_ERR_INTERNAL, name, e.what());
  } catch (...) {
    SetLastError(CCOM_ERR_INTERNAL, name, "unknown failure");
  }
  return failValue;
}

template <class F>
void GuardVoid(const char* name, F&& body) {
  Guard(name, 0, [&] {
    body();
    return 0;
  });
}

void Need(const void* p, const char* what) {
  if (!p) Fail(CCOM_ERR_PARAM, std::string(what) + " is null");
}

#ifndef CCOM_WITHOUT_OPTIONAL
int TokenAttr(const char* name, const char* path, char* buf, int* len, const char* key) {
  return Guard(name, 0, [&] {
    Need(path, "path");
    Need(len, "len");
    auto tp = ParseTokenPath(path);
    if (!tp) Fail(CCOM_ERR_PARAM, std::string(path) + " names no token");
    ResolveSlot(*tp);
    auto value = TokenAttribute(tp->device, tp->slot, key);
    if (!value) Fail(CCOM_ERR_NOT_FOUND, "no token in " + std::string(path));
    int n = int(value->size());
    if (buf) {
      if (*len < n) {
        *len = n;
        Fail(CCOM_ERR_PARAM, "buffer too small");
      }
      std::memcpy(buf, value->data(), size_t(n));
      if (*len > n) buf[n] = 0;
    }
    *len = n;
    return 1;
  });
}
#endif

int Unsupported(const char* name) {
  ClearLastError();
  SetLastError(CCOM_ERR_NOT_SUPPORTED, name, "not supported by this library");
  return 0;
}

void CheckPublicBuffer(unsigned char* pub, int* len) {
  Need(pub, "public key buffer");
  Need(len, "public key length");
  if (*len < CCOM_PUBLIC_KEY_SIZE) {
    *len = CCOM_PUBLIC_KEY_SIZE;
    Fail(CCOM_ERR_PARAM, "public key buffer below 65 bytes");
  }
}

void CopyPublic(const PublicKey& k, unsigned char* out, int* len) {
  std::memcpy(out, k.data(), k.size());
  *len = CCOM_PUBLIC_KEY_SIZE;
}

Scalar OpenKey(PSE* pse, const CCOM_OPAQUE_PRIV_KEY* key, const Curve& c) {
  Need(pse, "pse");
  Need(key, "private key");
  Scalar d = UnwrapPrivateKey(*pse, *key);
  if (!ValidScalar(c, d)) Fail(CCOM_ERR_PRIV_KEY, "the private key is out of range");
  return d;
}

int CheckSbox(int sbox, int expected) {
  if (sbox != expected) Fail(CCOM_ERR_PARAMS_ID, "unknown substitution box " + std::to_string(sbox));
  return sbox;
}

int PseGet(const char* name, PSE_CTX* ctx, unsigned char* buf, int* len, const uint8_t* value, int size) {
  return Guard(name, 0, [&] {
    Need(ctx, "ctx");
    Need(len, "len");
    if (!ctx->haveValues) Fail(CCOM_ERR_PSE_READ, "the key container is not open");
    if (!buf || *len < size) {
      *len = size;
      Fail(CCOM_ERR_PARAM, "buffer too small");
    }
    std::memcpy(buf, value, size_t(size));
    *len = size;
    return 1;
  });
}

int PseSet(const char* name, PSE_CTX* ctx, const unsigned char* buf, int len, uint8_t* value, int size,
           unsigned bit) {
  return Guard(name, 0, [&] {
    Need(ctx, "ctx");
    Need(buf, "buf");
    if (len != size) Fail(CCOM_ERR_PARAM, "value of " + std::to_string(size) + " bytes expected");
    std::memcpy(value, buf, size_t(size));
    ctx->setValues |= bit;
    return 1;
  });
}

}  // namespace

// ---- library start and end ----

ZRS_EXPORT void CCOM_API CADB_init(void) { ClearLastError(); }
ZRS_EXPORT void CCOM_API CADB_close(void) { TokenLogoutAll(); }

// ---- GOST R 34.10-2001 ----

ZRS_EXPORT int CCOM_API ECGOST_generate_key(PSE* pse, int params, CCOM_OPAQUE_PRIV_KEY* priv, unsigned char* pub,
                                            int* pubLen, int /*flags*/) {
  return Guard("ECGOST_generate_key", 0, [&] {
    Need(pse, "pse");
    Need(priv, "private key");
    CheckPublicBuffer(pub, pubLen);
    const Curve& c = CurveById(params);
    Scalar d = RandomScalar(c);
    *priv = WrapPrivateKey(*pse, d);
    CopyPublic(MakePublicKey(c, d), pub, pubLen);
    d.fill(0);
    return 1;
  });
}

ZRS_EXPORT int CCOM_API ECGOST_generate_public_key(PSE* pse, int params, const CCOM_OPAQUE_PRIV_KEY* priv,
                                                   unsigned char* pub, int* pubLen, int /*flags*/) {
  return Guard("ECGOST_generate_public_key", 0, [&] {
    CheckPublicBuffer(pub, pubLen);
    const Curve& c = CurveById(params);
    Scalar d = OpenKey(pse, priv, c);
    CopyPublic(MakePublicKey(c, d), pub, pubLen);
    d.fill(0);
    return 1;
  });
}

ZRS_EXPORT ECGOST_SIGN* CCOM_API ECGOST_SIGN_new(void) {
  return Guard("ECGOST_SIGN_new", static_cast<ECGOST_SIGN*>(nullptr), [] { return new ECGOST_SIGN; });
}

ZRS_EXPORT void CCOM_API ECGOST_SIGN_free(ECGOST_SIGN* ctx) { delete ctx; }

ZRS_EXPORT int CCOM_API ECGOST_sign_init(ECGOST_SIGN* ctx, PSE* pse, int params, const CCOM_OPAQUE_PRIV_KEY* x,
                                         int sbox, const unsigned char* h0, int /*flags*/) {
  return Guard("ECGOST_sign_init", 0, [&] {
    Need(ctx, "ctx");
    ctx->state = ECGOST_SIGN::State::Empty;
    CheckSbox(sbox, CCOM_SBOX_HASH_CRYPTOPRO);
    if (h0) Fail(CCOM_ERR_NOT_SUPPORTED, "a starting hash value is not supported");
    const Curve& c = CurveById(params);
    ctx->d = OpenKey(pse, x, c);
    ctx->params = params;
    ctx->hash.Init();
    ctx->pendingError = 0;
    ctx->state = ECGOST_SIGN::State::Signing;
    return 1;
  });
}

ZRS_EXPORT int CCOM_API ECGOST_verify_init(ECGOST_SIGN* ctx, int params, const unsigned char* pub, int sbox,
                                           const unsigned char* h0) {
  return Guard("ECGOST_verify_init", 0, [&] {
    Need(ctx, "ctx");
    Need(pub, "public key");
    ctx->state = ECGOST_SIGN::State::Empty;
    CheckSbox(sbox, CCOM_SBOX_HASH_CRYPTOPRO);
    if (h0) Fail(CCOM_ERR_NOT_SUPPORTED, "a starting hash value is not supported");
    const Curve& c = CurveById(params);
    if (!ValidPublicKey(c, pub)) Fail(CCOM_ERR_PUB_KEY, "the public key is not a point of the curve");
    std::memcpy(ctx->pub.data(), pub, CCOM_PUBLIC_KEY_SIZE);
    ctx->params = params;
    ctx->hash.Init();
    ctx->pendingError = 0;
    ctx->state = ECGOST_SIGN::State::Verifying;
    return 1;
  });
}

ZRS_EXPORT void CCOM_API ECGOST_update(ECGOST_SIGN* ctx, const void* data, int len) {
  GuardVoid("ECGOST_update", [&] {
    Need(ctx, "ctx");
    try {
      if (ctx->state == ECGOST_SIGN::State::Empty) Fail(CCOM_ERR_PARAM, "context not initialised");
      if (len < 0 || (len > 0 && !data)) Fail(CCOM_ERR_PARAM, "bad data");
      ctx->hash.Update(data, size_t(len));
    } catch (const Error& e) {
      if (!ctx->pendingError) ctx->pendingError = e.code;
      throw;
    }
  });
}

ZRS_EXPORT int CCOM_API ECGOST_sign_final(ECGOST_SIGN* ctx, unsigned char* sign, int* siglen) {
  return Guard("ECGOST_sign_final", 0, [&] {
    Need(ctx, "ctx");
    Need(sign, "signature buffer");
    Need(siglen, "signature length");
    if (ctx->state != ECGOST_SIGN::State::Signing) Fail(CCOM_ERR_PARAM, "context not initialised for signing");
    if (ctx->pendingError) Fail(ctx->pendingError, "an update failed");
    if (*siglen < CCOM_SIGNATURE_SIZE) {
      *siglen = CCOM_SIGNATURE_SIZE;
      Fail(CCOM_ERR_PARAM, "signature buffer below 64 bytes");
    }
    uint8_t digest[32];
    ctx->hash.Final(digest);
    ctx->state = ECGOST_SIGN::State::Empty;
    Signature s = SignDigest(CurveById(ctx->params), ctx->d, digest);
    ctx->d.fill(0);
    std::memcpy(sign, s.data(), s.size());
    *siglen = CCOM_SIGNATURE_SIZE;
    return 1;
  });
}

ZRS_EXPORT int CCOM_API ECGOST_verify_final(ECGOST_SIGN* ctx, const unsigned char* sign, int siglen) {
  return Guard("ECGOST_verify_final", 0, [&] {
    Need(ctx, "ctx");
    Need(sign, "signature");
    if (ctx->state != ECGOST_SIGN::State::Verifying) Fail(CCOM_ERR_PARAM, "context not initialised for verification");
    if (ctx->pendingError) Fail(ctx->pendingError, "an update failed");
    uint8_t digest[32];
    ctx->hash.Final(digest);
    ctx->state = ECGOST_SIGN::State::Empty;
    if (siglen != CCOM_SIGNATURE_SIZE || !VerifyDigest(CurveById(ctx->params), ctx->pub.data(), digest, sign))
      Fail(CCOM_ERR_SIGNATURE, "signature not confirmed");
    return 1;
  });
}

ZRS_EXPORT ECGOST_DH* CCOM_API ECGOST_DH_new(int params) {
  return Guard("ECGOST_DH_new", static_cast<ECGOST_DH*>(nullptr), [&] {
    CurveById(params);
    auto* dh = new ECGOST_DH;
    dh->params = params;
    return dh;
  });
}

ZRS_EXPORT void CCOM_API ECGOST_DH_free(ECGOST_DH* dh) { delete dh; }

ZRS_EXPORT int CCOM_API ECGOST_DH_generate_key(ECGOST_DH* dh, PSE* pse, const CCOM_OPAQUE_PRIV_KEY* priv,
                                               const unsigned char* pub, unsigned char* trans, int* transLen,
                                               int /*flags*/) {
  return Guard("ECGOST_DH_generate_key", 0, [&] {
    Need(dh, "dh");
    CheckPublicBuffer(trans, transLen);
    const Curve& c = CurveById(dh->params);
    Scalar d = priv ? OpenKey(pse, priv, c) : RandomScalar(c);
    PublicKey own = MakePublicKey(c, d);
    if (pub && std::memcmp(pub, own.data(), own.size()) != 0) {
      d.fill(0);
      Fail(CCOM_ERR_KEY_MISMATCH, "the public key does not belong to the private key");
    }
    dh->d = d;
    d.fill(0);
    dh->haveKey = true;
    CopyPublic(own, trans, transLen);
    return 1;
  });
}

ZRS_EXPORT int CCOM_API ECGOST_DH_compute_key(ECGOST_DH* dh, const unsigned char* trans, unsigned char* key,
                                              int* keyLen) {
  return Guard("ECGOST_DH_compute_key", 0, [&] {
    Need(dh, "dh");
    Need(trans, "transport key");
    Need(key, "key buffer");
    Need(keyLen, "key length");
    if (!dh->haveKey) Fail(CCOM_ERR_PARAM, "no key generated in the context");
    if (*keyLen < CCOM_SHARED_KEY_SIZE) {
      *keyLen = CCOM_SHARED_KEY_SIZE;
      Fail(CCOM_ERR_PARAM, "key buffer below 32 bytes");
    }
    auto shared = Vko2001(CurveById(dh->params), dh->d, trans);
    std::memcpy(key, shared.data(), shared.size());
    shared.fill(0);
    *keyLen = CCOM_SHARED_KEY_SIZE;
    return 1;
  });
}

// ---- GOST 28147-89 ----

ZRS_EXPORT GOSTE_CTX* CCOM_API GOSTE_new(void) {
  return Guard("GOSTE_new", static_cast<GOSTE_CTX*>(nullptr), [] { return new GOSTE_CTX; });
}

ZRS_EXPORT void CCOM_API GOSTE_free(GOSTE_CTX* ctx) { delete ctx; }

ZRS_EXPORT int CCOM_API GOSTE_init(GOSTE_CTX* ctx, int mode, int encrypt, const unsigned char* key,
                                   const unsigned char* iv, int sbox) {
  return Guard("GOSTE_init", 0, [&] {
    Need(ctx, "ctx");
    Need(key, "key");
    ctx->mode = 0;
    CheckSbox(sbox, CCOM_SBOX_CIPHER_CRYPTOPRO_A);
    switch (mode) {
      case CCOM_GOSTE_GAMMA:
      case CCOM_GOSTE_GAMMA_FB:
        Need(iv, "iv");
        ctx->stream.Init(mode == CCOM_GOSTE_GAMMA ? Gost89Mode::Counter : Gost89Mode::Feedback, encrypt != 0, key, iv);
        break;
      case CCOM_GOSTE_MAC:
        ctx->mac.Init(key);
        break;
      default:
        Fail(CCOM_ERR_MODE, "unknown mode " + std::to_string(mode));
    }
    ctx->mode = mode;
    return 1;
  });
}

ZRS_EXPORT int CCOM_API GOSTE_update(GOSTE_CTX* ctx, const unsigned char* in, unsigned char* out, int nbytes) {
  return Guard("GOSTE_update", 0, [&] {
    Need(ctx, "ctx");
    if (ctx->mode != CCOM_GOSTE_GAMMA && ctx->mode != CCOM_GOSTE_GAMMA_FB) Fail(CCOM_ERR_MODE, "not a cipher context");
    if (nbytes < 0 || (nbytes > 0 && (!in || !out))) Fail(CCOM_ERR_PARAM, "bad data");
    ctx->stream.Update(in, out, size_t(nbytes));
    return nbytes;
  });
}

ZRS_EXPORT int CCOM_API GOSTE_mac_update(GOSTE_CTX* ctx, const unsigned char* buf, int nbytes) {
  return Guard("GOSTE_mac_update", 0, [&] {
    Need(ctx, "ctx");
    if (ctx->mode != CCOM_GOSTE_MAC) Fail(CCOM_ERR_MODE, "not a MAC context");
    if (nbytes < 0 || (nbytes > 0 && !buf)) Fail(CCOM_ERR_PARAM, "bad data");
    ctx->mac.Update(buf, size_t(nbytes));
    return nbytes;
  });
}

ZRS_EXPORT int CCOM_API GOSTE_mac_final(GOSTE_CTX* ctx, unsigned char* mac, int nbits) {
  return Guard("GOSTE_mac_final", 0, [&] {
    Need(ctx, "ctx");
    Need(mac, "mac");
    if (ctx->mode != CCOM_GOSTE_MAC) Fail(CCOM_ERR_MODE, "not a MAC context");
    if (nbits < 8 || nbits > 64 || nbits % 8) Fail(CCOM_ERR_PARAM, "MAC length of 8 to 64 bits in whole bytes");
    ctx->mac.Final(mac, nbits);
    ctx->mode = 0;
    return nbits / 8;
  });
}

// ---- GOST R 34.11-94 ----

ZRS_EXPORT GOSTH_CTX* CCOM_API GOSTH_new(void) {
  return Guard("GOSTH_new", static_cast<GOSTH_CTX*>(nullptr), [] { return new GOSTH_CTX; });
}

ZRS_EXPORT void CCOM_API GOSTH_free(GOSTH_CTX* ctx) { delete ctx; }

ZRS_EXPORT int CCOM_API GOSTH_hash_init(GOSTH_CTX* ctx, const unsigned char* iv, int sbox) {
  return Guard("GOSTH_hash_init", 0, [&] {
    Need(ctx, "ctx");
    ctx->ready = false;
    CheckSbox(sbox, CCOM_SBOX_HASH_CRYPTOPRO);
    if (iv) Fail(CCOM_ERR_NOT_SUPPORTED, "a starting hash value is not supported");
    ctx->hash.Init();
    ctx->ready = true;
    return 1;
  });
}

ZRS_EXPORT int CCOM_API GOSTH_update(GOSTH_CTX* ctx, const void* data, int nbytes) {
  return Guard("GOSTH_update", 0, [&] {
    Need(ctx, "ctx");
    if (!ctx->ready) Fail(CCOM_ERR_PARAM, "context not initialised");
    if (nbytes < 0 || (nbytes > 0 && !data)) Fail(CCOM_ERR_PARAM, "bad data");
    ctx->hash.Update(data, size_t(nbytes));
    return nbytes;
  });
}

// A test variant lacks this required entry point, as an incomplete library would.
#ifndef CCOM_WITHOUT_REQUIRED
ZRS_EXPORT int CCOM_API GOSTH_final(GOSTH_CTX* ctx, unsigned char* md) {
  return Guard("GOSTH_final", 0, [&] {
    Need(ctx, "ctx");
    Need(md, "md");
    if (!ctx->ready) Fail(CCOM_ERR_PARAM, "context not initialised");
    ctx->hash.Final(md);
    ctx->ready = false;
    return CCOM_DIGEST_SIZE;
  });
}
#endif

// ---- random generator ----

ZRS_EXPORT int CCOM_API RAND_bytes(unsigned char* buf, int num) {
  return Guard("RAND_bytes", 0, [&] {
    if (num < 0 || (num > 0 && !buf)) Fail(CCOM_ERR_PARAM, "bad buffer");
    if (!RandInited()) Fail(CCOM_ERR_RAND_NOT_INIT, "no key container has initialised the generator");
    RandomBytes(buf, size_t(num));
    return num;
  });
}

ZRS_EXPORT int CCOM_API PSE_rand_inited(void) { return RandInited() ? 1 : 0; }

// ---- key containers ----

ZRS_EXPORT PSE_CTX* CCOM_API PSE_CTX_new(void) {
  return Guard("PSE_CTX_new", static_cast<PSE_CTX*>(nullptr), [] { return new PSE_CTX; });
}

ZRS_EXPORT void CCOM_API PSE_CTX_free(PSE_CTX* ctx) { delete ctx; }

ZRS_EXPORT PSE* CCOM_API PSE_CTX_get_pse(PSE_CTX* ctx) {
  return Guard("PSE_CTX_get_pse", static_cast<PSE*>(nullptr), [&] {
    Need(ctx, "ctx");
    return &ctx->pse;
  });
}

ZRS_EXPORT int CCOM_API PSE_CTX_set_path(PSE_CTX* ctx, const char* path, int len) {
  return Guard("PSE_CTX_set_path", 0, [&] {
    Need(ctx, "ctx");
    Need(path, "path");
    ctx->path = len < 0 ? std::string(path) : std::string(path, size_t(len));
    if (ctx->path.empty()) Fail(CCOM_ERR_PARAM, "empty path");
    return 1;
  });
}

ZRS_EXPORT int CCOM_API PSE_CTX_set_rand_callback(PSE_CTX* ctx, TPSE_CTX_rand_callback cb) {
  return Guard("PSE_CTX_set_rand_callback", 0, [&] {
    Need(ctx, "ctx");
    ctx->randCallback = cb;
    return 1;
  });
}

ZRS_EXPORT int CCOM_API PSE_CTX_set_rand_user_data(PSE_CTX* ctx, void* userData) {
  return Guard("PSE_CTX_set_rand_user_data", 0, [&] {
    Need(ctx, "ctx");
    ctx->randUserData = userData;
    return 1;
  });
}

ZRS_EXPORT int CCOM_API PSE_CTX_get_kek(PSE_CTX* ctx, unsigned char* buf, int* len) {
  return PseGet("PSE_CTX_get_kek", ctx, buf, len, ctx ? ctx->kek : nullptr, CCOM_PSE_KEK_SIZE);
}
ZRS_EXPORT int CCOM_API PSE_CTX_get_masks(PSE_CTX* ctx, unsigned char* buf, int* len) {
  return PseGet("PSE_CTX_get_masks", ctx, buf, len, ctx ? ctx->masks : nullptr, CCOM_PSE_MASKS_SIZE);
}
ZRS_EXPORT int CCOM_API PSE_CTX_get_rand(PSE_CTX* ctx, unsigned char* buf, int* len) {
  return PseGet("PSE_CTX_get_rand", ctx, buf, len, ctx ? ctx->rand : nullptr, CCOM_PSE_RAND_SIZE);
}
ZRS_EXPORT int CCOM_API PSE_CTX_get_mkey(PSE_CTX* ctx, unsigned char* buf, int* len) {
  return PseGet("PSE_CTX_get_mkey", ctx, buf, len, ctx ? ctx->mkey : nullptr, CCOM_PSE_MKEY_SIZE);
}
ZRS_EXPORT int CCOM_API PSE_CTX_set_kek(PSE_CTX* ctx, const unsigned char* buf, int len) {
  return PseSet("PSE_CTX_set_kek", ctx, buf, len, ctx ? ctx->kek : nullptr, CCOM_PSE_KEK_SIZE, kKek);
}
ZRS_EXPORT int CCOM_API PSE_CTX_set_masks(PSE_CTX* ctx, const unsigned char* buf, int len) {
  return PseSet("PSE_CTX_set_masks", ctx, buf, len, ctx ? ctx->masks : nullptr, CCOM_PSE_MASKS_SIZE, kMasks);
}
ZRS_EXPORT int CCOM_API PSE_CTX_set_rand(PSE_CTX* ctx, const unsigned char* buf, int len) {
  return PseSet("PSE_CTX_set_rand", ctx, buf, len, ctx ? ctx->rand : nullptr, CCOM_PSE_RAND_SIZE, kRand);
}
ZRS_EXPORT int CCOM_API PSE_CTX_set_mkey(PSE_CTX* ctx, const unsigned char* buf, int len) {
  return PseSet("PSE_CTX_set_mkey", ctx, buf, len, ctx ? ctx->mkey : nullptr, CCOM_PSE_MKEY_SIZE, kMkey);
}

ZRS_EXPORT int CCOM_API PSE_CTX_generate(PSE_CTX* ctx) {
  return Guard("PSE_CTX_generate", 0, [&] {
    Need(ctx, "ctx");
    PseGenerate(*ctx);
    return 1;
  });
}

ZRS_EXPORT int CCOM_API PSE_CTX_write(PSE_CTX* ctx) {
  return Guard("PSE_CTX_write", 0, [&] {
    Need(ctx, "ctx");
    PseWrite(*ctx);
    return 1;
  });
}

ZRS_EXPORT int CCOM_API PSE_CTX_read(PSE_CTX* ctx) {
  return Guard("PSE_CTX_read", 0, [&] {
    Need(ctx, "ctx");
    PseRead(*ctx);
    return 1;
  });
}

// ---- errors and memory ----

ZRS_EXPORT uint64_t CCOM_API ERR_get_last_error(void) { return LastError(); }

ZRS_EXPORT const char* CCOM_API ERR_get_errors(void) {
  std::string text = TakeErrorText();
  if (text.empty()) return nullptr;
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p) std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

ZRS_EXPORT void CCOM_API CCLIB_mem_free(void* ptr) { std::free(ptr); }

// ---- the token password callback, under the names of the library's versions ----

ZRS_EXPORT void CCOM_API CCOM_TokenSetPasswordCallback(TCADB_passwd_callback cb) { SetPasswordCallback(cb); }
ZRS_EXPORT void CCOM_API ETOKEN_set_passwd_callback(TCADB_passwd_callback cb) { SetPasswordCallback(cb); }

// ---- files and token objects ----

ZRS_EXPORT int CCOM_CDECL CADB_read_file(const char* fname, void* buf, int len) {
  return Guard("CADB_read_file", -1, [&] {
    Need(fname, "fname");
    if (len < 0 || (len > 0 && !buf)) Fail(CCOM_ERR_PARAM, "bad buffer");
    return int(cadb::Read(fname, buf, size_t(len)));
  });
}

ZRS_EXPORT int CCOM_CDECL CADB_write_file(const char* fname, const void* buf, int len) {
  return Guard("CADB_write_file", -1, [&] {
    Need(fname, "fname");
    if (len < 0 || (len > 0 && !buf)) Fail(CCOM_ERR_PARAM, "bad buffer");
    return int(cadb::Write(fname, buf, size_t(len)));
  });
}

ZRS_EXPORT int CCOM_CDECL CADB_file_exists(const char* fname) {
  return Guard("CADB_file_exists", 0, [&] {
    Need(fname, "fname");
    return cadb::Exists(fname) ? 1 : 0;
  });
}

ZRS_EXPORT int CCOM_CDECL CADB_access(const char* objectname, int mode) {
  return Guard("CADB_access", 0, [&] {
    Need(objectname, "objectname");
    return cadb::Access(objectname, mode) ? 1 : 0;
  });
}

ZRS_EXPORT int CCOM_CDECL CADB_erase_file(const char* objectname) {
  return Guard("CADB_erase_file", -1, [&] {
    Need(objectname, "objectname");
    return int(cadb::Erase(objectname));
  });
}

#ifndef CCOM_WITHOUT_OPTIONAL
ZRS_EXPORT int CCOM_CDECL CADB_rmdir(const char* objectname, int /*flags*/) {
  return Guard("CADB_rmdir", 0, [&] {
    Need(objectname, "objectname");
    if (!cadb::RemoveDir(objectname)) Fail(CCOM_ERR_ACCESS, std::string("cannot remove ") + objectname);
    return 1;
  });
}

ZRS_EXPORT int CCOM_CDECL CADB_token_logout(const char* dirName) {
  return Guard("CADB_token_logout", 0, [&] {
    Need(dirName, "dirName");
    auto tp = ParseTokenPath(dirName);
    if (!tp) Fail(CCOM_ERR_PARAM, std::string(dirName) + " names no token");
    if (tp->slot < 0) {
      for (int s = 0; s < 10; ++s) TokenLogout(tp->device, s);
    } else {
      TokenLogout(tp->device, tp->slot);
    }
    return 1;
  });
}

ZRS_EXPORT int CCOM_CDECL CADB_token_get_id(const char* path, char* buf, int* len) {
  return TokenAttr("CADB_token_get_id", path, buf, len, "id");
}

ZRS_EXPORT int CCOM_CDECL CADB_token_get_label(const char* path, char* buf, int* len) {
  return TokenAttr("CADB_token_get_label", path, buf, len, "label");
}

// Bound by callers but not served: fails like every entry point this library does not serve.
ZRS_EXPORT int CCOM_API GOSTH_file_digest(void) { return Unsupported("GOSTH_file_digest"); }
#endif

// ---- entry points that are bound but not served ----

#define CCOM_UNSUPPORTED(name) \
  ZRS_EXPORT int CCOM_API name(void) { return Unsupported(#name); }

CCOM_UNCALLED_ENTRY_POINTS(CCOM_UNSUPPORTED)
