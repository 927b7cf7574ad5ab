// msg_decode: the decoding message of CryptMsgOpenToDecode. A signed message is kept as its
// DER parts; parameters read them, controls change only the part they name, and the encoded
// message is put together again from the parts.
#include <openssl/cms.h>
#include <openssl/err.h>

#include "algorithms.h"
#include "asn.h"
#include "der.h"
#include "flat.h"
#include "messages.h"
#include "platform/gost_engine.h"
#include "platform/library.h"

namespace capi {

// Collects a message in pieces, splits it once on the final update, and then answers queries and
// applies controls. OpenToDecode registers the object, MsgUpdate fills buf and runs Parse, and
// only after that do MsgGetParam and MsgControl accept it. Signed messages live on as separate
// encoded parts, which Split takes apart again whenever a signer's fields are needed and Encode
// joins on request. Enveloped messages stay one block that is handed to OpenSSL for counting
// recipients or decrypting. The handle is the object's address, checked against a shared set
// before use.
struct Msg {
  DWORD flags = 0;
  bool detached = false;
  // Raw input gathered by MsgUpdate until the final piece arrives.
  Bytes buf;
  bool parsed = false;
  // Starts as the type the caller gave to OpenToDecode; Parse replaces it with the type found in
  // the message.
  DWORD type = 0;
  // signed data
  Bytes version, digestAlgs, encap;
  std::vector<Bytes> certs, crls, signers;
  std::string innerType;
  Bytes content;
  // Filled by updates made after the message itself has been parsed.
  Bytes detachedContent;
  // enveloped data
  Bytes whole;
  Bytes decrypted;
  bool isDecrypted = false;
};

namespace {

// The live messages. MsgOf looks here before the pointer is followed, so a closed or foreign
// handle gives an error and not a read of freed memory.
HandleSet<Msg> gMsgs;

void Parse(Msg& m) {
  der::Tlv ci = der::Expect(m.buf.data(), m.buf.size(), der::kSequence);
  auto parts = Items(ci);
  Check(!parts.empty() && parts[0].tag == der::kOid, CRYPT_E_ASN1_BADTAG);
  std::string oid;
  der::OidToText(parts[0].content, parts[0].len, oid);
  m.whole = Bytes(ci.start, ci.start + ci.total);
  if (oid == szOID_RSA_data) {
    m.type = CMSG_DATA;
    // The content is optional: without it the message is valid and content stays empty.
    if (parts.size() > 1) {
      der::Tlv os;
      Check(der::Read(parts[1].content, parts[1].len, os) && os.tag == der::kOctetString, CRYPT_E_ASN1_BADTAG);
      m.content = os.Content();
    }
    return;
  }
  // Nothing inside is split here. Decryption and recipient counting decode whole again when asked.
  if (oid == szOID_RSA_envelopedData) {
    m.type = CMSG_ENVELOPED;
    return;
  }
  if (oid == szOID_RSA_digestedData) {
    m.type = CMSG_HASHED;
    return;
  }
  Check(oid == szOID_RSA_signedData && parts.size() == 2 && parts[1].tag == 0xA0, CRYPT_E_INVALID_MSG_TYPE);
  m.type = CMSG_SIGNED;
  der::Tlv sd;
  Check(der::Read(parts[1].content, parts[1].len, sd) && sd.tag == der::kSequence, CRYPT_E_ASN1_BADTAG);
  auto f = Items(sd);
  // Version, digest algorithms, encapsulated content and the signer set are the least a signed
  // message has; certificates and CRLs are optional.
  Check(f.size() >= 4, CRYPT_E_ASN1_ERROR);
  m.version = f[0].Whole();
  m.digestAlgs = f[1].Whole();
  m.encap = f[2].Whole();
  auto encap = Items(f[2]);
  Check(!encap.empty(), CRYPT_E_ASN1_ERROR);
  der::OidToText(encap[0].content, encap[0].len, m.innerType);
  // Detached messages have only the type here and no content, so m.content stays empty.
  if (encap.size() > 1) {
    der::Tlv os;
    Check(der::Read(encap[1].content, encap[1].len, os), CRYPT_E_ASN1_ERROR);
    m.content = os.Content();
  }
  for (size_t i = 3; i < f.size(); ++i) {
    // The signers are a SET in the last place, while tags 0xA0 and 0xA1 mark certificates and
    // CRLs; other elements are skipped. With five fields where f[3] has tag 0xA0, f[3] fills certs
    // and f[4] fills signers.
    auto list = f[i].tag == der::kSet && i == f.size() - 1 ? &m.signers : f[i].tag == 0xA0 ? &m.certs : f[i].tag == 0xA1 ? &m.crls : nullptr;
    if (!list) continue;
    for (auto& x : Items(f[i])) list->push_back(x.Whole());
  }
}

// Reassembles a signed message in the order Parse expects. Empty certificate and CRL lists are
// left out because they are optional, but the signer SET is written even when empty.
Bytes Encode(const Msg& m) {
  if (m.type != CMSG_SIGNED) return m.whole;
  Bytes sd = der::Concat({m.version, m.digestAlgs, m.encap});
  auto list = [](const std::vector<Bytes>& v) {
    Bytes c;
    for (auto& x : v) der::Append(c, x);
    return c;
  };
  if (!m.certs.empty()) der::Append(sd, der::Wrap(0xA0, list(m.certs)));
  if (!m.crls.empty()) der::Append(sd, der::Wrap(0xA1, list(m.crls)));
  der::Append(sd, der::Wrap(der::kSet, list(m.signers)));
  return der::Wrap(der::kSequence, der::Concat({der::Oid(szOID_RSA_signedData),
                                                 der::Wrap(0xA0, der::Wrap(der::kSequence, sd))}));
}

// Returns a reference into the message, not a copy: the attribute controls write their changed
// SignerInfo back through it.
const Bytes& Signer(const Msg& m, DWORD index) {
  Check(m.type == CMSG_SIGNED, CRYPT_E_INVALID_MSG_TYPE);
  Check(index < m.signers.size(), CRYPT_E_INVALID_INDEX);
  return m.signers[index];
}

// The parts of a SignerInfo: version, sid, digestAlg, [0] attrs?, sigAlg, signature, [1] attrs?
struct SignerParts {
  std::vector<der::Tlv> all;
  // Positions in all, with -1 for an absent attribute set. The defaults fit a signer without
  // signed attributes.
  int signedAttrs = -1, unsignedAttrs = -1, digestAlg = 2, sigAlg = 3, signature = 4;
};

// The parts point into si, so si must outlive the result and must not be changed while it is in
// use.
SignerParts Split(const Bytes& si) {
  SignerParts p;
  der::Tlv t = der::Expect(si.data(), si.size(), der::kSequence);
  p.all = Items(t);
  Check(p.all.size() >= 5, CRYPT_E_ASN1_ERROR);
  // Signed attributes push the later fields back by one: the algorithm moves from 3 to 4, the
  // signature from 4 to 5, and unsigned attributes from 5 to 6.
  if (p.all[3].tag == 0xA0) {
    p.signedAttrs = 3;
    p.sigAlg = 4;
    p.signature = 5;
  }
  // Five elements are enough only without signed attributes. With them the signature is at index
  // 5, so a sixth element is required.
  Check(static_cast<size_t>(p.signature) < p.all.size(), CRYPT_E_ASN1_ERROR);
  if (static_cast<size_t>(p.signature + 1) < p.all.size() && p.all[p.signature + 1].tag == 0xA1)
    p.unsignedAttrs = p.signature + 1;
  // Nothing follows but the unauthenticated attributes: an attribute added after something else
  // would be written where no reader finds it.
  Check(p.all.size() == static_cast<size_t>(p.signature + 1 + (p.unsignedAttrs >= 0 ? 1 : 0)), CRYPT_E_ASN1_ERROR);
  return p;
}

// A null set is not an error: the caller still gets a CRYPT_ATTRIBUTES, with no attributes decoded
// into it.
void OutputAttributes(const der::Tlv* set, void* data, DWORD* cb) {
  Flat f;
  size_t at = f.New<CRYPT_ATTRIBUTES>();
  if (set) DecodeAttributes(set->content, set->len, f, CAPI_OFF(at, CRYPT_ATTRIBUTES, cAttr), CAPI_OFF(at, CRYPT_ATTRIBUTES, rgAttr));
  f.Output(data, cb);
}

// Checks one signer with the key given and returns false for a signature that does not fit;
// malformed structures and unknown digests throw instead.
bool VerifySigner(const Msg& m, const Bytes& si, const CERT_PUBLIC_KEY_INFO& key) {
  SignerParts p = Split(si);
  auto alg = Items(p.all[p.digestAlg]);
  std::string oid;
  der::OidToText(alg[0].content, alg[0].len, oid);
  const EVP_MD* md = DigestOfAlg(HashAlgOfOid(oid));
  Check(md != nullptr, CRYPT_E_UNKNOWN_ALGO);
  // Detached content is used when the message was opened as detached, and also when it turned out
  // to carry no content of its own.
  const Bytes& content = m.detached || m.content.empty() ? m.detachedContent : m.content;
  Bytes signedBytes;
  if (p.signedAttrs >= 0) {
    // The message digest attribute must hold the content's digest; the signature covers the
    // attributes encoded as a SET.
    unsigned char dg[EVP_MAX_MD_SIZE];
    unsigned dn = 0;
    CheckSsl(EVP_Digest(content.data(), content.size(), dg, &dn, md, nullptr), "EVP_Digest", NTE_FAIL);
    // Stays false when the message digest attribute is missing, so such a signer is rejected
    // before its signature is looked at.
    bool digestOk = false;
    for (auto& a : Items(p.all[p.signedAttrs])) {
      auto av = Items(a);
      std::string aoid;
      der::OidToText(av[0].content, av[0].len, aoid);
      if (aoid != "1.2.840.113549.1.9.4") continue;
      for (auto& v : Items(av[1]))
        digestOk = v.tag == der::kOctetString && v.len == dn && std::memcmp(v.content, dg, dn) == 0;
    }
    if (!digestOk) return false;
    signedBytes = p.all[p.signedAttrs].Whole();
    // In the message the attributes carry the tag 0xA0, but they were signed under the SET tag.
    // Only that first byte differs, and it is changed in a copy, so the stored signer keeps its
    // encoding.
    signedBytes[0] = der::kSet;
  } else {
    signedBytes = content;
  }
  PKey pkey = KeyOfPublicKeyInfo(key);
  MdCtx ctx(EVP_MD_CTX_new());
  // A context that could not be allocated counts as a failed call, so it takes the same error
  // path.
  CheckSsl(ctx ? EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey.get()) : 0, "EVP_DigestVerifyInit",
           NTE_BAD_ALGID);
  const der::Tlv& sig = p.all[p.signature];
  int rc = EVP_DigestVerify(ctx.get(), sig.content, sig.len, signedBytes.data(), signedBytes.size());
  ERR_clear_error();
  // Only 1 means a valid signature; 0 is a mismatch and a negative value an error, and both come
  // back as false. The queue is cleared first so that neither leaves a stale OpenSSL error behind.
  return rc == 1;
}

}  // namespace

