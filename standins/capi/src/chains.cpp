// chains: chain engines over given stores and CertGetCertificateChain, whose trust bits come
// from an OpenSSL verification of the same certificates and CRLs (no network: revocation is
// judged from the CRLs in the stores only), the end certificates' chains an engine keeps, and the
// base chain policy.
#include <algorithm>
#include <climits>
#include <ctime>
#include <string>
#include <unordered_map>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "asn.h"
#include "certstore.h"

namespace capi {

// A chain as built: the certificates above the leaf and the CRLs found (own references), the
// trust bits of each element, and when it holds.
struct CachedChain {
  struct Element {
    CertCtx* cert = nullptr;  // null for the leaf
    DWORD error = 0;
    DWORD info = 0;
    bool revocationAsked = false;
    CrlCtx* crl = nullptr;
  };
  std::vector<Element> elements;
  DWORD chainError = 0;
  std::vector<std::pair<uint64_t, uint64_t>> stores;  // id and generation of each store drawn on
  int64_t from = 0, until = 0;                         // Unix seconds: [from, until)
};
void ReleaseCachedChain(CachedChain& c);

struct ChainEngine {
  Store* restrictedRoot = nullptr;  // null: the user's ROOT system store
  std::vector<Store*> additional;
  std::unordered_map<std::string, CachedChain> cache;  // by ChainKey
};

namespace {

HandleSet<ChainEngine> gEngines;

struct ChainBlock {
  CERT_CHAIN_CONTEXT ctx{};
  std::vector<CERT_REVOCATION_INFO> revocation;
  std::vector<CERT_REVOCATION_CRL_INFO> crlInfo;
  std::vector<CrlCtx*> crls;
  CERT_SIMPLE_CHAIN simple{};
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<CERT_CHAIN_ELEMENT*> elementPtrs;
  CERT_SIMPLE_CHAIN* simplePtr = nullptr;
  std::vector<CertCtx*> certs;
};
HandleSet<ChainBlock> gChains;

bool SelfSigned(const CertCtx& c) {
  const CERT_INFO* ci = c.pub.pCertInfo;
  return ci->Issuer.cbData == ci->Subject.cbData &&
         std::memcmp(ci->Issuer.pbData, ci->Subject.pbData, ci->Subject.cbData) == 0;
}

struct Collected {
  std::vector<CertCtx*> roots;   // trusted
  std::vector<CertCtx*> others;  // candidates for intermediates (and untrusted roots)
  std::vector<CrlCtx*> crls;
};

// Signatures of CRLs already checked, by the CRL's hash and the hash of the certificate whose
// key was tried: every chain looks at every CRL of its stores, and a bank's CRL folder holds
// many. Guarded by the store lock, which GetChain holds.
constexpr size_t kMaxRememberedCrlSignatures = 16384;
// Chains an engine keeps; past it, it starts afresh.
constexpr size_t kMaxCachedChains = 256;
// Issuer names a chain's CRL choice follows upward before it looks at every CRL instead.
constexpr size_t kMaxChainNames = 64;

bool CrlSignedBy(const CrlCtx& crl, const CertCtx& issuer) {
  static std::unordered_map<std::string, bool> remembered;
  std::string key = crl.sha1 + issuer.sha1;
  auto it = remembered.find(key);
  if (it != remembered.end()) return it->second;
  const bool ok = VerifySignedBlob(crl.der.data(), crl.der.size(), issuer.pub.pCertInfo->SubjectPublicKeyInfo);
  if (remembered.size() >= kMaxRememberedCrlSignatures) remembered.clear();
  remembered.emplace(std::move(key), ok);
  return ok;
}

void Gather(Store* s, std::vector<CertCtx*>& into, std::vector<CrlCtx*>& crls) {
  if (!s) return;
  for (CertCtx* c : s->certs) into.push_back(c);
  for (CrlCtx* c : s->crls) crls.push_back(c);
}

struct VerifyState {
  std::vector<DWORD> errors;  // per depth
  bool revocationAsked = false;
};

int VerifyCallback(int ok, X509_STORE_CTX* ctx) {
  auto* st = static_cast<VerifyState*>(X509_STORE_CTX_get_app_data(ctx));
  if (ok) return 1;
  int depth = X509_STORE_CTX_get_error_depth(ctx);
  if (depth < 0) depth = 0;
  if (static_cast<size_t>(depth) >= st->errors.size()) st->errors.resize(depth + 1, 0);
  DWORD bit = 0;
  switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: bit = CERT_TRUST_IS_NOT_TIME_VALID; break;
    case X509_V_ERR_CERT_REVOKED: bit = CERT_TRUST_IS_REVOKED; break;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: bit = CERT_TRUST_IS_NOT_SIGNATURE_VALID; break;
    case X509_V_ERR_INVALID_PURPOSE: bit = CERT_TRUST_IS_NOT_VALID_FOR_USAGE; break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: bit = CERT_TRUST_IS_UNTRUSTED_ROOT; break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: bit = CERT_TRUST_IS_PARTIAL_CHAIN; break;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
      bit = st->revocationAsked ? (CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION) : 0;
      break;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: bit = CERT_TRUST_INVALID_BASIC_CONSTRAINTS; break;
    default: bit = CERT_TRUST_IS_NOT_SIGNATURE_VALID; break;
  }
  st->errors[depth] |= bit;
  return 1;  // go on: every problem of the chain is reported
}

// The extended key usages of a certificate; false when it has none (valid for every usage). An
// extension that does not decode allows no usage.
bool EkuOf(const CertCtx& c, std::vector<std::string>& out) {
  const CERT_INFO* ci = c.pub.pCertInfo;
  for (DWORD i = 0; i < ci->cExtension; ++i) {
    if (std::string_view(ci->rgExtension[i].pszObjId) != szOID_ENHANCED_KEY_USAGE) continue;
    try {
      Flat f;
      DecodeStruct(36, ci->rgExtension[i].Value.pbData, ci->rgExtension[i].Value.cbData, 0, f);
      auto block = f.Materialize();
      auto* have = reinterpret_cast<CERT_ENHKEY_USAGE*>(block.get());
      for (DWORD h = 0; h < have->cUsageIdentifier; ++h) out.emplace_back(have->rgpszUsageIdentifier[h]);
    } catch (...) {
      out.clear();
    }
    return true;
  }
  return false;
}

// The usages of a chain are those every certificate allows: a leaf none of whose usages an
// issuer allows is valid for no usage.
bool UsagesNest(const std::vector<CertCtx*>& chain) {
  std::vector<std::string> leaf;
  if (chain.empty() || !EkuOf(*chain[0], leaf)) return true;
  for (size_t i = 1; i < chain.size(); ++i) {
    std::vector<std::string> ca;
    if (!EkuOf(*chain[i], ca)) continue;
    std::vector<std::string> kept;
    for (const std::string& u : leaf)
      if (std::find(ca.begin(), ca.end(), u) != ca.end()) kept.push_back(u);
    if (kept.empty()) return false;
    leaf = kept;
  }
  return true;
}

// The leaf's extended key usage against the requested usage (AND: all, OR: any).
bool UsageOk(const CertCtx& c, const CERT_CHAIN_PARA* para) {
  if (!para || para->RequestedUsage.Usage.cUsageIdentifier == 0) return true;
  std::vector<std::string> have;
  if (!EkuOf(c, have)) return true;  // no extended key usage: valid for every usage
  const CERT_ENHKEY_USAGE& want = para->RequestedUsage.Usage;
  size_t found = 0;
  for (DWORD w = 0; w < want.cUsageIdentifier; ++w)
    if (std::find(have.begin(), have.end(), want.rgpszUsageIdentifier[w]) != have.end()) ++found;
  return para->RequestedUsage.dwType == USAGE_MATCH_TYPE_OR ? found > 0 : found == want.cUsageIdentifier;
}

}  // namespace

