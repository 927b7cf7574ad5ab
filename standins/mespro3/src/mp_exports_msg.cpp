// mp_exports_msg: the exports for certificate and request information, contexts and names,
// signatures, envelopes and PKCS#7 inspection.
#include <openssl/err.h>

#include <cstring>

#include "mp_cms.h"
#include "mp_core.h"
#include "mp_store.h"
#include "mp_x509.h"

using namespace mp;

namespace {
// Turns certificates, requests, names and PKCS#7 messages into values that a C caller can hold,
// and signs, checks, encrypts and decrypts buffers. Input is parsed into OpenSSL objects owned by
// smart pointers, and results leave as copies made by GiveBytes or AllocText, so they outlive
// those objects. State that must last between calls lives in context objects: a caller creates
// one, adds signers or recipients or reads its contents by index, and gives it to the matching
// free export. Signing, checking, encrypting and decrypting go through RequireInit first.
int32_t GiveBytes(const std::string& b, void** value, int32_t* length) {
  MP_REQUIRE(value);
  MP_REQUIRE(length);
  *value = AllocBytes(b);
  *length = static_cast<int32_t>(b.size());
  return 0;
}

// Finds a signature by its zero-based position. The returned pointer belongs to the message inside
// p7, so callers must not free it or use it after FreePKCS7CTX.
CMS_SignerInfo* SignerAt(MP_PKCS7_CTX* p7, int32_t index) {
  MP_REQUIRE(p7);
  STACK_OF(CMS_SignerInfo)* sinfos = CMS_get0_SignerInfos(p7->cms.get());
  // CMS_get0_SignerInfos puts an error in OpenSSL's queue when the message is not signed data.
  // Clearing it keeps it from surfacing in a later, unrelated call; the null test below reports
  // the case instead.
  ERR_clear_error();
  if (!sinfos || index < 0 || index >= sk_CMS_SignerInfo_num(sinfos)) Fail(MP_E_INDEX_OUT_OF_RANGE, "no such signature");
  return sk_CMS_SignerInfo_value(sinfos, index);
}
}  // namespace

