// message_ops: SignBuffer, PureSignBuffer, AddSign, RemoveSign, VerifySign, EncryptBuffer and
// DecryptBuffer.
#include "message_ops.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "capi_common.h"
#include "cert_loading.h"
#include "cert_verification.h"
#include "chain_engines.h"
#include "cms_signatures.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "local_stores.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"
#include "safetouch_readers.h"
#include "signing_key_cache.h"
#include "signer_key_reader.h"
#include "signing_context.h"
#include "worker_threads.h"
#include "wrapper_cert_ops.h"

namespace zrs {

namespace {

// Serves both as the attribute's name and as the structure type passed to CryptEncodeObject, so
// the two uses can't drift apart.
constexpr const char* kSigningTimeOid = "1.2.840.113549.1.9.5";
constexpr int32_t kCapiMoreData = 234;  // ERROR_MORE_DATA: the signature needs more room

// Both ends count: 420 and 423 match, 419 and 424 do not. SignBuffer adds a signing time only for
// these provider types.
bool IsAvestType(DWORD t) { return t >= 420 && t <= 423; }

// FILETIME counts 100-nanosecond steps from 1601, while system_clock counts from 1970, so the
// nanoseconds are divided by 100 and the distance between the epochs is added. At the Unix epoch
// the sum is just 116444736000000000, split into a low half of 3577643008 and a high half of
// 27111902.
FILETIME UtcNowFileTime() {
  using namespace std::chrono;
  constexpr uint64_t kEpochDiff = 116444736000000000ull;
  uint64_t v = kEpochDiff + uint64_t(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100);
  return FILETIME{DWORD(v), DWORD(v >> 32)};
}

// An encoded attribute value that lives as long as the attribute.
struct TAttr {
  std::string oid;
  std::vector<BYTE> value;
  CRYPT_ATTR_BLOB blob{};
  CRYPT_ATTRIBUTE attr{};
  // Call it once oid and value have their final contents: blob and attr point into this object's
  // own strings and vectors. Changing either one later, or copying the object, leaves pointers to
  // the old storage, and the object must outlive the signing call that reads attr.
  void Finish() {
    blob = {DWORD(value.size()), value.data()};
    attr = {oid.data(), 1, &blob};
  }
};

// The first call asks only for the length, the second fills the buffer. The last resize trims to
// what was really written, because the length query may answer more than the encoding needs. On
// false, out may hold a partial buffer and must not be used.
bool Encode(TCryptoAPI20_DLL& dll, LPCSTR type, const void* data, std::vector<BYTE>& out) {
  DWORD n = 0;
  if (!dll.Crypt()->CryptEncodeObject(kCapiEncoding, type, data, nullptr, &n)) return false;
  out.resize(n);
  if (!dll.Crypt()->CryptEncodeObject(kCapiEncoding, type, data, out.data(), &n)) return false;
  out.resize(n);
  return true;
}

// The signing certificate and its cached key for one signing operation, given back on every
// path.
class TSigningKey {
 public:
  explicit TSigningKey(TCryptoAPI20_DLL& dll) : dll_(dll) {}
  ~TSigningKey() { Finish(); }
  TSignCertParam param;
  bool loaded = false;
  // Set by the operation once its result is complete; Finish hands it to FinishSignParam, so it
  // has to be set before the object goes out of scope. An early return leaves it false.
  bool succeeded = false;
  // True only after InitSignParam has succeeded, so Finish doesn't call FinishSignParam for a key
  // that was never set up.
  bool initialised = false;