ChainEngine* NewChainEngine(const CERT_CHAIN_ENGINE_CONFIG& cfg) {
  auto* e = new ChainEngine();
  if (cfg.hRestrictedRoot) e->restrictedRoot = DuplicateStore(StoreOf(cfg.hRestrictedRoot));
  for (DWORD i = 0; i < cfg.cAdditionalStore; ++i) e->additional.push_back(DuplicateStore(StoreOf(cfg.rghAdditionalStore[i])));
  gEngines.Add(e);
  return e;
}

void FreeChainEngine(HCERTCHAINENGINE h) {
  auto* e = static_cast<ChainEngine*>(h);
  if (!h || h == HCCE_LOCAL_MACHINE || !gEngines.Remove(e)) return;
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  for (auto& [key, chain] : e->cache) ReleaseCachedChain(chain);
  if (e->restrictedRoot) CloseStore(e->restrictedRoot, 0);
  for (Store* s : e->additional) CloseStore(s, 0);
  delete e;
}

namespace {

// The window of time in which every certificate and CRL a chain was built from keeps the side
// of its validity times it had at `now`: [from, until) in Unix seconds. It is the time of day,
// not a monotonic clock, because the verification compares these times with the time of day; a
// clock set back leaves the window too.
void NarrowWindow(int64_t t, int64_t now, int64_t& from, int64_t& until) {
  if (t < now)
    from = std::max(from, t + 1);
  else
    until = std::min(until, t);
}

// Builds the chain of the leaf over the collected stores: its certificates above the leaf (new
// references), each element's trust bits and revocation list, and the window in which the answer
// holds.
void BuildChain(CertCtx& leaf, const FILETIME* when, Store* roots, const std::vector<Store*>& others,
                const CERT_CHAIN_PARA* para, DWORD flags, CachedChain& out) {
  Collected col;
  Gather(roots, col.roots, col.crls);
  for (Store* s : others) Gather(s, col.others, col.crls);
  Gather(leaf.store, col.others, col.crls);

  X509_STORE* xs = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509Ptr leafX(SharedX509(leaf));
  auto cleanup = [&] {
    X509_STORE_free(xs);
    sk_X509_pop_free(untrusted, X509_free);
  };
  if (!leafX) {
    cleanup();
    Fail(CRYPT_E_ASN1_ERROR);
  }
  for (CertCtx* c : col.roots)
    if (X509* x = SharedX509(*c)) {
      X509_STORE_add_cert(xs, x);
      X509_free(x);
    }
  // Roots that are not trusted still complete the chain (and are reported as untrusted).
  for (CertCtx* c : col.others)
    if (X509* x = SharedX509(*c)) sk_X509_push(untrusted, x);
  // As on Windows, a CRL counts only when a certificate of its issuer's name signed it: a list
  // under that name signed by another key is left out, not taken as a bad signature.
  auto signedByIssuer = [&](CrlCtx* crl) {
    for (auto* set : {&col.roots, &col.others})
      for (CertCtx* c : *set)
        if (SameBlob(c->pub.pCertInfo->Subject, crl->pub.pCrlInfo->Issuer) && CrlSignedBy(*crl, *c)) return true;
    return SameBlob(leaf.pub.pCertInfo->Subject, crl->pub.pCrlInfo->Issuer) && CrlSignedBy(*crl, leaf);
  };
  // Only the CRLs of names that can stand on this chain matter: the leaf's issuer and, upward,
  // the issuers of the certificates of those names. A store may hold the CRLs of many CAs.
  std::vector<const CERT_NAME_BLOB*> names{&leaf.pub.pCertInfo->Issuer};
  auto named = [&](const CERT_NAME_BLOB& n) {
    return std::any_of(names.begin(), names.end(), [&](const CERT_NAME_BLOB* m) { return SameBlob(*m, n); });
  };
  for (size_t i = 0; i < names.size() && names.size() <= kMaxChainNames; ++i)
    for (auto* set : {&col.roots, &col.others})
      for (CertCtx* c : *set)
        if (SameBlob(c->pub.pCertInfo->Subject, *names[i]) && !named(c->pub.pCertInfo->Issuer))
          names.push_back(&c->pub.pCertInfo->Issuer);
  // Past the bound every CRL is looked at, as no list of names is then complete.
  const bool allNames = names.size() > kMaxChainNames;
  std::vector<CrlCtx*> usable;
  for (CrlCtx* c : col.crls)
    if ((allNames || named(c->pub.pCrlInfo->Issuer)) && signedByIssuer(c)) usable.push_back(c);
  for (CrlCtx* c : usable) {
    const unsigned char* p = c->der.data();
    if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(c->der.size()))) {
      X509_STORE_add_crl(xs, crl);
      X509_CRL_free(crl);
    }
  }
  // Any certificate the chain could have drawn on, and any list it looked at, may change the
  // answer when the clock passes one of its times.
  const int64_t now = static_cast<int64_t>(time(nullptr));
  out.from = INT64_MIN;
  out.until = INT64_MAX;
  auto narrowCert = [&](const CertCtx& c) {
    NarrowWindow(UnixOfFileTime(c.pub.pCertInfo->NotBefore), now, out.from, out.until);
    NarrowWindow(UnixOfFileTime(c.pub.pCertInfo->NotAfter), now, out.from, out.until);
  };
  narrowCert(leaf);
  for (auto* set : {&col.roots, &col.others})
    for (CertCtx* c : *set) narrowCert(*c);
  for (CrlCtx* c : usable) {
    NarrowWindow(UnixOfFileTime(c->pub.pCrlInfo->ThisUpdate), now, out.from, out.until);
    const FILETIME& next = c->pub.pCrlInfo->NextUpdate;
    if (next.dwHighDateTime || next.dwLowDateTime) NarrowWindow(UnixOfFileTime(next), now, out.from, out.until);
  }

  VerifyState st;
  st.revocationAsked = (flags & (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) != 0;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, xs, leafX.get(), untrusted);
  X509_STORE_CTX_set_app_data(ctx, &st);
  X509_STORE_CTX_set_verify_cb(ctx, VerifyCallback);
  X509_VERIFY_PARAM* vp = X509_STORE_CTX_get0_param(ctx);
  if (flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT) X509_VERIFY_PARAM_set_flags(vp, X509_V_FLAG_CRL_CHECK);
  if (flags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT))
    X509_VERIFY_PARAM_set_flags(vp, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  if (when && (when->dwHighDateTime || when->dwLowDateTime)) X509_VERIFY_PARAM_set_time(vp, UnixOfFileTime(*when));
  X509_verify_cert(ctx);
  ERR_clear_error();

  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  int n = chain ? sk_X509_num(chain) : 0;
  if (n == 0) n = 1;
  out.elements.resize(static_cast<size_t>(n));
  std::vector<CertCtx*> certs{&leaf};
  for (int i = 0; i < n; ++i) {
    CachedChain::Element& e = out.elements[static_cast<size_t>(i)];
    if (i > 0) {
      e.cert = CertCtxOfX509(sk_X509_value(chain, i));
      certs.push_back(e.cert);
    }
    DWORD err = static_cast<size_t>(i) < st.errors.size() ? st.errors[static_cast<size_t>(i)] : 0;
    if (i == 0 && !UsageOk(leaf, para)) err |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    // Revocation of the root itself is never checked; of the others, only when asked.
    e.error = err;
    e.info = SelfSigned(*certs.back()) ? CERT_TRUST_IS_SELF_SIGNED : CERT_TRUST_HAS_NAME_MATCH_ISSUER;
    out.chainError |= err;
  }
  X509_STORE_CTX_free(ctx);
  cleanup();
  if (!UsagesNest(certs)) {
    out.elements[0].error |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    out.chainError |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
  }
  // Revocation information of each element whose revocation was checked: the newest usable
  // CRL of its issuer, if any.
  for (size_t i = 0; i + 1 < out.elements.size(); ++i) {
    CachedChain::Element& e = out.elements[i];
    e.revocationAsked = (flags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) ||
                        (i == 0 && (flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT));
    if (!e.revocationAsked) continue;
    const CERT_INFO* subject = certs[i]->pub.pCertInfo;
    CrlCtx* found = nullptr;
    for (CrlCtx* c : usable)
      if (SameBlob(c->pub.pCrlInfo->Issuer, subject->Issuer) && CrlSignedBy(*c, *certs[i + 1])) found = c;
    if (found) {
      AddRefCrl(found);
      e.crl = found;
    }
  }
}