// ---- Contexts and names ----------------------------------------------------------------------
ZRS_EXPORT MP_CERT_CTX* MP_API MP_GetCertificateContext(int32_t kind, const void* data, int32_t length) {
  return GuardPtr<MP_CERT_CTX>("MP_GetCertificateContext", [&] {
    X509Ptr cert = CertFromId(kind, data, length);
    // An empty result from the lookup is turned into an error here, so a context is never built
    // around a null certificate.
    if (!cert) Fail(MP_E_READ_CERT, "no such certificate");
    return new MP_CERT_CTX{std::move(cert)};
  });
}
// The index matters for MP_CTX_EXT_KEY_USAGE alone, where one certificate can hold several values;
// the other parameters ignore it.
ZRS_EXPORT int32_t MP_API MP_GetCertificateContextParam(MP_CERT_CTX* ctx, int32_t param, int32_t index, void*,
                                                        void** value, int32_t* length) {
  return Guard("MP_GetCertificateContextParam", [&] {
    MP_REQUIRE(ctx);
    X509* cert = ctx->cert.get();
    switch (param) {
      case MP_CTX_EXT_KEY_USAGE: {
        auto eku = ExtKeyUsage(cert);
        // Tested before the index, so a caller can tell a certificate without the extension from
        // the end of its list. With three usages, indexes 0 to 2 give values and 3 gives
        // MP_E_INDEX_OUT_OF_RANGE.
        if (eku.empty()) return MP_E_EXTENSION_NOT_FOUND;
        if (index < 0 || index >= static_cast<int32_t>(eku.size())) return MP_E_INDEX_OUT_OF_RANGE;
        return GiveBytes(eku[static_cast<size_t>(index)], value, length);
      }
      case MP_CTX_SUBJECT_NAME:
        return GiveBytes(NameDer(X509_get_subject_name(cert)), value, length);
      case MP_CTX_ISSUER_NAME:
        return GiveBytes(NameDer(X509_get_issuer_name(cert)), value, length);
      case MP_CTX_SUBJECT_SIGN_TOOL:
      // Both sign tool parameters share this block, and the comparison passed to SignTool picks
      // the issuer's or the subject's.
      case MP_CTX_ISSUER_SIGN_TOOL: {
        std::string tool;
        if (!SignTool(cert, param == MP_CTX_ISSUER_SIGN_TOOL, tool)) return MP_E_EXTENSION_NOT_FOUND;
        return GiveBytes(tool, value, length);
      }
      default:
        return MP_E_PARAM_NOT_FOUND;
    }
  });
}
// Deleting null does nothing in C++, so a null context is accepted. The certificate goes with the
// context that owns it.
ZRS_EXPORT int32_t MP_API MP_FreeCertificateContext(MP_CERT_CTX* ctx) {
  delete ctx;
  return 0;
}
ZRS_EXPORT MP_REQUEST_CTX* MP_API MP_GetRequestContext(int32_t kind, const void* data, int32_t length) {
  return GuardPtr<MP_REQUEST_CTX>("MP_GetRequestContext", [&] {
    MP_REQUIRE(data);
    ReqPtr req;
    if (kind == MP_ID_FILE) {
      // For a file, data is read as a zero-terminated path and length is ignored; for a buffer,
      // length gives the size.
      Location loc = Resolve(static_cast<const char*>(data));
      std::string bytes;
      if (loc.fs.empty() || !ReadFile(loc.fs, bytes)) Fail(MP_E_DECODE_REQUEST, "cannot read the request");
      req = ParseRequest(bytes);
    } else if (kind == MP_ID_BUFFER) {
      req = ParseRequest(InBytes(data, length));
    } else {
      Fail(MP_E_BAD_PARAM_INDEX, "unknown request kind");
    }
    return new MP_REQUEST_CTX{std::move(req)};
  });
}
ZRS_EXPORT int32_t MP_API MP_GetRequestContextParam(MP_REQUEST_CTX* ctx, int32_t param, int32_t, void*, void** value,
                                                    int32_t* length) {
  return Guard("MP_GetRequestContextParam", [&] {
    MP_REQUIRE(ctx);
    switch (param) {
      case MP_CTX_SUBJECT_NAME:
        return GiveBytes(NameDer(X509_REQ_get_subject_name(ctx->req.get())), value, length);
      case MP_CTX_REQ_SIGN_TOOL: {
        // X509_REQ_get_extensions builds a new stack that the caller owns, unlike the get0
        // functions used elsewhere. That is why the code below runs on to the pop_free call before
        // it returns anything.
        STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(ctx->req.get());
        ERR_clear_error();
        std::string tool;
        // The second argument 1 restricts OBJ_txt2obj to dotted OIDs. The object serves just the
        // search and is freed right after it.
        ASN1_OBJECT* obj = OBJ_txt2obj("1.2.643.100.111", 1);
        // Starting from -1 searches from the first extension. A request without extensions gives
        // -1 as well, the same as one that lacks this extension.
        int idx = exts ? X509v3_get_ext_by_OBJ(exts, obj, -1) : -1;
        ASN1_OBJECT_free(obj);
        if (idx >= 0) {
          const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(sk_X509_EXTENSION_value(exts, idx));
          // The extension's octet string wraps a DER-encoded UTF8String, so it needs a second
          // decoding step. d2i moves the pointer it is given, hence the separate variable p.
          const unsigned char* p = ASN1_STRING_get0_data(data);
          if (ASN1_UTF8STRING* s = d2i_ASN1_UTF8STRING(nullptr, &p, ASN1_STRING_length(data))) {
            tool.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
            ASN1_UTF8STRING_free(s);
          } else {
            // Content that is not a UTF8String is treated as if the extension were absent, so the
            // caller gets MP_E_EXTENSION_NOT_FOUND.
            idx = -1;
          }
        }
        // tool already holds its own copy of the text, so the stack can be released before the
        // result is given out.
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        ERR_clear_error();
        if (idx < 0) return MP_E_EXTENSION_NOT_FOUND;
        return GiveBytes(tool, value, length);
      }
      case MP_CTX_REQUEST_DER:
        return GiveBytes(ReqDer(ctx->req.get()), value, length);
      default:
        return MP_E_PARAM_NOT_FOUND;
    }
  });
}
ZRS_EXPORT int32_t MP_API MP_FreeRequestContext(MP_REQUEST_CTX* ctx) {
  delete ctx;
  return 0;
}

