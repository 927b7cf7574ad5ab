// TOpenSSL_DLL: the three signature formats (own, PKCS#7, raw RSA), their verification and the
// digests by hash code.
#include <cstring>

#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "ossl_dll.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Upper bound in bytes for a finished signature in each of the three formats. SignDataRSA tests
// the RSA size against it, the PKCS#7 branch the encoded message, and the own format the RSA block
// together with its UID and two header bytes.
constexpr int32_t kMaxSignature = 3072;

}  // namespace

// The code picks the hash: 1 and 3 use SHA, 4 uses SHA1, 2 and 5 use MD5, so Out ends with 20 or
// 16 bytes. An unknown code returns false and leaves Out as it was. Signing and verifying both
// come through here, so changing what a code digests also breaks the check of signatures made
// earlier.
bool TOpenSSL_DLL::Digest(int HashAlg, const void* Data, int32_t Size, std::vector<uint8_t>& Out) {
  const auto* d = static_cast<const unsigned char*>(Data);
  size_t n = Size > 0 ? static_cast<size_t>(Size) : 0;
  // Codes 1 and 2 digest Size modulo 256 bytes from the start of the data: 300 bytes give the
  // first 44, and exactly 256 give the digest of an empty message. Codes 3 and 5 run the same two
  // functions over the full length.
  if (HashAlg == 1 || HashAlg == 2) n %= 256;
  if (!d) n = 0;
  // With null data the length is already 0; this byte gives the library a valid pointer to go with
  // it.
  static const unsigned char empty = 0;
  if (!d) d = &empty;
  switch (HashAlg) {
    case 1:
    case 3:
      Out.resize(20);
      Lib().SHA(d, n, Out.data());
      return true;
    case 4:
      Out.resize(20);
      Lib().SHA1(d, n, Out.data());
      return true;
    case 2:
    case 5:
      Out.resize(16);
      Lib().MD5(d, n, Out.data());
      return true;
    default:
      return false;
  }
}

// Takes the key straight from Param.SKFile and leaves the bare RSA block in Sign, with neither a
// UID nor the hash code, so whoever checks it must know both from elsewhere.
int32_t TOpenSSL_DLL::SignDataRSA(const TOSSLParam& Param, int HashAlg, const void* mData, int32_t mSize,
                                  std::vector<uint8_t>& Sign) {
  if (Param.SKFile.empty()) return osslNoKeyFile;
  TPKeyPtr key(nullptr, {this});
  int32_t rc = ReadSecretKeyFile(Param.SKFile, key, Param.PassReq);
  if (rc != osslOk) return rc;
  TRSAPtr rsa = GetRSAKey(key.get());
  if (!rsa) return osslNoRSAKey;
  std::vector<uint8_t> digest;
  if (!Digest(HashAlg, mData, mSize, digest)) return osslBadHashAlg;
  int size = Lib().RSA_size(rsa.get());
  if (size <= 0 || size > kMaxSignature) return osslBadArgument;
  // RSA_sign may write up to RSA_size bytes, so the buffer is sized from the key, 256 bytes for a
  // 2048-bit one, and len tells how many were used.
  std::vector<unsigned char> sig(static_cast<size_t>(size));
  unsigned int len = 0;
  int type = HashAlg == 1 || HashAlg == 2 ? 0 : RSA_verifyTypeByHashAlg(HashAlg);
  if (Lib().RSA_sign(type, digest.data(), static_cast<unsigned int>(digest.size()), sig.data(), &len, rsa.get()) != 1)
    return LibraryErrorOr(osslRSASign);
  Sign.assign(sig.begin(), sig.begin() + len);
  return osslOk;
}

