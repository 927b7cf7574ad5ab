// altok_h (signatures): PKCS#7 signatures by the vendor library and the raw "ZrSIGN:1;" format
// made with C_Sign over a digest the token computes.
#include <cstring>
#include <memory>

#include "altok_token.h"
#include "framework/rgen_util.h"
#include "pkcs11_helpers.h"
#include "platform/files.h"
#include "ca_chain.h"
#include "platform/text.h"

namespace zrs::ard {
namespace {

// Signs data with the token's private key and verifies signatures, each in one of two formats.
// SignData and VerifyData are the entry points: they have LockCryptoOperations prepare the
// sessions and hold the token cache for reading, take sessionWork_, and hand over to the worker of
// the format. Signing picks the format by SignMode, verifying by the first bytes of the signature.
// The raw format carries its algorithm names, key type and signer serial in a text header, so the
// writer in ISignDataZr1 and the reader in ParseSignZr1 must change together. Both directions hash
// through TokenDigest and turn names into mechanisms with the same two functions.
constexpr char kZr1Magic[] = "ZrSIGN:1;";
// Counts the characters without the terminating zero, since a signature goes on with header text
// right after the magic.
constexpr size_t kZr1MagicLen = 9;
// Unauthenticated attribute that names the reader holding the token.
constexpr char kReaderAttrOid[] = "2.5.4.5";

// Gives upper-case digits without a prefix, so 592 becomes "250". Callers put "$" in front, which
// is the form ParseNumber reads back.
std::u16string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(v));
  return plat::Utf8ToUtf16(b);
}

// A decimal number, or hexadecimal after "$".
bool ParseNumber(std::u16string_view s, uint64_t& v) {
  // An empty text is refused here, and a lone "$" below, so a missing number never passes as zero.
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == u'$') {
    base = 16;
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  v = 0;
  for (char16_t c : s) {
    // Letters get values 10 to 15 in either base and other characters 99. The base check then
    // refuses them: in "12A" the A is 10, which is not below base 10.
    int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : 99;
    if (d >= base) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Tested after each digit, so v stays under 2^32 before the next multiplication and the 64-bit
    // value cannot wrap. "$FFFFFFFF" passes and "4294967296" is refused. On a refusal v may hold a
    // partial value, so callers use it only after true.
    if (v > 0xFFFFFFFFull) return false;
  }
  return true;
}

// DER OIDs of the GOST R 34.11-2012 digests, the parameters of their mechanisms.
const std::string kOid2012_256("\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x02", 10);
const std::string kOid2012_512("\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x03", 10);

// Frees a vendor library buffer when the call ends.
struct TVendorBuffer {
  // Needed by the destructor, so the library object must outlive this buffer.
  TDllPKCS11* dll;
  CK_BYTE_PTR p = nullptr;
  CK_ULONG n = 0;
  ~TVendorBuffer() {
    // A call that failed before it allocated leaves p null, and then nothing is freed.
    if (p && dll->C_EX_FreeBuffer) dll->C_EX_FreeBuffer(p);
  }
};

// The DER OID of the parameter set: the first element of the GOST key parameters (SEQUENCE
// { paramSet, digest, ... }), given as hexadecimal text.
std::string GostParamSetOid(std::u16string_view hexText) {
  std::string der;
  int hi = -1;
  for (char16_t c : hexText) {
    int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    // Characters that are not hexadecimal digits are skipped, so spaces or a "$" in the text do no
    // harm. A digit left without its pair at the end is dropped.
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      der.push_back(static_cast<char>(hi * 16 + d));
      hi = -1;
    }
  }
  // Only the short DER length form is read, one byte below 0x80, so the first element starts at
  // byte 2. Other input gives an empty result, which the caller takes as no parameter set.
  if (der.size() < 4 || static_cast<unsigned char>(der[0]) != 0x30 || static_cast<unsigned char>(der[1]) >= 0x80)
    return {};
  const auto len = static_cast<unsigned char>(der[3]);
  // With der[3] = 7 the OID fills bytes 2 to 10: 4 + 7 = 11 bytes must be there, and 9 are
  // returned, tag and length included.
  if (der[2] != 0x06 || len >= 0x80 || 4u + len > der.size()) return {};
  return der.substr(2, 2u + len);
}

}  // namespace