Msg* OpenToDecode(DWORD flags, DWORD type) {
  auto* m = new Msg();
  m->flags = flags;
  m->detached = (flags & CMSG_DETACHED_FLAG) != 0;
  m->type = type;
  gMsgs.Add(m);
  return m;
}

Msg* MsgOf(HCRYPTMSG h) {
  auto* m = static_cast<Msg*>(h);
  Check(h != nullptr && gMsgs.Has(m), CAPI_E_INVALIDARG);
  return m;
}

// Deletes only what the set still held, so closing the same handle twice does not free it twice.
void MsgClose(Msg* m) {
  if (gMsgs.Remove(m)) delete m;
}

void MsgUpdate(Msg& m, const uint8_t* p, size_t n, bool final) {
  // A null pointer is allowed with zero length, so a caller can end the message with an empty
  // final update.
  Check(p != nullptr || n == 0, CAPI_E_INVALIDARG);
  if (m.parsed) {
    // After the message: the detached content, for verification.
    Check(m.detached, CRYPT_E_MSG_ERROR);
    // Detached content may come in several pieces, each appended to the last. The final flag plays
    // no part here.
    m.detachedContent.insert(m.detachedContent.end(), p, p + n);
    return;
  }
  m.buf.insert(m.buf.end(), p, p + n);
  if (!final) return;
  Parse(m);
  // Set only once Parse has returned: if it throws, parameters and controls keep refusing the
  // message.
  m.parsed = true;
}

