// gost_agreement: ephemeral and agreement keys of GOST providers and private keys wrapped with
// agreement keys, over the GOST engine's VKO and GOST 28147-89.
#include "gost_agreement.h"

#include <openssl/evp.h>

#include "der.h"
#include "platform/random.h"

namespace capi {

namespace {

constexpr DWORD kWrapMagic = 0x31524741;  // "AGR1"
constexpr size_t kUkmBytes = 8;
constexpr size_t kKekBytes = 32;
constexpr size_t kMaxOidText = 128;

Family FamilyOfEphemeralAlg(ALG_ID alg) {
  switch (alg) {
    case CALG_DH_GR3410_12_256_EPHEM: return Family::Gost2012_256;
    case CALG_DH_GR3410_12_512_EPHEM: return Family::Gost2012_512;
    default: return Family::Gost2001;
  }
}

const char* DefaultHashOid(Family f) {
  switch (f) {
    case Family::Gost2012_256: return "1.2.643.7.1.1.2.2";
    case Family::Gost2012_512: return "1.2.643.7.1.1.2.3";
    default: return "1.2.643.2.2.30.1";
  }
}

// The public-key and hash parameter sets of a GOST key, from the parameters of its
// SubjectPublicKeyInfo (a key without a hash parameter set uses its family's hash).
void ParamSetOids(Key& k, std::string& dhOid, std::string& hashOid) {
  Check(k.pkey != nullptr, NTE_BAD_KEY_STATE);
  Bytes spki = PublicKeyInfoDer(k.pkey.get());
  der::Tlv seq = der::Expect(spki.data(), spki.size(), der::kSequence);
  std::vector<der::Tlv> parts, alg, params;
  Check(der::ReadAll(seq.content, seq.len, parts) && !parts.empty(), NTE_BAD_KEY);
  Check(der::ReadAll(parts[0].content, parts[0].len, alg) && alg.size() == 2 && alg[1].tag == der::kSequence,
        NTE_BAD_KEY);
  Check(der::ReadAll(alg[1].content, alg[1].len, params) && !params.empty() && params[0].tag == der::kOid, NTE_BAD_KEY);
  Check(der::OidToText(params[0].content, params[0].len, dhOid), NTE_BAD_KEY);
  if (params.size() < 2 || params[1].tag != der::kOid || !der::OidToText(params[1].content, params[1].len, hashOid))
    hashOid = DefaultHashOid(k.family);
}

// A zero-terminated OID text given to CryptSetKeyParam.
std::string OidTextParam(const BYTE* data) {
  Check(data != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  const char* text = reinterpret_cast<const char*>(data);
  size_t n = strnlen(text, kMaxOidText + 1);
  Check(n > 0 && n <= kMaxOidText, NTE_BAD_DATA);
  std::string oid(text, n);
  Bytes content;
  Check(der::OidFromText(oid, content), NTE_BAD_DATA);
  return oid;
}

bool IsExportAlg(ALG_ID alg) { return alg == CALG_PRO_EXPORT || alg == CALG_PRO12_EXPORT; }

// VKO GOST R 34.10 of the agreement key's own private key and its peer's public key.
SecureBytes KeyEncryptionKey(Key& a, const BYTE* ukm) {
  PKeyCtx ctx(EVP_PKEY_CTX_new(a.pkey.get(), nullptr));
  CheckSsl(ctx ? EVP_PKEY_derive_init(ctx.get()) : 0, "EVP_PKEY_derive_init", NTE_BAD_KEY);
  CheckSsl(EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_SET_IV, static_cast<int>(kUkmBytes),
                             const_cast<BYTE*>(ukm)),
           "EVP_PKEY_CTRL_SET_IV", NTE_BAD_KEY);
  CheckSsl(EVP_PKEY_derive_set_peer(ctx.get(), a.gost->peer.get()), "EVP_PKEY_derive_set_peer", NTE_BAD_PUBLIC_KEY);
  size_t n = 0;
  CheckSsl(EVP_PKEY_derive(ctx.get(), nullptr, &n), "EVP_PKEY_derive", NTE_BAD_KEY);
  SecureBytes out;
  out.b.resize(n);
  CheckSsl(EVP_PKEY_derive(ctx.get(), out.b.data(), &n), "EVP_PKEY_derive", NTE_BAD_KEY);
  Check(n >= kKekBytes, NTE_BAD_KEY);
  out.b.resize(kKekBytes);
  return out;
}

// GOST 28147-89 in the engine's CFB mode.
Bytes Gost89(const Bytes& key, const BYTE* iv, const BYTE* in, size_t n, bool encrypt) {
  const CipherAlg* c = CipherOfAlg(CALG_G28147);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Check(c != nullptr && ctx != nullptr, NTE_NO_MEMORY);
  CheckSsl(EVP_CipherInit_ex(ctx.get(), c->cipher(), nullptr, key.data(), iv, encrypt ? 1 : 0), "EVP_CipherInit_ex",
           NTE_BAD_KEY);
  Bytes out(n + 16);
  int a = 0, b = 0;
  CheckSsl(EVP_CipherUpdate(ctx.get(), out.data(), &a, in, static_cast<int>(n)), "EVP_CipherUpdate", NTE_FAIL);
  CheckSsl(EVP_CipherFinal_ex(ctx.get(), out.data() + a, &b), "EVP_CipherFinal_ex", NTE_BAD_DATA);
  out.resize(static_cast<size_t>(a + b));
  return out;
}

DWORD U32At(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24); }
}  // namespace