// Compares the known names first and takes other text as a mechanism number, so "$250" gives 592.
// param receives the mechanism parameter that TokenDigest passes on. A number leaves it empty,
// even one equal to the mechanism of a 2012 name.
int32_t HashMechanismByName(std::u16string_view name, CK_MECHANISM_TYPE& mech, std::string& param) {
  // Cleared first, so a value from an earlier call does not reach a mechanism that takes no
  // parameter.
  param.clear();
  if (plat::SameText16(name, u"SHA1")) return mech = CKM_SHA_1, 0;
  if (plat::SameText16(name, u"GOST")) return mech = CKM_GOSTR3411, 0;
  if (plat::SameText16(name, u"GOST2012(256)")) return param = kOid2012_256, mech = CKM_GOSTR3411_12_256, 0;
  if (plat::SameText16(name, u"GOST2012(512)")) return param = kOid2012_512, mech = CKM_GOSTR3411_12_512, 0;
  uint64_t v = 0;
  if (!ParseNumber(name, v)) return kArdBadHashAlg;
  mech = v;
  return 0;
}

// Works like HashMechanismByName but has no parameter to return. The accepted names differ:
// "GOST2012(256)" is a hash name only, and here it falls through to ParseNumber and gives
// kArdBadSignAlg.
int32_t SignMechanismByName(std::u16string_view name, CK_MECHANISM_TYPE& mech) {
  if (plat::SameText16(name, u"GOST2012(512)")) return mech = CKM_GOSTR3410_512, 0;
  if (plat::SameText16(name, u"RSA")) return mech = CKM_RSA_PKCS, 0;
  if (plat::SameText16(name, u"GOST2001")) return mech = CKM_GOSTR3410, 0;
  uint64_t v = 0;
  if (!ParseNumber(name, v)) return kArdBadSignAlg;
  mech = v;
  return 0;
}

bool IsSignZr1(const void* sign, int32_t size) {
  // Ten bytes are the magic and at least one more. The size is tested before memcmp, so a shorter
  // buffer is not read past its end.
  return sign && size >= 10 && std::memcmp(sign, kZr1Magic, kZr1MagicLen) == 0;
}

// Splits the signature at the first CR LF into a text header and the binary signature, and records
// where the latter lies without copying it. The header "ZrSIGN:1;HA:SHA1;SA:RSA;KT:$0;UID:12" has
// 36 characters, so SigStart is 38, and with 166 bytes in all SigLen is 128.
int32_t ParseSignZr1(const void* sign, int32_t size, TZr1Header& h) {
  h = TZr1Header();
  const std::string_view all(static_cast<const char*>(sign), size > 0 ? static_cast<size_t>(size) : 0);
  // The first CR LF ends the header. The same two bytes may occur by chance in the binary part and
  // must not be taken for the end.
  const size_t cr = all.find("\r\n");
  if (cr == std::string_view::npos || cr == 0) {
    ArdLog(u"ParseSignZr1 - no end of header");
    return kArdBadSignFormat;
  }
  h.SigStart = cr + 2;
  h.SigLen = all.size() - cr - 2;
  const std::u16string header = plat::Cp1251ToUtf16(all.substr(0, cr));
  ArdLog(u"ParseSignZr1 - header: " + header);
  size_t start = 0;
  // The last piece has no ";" after it: end becomes header.size() and start one more, which ends
  // the loop. A closing ";" only adds an empty piece, which has no colon and is passed over.
  while (start <= header.size()) {
    size_t end = header.find(u';', start);
    if (end == std::u16string::npos) end = header.size();
    const std::u16string_view piece(header.data() + start, end - start);
    // Only the first colon separates, so a value may contain others. The magic itself arrives as
    // key "ZrSIGN" with value "1" and is ignored like other unknown keys. If a key is repeated,
    // the last value stays.
    const size_t colon = piece.find(u':');
    if (colon != std::u16string_view::npos) {
      const std::u16string_view key = piece.substr(0, colon), value = piece.substr(colon + 1);
      if (plat::SameText16(key, u"HA")) h.HashAlg = value;
      else if (plat::SameText16(key, u"SA")) h.SignAlg = value;
      else if (plat::SameText16(key, u"UID")) h.UID = value;
      else if (plat::SameText16(key, u"KT")) {
        uint64_t v = 0;
        if (!ParseNumber(value, v)) {
          ArdLog(u"ParseSignZr1 - bad value of keyType: " + std::u16string(value));
          return kArdBadSignFormat;
        }
        // KT may be absent: the final check does not ask for it, and KeyType then keeps the value
        // a new TZr1Header has.
        h.KeyType = v;
      }
    }
    start = end + 1;
  }
  if (h.HashAlg.empty() || h.SignAlg.empty() || h.UID.empty()) {
    ArdLog(u"ParseSignZr1 - not all sign params read");
    return kArdBadSignFormat;
  }
  return 0;
}

