// vendor_providers: the Avest keyed hash and the Tumar key parameter.
#include "vendor_providers.h"

#include <openssl/objects.h>

#include <cstring>

namespace capi {

namespace {

// Computes a two-pass keyed hash inside an ordinary Hash object. StartAvestHash and a newly set
// vector both go through Restart, which feeds the inner pad before any data. The data then runs
// through the digest context h.ctx, and FinishAvestHash puts the inner digest through the outer
// pass and cuts the result. macKey must therefore stay the same from Restart to the finish. The
// Tumar functions at the end keep no state.
constexpr size_t kIvBytes = 32;
constexpr size_t kBlock = 64;  // the block of GOST R 34.11-2012
constexpr DWORD kDefaultBits = 256;

// GOST R 34.11-2012 (256) of the GOST engine, whose provider also serves the hash objects of
// the other GOST families.
const EVP_MD* Streebog256() {
  const EVP_MD* md = DigestOfAlg(CALG_GR3411_2012_256);
  Check(md != nullptr, NTE_BAD_ALGID);
  return md;
}

// The key block XOR one HMAC pad byte.
Bytes PaddedKey(const Bytes& key, uint8_t pad) {
  // A 32-byte key alters bytes 0 to 31; bytes 32 to 63 keep the bare pad, as if the key were
  // zero-filled to a whole block.
  Bytes b(kBlock, pad);
  for (size_t i = 0; i < key.size() && i < kBlock; ++i) b[i] ^= key[i];
  return b;
}

void Restart(Hash& h) {
  CheckSsl(EVP_DigestInit_ex(h.ctx.get(), Streebog256(), nullptr), "EVP_DigestInit_ex", NTE_BAD_ALGID);
  Bytes ipad = PaddedKey(h.macKey, 0x36);
  CheckSsl(EVP_DigestUpdate(h.ctx.get(), ipad.data(), ipad.size()), "EVP_DigestUpdate", NTE_FAIL);
}

}  // namespace

bool IsAvestType(DWORD type) { return type >= PROV_AVEST_FIRST && type <= PROV_AVEST_LAST; }

void StartAvestHash(const Prov& p, Hash& h) {
  Check(IsAvestType(p.def.type), NTE_BAD_ALGID);
  h.macKey.assign(kIvBytes, 0);
  h.outBits = kDefaultBits;
  Restart(h);
}

bool SetAvestHashParam(Hash& h, DWORD param, const BYTE* data) {
  if (h.alg != CALG_AVEST_HASH || (param != HP_AVEST_INIT_VECTOR && param != HP_AVEST_HASH_BITS)) return false;
  Check(!h.finished && !h.fed, NTE_BAD_HASH_STATE);
  if (param == HP_AVEST_INIT_VECTOR) {
    h.macKey.assign(data, data + kIvBytes);
    // The old inner pad is already in the digest, so a new vector needs a fresh start. A new
    // output length does not, since it acts at the final cut.
    Restart(h);
    return true;
  }
  DWORD bits = 0;
  std::memcpy(&bits, data, sizeof bits);
  Check(bits >= 8 && bits <= 256 && bits % 8 == 0, NTE_BAD_DATA);
  h.outBits = bits;
  return true;
}

size_t AvestHashSize(const Hash& h) { return h.outBits / 8; }

Bytes FinishAvestHash(Hash& h) {
  unsigned n = 0;
  Bytes inner(EVP_MAX_MD_SIZE);
  CheckSsl(EVP_DigestFinal_ex(h.ctx.get(), inner.data(), &n), "EVP_DigestFinal_ex", NTE_FAIL);
  inner.resize(n);
  Bytes outer = PaddedKey(h.macKey, 0x5C);
  outer.insert(outer.end(), inner.begin(), inner.end());
  Bytes value(EVP_MAX_MD_SIZE);
  CheckSsl(EVP_Digest(outer.data(), outer.size(), value.data(), &n, Streebog256(), nullptr), "EVP_Digest", NTE_FAIL);
  value.resize(AvestHashSize(h));
  return value;
}

std::u16string TumarContainerName(std::u16string_view name) {
  if (name.substr(0, 10) != u"profile://") return std::u16string(name);
  return std::u16string(name.substr(0, name.find(u"/?sn=", 10)));
}

bool SetTumarKeyParam(const Key& k, DWORD param, const BYTE* data) {
  return param == KP_TUMAR_AFTER_GENKEY && data == nullptr && k.kind == KeyKind::Pair && k.container &&
         k.container->provType == PROV_TUMAR_CSP;
}

}  // namespace capi