// Returns the count itself. A name that cannot be parsed gives 0, the same as a name with no
// entries.
ZRS_EXPORT int32_t MP_API GetX509NameAttributeNumber(const void* name, int32_t length) {
  int32_t count = 0;
  Guard("GetX509NameAttributeNumber", [&] {
    count = X509_NAME_entry_count(ParseName(name, length).get());
    return 0;
  });
  return count;
}
ZRS_EXPORT char* MP_API GetX509NameAttribute(const void* name, int32_t length, const char* oid) {
  return GuardPtr<char>("GetX509NameAttribute", [&] {
    MP_REQUIRE(oid);
    NamePtr n = ParseName(name, length);
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    // A presence test ahead of the read, so a missing attribute becomes MP_E_PARAM_NOT_FOUND. An
    // oid that is not in dotted form, such as "CN", leaves obj null and ends in the same error.
    const int idx = obj ? X509_NAME_get_index_by_OBJ(n.get(), obj, -1) : -1;
    ASN1_OBJECT_free(obj);
    // A refused OID leaves an error in OpenSSL's queue; it is dropped because the result is
    // already known from idx.
    ERR_clear_error();
    if (idx < 0) Fail(MP_E_PARAM_NOT_FOUND, std::string("no attribute ") + oid);
    return AllocText(NameEntry(n.get(), oid));
  });
}
// Together with GetX509NameAttributeValue this walks a name: use indexes from 0 up to one less
// than GetX509NameAttributeNumber. Walking also reaches repeated attributes, such as a second
// organizational unit.
ZRS_EXPORT char* MP_API GetX509NameAttributeOID(const void* name, int32_t length, int32_t index) {
  return GuardPtr<char>("GetX509NameAttributeOID", [&] {
    NamePtr n = ParseName(name, length);
    if (index < 0 || index >= X509_NAME_entry_count(n.get())) Fail(MP_E_INDEX_OUT_OF_RANGE, "no such attribute");
    // The entry and its object belong to n, so the text is copied out while n is still alive.
    return AllocText(OidText(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(n.get(), index))));
  });
}
ZRS_EXPORT char* MP_API GetX509NameAttributeValue(const void* name, int32_t length, int32_t index) {
  return GuardPtr<char>("GetX509NameAttributeValue", [&] {
    NamePtr n = ParseName(name, length);
    if (index < 0 || index >= X509_NAME_entry_count(n.get())) Fail(MP_E_INDEX_OUT_OF_RANGE, "no such attribute");
    unsigned char* utf8 = nullptr;
    // Name values may be stored in different ASN.1 string types, so they are converted to UTF-8 to
    // give callers one encoding. A negative length means the conversion failed and there is no
    // buffer to free.
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n.get(), index)));
    Check(len >= 0, MP_E_NAME_FORMAT, "ASN1_STRING_to_UTF8");
    char* out = AllocText(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(len)));
    // The converted text came from OpenSSL's allocator and must go back to it; the caller receives
    // the separate copy made by AllocText.
    OPENSSL_free(utf8);
    return out;
  });
}