// signSize holds the room in sign on entry and the signature length on return. With
// kArdBufferSmall it is the length needed, so the caller can allocate and call again.
int32_t TARDToken_DLL::SignData(const TTokenCall& call, const void* data, int32_t size, void* sign,
                                int32_t& signSize) {
  int32_t err = 0;
  // On failure no lock is held, so the early return must not call UnLockCryptoOperations. On
  // success the cache stays locked for reading until that call, which keeps another thread from
  // replacing the key handles meanwhile.
  if (!LockCryptoOperations(true, true, err, false, call)) return err;
  int32_t r = 0;
  {
    // A PKCS#11 session keeps the state of its running digest or signature, so an init call and
    // the call that finishes it must not mix with those of another thread.
    std::lock_guard<std::recursive_mutex> g(sessionWork_);
    r = call.Params.SignMode == 1 ? ISignDataZr1(call, data, size, signSize, sign)
                                  : ISignDataPkcs7(call, data, size, signSize, sign);
  }
  UnLockCryptoOperations();
  return r;
}

// Lets the vendor library build the whole message, then adds the reader name to it as an
// unauthenticated attribute. That attribute lies outside the signed data, so adding it afterwards
// does not break the signature.
int32_t TARDToken_DLL::ISignDataPkcs7(const TTokenCall& call, const void* data, int32_t size, int32_t& signSize,
                                      void* sign) {
  if (int32_t r = CheckSafeTouch(call)) return r;
  // This entry point is a vendor extension and a library may lack it, so it is tested before the
  // call.
  if (!dll->C_EX_PKCS7Sign) return kArdNotSupported;
  const CK_ULONG flags = FSafeTouch && dll->IsRutoken() ? 3 : 1;
  Log(u"ISignData", u"ISignData -  C_EX_PKCS7Sign aFlags=" + NumText(flags));
  TVendorBuffer msg{dll};
  int32_t err = 0;
  if (!CheckTokenExec(u"ISignData", err, "C_EX_PKCS7Sign",
                      dll->C_EX_PKCS7Sign(FSession, static_cast<CK_BYTE_PTR>(const_cast<void*>(data)),
                                          static_cast<CK_ULONG>(size), FhSelfCrt, &msg.p, &msg.n, FPrivateKey, nullptr,
                                          0, flags)))
    return err;
  // The attribute text has the form "[reader name]:", or is empty when no reader name is known.
  const std::string reader = FReaderName.empty() ? std::string() : "[" + FReaderName + "]:";
  // A copy is passed, because the call may change it and the fallback below still needs the
  // caller's real room.
  int32_t capacity = signSize;
  int32_t r =
      token::IntelAddSignerUnauthAttr(kReaderAttrOid, msg.p, static_cast<int32_t>(msg.n), reader, sign, capacity);
  if (r == 0 || r == kArdBufferSmall) {
    signSize = capacity;
    return r;
  }
  // If the attribute cannot be added for another reason than room, the call does not fail: the
  // message is returned as the library made it, without the reader name.
  Log(u"ISignData", u"Error " + NumText(r) + u" IntelAddSignerUnauthAttr.");
  const int32_t need = static_cast<int32_t>(msg.n);
  const bool fits = signSize >= need;
  if (fits) std::memcpy(sign, msg.p, msg.n);
  // Set in both cases, as the length written or as the length the caller must provide.
  signSize = need;
  return fits ? 0 : kArdBufferSmall;
}

