// certcrypto: signatures on certificates, CRLs and requests; public-key info to and from keys.
#include <openssl/err.h>
#include <openssl/x509.h>

#include "algorithms.h"
#include "asn.h"
#include "certstore.h"

namespace capi {

namespace {

struct SignOid {
  const char* oid;
  ALG_ID hash;
};
const SignOid kSignOids[] = {
    {szOID_RSA_MD5RSA, CALG_MD5},
    {szOID_RSA_SHA1RSA, CALG_SHA1},
    {szOID_RSA_SHA256RSA, CALG_SHA_256},
    {"1.2.840.113549.1.1.12", CALG_SHA_384},
    {"1.2.840.113549.1.1.13", CALG_SHA_512},
    {szOID_CP_GOST_R3411_R3410EL, CALG_GR3411},
    {szOID_CP_GOST_R3411_12_256_R3410, CALG_GR3411_2012_256},
    {szOID_CP_GOST_R3411_12_512_R3410, CALG_GR3411_2012_512},
};

}  // namespace

ALG_ID HashAlgOfSignOid(std::string_view oid) {
  for (auto& s : kSignOids)
    if (oid == s.oid) return s.hash;
  return HashAlgOfOid(oid);  // a bare hash OID names the hash
}

PKey KeyOfPublicKeyInfo(const CERT_PUBLIC_KEY_INFO& key) {
  Bytes spki = EncodePublicKeyInfo(key);
  return KeyFromPublicKeyInfoDer(spki.data(), spki.size());
}

bool VerifySignedBlob(const uint8_t* p, size_t n, const CERT_PUBLIC_KEY_INFO& key) {
  der::Tlv whole = der::Expect(p, n, der::kSequence);
  std::vector<der::Tlv> parts;
  Check(der::ReadAll(whole.content, whole.len, parts) && parts.size() == 3, CRYPT_E_ASN1_ERROR);
  std::vector<der::Tlv> alg;
  Check(der::ReadAll(parts[1].content, parts[1].len, alg) && !alg.empty(), CRYPT_E_ASN1_ERROR);
  std::string oid;
  Check(der::OidToText(alg[0].content, alg[0].len, oid), CRYPT_E_ASN1_ERROR);
  const EVP_MD* md = DigestOfAlg(HashAlgOfSignOid(oid));
  Check(md != nullptr, NTE_BAD_ALGID);
  Check(parts[2].tag == der::kBitString && parts[2].len >= 1, CRYPT_E_ASN1_ERROR);
  PKey pkey = KeyOfPublicKeyInfo(key);
  MdCtx ctx(EVP_MD_CTX_new());
  CheckSsl(ctx ? EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey.get()) : 0, "EVP_DigestVerifyInit",
           NTE_BAD_ALGID);
  int rc = EVP_DigestVerify(ctx.get(), parts[2].content + 1, parts[2].len - 1, parts[0].start, parts[0].total);
  ERR_clear_error();
  return rc == 1;
}

Bytes SignBlob(EVP_PKEY* key, const Bytes& tbs, const CRYPT_ALGORITHM_IDENTIFIER& alg) {
  Check(alg.pszObjId != nullptr, CRYPT_E_UNKNOWN_ALGO);
  const EVP_MD* md = DigestOfAlg(HashAlgOfSignOid(alg.pszObjId));
  Check(md != nullptr, NTE_BAD_ALGID);
  MdCtx ctx(EVP_MD_CTX_new());
  CheckSsl(ctx ? EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) : 0, "EVP_DigestSignInit", NTE_BAD_ALGID);
  size_t len = 0;
  CheckSsl(EVP_DigestSign(ctx.get(), nullptr, &len, tbs.data(), tbs.size()), "EVP_DigestSign", NTE_FAIL);
  Bytes sig(len);
  CheckSsl(EVP_DigestSign(ctx.get(), sig.data(), &len, tbs.data(), tbs.size()), "EVP_DigestSign", NTE_FAIL);
  sig.resize(len);
  CRYPT_ALGORITHM_IDENTIFIER a = alg;
  static BYTE kNull[] = {0x05, 0x00};
  // RSA signature algorithms carry NULL parameters.
  if (!a.Parameters.cbData && std::string_view(a.pszObjId).rfind("1.2.840.113549.1.1.", 0) == 0)
    a.Parameters = CRYPT_OBJID_BLOB{2, kNull};
  Bytes bits{0};
  der::Append(bits, sig);
  return der::Wrap(der::kSequence, der::Concat({tbs, EncodeAlgorithm(a), der::Wrap(der::kBitString, bits)}));
}

CertCtx* CertCtxOfX509(X509* x) {
  Bytes der = ToDer(x, i2d_X509, "i2d_X509", CRYPT_E_ASN1_ERROR);
  CertCtx* c = NewCertCtx(der.data(), der.size());
  // The certificate is parsed already: decoding its public key again is the dearest part of
  // checking a message's signer.
  if (X509_up_ref(x)) c->parsed = x;
  return c;
}

}  // namespace capi