// SVMode chooses the format: 5 goes to SignDataRSA, 4 builds a detached PKCS#7 message, and other
// values give the own format. Sign is assigned at the very end of each path, so an error return
// leaves it untouched.
int32_t TOpenSSL_DLL::SignData(const TOSSLParam& Param, int HashAlg, int32_t LastLoad, int32_t LastReq,
                               const void* mData, int32_t mSize, std::vector<uint8_t>& Sign) {
  if (Param.SVMode == u"5") return SignDataRSA(Param, HashAlg, mData, mSize, Sign);

  if (Param.SVMode == u"4") {
    TX509Ptr cert(nullptr, {this});
    int32_t rc = GetCertificateByUID(Param, kSelfUID, cert, false);
    if (rc != osslOk) return rc;
    TPKeyPtr key(nullptr, {this});
    rc = LoadOwnPrivateKey(Param, LastLoad, LastReq, key);
    if (rc != osslOk) return rc;
    BIO* in = Lib().BIO_new(Lib().BIO_s_mem());
    if (!in) return LibraryErrorOr(osslNoMemory);
    if (mSize > 0) Lib().BIO_write(in, mData, mSize);
    // Detached keeps the data out of the message, so the verifier must be given the same bytes
    // again. Binary stops the library from translating line ends, which would change the digest.
    // HashAlg plays no part in this branch.
    PKCS7* p7 = Lib().PKCS7_sign(cert.get(), key.get(), nullptr, in, PKCS7_DETACHED | PKCS7_BINARY);
    Lib().BIO_free(in);
    if (!p7) return LibraryErrorOr(osslRSASign);
    std::vector<uint8_t> der;
    bool ok = EncodeDer(Lib().i2d_PKCS7, p7, der);
    Lib().PKCS7_free(p7);
    if (!ok) return LibraryErrorOr(osslRSASign);
    if (der.size() > static_cast<size_t>(kMaxSignature)) return osslBadArgument;
    Sign = std::move(der);
    return osslOk;
  }

  std::string uid;
  int32_t rc = GetSelfSN(Param, uid);
  if (rc != osslOk) return rc;
  std::vector<uint8_t> digest;
  if (!Digest(HashAlg, mData, mSize, digest)) return osslBadHashAlg;
  CryptDebugOut(u"SignData: HashAlg=" + plat::DecimalText(HashAlg));
  TPKeyPtr key(nullptr, {this});
  rc = LoadOwnPrivateKey(Param, LastLoad, LastReq, key);
  if (rc != osslOk) return rc;
  TRSAPtr rsa = GetRSAKey(key.get());
  if (!rsa) return osslNoRSAKey;
  int size = Lib().RSA_size(rsa.get());
  // The own format is the UID, a zero byte, the hash code and the RSA block. A UID of 16
  // characters and a 256-byte RSA block make 16 + 2 + 256 = 274 bytes.
  if (size <= 0 || static_cast<size_t>(size) + uid.size() + 2 > static_cast<size_t>(kMaxSignature)) return osslBadArgument;
  std::vector<unsigned char> sig(static_cast<size_t>(size));
  unsigned int len = 0;
  // Codes 1 and 2 sign with the undefined digest type, as their verifiers expect.
  int type = HashAlg == 1 || HashAlg == 2 ? 0 : RSA_verifyTypeByHashAlg(HashAlg);
  if (Lib().RSA_sign(type, digest.data(), static_cast<unsigned int>(digest.size()), sig.data(), &len, rsa.get()) != 1)
    return LibraryErrorOr(osslRSASign);
  Sign.assign(uid.begin(), uid.end());
  Sign.push_back(0);
  Sign.push_back(static_cast<uint8_t>(HashAlg));
  Sign.insert(Sign.end(), sig.begin(), sig.begin() + len);
  return osslOk;
}