// ---- Information records ---------------------------------------------------------------------
ZRS_EXPORT int32_t MP_API GetCertificateInfoEx(const char* fileName, MP_CERT_INFO* info) {
  return Guard("GetCertificateInfoEx", [&] {
    MP_REQUIRE(info);
    // The temporary certificate lives until the end of this statement, which is long enough for
    // FillCertInfo. Do not split the line by keeping just the raw pointer.
    FillCertInfo(ReadCertFile(fileName).get(), info);
    return 0;
  });
}
ZRS_EXPORT int32_t MP_API GetCertificateInfoBufferEx(const void* cert, int32_t length, MP_CERT_INFO* info) {
  return Guard("GetCertificateInfoBufferEx", [&] {
    MP_REQUIRE(info);
    FillCertInfo(ParseCert(InBytes(cert, length)).get(), info);
    return 0;
  });
}
ZRS_EXPORT int32_t MP_API FreeCertificateInfo(MP_CERT_INFO* info) {
  ClearCertInfo(info);
  return 0;
}
ZRS_EXPORT int32_t MP_API GetRequestInfoBuffer(const void* request, int32_t length, MP_REQUEST_INFO* info) {
  return Guard("GetRequestInfoBuffer", [&] {
    MP_REQUIRE(info);
    FillRequestInfo(ParseRequest(InBytes(request, length)).get(), info);
    return 0;
  });
}
ZRS_EXPORT int32_t MP_API FreeRequestInfo(MP_REQUEST_INFO* info) {
  ClearRequestInfo(info);
  return 0;
}
ZRS_EXPORT int32_t MP_API CertAndRequestMatchBuffer(const void* cert, int32_t certLength, const void* request,
                                                    int32_t requestLength) {
  int32_t match = 0;
  Guard("CertAndRequestMatchBuffer", [&] {
    X509Ptr c = ParseCert(InBytes(cert, certLength));
    ReqPtr r = ParseRequest(InBytes(request, requestLength));
    // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and negative values when the key
    // types differ or cannot be compared. Testing for exactly 1 keeps a negative result from
    // passing as a match.
    match = EVP_PKEY_eq(X509_get0_pubkey(c.get()), X509_REQ_get0_pubkey(r.get())) == 1 ? 1 : 0;
    // A comparison that fails can leave entries in OpenSSL's queue, though for this export it is
    // simply the answer 0.
    ERR_clear_error();
    return match ? 0 : MP_E_KEY_NOT_FOUND;
  });
  return match;
}
ZRS_EXPORT char* MP_API GetCertificateSerial(const char* fileName) {
  return GuardPtr<char>("GetCertificateSerial", [&] { return AllocText(SerialHex(ReadCertFile(fileName).get())); });
}
ZRS_EXPORT char* MP_API GetCertificateSerialBuffer(const void* cert, int32_t length) {
  return GuardPtr<char>("GetCertificateSerialBuffer",
                        [&] { return AllocText(SerialHex(ParseCert(InBytes(cert, length)).get())); });
}
ZRS_EXPORT char* MP_API GetCertificateSubjectBuffer(const void* cert, int32_t length) {
  return GuardPtr<char>("GetCertificateSubjectBuffer",
                        [&] { return AllocText(OneLine(X509_get_subject_name(ParseCert(InBytes(cert, length)).get()))); });
}
ZRS_EXPORT char* MP_API GetCertPublicKeyAlgorithmBuffer(const void* cert, int32_t length) {
  return GuardPtr<char>("GetCertPublicKeyAlgorithmBuffer", [&] {
    X509Ptr c = ParseCert(InBytes(cert, length));
    EVP_PKEY* key = X509_get0_pubkey(c.get());
    // OpenSSL gives null when it cannot decode the certificate's public key, for example because
    // the algorithm is unknown to it. The certificate itself may still have parsed.
    if (!key) Check(false, MP_E_DECODE_CERT, "X509_get0_pubkey");
    return AllocText(KeyAlgorithmName(key));
  });
}
ZRS_EXPORT int32_t MP_API GetCertificateBySerial(const char* serial, void** cert, int32_t* length) {
  return Guard("GetCertificateBySerial", [&] {
    MP_REQUIRE(serial);
    // The serial is upper-cased first, so "0a1f" and "0A1F" ask for the same certificate.
    X509Ptr c = FindLoadedCert(Upper(serial));
    if (!c) return MP_E_READ_CERT;
    return GiveBytes(CertDer(c.get()), cert, length);
  });
}
ZRS_EXPORT char* MP_API GetCRLIssuer(const char* fileName) {
  return GuardPtr<char>("GetCRLIssuer", [&] {
    MP_REQUIRE(fileName);
    Location loc = Resolve(fileName);
    std::string bytes;
    if (loc.fs.empty() || !ReadFile(loc.fs, bytes)) Fail(MP_E_READ_CRL, std::string("cannot read ") + fileName);
    // The issuer name belongs to the parsed CRL, a temporary that lasts until this statement ends,
    // so the text must be copied within it.
    return AllocText(OneLine(X509_CRL_get_issuer(ParseCrl(bytes).get())));
  });
}
ZRS_EXPORT int32_t MP_API VerifyCertificate(const char* fileName) {
  return Guard("VerifyCertificate", [&] {
    // The no-chain bit is removed for this call alone, so asking to verify a certificate always
    // takes the chain into account. The stored settings keep the bit. VerifyCertificateBuffer does
    // the same.
    const uint32_t flags = CurrentSettings().verifyFlags & ~MP_VERIFY_NO_CHAIN;
    return VerifyCert(ReadCertFile(fileName).get(), nullptr, flags);
  });
}
ZRS_EXPORT int32_t MP_API VerifyCertificateBuffer(const void* cert, int32_t length) {
  return Guard("VerifyCertificateBuffer", [&] {
    const uint32_t flags = CurrentSettings().verifyFlags & ~MP_VERIFY_NO_CHAIN;
    return VerifyCert(ParseCert(InBytes(cert, length)).get(), nullptr, flags);
  });
}