// Hashes the data on the token in session s, so signing can use FSession and verification
// FVerifySession. The hash comes back cut to its real length.
int32_t TARDToken_DLL::TokenDigest(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, const std::string& param,
                                   const void* data, int32_t size, std::string& hash) {
  // The mechanism points into param without copying it, so param must live until C_DigestInit
  // returns. The cast is needed because the PKCS#11 structure has no const.
  CK_MECHANISM m{mech, param.empty() ? nullptr : const_cast<char*>(param.data()), param.size()};
  int32_t err = 0;
  CK_RV rv = dll->C_DigestInit(s, &m);
  // An unknown mechanism gets an error of its own, so the caller can tell a wrong algorithm choice
  // from a token failure.
  if (!CheckTokenExec(u"Digest", err, "C_DigestInit", rv)) return rv == CKR_MECHANISM_INVALID ? kArdHashMechanism : err;
  auto* p = static_cast<CK_BYTE_PTR>(const_cast<void*>(data));
  // Room for every digest the token knows: one call; the length is asked only when it is not.
  hash.assign(64, '\0');
  CK_ULONG n = hash.size();
  rv = dll->C_Digest(s, p, static_cast<CK_ULONG>(size), reinterpret_cast<CK_BYTE_PTR>(hash.data()), &n);
  // By the PKCS#11 standard this result leaves the digest operation active and puts the needed
  // length in n. The second call therefore follows without a new C_DigestInit.
  if (rv == CKR_BUFFER_TOO_SMALL) {
    hash.assign(n, '\0');
    rv = dll->C_Digest(s, p, static_cast<CK_ULONG>(size), reinterpret_cast<CK_BYTE_PTR>(hash.data()), &n);
  }
  if (!CheckTokenExec(u"Digest", err, "C_Digest", rv)) return err;
  // A SHA-1 digest, for example, fills 20 of the 64 bytes. The zeros after it must go, as the
  // signature is made over the whole string.
  hash.resize(n);
  return 0;
}

