// TOpenSSL_DLL: envelopes. The data is encrypted under a fresh 16-byte session key (RC4, RC2 or
// RC5); the session key and the MD5 digest of the data are wrapped with each recipient's RSA key.
#include <cstring>

#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "ossl_dll.h"
#include "ossl_random.h"

namespace zrs {

namespace {

constexpr size_t kSessionKey = 16;
constexpr size_t kKeyBlock = 32;
constexpr int32_t kPerRecipient = 1079;
constexpr size_t kMaxUID = 50;

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void Wipe(std::vector<uint8_t>& v) { WipeSecret(v); }

}  // namespace

int32_t TOpenSSL_DLL::GetMaxEncodeAddition(int32_t N) { return std::max(N, 1) * kPerRecipient + 24; }

namespace {

// Encrypts or decrypts the n bytes (a multiple of 8) at buf in place by method 2-5; the CBC
// routines read each block before they write it, so in place is safe for them too.
int32_t RunBlockCipher(TOpenSSL_DLL& api, int method, const uint8_t* key, uint8_t* buf, size_t n, bool enc) {
  if (method == 2 || method == 3) {
    RC2_KEY ks;
    api.Lib().RC2_set_key(&ks, static_cast<int>(kSessionKey), key, 1024);
    if (method == 2) {
      for (size_t off = 0; off < n; off += 8) api.Lib().RC2_ecb_encrypt(buf + off, buf + off, &ks, enc ? RC2_ENCRYPT : RC2_DECRYPT);
    } else {
      unsigned char iv[8];
      std::memcpy(iv, key, 8);
      api.Lib().RC2_cbc_encrypt(buf, buf, static_cast<long>(n), &ks, iv, enc ? RC2_ENCRYPT : RC2_DECRYPT);
    }
    std::memset(&ks, 0, sizeof ks);
    return osslOk;
  }
  if (api.CheckRC5Support() != osslOk) return osslFuncsMissing;
  // RC5_32_KEY is 4 + 2 * (16 + 1) * 4 bytes in every library that has it.
  alignas(8) unsigned char ks[4 + 34 * 4 * 2] = {};
  auto* k = reinterpret_cast<LIBEAY32_RC5_32_KEY*>(ks);
  api.Lib().RC5_32_set_key(k, static_cast<int>(kSessionKey), key, 16);
  if (method == 4) {
    for (size_t off = 0; off < n; off += 8) api.Lib().RC5_32_ecb_encrypt(buf + off, buf + off, k, enc ? 1 : 0);
  } else {
    unsigned char iv[8];
    std::memcpy(iv, key, 8);
    api.Lib().RC5_32_cbc_encrypt(buf, buf, static_cast<long>(n), k, iv, enc ? 1 : 0);
  }
  std::memset(ks, 0, sizeof ks);
  return osslOk;
}

}  // namespace

int32_t TOpenSSL_DLL::EncryptData(const TOSSLParam& Param, bool ValidityCheck, int aMethod,
                                  const std::vector<std::string>& EncryptFor, void* aBuffer, int32_t& aBufSize,
                                  int32_t aCapacity) {
  int32_t rc = InitRandomGenerator();
  if (rc != osslOk) return rc;
  if (EncryptFor.empty()) return osslBadRecipientUID;
  if (aMethod < 1 || aMethod > 5) return osslBadCipher;
  if ((aMethod == 4 || aMethod == 5) && CheckRC5Support() != osslOk) return osslFuncsMissing;
  const auto* plain = static_cast<const uint8_t*>(aBuffer);
  size_t plainSize = aBufSize > 0 ? static_cast<size_t>(aBufSize) : 0;

  std::vector<uint8_t> keyBlock(kKeyBlock);
  TOpenSSLRandomGenerator& gen = RandomGenerator();
  if (!gen.GetRandomInBuf(keyBlock.data(), static_cast<int32_t>(kSessionKey))) {
    if (!gen.IsLibraryLoaded()) return osslRandNoLibrary;
    if (!gen.IsAllFunctionInited()) return osslRandFuncsMissing;
    return osslRandomInit;
  }
  Lib().MD5(plain, plainSize, keyBlock.data() + kSessionKey);

  // The data is encrypted straight into its place in the envelope: one buffer of envelope size.
  size_t dataSize = aMethod == 1 ? plainSize : 4 + plainSize + (8 - (4 + plainSize) % 8);  // 1 to 8 filler bytes
  std::vector<uint8_t> out(8);
  out.reserve(8 + EncryptFor.size() * (kMaxUID + 1 + 4 + 1024) + dataSize + 4);
  Put32(out.data(), static_cast<uint32_t>(EncryptFor.size()));
  Put32(out.data() + 4, static_cast<uint32_t>(aMethod));
  // The stores' authorities and lists serve every recipient of this envelope.
  TCertVerifier verifier;
  bool verifierOpen = false;
  for (const std::string& uid : EncryptFor) {
    if (uid.size() > kMaxUID) {
      Wipe(keyBlock);
      return osslBadRecipientUID;
    }
    TX509Ptr cert(nullptr, {this});
    rc = GetCertificateByUID(Param, uid, cert, false);
    if (rc == osslOk && ValidityCheck) {
      if (!verifierOpen) {
        rc = OpenVerifier(verifier);
        verifierOpen = rc == osslOk;
      }
      if (rc == osslOk) rc = VerifyWith(verifier, cert.get());
    }
    if (rc != osslOk) {
      Wipe(keyBlock);
      return rc;
    }
    TPKeyPtr key(Lib().X509_get_pubkey(cert.get()), {this});
    if (!key) {
      Wipe(keyBlock);
      return osslNoPublicKey;
    }
    TRSAPtr rsa = GetRSAKey(key.get());
    if (!rsa) {
      Wipe(keyBlock);
      return osslNoRSAKey;
    }
    rc = InitRandomGenerator();
    if (rc != osslOk) {
      Wipe(keyBlock);
      return rc;
    }
    int size = Lib().RSA_size(rsa.get());
    if (size <= 0 || size > 1024) {
      Wipe(keyBlock);
      return osslRSAEncrypt;
    }
    // The record names the recipient by the serial text of the certificate found, as the
    // recipient's own lookup reads it: the caller's spelling ("0b2c", "SELF_USER_UID") is not.
    const std::string serial = GetCertSerialHex(cert.get());
    if (serial.empty() || serial.size() > kMaxUID) {
      Wipe(keyBlock);
      return osslNoSerial;
    }
    out.insert(out.end(), serial.begin(), serial.end());
    out.push_back(0);
    size_t at = out.size();
    out.resize(at + 4 + static_cast<size_t>(size));
    int n = Lib().RSA_public_encrypt(static_cast<int>(kKeyBlock), keyBlock.data(), out.data() + at + 4, rsa.get(),
                                RSA_PKCS1_PADDING);
    if (n != size) {
      GetLastLibraryError();
      Wipe(keyBlock);
      return osslRSAEncrypt;
    }
    Put32(out.data() + at, static_cast<uint32_t>(n));
  }
  size_t P = out.size();
  out.resize(P + dataSize + 4);
  uint8_t* data = out.data() + P;
  if (aMethod == 1) {
    RC4_KEY ks;
    Lib().RC4_set_key(&ks, static_cast<int>(kSessionKey), keyBlock.data());
    if (plainSize) Lib().RC4(&ks, plainSize, plain, data);
    std::memset(&ks, 0, sizeof ks);
  } else {
    Put32(data, static_cast<uint32_t>(plainSize));
    if (plainSize) std::memcpy(data + 4, plain, plainSize);
    rc = RunBlockCipher(*this, aMethod, keyBlock.data(), data, dataSize, true);
    if (rc != osslOk) {
      Wipe(keyBlock);
      WipeSecret(out);
      return rc;
    }
  }
  Wipe(keyBlock);
  Put32(out.data() + P + dataSize, static_cast<uint32_t>(P));
  if (out.size() > static_cast<size_t>(INT32_MAX)) return osslNoMemory;
  int32_t room = aCapacity;
  int32_t rc2 = CopyToOutBuffer(osslNoMemory, out.data(), out.size(), aBuffer, &room);
  if (rc2 == osslOk) aBufSize = room;
  return rc2;
}

int32_t TOpenSSL_DLL::DecryptData(const TOSSLParam& Param, int32_t LastLoad, int32_t LastReq, void* aBuffer,
                                  int32_t& aBufSize) {
  std::string own;
  int32_t rc = GetSelfSN(Param, own);
  if (rc != osslOk) return rc;
  if (!aBuffer || aBufSize < 12) return osslBadEnvelope;
  const auto* b = static_cast<const uint8_t*>(aBuffer);
  size_t size = static_cast<size_t>(aBufSize);
  uint32_t R = Get32(b);
  int method = static_cast<int>(Get32(b + 4));
  size_t P = Get32(b + size - 4);
  // An RC4 envelope of an empty document has no data bytes at all: the data may end where the
  // trailer starts.
  if (R == 0 || P < 8 || P > size - 4) return osslBadEnvelope;
  size_t C = size - 4 - P;

  // The records lie between the header and the data.
  size_t pos = 8;
  const uint8_t* wrapped = nullptr;
  size_t L = 0;
  while (pos < P) {
    const void* nul = std::memchr(b + pos, 0, P - pos);
    if (!nul) break;
    size_t uidLen = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (b + pos));
    size_t lenAt = pos + uidLen + 1;
    if (lenAt + 4 > P) break;
    size_t len = Get32(b + lenAt);
    size_t next = lenAt + 4 + len;
    if (next > P) break;  // a record reaching into the data is no record
    if (uidLen == own.size() && std::memcmp(b + pos, own.data(), uidLen) == 0) {
      wrapped = b + lenAt + 4;
      L = len;
      break;
    }
    if (len < 1) return osslBadEnvelope;
    pos = next;
  }
  if (!wrapped) return osslOtherRecipient;
  if (L == 0) return osslBadEnvelope;
  if (method < 1 || method > 5) return osslBadCipher;
  if ((method == 4 || method == 5) && CheckRC5Support() != osslOk) return osslFuncsMissing;

