#pragma once
// Two users of the test CA, each with an engine whose folders hold the user's key and
// certificate and the other user's certificate.
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "unit_ossl_test_util.h"

namespace ossltest {

inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The secret-key file form without a password: base64 lines of the DER key.
inline std::string KeyBase64(EVP_PKEY* k) {
  std::string der = DerBytes(k, i2d_PrivateKey);
  return zrs::TOpenSSL_DLL::EncodeBase64Lines(der.data(), der.size());
}

// One user: a key, a certificate of the test CA and an engine whose folders hold them.
struct TUser {
  TTempDir tmp;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string uid;
  zrs::TOSSLEngine engine;
  void Set(int i, const std::u16string& v) { engine.SetCryptoParamValue(i + 1, v.c_str()); }
  ~TUser() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

class TwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    caKey = NewRsa();
    ca = MakeCert({"Test CA", 1, -10, 365, true}, caKey, nullptr, nullptr);
    Make(a, 0x0A1B, "0A1B");
    Make(b, 0x0B2C, "0B2C");
    WriteFile(a.tmp.path / "abon" / "peer.cer", CertPem(b.cert));
    WriteFile(b.tmp.path / "abon" / "peer.cer", CertDer(a.cert));
  }
  void TearDown() override {
    X509_free(ca);
    EVP_PKEY_free(caKey);
  }
  void Make(TUser& u, long serial, const std::string& uid) {
    u.key = NewRsa(1024);
    u.cert = MakeCert({"User " + uid, serial, -1, 30}, u.key, ca, caKey);
    u.uid = uid;
    for (const char* d : {"abon", "crl"}) fs::create_directories(u.tmp.path / d);
    WriteFile(u.tmp.path / "ca" / "ca.cer", CertPem(ca));
    WriteFile(u.tmp.path / "self.cer", CertPem(u.cert));
    WriteFile(u.tmp.path / "keys" / (uid + ".key"), KeyBase64(u.key));
    WriteFile(u.tmp.path / "key.pem", KeyPem(u.key));
    u.Set(zrs::opUserSecretKey, u.tmp.u16("keys") + u"\\");
    u.Set(zrs::opUserCertificate, u.tmp.u16("self.cer"));
    u.Set(zrs::opAbonentsDir, u.tmp.u16("abon"));
    u.Set(zrs::opCADir, u.tmp.u16("ca"));
    u.Set(zrs::opCRLDir, u.tmp.u16("crl"));
  }
  std::string Sign(TUser& u, const std::string& data, int32_t expect = 0) {
    std::string sig(3072, '\0');
    int32_t size = static_cast<int32_t>(sig.size());
    EXPECT_EQ(u.engine.SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, u""), expect);
    sig.resize(expect == 0 ? size : 0);
    return sig;
  }
  int32_t Verify(TUser& u, const std::string& data, const std::string& sig, std::u16string* signer = nullptr) {
    char16_t uid[51] = {};
    int32_t rc = u.engine.VerifyData(data.data(), static_cast<int32_t>(data.size()), sig.data(),
                                     static_cast<int32_t>(sig.size()), uid);
    if (signer) *signer = plat::FromPtr16(uid);
    return rc;
  }
  // openssl pkeyutl -sign over a DigestInfo: PKCS#1 v1.5 signatures are deterministic.
  std::string ToolSign(TUser& u, const std::string& digestInfo) {
    WriteFile(u.tmp.path / "di.bin", digestInfo);
    std::string out = (u.tmp.path / "tool.sig").string();
    EXPECT_EQ(RunQuiet("openssl pkeyutl -sign -inkey " + (u.tmp.path / "key.pem").string() + " -in " +
                       (u.tmp.path / "di.bin").string() + " -out " + out),
              0);
    return ReadFile(out);
  }

  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  TUser a, b;
};

inline std::string DigestInfo(const std::string& oidDer, const std::string& digest) {
  std::string alg = oidDer + std::string("\x05\x00", 2);
  std::string algSeq = "\x30" + std::string(1, static_cast<char>(alg.size())) + alg;
  std::string oct = "\x04" + std::string(1, static_cast<char>(digest.size())) + digest;
  std::string body = algSeq + oct;
  return "\x30" + std::string(1, static_cast<char>(body.size())) + body;
}

}  // namespace ossltest
