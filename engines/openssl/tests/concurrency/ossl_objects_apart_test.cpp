// Two engine objects with the same parameters share one wrapper, yet each keeps its own password
// callback: eight threads sign at once through both, and every signature asks the callback of the
// object it was made with and succeeds. Run under ThreadSanitizer too.
#include <openssl/pem.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "unit_ossl_test_util.h"

namespace ossltest {
namespace {

std::atomic<int> gCallsA{0}, gCallsB{0};

plat::BOOL32 ZRS_STDCALL Answer(char16_t* buf, int32_t size) {
  const std::u16string pass = u"secret pass";
  if (size <= static_cast<int32_t>(pass.size())) return 0;
  std::copy(pass.begin(), pass.end(), buf);
  buf[pass.size()] = 0;
  return -1;
}
plat::BOOL32 ZRS_STDCALL AnswerA(char16_t* buf, int32_t size) {
  ++gCallsA;
  return Answer(buf, size);
}
plat::BOOL32 ZRS_STDCALL AnswerB(char16_t* buf, int32_t size) {
  ++gCallsB;
  return Answer(buf, size);
}

TEST(OsslObjectsApart, EachSignatureAsksItsOwnObjectsCallback) {
  TTempDir tmp;
  EVP_PKEY* caKey = NewRsa(1024);
  X509* ca = MakeCert({"Test CA", 1, -10, 365, true}, caKey, nullptr, nullptr);
  EVP_PKEY* key = NewRsa(1024);
  X509* cert = MakeCert({"User", 0x0A1B, -1, 30}, key, ca, caKey);
  const std::string pass = "secret pass";
  const std::string keyPem = PemText([&](BIO* b) {
    PEM_write_bio_PKCS8PrivateKey(b, key, EVP_des_ede3_cbc(), nullptr, 0, nullptr, const_cast<char*>(pass.c_str()));
  });
  WriteFile(tmp.path / "keys" / "0A1B.key", keyPem);
  WriteFile(tmp.path / "mode5.key", keyPem);
  WriteFile(tmp.path / "self.cer", CertPem(cert));
  WriteFile(tmp.path / "ca" / "ca.cer", CertPem(ca));
  for (const char* d : {"abon", "crl"}) fs::create_directories(tmp.path / d);
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(caKey);

  zrs::TOSSLEngine a, b;
  a.SetPasswordRequest(AnswerA);
  b.SetPasswordRequest(AnswerB);
  struct TMode {
    const char16_t* mode;
    std::u16string secretKey;
  };
  // Sign mode 5 reads its key file for every signature and asks for its pass phrase each time.
  // (The own-certificate modes share the wrapper's key cache, whose reference counts live in
  // libcrypto, out of ThreadSanitizer's sight.)
  const TMode modes[] = {{u"5", tmp.u16("mode5.key")}};
  for (const TMode& m : modes) {
    SCOPED_TRACE(plat::Utf16ToUtf8(m.mode));
    for (zrs::TOSSLEngine* e : {&a, &b}) {
      const std::pair<int, std::u16string> params[] = {
          {zrs::opUserSecretKey, m.secretKey},   {zrs::opUserCertificate, tmp.u16("self.cer")},
          {zrs::opAbonentsDir, tmp.u16("abon")}, {zrs::opCADir, tmp.u16("ca")},
          {zrs::opCRLDir, tmp.u16("crl")},       {zrs::opSignMode, m.mode},
          {zrs::opKeyRequestTimeOut, u"0"},      {zrs::opLastOperationKeyTimeOut, u"0"}};
      for (const auto& [i, v] : params) ASSERT_EQ(e->SetCryptoParamValue(i + 1, v.c_str()), 0);
    }
    gCallsA = 0;
    gCallsB = 0;
    constexpr int kThreads = 8, kEach = 10;
    std::atomic<int> failed{0}, lastFailure{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        zrs::TOSSLEngine& e = t % 2 ? b : a;
        std::string sig(static_cast<size_t>(e.GetMaxSignatureLength()), '\0');
        for (int i = 0; i < kEach; ++i) {
          int32_t size = static_cast<int32_t>(sig.size());
          const std::string data = "order " + std::to_string(t) + "/" + std::to_string(i);
          const int32_t rc = e.SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, u"");
          if (rc != 0) {
            ++failed;
            lastFailure = rc;
          }
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed, 0) << "last failure " << lastFailure;
    EXPECT_EQ(gCallsA, kThreads / 2 * kEach) << "object a's signatures ask a's callback, once each";
    EXPECT_EQ(gCallsB, kThreads / 2 * kEach) << "object b's signatures ask b's callback, once each";
  }
}

}  // namespace
}  // namespace ossltest