// A chain context of the built answer; the freshness of its lists is that of now.
PCCERT_CHAIN_CONTEXT ChainContextOf(const CachedChain& built, CertCtx& leaf) {
  auto block = std::make_unique<ChainBlock>();
  // Until the chain is handed out, the references it took are given back on any failure.
  struct TakenRefs {
    std::unique_ptr<ChainBlock>& b;
    ~TakenRefs() {
      if (!b) return;
      for (CertCtx* x : b->certs) FreeCert(x);
      for (CrlCtx* x : b->crls) FreeCrl(x);
    }
  } taken{block};
  const size_t n = built.elements.size();
  block->elements.resize(n);
  block->revocation.resize(n);
  block->crlInfo.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const CachedChain::Element& from = built.elements[i];
    CERT_CHAIN_ELEMENT& e = block->elements[i];
    e.cbSize = sizeof e;
    CertCtx* c = i == 0 ? &leaf : from.cert;
    AddRefCert(c);
    block->certs.push_back(c);
    e.pCertContext = &c->pub;
    e.TrustStatus.dwErrorStatus = from.error;
    e.TrustStatus.dwInfoStatus = from.info;
    if (!from.revocationAsked) continue;
    CERT_REVOCATION_INFO& ri = block->revocation[i];
    ri.cbSize = sizeof ri;
    if (from.crl) {
      AddRefCrl(from.crl);
      block->crls.push_back(from.crl);
      CERT_REVOCATION_CRL_INFO& ci = block->crlInfo[i];
      ci.cbSize = sizeof ci;
      ci.pBaseCrlContext = &from.crl->pub;
      ri.pCrlInfo = &ci;
      int64_t since = static_cast<int64_t>(time(nullptr)) - UnixOfFileTime(from.crl->pub.pCrlInfo->ThisUpdate);
      ri.fHasFreshnessTime = 1;
      ri.dwFreshnessTime = since > 0 ? static_cast<DWORD>(since) : 0;
    } else {
      ri.dwRevocationResult = CRYPT_E_NO_REVOCATION_CHECK;
    }
    e.pRevocationInfo = &ri;
  }
  for (auto& e : block->elements) block->elementPtrs.push_back(&e);
  block->simple.cbSize = sizeof block->simple;
  block->simple.TrustStatus.dwErrorStatus = built.chainError;
  block->simple.cElement = static_cast<DWORD>(block->elements.size());
  block->simple.rgpElement = block->elementPtrs.data();
  block->simplePtr = &block->simple;
  block->ctx.cbSize = sizeof block->ctx;
  block->ctx.TrustStatus.dwErrorStatus = built.chainError;
  block->ctx.cChain = 1;
  block->ctx.rgpChain = &block->simplePtr;
  ChainBlock* raw = block.release();
  gChains.Add(raw);
  return &raw->ctx;
}