// Hashes the data and signs the digest in two separate token operations, then writes the header
// and the signature one after the other. Nothing is written to sign until both have succeeded and
// the total length is known to fit.
int32_t TARDToken_DLL::ISignDataZr1(const TTokenCall& call, const void* data, int32_t size, int32_t& signSize,
                                    void* sign) {
  if (int32_t r = CheckSafeTouch(call)) return r;
  CK_MECHANISM_TYPE hashMech = 0, signMech = 0;
  std::string param;
  if (int32_t r = HashMechanismByName(call.Params.HashAlg, hashMech, param)) return r;
  if (IsCryptDebugOn()) Log(u"ISignDataZr1", u"Read HashAlg=" + call.Params.HashAlg + u"($" + Hex(hashMech) + u")");
  if (int32_t r = SignMechanismByName(call.Params.SignAlg, signMech)) return r;
  if (IsCryptDebugOn()) Log(u"ISignDataZr1", u"Read SignAlg=" + call.Params.SignAlg + u"($" + Hex(signMech) + u")");
  std::string hash;
  if (int32_t r = TokenDigest(FSession, hashMech, param, data, size, hash)) return r;
  CK_MECHANISM m{signMech, nullptr, 0};
  int32_t err = 0;
  if (!CheckTokenExec(u"ISignDataZr1", err, "C_SignInit", dll->C_SignInit(FSession, &m, FPrivateKey))) return err;
  auto* h = reinterpret_cast<CK_BYTE_PTR>(hash.data());
  // The signature is made into room of our own, so the caller's size is checked against the
  // real length without a second signing operation.
  std::string sig(512, '\0');
  CK_ULONG sigLen = sig.size();
  CK_RV rv = dll->C_Sign(FSession, h, hash.size(), reinterpret_cast<CK_BYTE_PTR>(sig.data()), &sigLen);
  // The signing operation is still active after this result, so C_Sign is repeated with the right
  // room and no second C_SignInit.
  if (rv == CKR_BUFFER_TOO_SMALL) {
    sig.assign(sigLen, '\0');
    rv = dll->C_Sign(FSession, h, hash.size(), reinterpret_cast<CK_BYTE_PTR>(sig.data()), &sigLen);
  }
  // This code means the digest length does not suit the signature mechanism, as when a 20-byte
  // SHA-1 digest meets a mechanism for 64-byte ones. It is reported as incompatible algorithms.
  if (!CheckTokenExec(u"ISignDataZr1", err, "C_Sign", rv)) return rv == CKR_DATA_LEN_RANGE ? kArdAlgsIncompatible : err;
  sig.resize(sigLen);
  // The algorithm names go in as the caller gave them, and verification resolves them again with
  // the same functions. The key type is the one LoadKeyPair read from the token.
  const std::string header = kZr1Magic + plat::Utf16ToCp1251(u"HA:" + call.Params.HashAlg + u";SA:" +
                                                             call.Params.SignAlg + u";KT:$" + Hex(FPublicKeyType) +
                                                             u";UID:" + SelfPubData.Info.UID) +
                             "\r\n";
  const int64_t need = static_cast<int64_t>(header.size() + sig.size());
  // The signature just made is dropped here, so a repeated call with more room hashes and signs
  // anew.
  if (signSize < need) {
    signSize = static_cast<int32_t>(need);
    return kArdBufferSmall;
  }
  std::memcpy(sign, header.data(), header.size());
  std::memcpy(static_cast<char*>(sign) + header.size(), sig.data(), sig.size());
  signSize = static_cast<int32_t>(header.size() + sig.size());
  return 0;
}

int32_t TARDToken_DLL::VerifyData(const TTokenCall& call, const void* data, int32_t size, const void* sign,
                                  int32_t signSize, std::u16string& uid) {
  // Decided before locking because it sets what must be ready: the raw format needs a verification
  // session on the token, while the other one asks for none. The private key is not needed for
  // either.
  const bool raw = IsSignZr1(sign, signSize);
  int32_t err = 0;
  if (!LockCryptoOperations(false, true, err, raw, call)) return err;
  int32_t r = 0;
  {
    std::lock_guard<std::recursive_mutex> g(sessionWork_);
    r = raw ? IVerifyDataZr1(data, size, uid, signSize, sign) : IVerifyDataPkcs7(data, size, uid, signSize, sign);
  }
  UnLockCryptoOperations();
  return r;
}