bool IsGostEphemeralAlg(ALG_ID alg) {
  return alg == CALG_DH_EL_EPHEM || alg == CALG_DH_GR3410_12_256_EPHEM || alg == CALG_DH_GR3410_12_512_EPHEM;
}

HCRYPTKEY GenGostEphemeralKey(Prov& p, ALG_ID alg, DWORD flags) {
  Check(p.family != Family::Rsa && FamilyOfEphemeralAlg(alg) == p.family, NTE_BAD_ALGID);
  auto k = std::make_unique<Key>();
  k->kind = KeyKind::Pair;
  k->family = p.family;
  k->keySpec = AT_KEYEXCHANGE;
  k->alg = alg;
  k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  k->gost = std::make_shared<GostKeyState>();
  k->gost->ephemeral = true;
  k->gost->pregen = (flags & CRYPT_PREGEN) != 0;
  if (!k->gost->pregen) k->pkey = GenerateGostKeyPair(p.family, "A");
  return NewKeyHandle(std::move(k));
}

HCRYPTKEY NewAgreementKey(Key& own, PKey peer) {
  Check(own.kind == KeyKind::Pair && own.family != Family::Rsa, NTE_BAD_KEY);
  Check(own.pkey != nullptr, NTE_BAD_KEY_STATE);
  Check(FamilyOfKey(peer.get()) == own.family, NTE_BAD_PUBLIC_KEY);
  auto k = std::make_unique<Key>();
  k->kind = KeyKind::Agreement;
  k->family = own.family;
  k->alg = CALG_G28147;
  EVP_PKEY_up_ref(own.pkey.get());
  k->pkey.reset(own.pkey.get());
  k->gost = std::make_shared<GostKeyState>();
  k->gost->peer = std::move(peer);
  // Keys of different parameter sets agree on nothing: refused here rather than at first use.
  BYTE probe[kUkmBytes] = {1};
  KeyEncryptionKey(*k, probe);
  return NewKeyHandle(std::move(k));
}

Bytes WrapWithAgreementKey(Key& a, const Bytes& blob) {
  Check(IsExportAlg(a.alg), NTE_BAD_ALGID);
  Check(blob.size() > sizeof(BLOBHEADER) && blob[1] == kGostBlobVersion, NTE_BAD_KEY);
  SecureBytes key{Bytes(blob.begin() + sizeof(BLOBHEADER), blob.end())};
  SecureBytes payload{WrapCheckValue(key.b)};
  BYTE ukm[kUkmBytes];
  Check(plat::GetRandomBytes(ukm, sizeof ukm), NTE_FAIL);
  SecureBytes kek = KeyEncryptionKey(a, ukm);
  Bytes out(blob.begin(), blob.begin() + sizeof(BLOBHEADER));
  PutU32(out, kWrapMagic);
  PutU32(out, a.alg);
  out.insert(out.end(), ukm, ukm + sizeof ukm);
  der::Append(out, Gost89(kek.b, ukm, payload.b.data(), payload.b.size(), true));
  return out;
}

