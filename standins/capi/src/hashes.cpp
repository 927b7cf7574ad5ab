// hashes: hash objects, and signing and verifying their values with container keys.
#include "objects.h"
#include "vendor_providers.h"

namespace capi {

HCRYPTHASH CreateHash(Prov& p, ALG_ID alg) {
  const EVP_MD* md = alg == CALG_AVEST_HASH ? nullptr : DigestOfAlg(alg);
  Check(md != nullptr || alg == CALG_AVEST_HASH, NTE_BAD_ALGID);
  auto h = std::make_unique<Hash>();
  h->alg = alg;
  h->family = p.family;
  h->ctx.reset(EVP_MD_CTX_new());
  Check(h->ctx != nullptr, NTE_NO_MEMORY);
  if (md)
    CheckSsl(EVP_DigestInit_ex(h->ctx.get(), md, nullptr), "EVP_DigestInit_ex", NTE_BAD_ALGID);
  else
    StartAvestHash(p, *h);
  AddRefProv(&p);
  h->prov = &p;
  return NewHashHandle(std::move(h));
}

void HashData(Hash& h, const BYTE* data, DWORD len) {
  Check(!h.finished, NTE_BAD_HASH_STATE);
  Check(data != nullptr || len == 0, CAPI_ERROR_INVALID_PARAMETER);
  if (len) CheckSsl(EVP_DigestUpdate(h.ctx.get(), data, len), "EVP_DigestUpdate", NTE_FAIL);
  if (len) h.fed = true;
}

static size_t HashSize(const Hash& h) {
  return h.alg == CALG_AVEST_HASH ? AvestHashSize(h) : static_cast<size_t>(EVP_MD_CTX_get_size(h.ctx.get()));
}

const Bytes& HashValue(Hash& h) {
  if (!h.finished && h.alg == CALG_AVEST_HASH) {
    h.value = FinishAvestHash(h);
    h.finished = true;
  }
  if (!h.finished) {
    unsigned n = 0;
    h.value.resize(EVP_MAX_MD_SIZE);
    CheckSsl(EVP_DigestFinal_ex(h.ctx.get(), h.value.data(), &n), "EVP_DigestFinal_ex", NTE_FAIL);
    h.value.resize(n);
    h.finished = true;
  }
  return h.value;
}

void GetHashParam(Hash& h, DWORD param, BYTE* data, DWORD* len) {
  switch (param) {
    case HP_ALGID: return PutDword(data, len, h.alg);
    case HP_HASHSIZE: return PutDword(data, len, static_cast<DWORD>(HashSize(h)));
    case HP_HASHVAL: {
      if (!data) return PutBytes(nullptr, len, nullptr, HashSize(h));
      return PutBytes(data, len, HashValue(h));
    }
  }
  Fail(NTE_BAD_TYPE);
}

void SetHashParam(Hash& h, DWORD param, const BYTE* data) {
  Check(data != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  if (SetAvestHashParam(h, param, data)) return;
  switch (param) {
    case HP_HASHVAL: {
      // A value computed elsewhere, to be signed: it has the size of the algorithm's digest.
      size_t n = HashSize(h);
      h.value.assign(data, data + n);
      h.finished = true;
      return;
    }
    case HP_INIT_VECTOR:
      Check(!h.finished, NTE_BAD_HASH_STATE);
      return;  // the GOST digests of this provider start from the standard vector only
    case 20:
      // Hashing on the reader's display device: a software provider hashes in memory.
      Check(!h.finished, NTE_BAD_HASH_STATE);
      return;
  }
  Fail(NTE_BAD_TYPE);
}

Bytes SignHash(Hash& h, DWORD spec, DWORD flags) {
  Check(spec == AT_KEYEXCHANGE || spec == AT_SIGNATURE, NTE_BAD_ALGID);
  Check((flags & ~CRYPT_NOHASHOID) == 0, NTE_BAD_FLAGS);
  PKey key = ContainerPrivateKey(*h.prov, spec);
  return SignDigest(key.get(), h.alg, HashValue(h), (flags & CRYPT_NOHASHOID) != 0);
}

bool VerifySignature(Hash& h, const BYTE* sig, DWORD sigLen, Key& pub, DWORD flags) {
  Check(sig != nullptr && sigLen > 0, CAPI_ERROR_INVALID_PARAMETER);
  Check(pub.pkey != nullptr, NTE_BAD_KEY);
  return VerifyDigest(pub.pkey.get(), h.alg, HashValue(h), sig, sigLen, (flags & CRYPT_NOHASHOID) != 0);
}

}  // namespace capi