// Rebuilds the check from the header: finds the signer's certificate by serial, hashes the data,
// places the public key on the token as a temporary object and verifies with it.
int32_t TARDToken_DLL::IVerifyDataZr1(const void* data, int32_t size, std::u16string& uid, int32_t signSize,
                                      const void* sign) {
  TZr1Header h;
  if (int32_t r = ParseSignZr1(sign, signSize, h)) return r;
  // Set before anything is checked, so the caller learns the claimed signer even when the
  // verification fails.
  uid = h.UID;
  CK_MECHANISM_TYPE hashMech = 0, signMech = 0;
  std::string param;
  if (int32_t r = HashMechanismByName(h.HashAlg, hashMech, param)) return r;
  if (int32_t r = SignMechanismByName(h.SignAlg, signMech)) return r;
  // The header names the serial number only, and certificates of several issuers may share it
  // (any certificate can be imported): the own certificate answers for its serial, another
  // serial only when a single stored certificate bears it.
  TCertInfo info;
  if (!SelfPubData.Buf.empty() && plat::SameText16(SelfPubData.Info.UID, h.UID)) {
    info = SelfPubData.Info;
  } else if (!PubStore.GetOnlyCertificateInfo(h.UID, info)) {
    Log(u"IVerifyDataZr1", u"No one certificate of the signer " + h.UID);
    return kArdSignerNotFound;
  }
  std::string hash;
  if (int32_t r = TokenDigest(FVerifySession, hashMech, param, data, size, hash)) return r;
  // CKA_TOKEN false makes a session object: it is not stored on the token and goes when the
  // session closes. The key bytes come from the certificate, the key type from the header.
  TAttrTemplate t;
  t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
      .Bool(CKA_TOKEN, false)
      .Bool(CKA_PRIVATE, false)
      .Ulong(CKA_KEY_TYPE, h.KeyType)
      .Bytes(CKA_VALUE, std::string(info.PubData.begin(), info.PubData.end()));
  // A GOST key is a point on a curve: the token needs the parameter set to use it.
  const std::string paramSet = GostParamSetOid(info.PKeyAlg.Parameters);
  if (!paramSet.empty()) t.Bytes(CKA_GOSTR3410_PARAMS, paramSet);
  CK_OBJECT_HANDLE key = 0;
  int32_t err = 0;
  if (!CheckTokenExec(u"IVerifyDataZr1", err, "C_CreateObject",
                      dll->C_CreateObject(FVerifySession, t.data(), t.size(), &key)))
    return err;
  CK_MECHANISM m{signMech, nullptr, 0};
  int32_t result = 0;
  if (CheckTokenExec(u"IVerifyDataZr1", err, "C_VerifyInit", dll->C_VerifyInit(FVerifySession, &m, key))) {
    const auto* s = static_cast<const uint8_t*>(sign) + h.SigStart;
    CheckTokenExec(u"IVerifyDataZr1", err, "C_Verify",
                   dll->C_Verify(FVerifySession, reinterpret_cast<CK_BYTE_PTR>(hash.data()), hash.size(),
                                 const_cast<CK_BYTE_PTR>(s), h.SigLen));
  }
  // Holds the code of the last call made: that of C_VerifyInit if it failed, otherwise that of
  // C_Verify, which is 0 for a good signature.
  result = err;
  // CheckTokenExec logs out on CKR_FUNCTION_FAILED, which closes the session and zeroes this
  // field. The key object has then gone with it. The result of the removal is kept apart so it
  // cannot replace the verification result.
  if (FVerifySession) {
    int32_t ignored = 0;
    CheckTokenExec(u"IVerifyDataZr1", ignored, "C_DestroyObject", dll->C_DestroyObject(FVerifySession, key), false);
  }
  return result;
}

bool TARDToken_DLL::SignerTrusted(const TCertInfo& signer, const TBytes& signerDer, const void* sign,
                                  int32_t signSize) {
  // Trust is a certification path to the CA folder, checked now; the own certificate and one
  // the wrapper imported stand for themselves, but only while they hold (dates, critical
  // extensions): an expired own certificate vouches for nothing.
  std::string why;
  // A negative size would become a huge size_t, so it is raised to 0 first.
  if (ChainsToCaDir(signerDer, sign, static_cast<size_t>(std::max(signSize, 0)), params_.CADir, why)) return true;
  bool known = PubStore.HasSigner(signer);
  if (!known) {
    TReadLock r(TokenCache);
    // A serial is unique only within one issuer, so issuer and public key are compared as well.
    known = !SelfPubData.Buf.empty() && plat::SameText16(SelfPubData.Info.UID, signer.UID) &&
            SelfPubData.Info.Issuer == signer.Issuer && SelfPubData.Info.PubData == signer.PubData;
  }
  std::string own;
  if (known && KnownCertificateValid(signerDer, own)) return true;
  Log(u"SignerTrusted", u"The certification path does not hold: " + plat::Utf8ToUtf16(why) +
                            (known ? u"; the known certificate: " + plat::Utf8ToUtf16(own) : u""));
  return false;
}

