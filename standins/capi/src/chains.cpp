// chains: chain engines over given stores and CertGetCertificateChain, whose trust bits come
// from an OpenSSL verification of the same certificates and CRLs (no network: revocation is
// judged from the CRLs in the stores only), and the base chain policy.
#include <algorithm>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "asn.h"
#include "certstore.h"

namespace capi {

struct ChainEngine {
  Store* restrictedRoot = nullptr;  // null: the user's ROOT system store
  std::vector<Store*> additional;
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
  if (e->restrictedRoot) CloseStore(e->restrictedRoot, 0);
  for (Store* s : e->additional) CloseStore(s, 0);
  delete e;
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
  Collected col;
  std::vector<Store*> opened;
  Store* roots = engine && engine->restrictedRoot ? engine->restrictedRoot : nullptr;
  if (!roots) {
    roots = OpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      h == HCCE_LOCAL_MACHINE ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER,
                      u"ROOT");
    opened.push_back(roots);
  }
  Gather(roots, col.roots, col.crls);
  if (engine) {
    for (Store* s : engine->additional) Gather(s, col.others, col.crls);
  } else {
    for (const char16_t* n : {u"CA", u"MY"}) {
      Store* s = OpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, n);
      opened.push_back(s);
      Gather(s, col.others, col.crls);
    }
  }
  Gather(extra, col.others, col.crls);
  Gather(leaf.store, col.others, col.crls);

  X509_STORE* xs = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509Ptr leafX(SharedX509(leaf));
  auto cleanup = [&] {
    X509_STORE_free(xs);
    sk_X509_pop_free(untrusted, X509_free);
    for (Store* s : opened) CloseStore(s, 0);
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
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  int n = chain ? sk_X509_num(chain) : 0;
  if (n == 0) n = 1;
  block->elements.resize(static_cast<size_t>(n));
  DWORD chainError = 0;
  for (int i = 0; i < n; ++i) {
    CERT_CHAIN_ELEMENT& e = block->elements[static_cast<size_t>(i)];
    e.cbSize = sizeof e;
    CertCtx* c;
    if (i == 0) {
      AddRefCert(&leaf);
      c = &leaf;
    } else {
      c = CertCtxOfX509(sk_X509_value(chain, i));
    }
    block->certs.push_back(c);
    e.pCertContext = &c->pub;
    DWORD err = static_cast<size_t>(i) < st.errors.size() ? st.errors[static_cast<size_t>(i)] : 0;
    if (i == 0 && !UsageOk(leaf, para)) err |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    // Revocation of the root itself is never checked; of the others, only when asked.
    e.TrustStatus.dwErrorStatus = err;
    e.TrustStatus.dwInfoStatus = SelfSigned(*c) ? CERT_TRUST_IS_SELF_SIGNED : CERT_TRUST_HAS_NAME_MATCH_ISSUER;
    chainError |= err;
  }
  X509_STORE_CTX_free(ctx);
  cleanup();
  if (!UsagesNest(block->certs)) {
    block->elements[0].TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    chainError |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
  }
  // Revocation information of each element whose revocation was checked: the newest usable
  // CRL of its issuer, if any.
  block->revocation.resize(block->elements.size());
  block->crlInfo.resize(block->elements.size());
  for (size_t i = 0; i + 1 < block->elements.size(); ++i) {
    bool asked = (flags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) ||
                 (i == 0 && (flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT));
    if (!asked) continue;
    const CERT_INFO* subject = block->elements[i].pCertContext->pCertInfo;
    CERT_REVOCATION_INFO& ri = block->revocation[i];
    ri.cbSize = sizeof ri;
    CrlCtx* found = nullptr;
    for (CrlCtx* c : usable)
      if (SameBlob(c->pub.pCrlInfo->Issuer, subject->Issuer) &&
          VerifySignedBlob(c->der.data(), c->der.size(),
                           block->elements[i + 1].pCertContext->pCertInfo->SubjectPublicKeyInfo))
        found = c;
    if (found) {
      AddRefCrl(found);
      block->crls.push_back(found);
      CERT_REVOCATION_CRL_INFO& ci = block->crlInfo[i];
      ci.cbSize = sizeof ci;
      ci.pBaseCrlContext = &found->pub;
      ri.pCrlInfo = &ci;
      int64_t since = static_cast<int64_t>(time(nullptr)) - UnixOfFileTime(found->pub.pCrlInfo->ThisUpdate);
      ri.fHasFreshnessTime = 1;
      ri.dwFreshnessTime = since > 0 ? static_cast<DWORD>(since) : 0;
    } else {
      ri.dwRevocationResult = CRYPT_E_NO_REVOCATION_CHECK;
    }
    block->elements[i].pRevocationInfo = &ri;
  }
  for (auto& e : block->elements) block->elementPtrs.push_back(&e);
  block->simple.cbSize = sizeof block->simple;
  block->simple.TrustStatus.dwErrorStatus = chainError;
  block->simple.cElement = static_cast<DWORD>(block->elements.size());
  block->simple.rgpElement = block->elementPtrs.data();
  block->simplePtr = &block->simple;
  block->ctx.cbSize = sizeof block->ctx;
  block->ctx.TrustStatus.dwErrorStatus = chainError;
  block->ctx.cChain = 1;
  block->ctx.rgpChain = &block->simplePtr;
  ChainBlock* raw = block.release();
  gChains.Add(raw);
  return &raw->ctx;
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