void MsgGetParam(Msg& m, DWORD param, DWORD index, void* data, DWORD* cb) {
  Check(cb != nullptr, CAPI_E_INVALIDARG);
  Check(m.parsed, CRYPT_E_STREAM_MSG_NOT_READY);
  switch (param) {
    case CMSG_TYPE_PARAM: return PutDword(data, cb, m.type);
    case CMSG_CONTENT_PARAM:
      if (m.type == CMSG_ENVELOPED) {
        // The plain content exists only after a successful CMSG_CTRL_DECRYPT.
        Check(m.isDecrypted, CRYPT_E_NOT_DECRYPTED);
        return PutBytes(data, cb, m.decrypted);
      }
      return PutBytes(data, cb, m.content);
    // The size includes the terminating zero: the OID 1.2.840.113549.1.7.1 has 20 characters and
    // takes 21 bytes.
    case CMSG_INNER_CONTENT_TYPE_PARAM: return PutBytes(data, cb, m.innerType.c_str(), m.innerType.size() + 1);
    case CMSG_SIGNER_COUNT_PARAM:
      Check(m.type == CMSG_SIGNED, CRYPT_E_INVALID_MSG_TYPE);
      return PutDword(data, cb, static_cast<DWORD>(m.signers.size()));
    case CMSG_CERT_COUNT_PARAM: return PutDword(data, cb, static_cast<DWORD>(m.certs.size()));
    case CMSG_CRL_COUNT_PARAM: return PutDword(data, cb, static_cast<DWORD>(m.crls.size()));
    case CMSG_CERT_PARAM:
      Check(index < m.certs.size(), CRYPT_E_INVALID_INDEX);
      return PutBytes(data, cb, m.certs[index]);
    case CMSG_CRL_PARAM:
      Check(index < m.crls.size(), CRYPT_E_INVALID_INDEX);
      return PutBytes(data, cb, m.crls[index]);
    case CMSG_SIGNER_INFO_PARAM: {
      const Bytes& si = Signer(m, index);
      Flat f;
      DecodeStruct(500, si.data(), si.size(), 0, f);
      return f.Output(data, cb);
    }
    case CMSG_SIGNER_CERT_INFO_PARAM: {
      SignerParts p = Split(Signer(m, index));
      auto sid = Items(p.all[1]);
      // Only a signer named by issuer and serial can fill a CERT_INFO. One named by key identifier
      // has another tag and is refused.
      Check(p.all[1].tag == der::kSequence && sid.size() == 2, CRYPT_E_ASN1_ERROR);
      Flat f;
      size_t at = f.New<CERT_INFO>();
      // The issuer goes out as a complete encoding with its header, the serial as bare content in
      // reversed byte order, which is how CERT_INFO holds them.
      f.Blob(CAPI_OFF(at, CERT_INFO, Issuer), sid[0].start, sid[0].total);
      Bytes le = Reversed(sid[1].content, sid[1].len);
      f.Blob(CAPI_OFF(at, CERT_INFO, SerialNumber), le);
      return f.Output(data, cb);
    }
    case CMSG_SIGNER_HASH_ALGORITHM_PARAM: {
      SignerParts p = Split(Signer(m, index));
      Flat f;
      DecodeAlgorithm(p.all[p.digestAlg], f, f.New<CRYPT_ALGORITHM_IDENTIFIER>());
      return f.Output(data, cb);
    }
    case CMSG_SIGNER_AUTH_ATTR_PARAM:
    case CMSG_SIGNER_UNAUTH_ATTR_PARAM: {
      SignerParts p = Split(Signer(m, index));
      // An absent set has the position -1 and is passed on as null, giving an empty answer and not
      // an error.
      int at = param == CMSG_SIGNER_AUTH_ATTR_PARAM ? p.signedAttrs : p.unsignedAttrs;
      return OutputAttributes(at >= 0 ? &p.all[at] : nullptr, data, cb);
    }
    case CMSG_ENCODED_SIGNER: return PutBytes(data, cb, Signer(m, index));
    case CMSG_ENCRYPTED_DIGEST: {
      SignerParts p = Split(Signer(m, index));
      // The bare signature bytes, without the DER tag and length.
      return PutBytes(data, cb, p.all[p.signature].Content());
    }
    // Built afresh on each request, so attributes added or deleted through MsgControl show up in
    // it.
    case CMSG_ENCODED_MESSAGE: return PutBytes(data, cb, Encode(m));
    case CMSG_RECIPIENT_COUNT_PARAM: {
      Check(m.type == CMSG_ENVELOPED, CRYPT_E_INVALID_MSG_TYPE);
      const unsigned char* q = m.whole.data();
      // Parse keeps no recipient list, so the message is decoded again just to count, and freed
      // before the answer is written.
      CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(m.whole.size()));
      if (!cms) FailOpenSsl("d2i_CMS_ContentInfo", CRYPT_E_ASN1_ERROR);
      DWORD count = static_cast<DWORD>(sk_CMS_RecipientInfo_num(CMS_get0_RecipientInfos(cms)));
      CMS_ContentInfo_free(cms);
      return PutDword(data, cb, count);
    }
  }
  Fail(CRYPT_E_INVALID_MSG_TYPE);
}