  TPKeyPtr key(nullptr, {this});
  rc = LoadOwnPrivateKey(Param, LastLoad, LastReq, key);
  if (rc != osslOk) return rc;
  TRSAPtr rsa = GetRSAKey(key.get());
  if (!rsa) return osslNoRSAKey;
  if (static_cast<int>(L) != Lib().RSA_size(rsa.get())) return osslWrongRecipientCert;
  std::vector<uint8_t> keyBlock(L);
  int n = Lib().RSA_private_decrypt(static_cast<int>(L), wrapped, keyBlock.data(), rsa.get(), RSA_PKCS1_PADDING);
  if (n != static_cast<int>(kKeyBlock)) {
    GetLastLibraryError();
    Wipe(keyBlock);
    return osslBadEnvelope;
  }
  // The data is opened in a buffer of its own: a failure leaves the caller's envelope as it was.
  std::vector<uint8_t> data;
  data.reserve(C + 1);  // never a null pointer, even for an empty document
  size_t start = 0, plainSize = C;
  if (method == 1) {
    data.resize(C);
    RC4_KEY ks;
    Lib().RC4_set_key(&ks, static_cast<int>(kSessionKey), keyBlock.data());
    Lib().RC4(&ks, C, b + P, data.data());
    std::memset(&ks, 0, sizeof ks);
  } else {
    if (C == 0 || C % 8 != 0) {
      Wipe(keyBlock);
      return osslBadEnvelope;
    }
    data.assign(b + P, b + P + C);
    rc = RunBlockCipher(*this, method, keyBlock.data(), data.data(), data.size(), false);
    if (rc != osslOk) {
      Wipe(keyBlock);
      return rc;
    }
    size_t D = Get32(data.data());
    // The frame holds the size, the data and 1 to 8 filler bytes.
    if (D + 12 < C || D + 5 > C) {
      Wipe(keyBlock);
      WipeSecret(data);
      return osslBadEnvelope;
    }
    start = 4;
    plainSize = D;
  }
  unsigned char md[16];
  Lib().MD5(data.data() + start, plainSize, md);
  bool same = std::memcmp(md, keyBlock.data() + kSessionKey, 16) == 0;
  Wipe(keyBlock);
  if (!same) {
    WipeSecret(data);
    return osslEnvelopeIntegrity;
  }
  // The plaintext is shorter than the envelope it replaces.
  int32_t room = aBufSize;
  rc = CopyToOutBuffer(osslBadEnvelope, data.data() + start, plainSize, aBuffer, &room);
  if (rc == osslOk) aBufSize = room;
  WipeSecret(data);
  return rc;
}

}  // namespace zrs