  // Steps 1 to 5: the certificate (falling back to the certificate file when allowed), its
  // verification, the key, the token and reader checks.
  int32_t Take(const TPubKeyIdentifiers& ident, bool verifyOnSign, bool fileFallback, bool checkCert,
               int32_t InLastReq, int32_t InLastLoad, bool bInstallCert, bool bShowInfo, int32_t aInfoType,
               const std::string* TokenID) {
    // The changed copy serves the lookup alone. The later steps get the caller's own identifier
    // set, with its own aVerifyCertOnSign.
    TPubKeyIdentifiers id = ident;
    id.aVerifyCertOnSign = verifyOnSign;
    int32_t r = GetPublicKeyObjects(dll_, id, nullptr, true, param.aSignCert);
    // The store's certificate was checked by the lookup when the identifier set asks for checks;
    // the one from the file was not.
    const bool checked = r == 0 && ident.aVerifyCert;
    // When the file can't be loaded either, the caller gets the code of the store lookup, not that
    // of the file: a lookup that ended with 11 still answers 11.
    if (r != 0 && fileFallback) {
      if (LoadCertContextFromFile(dll_, ident.aCurrentUserCertificate, param.aSignCert) != 0) return r;
      r = 0;
    }
    if (r) return r;
    // aVerifyCert is forced on in the copy because VerifyCertIfRequired goes by the identifier
    // set. Example: aVerifyCert is set, the lookup fails with 11 and the file loads; checked is
    // then false, so a caller that passes checkCert and verifyOnSign gets the file's certificate
    // verified here.
    if (checkCert && verifyOnSign && !checked) {
      TPubKeyIdentifiers v = ident;
      v.aVerifyCert = true;
      if (int32_t e = VerifyCertIfRequired(dll_, param.aSignCert, v)) return e;
    }
    if (int32_t e = InitSignParam(dll_, ident, InLastReq, InLastLoad, param, bInstallCert, loaded, bShowInfo, aInfoType))
      return e;
    initialised = true;
    // A null TokenID skips the device check, as EncryptBuffer does. These checks follow
    // InitSignParam because they need the provider handle it puts into param; when one fails,
    // initialised is already true and the destructor gives the key back.
    if (TokenID)
      if (int32_t e = CheckSecretKeyDeviceID(dll_, param.aSignProv, *TokenID)) return e;
    if (ident.UseHardwareDigest != 0)
      if (int32_t e = CheckSignerKeyReader(dll_, param.aSignProv)) return e;
    return 0;
  }

  // The key goes first and the certificate after it, since FinishSignParam still receives param
  // with the certificate inside. Both are reset afterwards, so a second call does nothing.
  void Finish() {
    if (initialised) FinishSignParam(dll_, param, loaded, succeeded);
    initialised = false;
    if (param.aSignCert) dll_.Crypt()->CertFreeCertificateContext(param.aSignCert);
    param.aSignCert = nullptr;
  }