void MsgControl(Msg& m, DWORD, DWORD type, const void* para) {
  Check(m.parsed, CRYPT_E_STREAM_MSG_NOT_READY);
  switch (type) {
    case CMSG_CTRL_VERIFY_SIGNATURE: {
      auto* ci = static_cast<const CERT_INFO*>(para);
      Check(ci != nullptr, CAPI_E_INVALIDARG);
      // Finds the signer that the given CERT_INFO names by issuer and serial. The first match
      // decides the outcome; without one, which includes messages that are not signed, the control
      // ends in CRYPT_E_SIGNER_NOT_FOUND.
      for (auto& si : m.signers) {
        SignerParts p = Split(si);
        auto sid = Items(p.all[1]);
        if (p.all[1].tag != der::kSequence || sid.size() != 2) continue;
        Bytes le = Reversed(sid[1].content, sid[1].len);
        // The lengths are compared before the bytes, so memcmp does not run past the shorter blob.
        bool same = sid[0].total == ci->Issuer.cbData && std::memcmp(sid[0].start, ci->Issuer.pbData, sid[0].total) == 0 &&
                    le.size() == ci->SerialNumber.cbData && std::memcmp(le.data(), ci->SerialNumber.pbData, le.size()) == 0;
        if (!same) continue;
        // Only the public key of the CERT_INFO is used; its validity dates and extensions are not
        // looked at here.
        Check(VerifySigner(m, si, ci->SubjectPublicKeyInfo), NTE_BAD_SIGNATURE);
        return;
      }
      Fail(CRYPT_E_SIGNER_NOT_FOUND);
    }
    case CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR: {
      auto* a = static_cast<const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA*>(para);
      Check(a != nullptr && a->blob.pbData != nullptr, CAPI_E_INVALIDARG);
      // The blob has to be an encoded attribute, which is a SEQUENCE; it is then inserted as it
      // stands.
      der::Expect(a->blob.pbData, a->blob.cbData, der::kSequence);
      Bytes& si = const_cast<Bytes&>(Signer(m, a->dwSignerIndex));
      SignerParts p = Split(si);
      // Takes the existing attributes without their 0xA1 header, because the new one joins them at
      // the end and the header is written anew with the larger length.
      Bytes attrs = p.unsignedAttrs >= 0 ? p.all[p.unsignedAttrs].Content() : Bytes();
      attrs.insert(attrs.end(), a->blob.pbData, a->blob.pbData + a->blob.cbData);
      Bytes c;
      for (int i = 0; i < static_cast<int>(p.all.size()); ++i)
        if (i != p.unsignedAttrs) der::Append(c, p.all[i].Whole());
      // The set goes last, where Split looks for it. The other parts were copied unchanged, so the
      // signature remains valid.
      der::Append(c, der::Wrap(0xA1, attrs));
      // Assigned only when the new encoding is complete: the parts in p point into the old bytes,
      // which this replaces.
      si = der::Wrap(der::kSequence, c);
      return;
    }
    case CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR: {
      struct DelPara {
        DWORD cbSize;
        DWORD dwSignerIndex;
        DWORD dwUnauthAttrIndex;
      };
      auto* d = static_cast<const DelPara*>(para);
      Check(d != nullptr, CAPI_E_INVALIDARG);
      Bytes& si = const_cast<Bytes&>(Signer(m, d->dwSignerIndex));
      SignerParts p = Split(si);
      Check(p.unsignedAttrs >= 0, CRYPT_E_INVALID_INDEX);
      auto attrs = Items(p.all[p.unsignedAttrs]);
      Check(d->dwUnauthAttrIndex < attrs.size(), CRYPT_E_INVALID_INDEX);
      Bytes kept;
      // Later attributes move down by one. Deleting index 1 of three keeps 0 and 2, and the former
      // 2 then answers to index 1.
      for (size_t i = 0; i < attrs.size(); ++i)
        if (i != d->dwUnauthAttrIndex) der::Append(kept, attrs[i].Whole());
      Bytes c;
      for (int i = 0; i < static_cast<int>(p.all.size()); ++i)
        if (i != p.unsignedAttrs) der::Append(c, p.all[i].Whole());
      // When the last attribute goes, the whole optional field goes with it and no empty set is
      // written.
      if (!kept.empty()) der::Append(c, der::Wrap(0xA1, kept));
      si = der::Wrap(der::kSequence, c);
      return;
    }
    case CMSG_CTRL_DECRYPT: {
      auto* d = static_cast<const CMSG_CTRL_DECRYPT_PARA*>(para);
      Check(d != nullptr, CAPI_E_INVALIDARG);
      Check(m.type == CMSG_ENVELOPED, CRYPT_E_INVALID_MSG_TYPE);
      // A message is decrypted once; a failed attempt does not set the flag, so another key can
      // still be tried.
      Check(!m.isDecrypted, CRYPT_E_ALREADY_DECRYPTED);
      EVP_PKEY* k = Advapi().privateKey(d->hCryptProv, d->dwKeySpec);
      if (!k) Fail(plat::GetLastError());
      // Takes ownership of the key, so it is released on each path below, including the throwing
      // ones.
      PKey key(k);
      const unsigned char* q = m.whole.data();
      CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(m.whole.size()));
      if (!cms) FailOpenSsl("d2i_CMS_ContentInfo", CRYPT_E_ASN1_ERROR);
      if (!plat::ossl::EnvelopeCipherParamsSound(cms)) {
        CMS_ContentInfo_free(cms);
        Fail(NTE_BAD_DATA);
      }
      BIO* out = BIO_new(BIO_s_mem());
      // No certificate is known here, so none is passed and OpenSSL tries the key against the
      // message's recipients.
      int rc = CMS_decrypt(cms, key.get(), nullptr, nullptr, out, CMS_BINARY);
      if (rc == 1) {
        char* p = nullptr;
        long n = BIO_get_mem_data(out, &p);
        // Copied before the BIO is freed, since p points into its memory.
        m.decrypted.assign(p, p + n);
        m.isDecrypted = true;
      }
      BIO_free(out);
      CMS_ContentInfo_free(cms);
      // Raised only after the BIO and the message are freed, because both are plain pointers that
      // a throw would leak.
      if (rc != 1) FailOpenSsl("CMS_decrypt", NTE_BAD_DATA);
      return;
    }
  }
  Fail(CRYPT_E_CONTROL_TYPE);
}

}  // namespace capi