// What identifies a cached chain within its engine: the leaf (by hash and store), the flags and
// the requested usage.
std::string ChainKey(const CertCtx& leaf, const CERT_CHAIN_PARA* para, DWORD flags) {
  std::string key = leaf.sha1;
  key.append(reinterpret_cast<const char*>(&leaf.store), sizeof leaf.store);
  key.append(reinterpret_cast<const char*>(&flags), sizeof flags);
  if (para) {
    const CERT_USAGE_MATCH& u = para->RequestedUsage;
    key.append(reinterpret_cast<const char*>(&u.dwType), sizeof u.dwType);
    for (DWORD i = 0; i < u.Usage.cUsageIdentifier; ++i) {
      key += '\0';
      key += u.Usage.rgpszUsageIdentifier[i] ? u.Usage.rgpszUsageIdentifier[i] : "";
    }
  }
  return key;
}

}  // namespace

void ReleaseCachedChain(CachedChain& c) {
  for (CachedChain::Element& e : c.elements) {
    if (e.cert) FreeCert(e.cert);
    if (e.crl) FreeCrl(e.crl);
    e.cert = nullptr;
    e.crl = nullptr;
  }
  c.elements.clear();
}

PCCERT_CHAIN_CONTEXT GetChain(HCERTCHAINENGINE h, CertCtx& leaf, const FILETIME* when, Store* extra,
                              const CERT_CHAIN_PARA* para, DWORD flags) {
  std::lock_guard<std::recursive_mutex> g(StoreLock());
  ChainEngine* engine = nullptr;
  if (h && h != HCCE_LOCAL_MACHINE) {
    engine = static_cast<ChainEngine*>(h);
    Check(gEngines.Has(engine), CAPI_E_INVALIDARG);
  }
  // The stores the chain may draw from: roots (trusted) and everything else.
  std::vector<Store*> opened, others;
  struct Closed {
    std::vector<Store*>& opened;
    ~Closed() {
      for (Store* s : opened) CloseStore(s, 0);
    }
  } closed{opened};
  Store* roots = engine && engine->restrictedRoot ? engine->restrictedRoot : nullptr;
  if (!roots) {
    roots = OpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      h == HCCE_LOCAL_MACHINE ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER,
                      u"ROOT");
    opened.push_back(roots);
  }
  if (engine) {
    others = engine->additional;
  } else {
    for (const char16_t* n : {u"CA", u"MY"}) {
      Store* s = OpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, n);
      opened.push_back(s);
      others.push_back(s);
    }
  }
  if (extra) others.push_back(extra);

  // An engine of its own keeps the chains of end certificates asked to be cached, for as long as
  // none of the stores they were built from changed (a root, an issuer, a CRL added or removed)
  // and the clock stays inside the window they hold for: a bank's registry signs with the same
  // certificate thousands of times.
  const bool cacheable = engine && (flags & CERT_CHAIN_CACHE_END_CERT) && !extra &&
                         !(when && (when->dwHighDateTime || when->dwLowDateTime));
  std::vector<std::pair<uint64_t, uint64_t>> stamps;
  for (Store* s : {roots, leaf.store}) stamps.emplace_back(s ? s->id : 0, s ? s->generation : 0);
  for (Store* s : others) stamps.emplace_back(s->id, s->generation);
  std::string key;
  if (cacheable) {
    key = ChainKey(leaf, para, flags);
    auto it = engine->cache.find(key);
    if (it != engine->cache.end()) {
      const int64_t now = static_cast<int64_t>(time(nullptr));
      if (it->second.stores == stamps && now >= it->second.from && now < it->second.until)
        return ChainContextOf(it->second, leaf);
      ReleaseCachedChain(it->second);
      engine->cache.erase(it);
    }
  }
  CachedChain built;
  struct Released {
    CachedChain& b;
    ~Released() { ReleaseCachedChain(b); }
  } released{built};
  BuildChain(leaf, when, roots, others, para, flags, built);
  PCCERT_CHAIN_CONTEXT result = ChainContextOf(built, leaf);
  if (cacheable && built.from < built.until) {
    if (engine->cache.size() >= kMaxCachedChains) {
      for (auto& [k, v] : engine->cache) ReleaseCachedChain(v);
      engine->cache.clear();
    }
    built.stores = std::move(stamps);
    engine->cache.emplace(std::move(key), std::move(built));
    built = CachedChain{};
  }
  return result;
}