 private:
  TCryptoAPI20_DLL& dll_;
};

// The result points into hashOid and key.param instead of copying them, so both must stay alive
// and unchanged until the signing call returns. The certificate linked to the key signs when there
// is one, but the certificate put into the message is aSignCert in either case.
CRYPT_SIGN_MESSAGE_PARA SignPara(TSigningKey& key, std::string& hashOid, bool IncCertInSign, int32_t UseHardwareDigest) {
  CRYPT_SIGN_MESSAGE_PARA p{};
  p.cbSize = sizeof p;
  p.dwMsgEncodingType = kCapiEncoding;
  p.pSigningCert = key.param.aKeyCert ? key.param.aKeyCert : key.param.aSignCert;
  p.HashAlgorithm.pszObjId = hashOid.data();
  if (IncCertInSign) {
    p.cMsgCert = 1;
    p.rgpMsgCert = &key.param.aSignCert;
  }
  p.dwFlags = UseHardwareDigest != 0 ? 0x800 : 0;
  return p;
}

}  // namespace

// Makes a detached signature of aBuffer in aSign. An empty hash algorithm gives 10 before any key
// is touched. The inner block ends before the closing log line, so the key and certificate are
// already given back when the result is logged.
int32_t SignBuffer(TCryptoAPI20_DLL& dll, const void* aBuffer, uint32_t aBufSize, void* aSign, int32_t& aSignSize,
                   const TPubKeyIdentifiers& PubKeyIdent, const std::string& aHashAlgorithm, int32_t InLastReq,
                   int32_t InLastLoad, const std::string& TokenID, bool IncCertInSign, bool bInstallCert) {
  if (aHashAlgorithm.empty()) return 10;
  int32_t result = 0;
  {
    TSigningKey key(dll);
    CryptDebugOut(u"GetPublicKeyObjects");
    CryptDebugOut(u"InitSignParam");
    result = key.Take(PubKeyIdent, PubKeyIdent.aVerifyCertOnSign, true, true, InLastReq, InLastLoad, bInstallCert,
                      false, 0, &TokenID);
    if (result == 0) {
      CryptDebugOut(u"PrepareParam");
      std::string hashOid = aHashAlgorithm;
      CRYPT_SIGN_MESSAGE_PARA para = SignPara(key, hashOid, IncCertInSign, PubKeyIdent.UseHardwareDigest);
      // Declared outside the branches that fill them because para keeps pointers to their
      // attributes until the signing call below has returned.
      TAttr device, signingTime;
      if (!key.param.aDeviceInfo.empty()) {
        CRYPT_DATA_BLOB text{DWORD(key.param.aDeviceInfo.size()),
                             reinterpret_cast<BYTE*>(key.param.aDeviceInfo.data())};
        device.oid = "2.5.4.5";
        // The device information travels as an unauthenticated attribute, which the signature does
        // not cover. If encoding fails, the message is signed without it and no error is reported.
        if (Encode(dll, X509_OCTET_STRING, &text, device.value)) {
          device.Finish();
          para.cUnauthAttr = 1;
          para.rgUnauthAttr = &device.attr;
        }
      }
      CryptDebugOut(u"PrepareSign");
      if (IsAvestType(dll.FProviderType)) {
        FILETIME now = UtcNowFileTime();
        signingTime.oid = kSigningTimeOid;
        if (Encode(dll, kSigningTimeOid, &now, signingTime.value)) {
          signingTime.Finish();
          para.cAuthAttr = 1;
          para.rgAuthAttr = &signingTime.attr;
        }
      }
      // One signature into room of the caller's size: a length query first would sign twice
      // (and hash a large document twice). Short room gives the size needed.
      CryptDebugOut(u"Sign");
      DWORD length = DWORD(std::max(aSignSize, 0));
      // At least one byte, so that data() is not null: CryptoAPI takes a null output pointer as a
      // length query. A negative aSignSize counts as no room.
      std::vector<BYTE> block(std::max<DWORD>(length, 1));
      result = CryptSignMessageInThread(dll, para, true, static_cast<const BYTE*>(aBuffer), aBufSize, block.data(),
                                        length);
      // Example: with room for 1000 bytes and a signature of 3200, the call answers 234, aSignSize
      // becomes 3200 and the caller gets 5, so it can repeat the call with enough room.
      if (result == kCapiMoreData) {
        aSignSize = int32_t(length);
        result = 5;
      } else if (result == 0) {
        result = CopyToOutBuffer(5, block.data(), length, aSign, &aSignSize);
      }
      if (result == 0) key.succeeded = true;
    }
  }
  CryptDebugOut(u"Low Level Sign Finished! Result = " + plat::DecimalText(result) + u"\n\rSign Size: " +
                plat::DecimalText(aSignSize));
  return result;
}

// Hashes aBuffer and signs the hash directly through the provider, with no PKCS#7 wrapping,
// certificate or attributes. Unlike SignBuffer, it asks for verification of the certificate
// whatever aVerifyCertOnSign says.
int32_t PureSignBuffer(TCryptoAPI20_DLL& dll, const void* aBuffer, uint32_t aBufSize, void* aSign, int32_t& aSignSize,
                       const TPubKeyIdentifiers& PubKeyIdent, bool bInvertSign, int32_t InLastReq, int32_t InLastLoad,
                       const std::string& TokenID, bool bInstallCert) {
  int32_t result = 0;
  {
    TSigningKey key(dll);
    CryptDebugOut(u"TCryptoAPI20_DLL.PureSignBuffer - GetPublicKeyObjects");
    CryptDebugOut(u"TCryptoAPI20_DLL.PureSignBuffer - InitSignParam");
    result = key.Take(PubKeyIdent, true, true, true, InLastReq, InLastLoad, bInstallCert, false, 0, &TokenID);
    CryptDebugOut(u"TCryptoAPI20_DLL.PureSignBuffer - GetPublicKeyObjects = " + plat::DecimalText(result));
    if (result == 0) {
      TCapiAdvapi32& a = *dll.Advapi();
      std::string_view keyOid = key.param.aSignCert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
      // The hash must suit the key, so it is chosen by the public key algorithm of the signing
      // certificate. RSA keys get SHA-1, the two listed identifiers get their own hashes, and any
      // other key gets 0x801E.
      ALG_ID alg = keyOid == "1.2.643.7.1.1.1.1"   ? ALG_ID(0x8021)
                   : keyOid == "1.2.643.7.1.1.1.2" ? ALG_ID(0x8022)
                                                   : ALG_ID(0x801E);
      if (keyOid == szOID_RSA_RSA) alg = CALG_SHA1;
      HCRYPTHASH h = 0;
      DWORD spec = key.param.aSignKeyContext.dwKeySpec;
      DWORD length = 0;
      // Each step runs only when the one before it succeeded, and each failure reads the last
      // error at once, before CryptDestroyHash can overwrite it. A failed creation resets h, so
      // there is nothing to destroy.
      if (!a.CryptCreateHash(key.param.aSignProv, alg, 0, 0, &h)) {
        h = 0;
        result = LastCryptoError(u"PureSignBuffer buffer - FCryptCreateHash", 81);
      } else if (!a.CryptHashData(h, static_cast<const BYTE*>(aBuffer), aBufSize, 0)) {
        result = LastCryptoError(u"PureSignBuffer buffer - FCryptHashData", 81);
      } else if (!a.CryptSignHash(h, spec, nullptr, 0, nullptr, &length)) {
        result = LastCryptoError(u"PureSignBuffer buffer - FCryptSignHash (len)", 81);
      } else if (aSignSize < int32_t(length)) {
        result = 5;
      } else if (!a.CryptSignHash(h, spec, nullptr, 0, static_cast<BYTE*>(aSign), &length)) {
        result = LastCryptoError(u"PureSignBuffer buffer - FCryptSignHash", 81);
      } else {
        aSignSize = int32_t(length);
        // CryptSignHash delivers the signature in little-endian byte order, and other software
        // often expects the reverse. Only the bytes written are turned round: 01 02 03 becomes 03
        // 02 01, and spare room behind them stays as it was.
        if (bInvertSign) {
          BYTE* s = static_cast<BYTE*>(aSign);
          std::reverse(s, s + length);
        }
        key.succeeded = true;
      }
      if (h) a.CryptDestroyHash(h);
    }
  }
  CryptDebugOut(u"PureSignBuffer - Low Level Sign Finished! Result = " + plat::DecimalText(result) +
                u"\n\rSign Size: " + plat::DecimalText(aSignSize));
  return result;
}

// Replaces the data in aBuffer with a PKCS#7 message that contains the data and its signature. It
// fills the key holder by hand instead of through Take, because the container name location may
// change between lookup and key setup; so there is no fallback to the certificate file and no
// token check. The early returns rely on the holder's destructor.
int32_t AddSign(TCryptoAPI20_DLL& dll, void* aBuffer, uint32_t& aBufSize, uint32_t aBufSizeTotal,
                const TPubKeyIdentifiers& PubKeyIdent, const std::string& aHashAlgorithm, int32_t InLastReq,
                int32_t InLastLoad, bool IncCertInSign, bool bInstallCert, bool bShowInfo, int32_t aInfoType) {
  CryptDebugOut(u"AddSign - Start buffer for sign (" + plat::DecimalText(aBufSize) + u")");
  if (aHashAlgorithm.empty()) return 10;
  TPubKeyIdentifiers ident = PubKeyIdent;
  TSigningKey key(dll);
  {
    TPubKeyIdentifiers id = ident;
    if (int32_t r = GetPublicKeyObjects(dll, id, nullptr, true, key.param.aSignCert)) return r;
  }
  // Only the first eight characters are compared, so a longer location that starts this way is
  // replaced as well.
  if (plat::SameText16(ident.aContainerNameLocation.substr(0, 8), u"Ktr_NAME")) {
    // The customer container naming is read by the key-generation extensions; without them
    // the name comes from the common name.
    ident.aContainerNameLocation = u"2.5.4.3";
  }
  if (int32_t r = InitSignParam(dll, ident, InLastReq, InLastLoad, key.param, bInstallCert, key.loaded, bShowInfo,
                                aInfoType))
    return r;
  key.initialised = true;
  if (ident.UseHardwareDigest != 0)
    if (int32_t r = CheckSignerKeyReader(dll, key.param.aSignProv)) return r;

  std::string hashOid = aHashAlgorithm;
  CRYPT_SIGN_MESSAGE_PARA para = SignPara(key, hashOid, IncCertInSign, ident.UseHardwareDigest);
  TAttr attrs[2];
  // para needs the attributes side by side in one array. The copies in list still point into
  // attrs, so attrs has to live as long as list does.
  CRYPT_ATTRIBUTE list[2];
  if (dll.FProviderType == 25) {
    FILETIME now = UtcNowFileTime();
    attrs[0].oid = kSigningTimeOid;
    attrs[1].oid = "1.3.6.1.4.1.6801.2.8";
    const CERT_NAME_BLOB& subject = key.param.aSignCert->pCertInfo->Subject;
    // The subject is already DER encoded in the certificate, so its bytes are taken as they are
    // and only the time needs Encode. If that fails, neither attribute is added.
    attrs[1].value.assign(subject.pbData, subject.pbData + subject.cbData);
    if (Encode(dll, kSigningTimeOid, &now, attrs[0].value)) {
      attrs[0].Finish();
      attrs[1].Finish();
      list[0] = attrs[0].attr;
      list[1] = attrs[1].attr;
      para.cAuthAttr = 2;
      para.rgAuthAttr = list;
    }
  }
  const BYTE* parts[] = {static_cast<const BYTE*>(aBuffer)};
  DWORD sizes[] = {aBufSize};
  DWORD length = 0;
  if (!dll.Crypt()->CryptSignMessage(&para, 0, 1, parts, sizes, nullptr, &length))
    return LastCryptoError(u"AddSign - CryptSignMessage (len)", 81);
  CryptDebugOut(u"AddSign - signed buffer size (" + plat::DecimalText(length) + u")");
  // The message is built in its own block because aBuffer is still the input while signing runs.
  std::vector<BYTE> block(length);
  if (int32_t r = CryptSignMessageInThread(dll, para, false, parts[0], aBufSize, block.data(), length)) return r;
  // The comparison uses the length really produced. Example: with room for 6000 bytes and a
  // message of 7200, aBufSize becomes 7200, the result is 5 and the caller's data is still intact.
  if (aBufSizeTotal < length) {
    CryptDebugOut(u"AddSign - buffer for sign too small (" + plat::DecimalText(aBufSizeTotal) + u"<" +
                  plat::DecimalText(length) + u")");
    aBufSize = length;
    return 5;
  }
  CryptDebugOut(u"AddSign - buffer signed (" + plat::DecimalText(length) + u")");
  std::memcpy(aBuffer, block.data(), length);
  aBufSize = length;
  key.succeeded = true;
  return 0;
}

namespace {

// No callback for finding the signer is set, so CryptoAPI searches the certificates inside the
// message. That is why VerifySign and RemoveSign first send messages without certificates down
// another path.
CRYPT_VERIFY_MESSAGE_PARA VerifyPara(TCryptoAPI20_DLL& dll) {
  CRYPT_VERIFY_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgAndCertEncodingType = kCapiEncoding;
  para.hCryptProv = dll.FProviderHandle;
  return para;
}

// Finds the signer in the local store and checks that the message was signed by that very
// certificate; the UID of the signer on success.
int32_t CheckSigner(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT signer, const TPubKeyIdentifiers& ident) {
  // The lookup goes by issuer and serial number, which name a certificate but do not prove it is
  // the same one; VerifyMessageSignerCert then compares the two. The local context is freed
  // whatever that comparison answers.
  PCCERT_CONTEXT local = nullptr;
  if (int32_t r = GetPublicKeyObjectsBySNandIssuer(dll, ident, *signer->pCertInfo, local)) return r;
  int32_t r = VerifyMessageSignerCert(dll, local, signer, ident);
  dll.Crypt()->CertFreeCertificateContext(local);
  return r;
}

}  // namespace

// Verifies in two stages: CryptoAPI checks the signature against the certificate carried in the
// message, then CheckSigner ties that certificate to the local store. The name is worked out only
// when both succeed.
int32_t VerifySign(TCryptoAPI20_DLL& dll, const void* aBuffer, uint32_t aBufSize, const void* aSign, uint32_t aSignSize,
                   const TPubKeyIdentifiers& PubKeyIdent, int32_t aOutType, std::u16string& aSignerName,
                   bool& aSignWOCert) {
  aSignWOCert = false;
  if (!MessageHasCertificates(dll, aSign, aSignSize)) {
    // Without a certificate in the message, the signer has to come from the stores. This is
    // allowed only when the configuration asks for certificate checks; otherwise the answer is 48
    // and aSignWOCert stays false.
    if (!PubKeyIdent.aVerifyCert) return 48;
    aSignWOCert = true;
    return VerifySignWOSignerCert(dll, aBuffer, aBufSize, aSign, aSignSize, PubKeyIdent, aOutType, aSignerName);
  }
  if (PubKeyIdent.aUIDLocation.empty()) return 20;
  TCapiCrypt32& c = *dll.Crypt();
  CRYPT_VERIFY_MESSAGE_PARA para = VerifyPara(dll);
  const BYTE* parts[] = {static_cast<const BYTE*>(aBuffer)};
  DWORD sizes[] = {aBufSize};
  PCCERT_CONTEXT signer = nullptr;
  if (!c.CryptVerifyDetachedMessageSignature(&para, 0, static_cast<const BYTE*>(aSign), aSignSize, 1, parts, sizes,
                                             &signer))
    return LastCryptoError(u"VerifySign - CryptVerifyDetachedMessageSignature", 81);
  if (!signer) {
    CryptDebugOut(u"Signer Context is Null");
    return 7;
  }
  int32_t result = CheckSigner(dll, signer, PubKeyIdent);
  if (result == 0) {
    // Clears what earlier calls left behind, so an old error code isn't taken for one from the
    // naming step.
    plat::SetLastError(0);
    result = SignerNameByOutType(dll, signer, PubKeyIdent, aOutType, aSignerName);
  }
  // The free stands first in the condition, so it runs whatever the result. Its failure is
  // reported only over a 0, which keeps an earlier error, and also the -1 that stands for success
  // with aOutType 3.
  if (!c.CertFreeCertificateContext(signer) && result == 0)
    result = LastCryptoError(u"VerifySign - CertFreeCertificateContext", 81);
  return result;
}

// Verifies the attached message and puts its content in the place of the message. On failure of
// the signature or the signer check, aBuffer and aBufSize keep the signed message.
int32_t RemoveSign(TCryptoAPI20_DLL& dll, void* aBuffer, uint32_t& aBufSize, const TPubKeyIdentifiers& PubKeyIdent,
                   std::u16string& aSignerName) {
  if (!MessageHasCertificates(dll, aBuffer, aBufSize))
    return RemoveSignWOSignerCert(dll, aBuffer, aBufSize, PubKeyIdent, aSignerName);
  if (PubKeyIdent.aUIDLocation.empty()) return 20;
  TCapiCrypt32& c = *dll.Crypt();
  CRYPT_VERIFY_MESSAGE_PARA para = VerifyPara(dll);
  // The content is part of the message, so a block of the message's size holds it without a length
  // query first.
  std::vector<BYTE> content(aBufSize);
  DWORD length = aBufSize;
  PCCERT_CONTEXT signer = nullptr;
  if (!c.CryptVerifyMessageSignature(&para, 0, static_cast<const BYTE*>(aBuffer), aBufSize, content.data(), &length,
                                     &signer))
    return LastCryptoError(u"RemoveSign - CryptVerifyMessageSignature", 81);
  if (!signer) return 7;
  int32_t result = CheckSigner(dll, signer, PubKeyIdent);
  // The name is filled in even when CheckSigner refused the signer, so a caller must go by the
  // result and not by whether a name came back.
  aSignerName = GetUIDFromCertContext(dll, signer, PubKeyIdent.aUIDLocation);
  if (result == 0) {
    std::memcpy(aBuffer, content.data(), length);
    aBufSize = length;
  }
  if (!c.CertFreeCertificateContext(signer) && result == 0)
    result = LastCryptoError(u"RemoveSign - CertFreeCertificateContext", 81);
  return result;
}

// Encrypts for all UIDs in the list or for none: the first one that can't be found or verified
// ends the call, with aBuffer unchanged. An empty list gives 11.
int32_t EncryptBuffer(TCryptoAPI20_DLL& dll, void* aBuffer, uint32_t& aBufSize, uint32_t aBufCapacity,
                      const std::string& EncryptAlg, const std::u16string& aSubjectNameFor,
                      const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad, bool bInstallCert) {
  std::vector<std::u16string> uids;
  DecodeUIDsList(aSubjectNameFor, uids);
  if (uids.empty()) return 11;
  TCapiCrypt32& c = *dll.Crypt();
  // The recipient table holds as many certificates as the caller names.
  std::vector<PCCERT_CONTEXT> recipients;
  // Holds a reference to the vector, so it also frees certificates added after this point, on
  // every return.
  struct TFree {
    TCapiCrypt32& c;
    std::vector<PCCERT_CONTEXT>& v;
    ~TFree() {
      for (PCCERT_CONTEXT p : v) c.CertFreeCertificateContext(p);
    }
  } freeRecipients{c, recipients};
  TPubKeyIdentifiers verified = PubKeyIdent;
  // Recipients are checked even when the configuration does not ask for it.
  verified.aVerifyCert = true;
  for (const std::u16string& uid : uids) {
    PCCERT_CONTEXT cert = nullptr;
    if (int32_t r = GetPublicKeyObjects(dll, verified, &uid, true, cert)) return r;
    if (!cert) return 11;
    // Added before the verification, so that a certificate refused there is freed with the others.
    recipients.push_back(cert);
    if (int32_t r = VerifyCertIfRequiredLocked(dll, cert, verified)) return r;
  }
  std::string alg = EncryptAlg;
  CRYPT_ENCRYPT_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgEncodingType = kCapiEncoding;
  para.hCryptProv = dll.FProviderHandle;
  para.ContentEncryptionAlgorithm.pszObjId = alg.data();
  // Stays empty unless the provider below needs the sender's own key. It is declared at function
  // level because para.hCryptProv borrows its handle for all the encryption calls that follow.
  TSigningKey sender(dll);
  if (dll.FProviderName == u"Tumar CSP" && dll.FProviderType == 25) {
    if (int32_t r = sender.Take(PubKeyIdent, true, false, false, InLastReq, InLastLoad, bInstallCert, false, 0, nullptr))
      return r;
    para.hCryptProv = sender.param.aSignProv;
  }
  DWORD length = 0;
  DWORD count = DWORD(recipients.size());
  if (!c.CryptEncryptMessage(&para, count, recipients.data(), static_cast<const BYTE*>(aBuffer), aBufSize, nullptr,
                             &length))
    return LastCryptoError(u"EncryptBuffer - CryptEncryptMessage1", 81);
  std::vector<BYTE> block(length);
  DWORD got = length;
  if (!c.CryptEncryptMessage(&para, count, recipients.data(), static_cast<const BYTE*>(aBuffer), aBufSize,
                             block.data(), &got)) {
    int32_t r = LastCryptoError(u"EncryptBuffer - CryptEncryptMessage2", 81);
    if (r != 234) {
      aBufSize = got;
      return r;
    }
    // Reached only for 234, meaning the block was too small. The reported size is used when it is
    // larger than the first answer; otherwise 1024 bytes per recipient are added. With three
    // recipients and a length of 5000, a reported 5200 gives 5200, while a reported 5000 gives
    // 8072.
    block.resize(got > length ? got : count * 1024 + length);
    // The length is both input and output, so it must state the new room before the retry.
    got = DWORD(block.size());
    if (!c.CryptEncryptMessage(&para, count, recipients.data(), static_cast<const BYTE*>(aBuffer), aBufSize,
                               block.data(), &got))
      return LastCryptoError(u"EncryptBuffer - CryptEncryptMessage2", 81);
  }
  if (got > aBufCapacity) {
    CryptDebugOut(u"EncryptBuffer - envelope of " + plat::DecimalText(got) + u" bytes does not fit into " +
                  plat::DecimalText(aBufCapacity));
    aBufSize = got;
    return 5;
  }
  std::memcpy(aBuffer, block.data(), got);
  aBufSize = got;
  sender.succeeded = true;
  return 0;
}

// Opens the envelope with the current user's key. Once InitDecryptParam has succeeded, errors are
// kept in result instead of being returned at once, so that FinishDecryptParam is reached on those
// paths too.
int32_t DecryptBuffer(TCryptoAPI20_DLL& dll, void* aBuffer, uint32_t& aBufSize, const TPubKeyIdentifiers& PubKeyIdent,
                      int32_t InLastReq, int32_t InLastLoad, const std::string& EncryptAlgOID) {
  TDecryptKeyParam d;
  if (int32_t r = InitDecryptParam(dll, PubKeyIdent, InLastReq, InLastLoad, d, EncryptAlgOID)) return r;
  TCapiCrypt32& c = *dll.Crypt();
  // Holds the plaintext, hence the allocator that wipes memory when it is released. The envelope's
  // own size is the first guess, as the content is normally shorter than its envelope.
  std::vector<BYTE, plat::TWipeAllocator<BYTE>> block(aBufSize);
  DWORD length = aBufSize;
  int32_t result = 0;
  if (!c.CryptDecryptMessage(&d.aDecrParam, static_cast<const BYTE*>(aBuffer), aBufSize, block.data(), &length,
                             nullptr)) {
    // The reported length tells the failures apart. Zero means no size was worked out, and the
    // fallback code is 36; a length that would have fitted means the failure has another cause
    // than room. With an envelope of 4096 bytes, a reported 4000 is therefore an error and no
    // retry is made.
    if (length == 0) {
      result = LastCryptoError(u"DecryptBuffer - cbDecryptedMessage = 0", 36);
    } else if (length <= aBufSize) {
      result = LastCryptoError(u"DecryptBuffer - CryptDecryptMessage", 81);
    } else {
      block.resize(length);
      if (!c.CryptDecryptMessage(&d.aDecrParam, static_cast<const BYTE*>(aBuffer), aBufSize, block.data(), &length,
                                 nullptr))
        result = LastCryptoError(u"DecryptBuffer - CryptDecryptMessage", 81);
    }
  }
  if (result == 0) {
    std::memcpy(aBuffer, block.data(), length);
    aBufSize = length;
  }
  // Comes after the last error has been read, since releasing the key may change it.
  FinishDecryptParam(dll, d, false);
  return result;
}

}  // namespace zrs