// ---- Signatures ------------------------------------------------------------------------------
ZRS_EXPORT MP_SIGN_CTX* MP_API GetSignCTX(void) {
  return GuardPtr<MP_SIGN_CTX>("GetSignCTX", [] { return new MP_SIGN_CTX(); });
}
ZRS_EXPORT int32_t MP_API FreeSignCTX(MP_SIGN_CTX* ctx) {
  delete ctx;
  return 0;
}
// Changes the shared settings and not one context, so it is not tied to a particular MP_SIGN_CTX.
ZRS_EXPORT int32_t MP_API InsertCertificateToSign(int32_t on) {
  return Guard("InsertCertificateToSign", [&] {
    ChangeSettings([&](Settings& st) { st.insertCert = on != 0; });
    return 0;
  });
}
ZRS_EXPORT int32_t MP_API AddSigner(MP_SIGN_CTX* ctx, int32_t kind, const void* id, int32_t length) {
  return Guard("AddSigner", [&] {
    MP_REQUIRE(ctx);
    X509Ptr cert = CertFromId(kind, id, length);
    if (!cert) return MP_E_SIGNER_CERT_NOT_FOUND;
    // The context keeps its own reference in call order. Repeats are not filtered: adding the same
    // certificate twice gives two entries.
    ctx->signers.push_back(std::move(cert));
    return 0;
  });
}
ZRS_EXPORT int32_t MP_API SignBufferEx(MP_SIGN_CTX* ctx, const void* in, int32_t inLength, void** out,
                                       int32_t* outLength, int32_t detach) {
  return Guard("SignBufferEx", [&] {
    RequireInit();
    MP_REQUIRE(ctx);
    return SignBuffer(ctx, InBytes(in, inLength), out, outLength, detach != 0);
  });
}
ZRS_EXPORT int32_t MP_API CheckBufferSignEx(MP_SIGN_CTX* ctx, const void* sig, int32_t sigLength, void** out,
                                            int32_t* outLength, int32_t attached, const void* data, int32_t dataLength) {
  return Guard("CheckBufferSignEx", [&] {
    RequireInit();
    MP_REQUIRE(ctx);
    // The length pointer is needed just when the content is to be returned. A caller who wants the
    // verdict alone may pass null for out and outLength.
    if (attached && out) MP_REQUIRE(outLength);
    return CheckSign(ctx, InBytes(sig, sigLength), out, outLength, attached != 0, data, dataLength);
  });
}
ZRS_EXPORT int32_t MP_API GetSignatureCount(MP_SIGN_CTX* ctx) { return ctx ? static_cast<int32_t>(ctx->status.size()) : 0; }
// The signature's own status is the return value, and errors such as a bad index come back the
// same way. Take the upper limit from GetSignatureCount first.
ZRS_EXPORT int32_t MP_API GetSignatureStatus(MP_SIGN_CTX* ctx, int32_t index) {
  return Guard("GetSignatureStatus", [&] {
    MP_REQUIRE(ctx);
    if (index < 0 || index >= static_cast<int32_t>(ctx->status.size())) return MP_E_INDEX_OUT_OF_RANGE;
    return ctx->status[static_cast<size_t>(index)];
  });
}
ZRS_EXPORT int32_t MP_API GetSignatureCertInBuffer(MP_SIGN_CTX* ctx, int32_t index, void** cert, int32_t* length) {
  return Guard("GetSignatureCertInBuffer", [&] {
    MP_REQUIRE(ctx);
    if (index < 0 || index >= static_cast<int32_t>(ctx->signatureCerts.size())) return MP_E_INDEX_OUT_OF_RANGE;
    X509* c = ctx->signatureCerts[static_cast<size_t>(index)].get();
    // A slot can exist without a certificate. This is reported apart from a bad index, so callers
    // can tell an unknown signer from a signature that is not there.
    if (!c) return MP_E_SIGNER_CERT_NOT_FOUND;
    return GiveBytes(CertDer(c), cert, length);
  });
}
ZRS_EXPORT int32_t MP_API GetPKCS7TypeBufferEx(const void* buffer, int32_t length, int32_t* type, MP_PKCS7_CTX** pkcs7) {
  return Guard("GetPKCS7TypeBufferEx", [&] {
    MP_REQUIRE(type);
    // The message is parsed once and can be handed on below, so later signature queries need no
    // second parse.
    CmsPtr cms = ParseCms(InBytes(buffer, length));
    switch (OBJ_obj2nid(CMS_get0_type(cms.get()))) {
      case NID_pkcs7_signed:
        *type = MP_PKCS7_SIGNED;
        break;
      case NID_pkcs7_enveloped:
        *type = MP_PKCS7_ENVELOPED;
        break;
      case NID_pkcs7_data:
        *type = MP_PKCS7_DATA;
        break;
      default:
        // Leaves before either output is written, so type and pkcs7 keep whatever the caller had
        // in them.
        return MP_E_UNKNOWN_PKCS7_TYPE;
    }
    // The context is optional. With a null pkcs7 the parsed message is released on return;
    // otherwise it moves into the context, which the caller ends with FreePKCS7CTX.
    if (pkcs7) *pkcs7 = new MP_PKCS7_CTX{std::move(cms)};
    return 0;
  });
}
ZRS_EXPORT int32_t MP_API GetPKCS7SignatureNumber(MP_PKCS7_CTX* pkcs7) {
  // Checking the type first answers 0 for enveloped or plain data without asking OpenSSL for
  // signers, which would add an error to its queue. A null context gives 0 too.
  if (!pkcs7 || OBJ_obj2nid(CMS_get0_type(pkcs7->cms.get())) != NID_pkcs7_signed) return 0;
  STACK_OF(CMS_SignerInfo)* sinfos = CMS_get0_SignerInfos(pkcs7->cms.get());
  return sinfos ? sk_CMS_SignerInfo_num(sinfos) : 0;
}
ZRS_EXPORT char* MP_API GetPKCS7SignatureSerial(MP_PKCS7_CTX* pkcs7, int32_t index) {
  return GuardPtr<char>("GetPKCS7SignatureSerial", [&] {
    CMS_SignerInfo* si = SignerAt(pkcs7, index);
    ASN1_OCTET_STRING* keyid = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* sno = nullptr;
    // CMS names a signer either by issuer and serial or by subject key identifier. In the second
    // form sno stays null, so the call can fail for a perfectly readable signature.
    if (CMS_SignerInfo_get0_signer_id(si, &keyid, &issuer, &sno) != 1 || !sno)
      Fail(MP_E_SIGNER_CERT_NOT_FOUND, "the signature names no serial number");
    // OpenSSL keeps the magnitude of the integer without DER's sign padding: a serial encoded as
    // 00 8F yields the single byte 8F.
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sno)), static_cast<size_t>(ASN1_STRING_length(sno)));
    return AllocText(Hex(bytes, true));
  });
}
ZRS_EXPORT int32_t MP_API GetPKCS7Param(MP_PKCS7_CTX* pkcs7, int32_t param, int32_t index, void*, void** value,
                                        int32_t* length) {
  return Guard("GetPKCS7Param", [&] {
    if (param != MP_PKCS7_PARAM_SIGNATURE) return MP_E_PARAM_NOT_FOUND;
    // SignerAt checks the context and the index. The signature it leads to is borrowed from the
    // message, so its bytes are copied below.
    ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(SignerAt(pkcs7, index));
    if (!sig) return MP_E_PARAM_NOT_FOUND;
    return GiveBytes(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)), static_cast<size_t>(ASN1_STRING_length(sig))),
                     value, length);
  });
}
ZRS_EXPORT int32_t MP_API FreePKCS7CTX(MP_PKCS7_CTX* pkcs7) {
  delete pkcs7;
  return 0;
}