void FreeChain(PCCERT_CHAIN_CONTEXT c) {
  auto* b = reinterpret_cast<ChainBlock*>(const_cast<CERT_CHAIN_CONTEXT*>(c));
  if (!c || !gChains.Remove(b)) return;
  for (CertCtx* x : b->certs) FreeCert(x);
  for (CrlCtx* x : b->crls) FreeCrl(x);
  delete b;
}

// The base policy: the first error of the chain as a CERT_E_/TRUST_E_/CRYPT_E_ code.
void BasePolicy(PCCERT_CHAIN_CONTEXT c, CERT_CHAIN_POLICY_STATUS& status) {
  auto* b = reinterpret_cast<ChainBlock*>(const_cast<CERT_CHAIN_CONTEXT*>(c));
  Check(c && gChains.Has(b), CAPI_E_INVALIDARG);
  status.dwError = 0;
  status.lChainIndex = -1;
  status.lElementIndex = -1;
  for (size_t i = 0; i < b->elements.size(); ++i) {
    DWORD e = b->elements[i].TrustStatus.dwErrorStatus;
    DWORD code = (e & CERT_TRUST_IS_NOT_SIGNATURE_VALID) ? TRUST_E_CERT_SIGNATURE
                 : (e & CERT_TRUST_IS_REVOKED)           ? CRYPT_E_REVOKED
                 : (e & CERT_TRUST_IS_UNTRUSTED_ROOT)    ? CERT_E_UNTRUSTEDROOT
                 : (e & CERT_TRUST_IS_PARTIAL_CHAIN)     ? CERT_E_CHAINING
                 : (e & CERT_TRUST_IS_NOT_TIME_VALID)    ? CERT_E_EXPIRED
                 : (e & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) ? CERT_E_WRONG_USAGE
                 : (e & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) ? TRUST_E_BASIC_CONSTRAINTS
                                                         : 0;
    if (code) {
      status.dwError = code;
      status.lChainIndex = 0;
      status.lElementIndex = static_cast<int32_t>(i);
      return;
    }
  }
}

}  // namespace capi