Bytes UnwrapWithAgreementKey(Key& a, const BYTE* data, DWORD len) {
  constexpr size_t kHead = sizeof(BLOBHEADER) + 8 + kUkmBytes;
  Check(len > kHead && data[1] == kGostBlobVersion, NTE_BAD_DATA);
  Check(U32At(data + sizeof(BLOBHEADER)) == kWrapMagic, NTE_BAD_DATA);
  Check(IsExportAlg(a.alg) && U32At(data + sizeof(BLOBHEADER) + 4) == a.alg, NTE_BAD_ALGID);
  const BYTE* ukm = data + sizeof(BLOBHEADER) + 8;
  SecureBytes kek = KeyEncryptionKey(a, ukm);
  SecureBytes payload{Gost89(kek.b, ukm, data + kHead, len - kHead, false)};
  SecureBytes key;
  // A wrong agreement key (or a damaged blob) fails the check value: never a wrong key.
  Check(UnwrapCheckValue(payload.b, key.b), NTE_BAD_DATA);
  Bytes plain(data, data + sizeof(BLOBHEADER));
  der::Append(plain, key.b);
  return plain;
}

bool GetGostKeyParam(Key& k, DWORD param, BYTE* data, DWORD* len) {
  const bool gostParam = param == KP_HASHOID || param == KP_DHOID;
  if (k.gost && k.gost->pregen) {
    if (param == KP_ALGID || param == KP_PERMISSIONS) return false;
    Check(gostParam, NTE_BAD_KEY_STATE);
    const std::string& v = param == KP_HASHOID ? k.gost->hashOid : k.gost->dhOid;
    Check(!v.empty(), NTE_BAD_KEY_STATE);
    PutText(data, len, v);
    return true;
  }
  if (!gostParam || k.family == Family::Rsa || k.kind == KeyKind::Session) return false;
  std::string dhOid, hashOid;
  ParamSetOids(k, dhOid, hashOid);
  PutText(data, len, param == KP_HASHOID ? hashOid : dhOid);
  return true;
}

bool SetGostKeyParam(Key& k, DWORD param, const BYTE* data) {
  switch (param) {
    case KP_HASHOID:
    case KP_DHOID: {
      if (k.family == Family::Rsa || k.kind == KeyKind::Session) return false;
      // The parameter sets of a key that exists are its own.
      Check(k.gost && k.gost->pregen, NTE_BAD_KEY_STATE);
      (param == KP_HASHOID ? k.gost->hashOid : k.gost->dhOid) = OidTextParam(data);
      return true;
    }
    case KP_X: {
      if (!k.gost || !k.gost->ephemeral) return false;
      Check(k.gost->pregen, NTE_BAD_KEY_STATE);
      Check(data == nullptr, NTE_BAD_DATA);  // the provider makes the key; none is given
      PKey made = GenerateGostKeyPair(k.family, k.gost->dhOid.empty() ? "A" : k.gost->dhOid.c_str());
      Key probe;
      probe.family = k.family;
      probe.pkey = std::move(made);
      std::string dhOid, hashOid;
      ParamSetOids(probe, dhOid, hashOid);
      Check(k.gost->hashOid.empty() || k.gost->hashOid == hashOid, NTE_BAD_DATA);
      k.pkey = std::move(probe.pkey);
      k.gost->pregen = false;
      return true;
    }
    case KP_ALGID: {
      if (k.kind != KeyKind::Agreement) return false;
      Check(data != nullptr, CAPI_ERROR_INVALID_PARAMETER);
      ALG_ID alg = U32At(data);
      Check(IsExportAlg(alg) || alg == CALG_G28147, NTE_BAD_ALGID);
      k.alg = alg;
      return true;
    }
  }
  return false;
}

void SetGostProvParam107(Prov& p, const BYTE* data) {
  Check(p.family != Family::Rsa, NTE_BAD_TYPE);
  Check(data != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(p.m);
  p.param107.assign(data, data + 20);
}

}  // namespace capi