// ---- Envelopes -------------------------------------------------------------------------------
ZRS_EXPORT MP_CIPHER_CTX* MP_API GetCipherCTX(void) {
  return GuardPtr<MP_CIPHER_CTX>("GetCipherCTX", [] { return new MP_CIPHER_CTX(); });
}
// Call once per recipient before EncryptBuffer; the context collects them in order and does not
// look for duplicates.
ZRS_EXPORT int32_t MP_API AddRecipient(MP_CIPHER_CTX* ctx, int32_t kind, const void* id, int32_t length) {
  return Guard("AddRecipient", [&] {
    MP_REQUIRE(ctx);
    X509Ptr cert = CertFromId(kind, id, length);
    if (!cert) return MP_E_RECIPIENT_CERT_NOT_FOUND;
    ctx->recipients.push_back(std::move(cert));
    return 0;
  });
}
ZRS_EXPORT int32_t MP_API EncryptBuffer(MP_CIPHER_CTX* ctx, const void* in, int32_t inLength, void** out,
                                        int32_t* outLength) {
  return Guard("EncryptBuffer", [&] {
    RequireInit();
    MP_REQUIRE(ctx);
    return Encrypt(ctx, InBytes(in, inLength), out, outLength);
  });
}
ZRS_EXPORT int32_t MP_API FreeCipherCTX(MP_CIPHER_CTX* ctx) {
  delete ctx;
  return 0;
}
// Takes no context, unlike EncryptBuffer: the caller passes the message alone and does not name a
// recipient or key.
ZRS_EXPORT int32_t MP_API DecryptBuffer(const void* in, int32_t inLength, void** out, int32_t* outLength) {
  return Guard("DecryptBuffer", [&] {
    RequireInit();
    return Decrypt(InBytes(in, inLength), out, outLength);
  });
}