// Accepts a signature in two stages: a vendor library checks it against the data, then the
// signer's certificate must itself be accepted by SignerTrusted. Both must succeed for a result of
// 0.
int32_t TARDToken_DLL::IVerifyDataPkcs7(const void* data, int32_t size, std::u16string& uid,
                                        int32_t signSize, const void* sign) {
  TCertInfo info;
  if (int32_t r = IntelGetSignInfo(sign, signSize, info)) return r;
  uid = info.UID;
  // The library of the current device is preferred. If it lacks the function, the JaCarta
  // libraries are tried in turn and the first that has it is used.
  TDllPKCS11* verifier = dll->C_pkcs7Verify ? dll : nullptr;
  if (!verifier) {
    int64_t code = 0;
    for (const char16_t* device : {kDeviceJaCarta2, kDeviceJaCarta}) {
      TDllPKCS11* other = LoadDLLForDevice(device, code);
      if (other && other->IsAllFunctionInited() && other->C_pkcs7Verify) {
        verifier = other;
        break;
      }
    }
  }
  if (!verifier) return kArdNotSupported;
  CK_RV code = 0;
  verifier->CheckExec(u"IVerifyDataPkcs7", code, "pkcs7Verify",
                      verifier->C_pkcs7Verify(static_cast<CK_BYTE_PTR>(const_cast<void*>(sign)),
                                              static_cast<CK_ULONG>(signSize),
                                              static_cast<CK_BYTE_PTR>(const_cast<void*>(data)),
                                              static_cast<CK_ULONG>(size)));
  // A failed check is returned with the library's own code, before the certificate is looked at.
  if (code != 0) return static_cast<int32_t>(code);
  // The library checks the signature with the certificate the message carries; that proves
  // nothing until the certificate is one we know or chains to a CA we trust.
  // The signer information names issuer and serial only: the key comes from the certificate
  // that the message carries for that signer.
  TBytes signerDer;
  TCertInfo signer;
  // The certificate taken from the message must bear the serial and issuer that the signer
  // information names. Otherwise the acceptance of one certificate could be credited to another
  // signer.
  const bool carried = IntelProvider().GetSignCert(sign, signSize, signerDer) == 0 && !signerDer.empty() &&
                       IntelGetCertInfo(signerDer, signer) == 0 && plat::SameText16(signer.UID, info.UID) &&
                       signer.Issuer == info.Issuer;
  if (!carried || !SignerTrusted(signer, signerDer, sign, signSize)) {
    Log(u"IVerifyDataPkcs7", u"Signer certificate " + info.UID + u" is not trusted");
    return kArdSignerNotFound;
  }
  return 0;
}

// Reads the token list afresh and needs no login. Without a serial number exactly one token must
// be present, since there is nothing to choose by.
int32_t TARDToken_DLL::GetMechanismInfo(CK_MECHANISM_TYPE type, std::string_view serialNo, CK_MECHANISM_INFO& info) {
  std::lock_guard<std::recursive_mutex> g(sessionWork_);
  if (int32_t r = LoadTokens()) return r;
  // Stays 0 when no serial is given, which is then the only entry of the list.
  int index = 0;
  if (!serialNo.empty()) {
    if (int32_t r = FindSlotBySerial(serialNo, index)) return r;
  } else if (FTokenList.empty()) {
    return kArdNoDevice;
  } else if (FTokenList.size() > 1) {
    return kArdManyDevices;
  }
  int32_t err = 0;
  if (!CheckTokenExec(u"GetMechanismInfo", err, "C_GetMechanismInfo",
                      dll->C_GetMechanismInfo(FTokenList[static_cast<size_t>(index)].FSlotID, type, &info)))
    return err;
  Log(u"GetMechanismInfo", u"MECHANISM_INFO of type $" + Hex(type) + u": MinKeySize=" + NumText(info.ulMinKeySize) +
                               u", MaxKeySize=" + NumText(info.ulMaxKeySize) + u", flags=$" + Hex(info.flags));
  return 0;
}

}  // namespace zrs::ard