// Version 4 reads a PKCS#7 message, other versions the layout that SignData writes in its own
// format. SignerUID is set on success alone. ValChk demands the chain and revocation check even
// for a certificate that the store already holds.
int32_t TOpenSSL_DLL::VerifySign(const TOSSLParam& Param, int Version, bool ValChk, const void* mData, int32_t mSize,
                                 const void* mSignData, int32_t mSignSize, std::string& SignerUID, X509* Candidate) {
  if (!mSignData || mSignSize <= 0) return osslBadSignedData;
  if (Version == 4) {
    const unsigned char* p = static_cast<const unsigned char*>(mSignData);
    PKCS7* p7 = Lib().d2i_PKCS7(nullptr, &p, mSignSize);
    if (!p7) return LibraryErrorOr(osslBadSignedData);
    BIO* in = Lib().BIO_new(Lib().BIO_s_mem());
    if (!in) {
      Lib().PKCS7_free(p7);
      return LibraryErrorOr(osslNoMemory);
    }
    if (mSize > 0) Lib().BIO_write(in, mData, mSize);
    // NOVERIFY limits this call to the signature and the digest over mData. Whether the signer's
    // certificate is acceptable is settled in the loop below.
    int ok = Lib().PKCS7_verify(p7, nullptr, nullptr, in, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY);
    Lib().BIO_free(in);
    int32_t rc = osslOk;
    std::string uid;
    if (ok != 1) {
      rc = LibraryErrorOr(osslBadSignedData);
    } else {
      STACK_OF(X509)* signers = Lib().PKCS7_get0_signers(p7, nullptr, 0);
      auto* st = reinterpret_cast<LIBEAY32_STACK*>(signers);
      int n = st ? Lib().sk_num(st) : 0;
      if (n <= 0) rc = LibraryErrorOr(osslBadSignedData);
      // The first signer that fails ends the loop and rejects the message. With several good
      // signers, the UID of the last one is reported.
      for (int i = 0; i < n && rc == osslOk; ++i) {
        auto* signer = static_cast<X509*>(Lib().sk_value(st, i));
        uid = GetCertSerialHex(signer);
        // The certificate inside the message proves nothing by itself: it must be the stored
        // certificate of its UID or pass the check against the authorities of the store.
        TX509Ptr stored(nullptr, {this});
        bool known = !uid.empty() && GetCertificateByUID(Param, uid, stored, false) == osslOk &&
                     SameCertificate(stored.get(), signer) && SameDer(stored.get(), signer);
        if (ValChk || !known) {
          rc = VerifyCertificate(signer);
          // Without ValChk, an unknown signer that fails the check is reported as missing from the
          // store; with ValChk the caller sees the error of the check itself.
          if (rc != osslOk && !known && !ValChk) rc = osslUIDNotInStore;
        }
      }
      // This releases the list alone. The certificates in it belong to p7, which is why p7 is
      // freed after the loop has finished with them.
      if (st) Lib().sk_free(st);
    }
    Lib().PKCS7_free(p7);
    if (rc == osslOk) SignerUID = uid;
    return rc;
  }

  const auto* sig = static_cast<const uint8_t*>(mSignData);
  const void* nul = std::memchr(sig, 0, static_cast<size_t>(mSignSize));
  size_t uidLen = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - sig) : static_cast<size_t>(mSignSize);
  // For 274 bytes with a UID of 16 characters L is 256. Without a zero byte uidLen is the whole
  // size and L is -2, so the next test returns before the code byte at uidLen + 1 would be read
  // past the end.
  int64_t L = static_cast<int64_t>(mSignSize) - static_cast<int64_t>(uidLen) - 2;
  if (uidLen == 0 || L <= 0) return osslBadSignedData;
  std::string uid(reinterpret_cast<const char*>(sig), uidLen);
  int code = sig[uidLen + 1];
  CryptDebugOut(u"VerifySign: HashAlg=" + plat::DecimalText(code));
  if (Version == 3 && (code == 1 || code == 2)) return osslBadHashAlg;
  std::vector<uint8_t> digest;
  if (!Digest(code, mData, mSize, digest)) return osslBadHashAlg;
  TX509Ptr cert(nullptr, {this});
  int32_t rc = GetCertificateByUID(Param, uid, cert, ValChk);
  // A candidate may replace a missing store entry if its serial number equals the UID in the
  // signature. It is verified here whatever ValChk says, since no store vouches for it.
  if (rc == osslUIDNotInStore && Candidate && plat::SameTextCp1251(GetCertSerialHex(Candidate), uid)) {
    rc = VerifyCertificate(Candidate);
    if (rc != osslOk) return rc;
    cert = CopyCert(Candidate);
    if (!cert) return LibraryErrorOr(osslCertCopyFailed);
  }
  if (rc != osslOk) return rc;
  TPKeyPtr key(Lib().X509_get_pubkey(cert.get()), {this});
  if (!key) return osslNoPublicKey;
  TRSAPtr rsa = GetRSAKey(key.get());
  if (!rsa) return osslNoRSAKey;
  const unsigned char* rsaSig = sig + uidLen + 2;
  int type = RSA_verifyTypeByHashAlg(code);
  // Where the hash code settles no type, the signature and the key are used to find it. A negative
  // type is an error code and goes to the caller as it is.
  if (type == 0) type = RSA_verifyType(rsaSig, static_cast<unsigned int>(L), rsa.get());
  if (type < 0) return type;
  if (Lib().RSA_verify(type, digest.data(), static_cast<unsigned int>(digest.size()), rsaSig, static_cast<unsigned int>(L),
                  rsa.get()) != 1)
    return LibraryErrorOr(osslBadSignFormat);
  SignerUID = uid;
  return osslOk;
}

int32_t TOpenSSL_DLL::HashData(const void* aBuffer, int32_t aBufSize, int HashAlg, int32_t aOutType, void* aHashBuffer,
                               int32_t& aHashSize) {
  std::vector<uint8_t> digest;
  if (!Digest(HashAlg, aBuffer, aBufSize, digest)) return osslBadHashAlg;
  std::string out;
  // Type 1 gives Base64, so a 16-byte digest becomes 24 characters; type 2 gives hex, and other
  // values give the raw digest bytes.
  if (aOutType == 1) {
    out = EncodeBase64(digest.data(), digest.size());
    if (out.empty()) return osslNoMemory;
  } else if (aOutType == 2) {
    out = BufferToHex(digest.data(), digest.size(), 0, 0);
  } else {
    out.assign(digest.begin(), digest.end());
  }
  return CopyToOutBuffer(osslBadArgument, out.data(), out.size(), aHashBuffer, &aHashSize);
}

}  // namespace zrs
