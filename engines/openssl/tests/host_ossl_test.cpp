// A host that knows only signhub's exports opens "OpenSSL", generates a key and request that the
// openssl tool accepts, finds its UID once the certificate is installed, and gets the engine's
// refusals and texts.
#include <gtest/gtest.h>

#include "ossl_test_pki.h"
#include "platform/process.h"
#include "signhub/signhub_binding.h"

namespace ossltest {
namespace {

plat::BOOL32 ZRS_STDCALL HostPassword(char16_t* buf, int32_t size) {
  std::u16string p = u"host pass";
  if (size <= static_cast<int32_t>(p.size())) return 0;
  std::copy(p.begin(), p.end(), buf);
  buf[p.size()] = 0;
  return -1;
}

class OpenSSLHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api.Load(plat::GetExeDir() + u"signhub.so")) << api.Missing().front();
    h = api.InitCryptoEngine(u"OpenSSL");
    ASSERT_NE(h, nullptr);
    fs::create_directories(tmp.path / "keys");
    fs::create_directories(tmp.path / "abon");
    const std::pair<int, std::u16string> params[] = {
        {1, tmp.u16("keys") + u"\\"}, {2, tmp.u16("self.cer")}, {3, tmp.u16("abon")}, {4, tmp.u16("ca")},
        {5, tmp.u16("crl")},          {20, tmp.u16("new.req")}, {21, tmp.u16("keys") + u"\\"}};
    for (const auto& [i, v] : params) ASSERT_EQ(api.SetCryptoParamValue(h, i, v.c_str()), 0);
    api.SetPasswordRequestFunc(h, HostPassword);
  }
  void TearDown() override {
    if (h) api.DoneCryptoEngine(h);
  }
  zrs::TSignhubApi api;
  void* h = nullptr;
  TTempDir tmp;
};

TEST_F(OpenSSLHost, KeyRequestAndUidThroughSignhub) {
  ASSERT_EQ(api.GenerateNewSEK(h), 0);
  fs::path key = tmp.path / "keys" / "new.key";
  EXPECT_EQ(RunQuiet("openssl pkey -in " + key.string() + " -passin 'pass:host pass' -noout"), 0);
  EXPECT_NE(RunQuiet("openssl pkey -in " + key.string() + " -passin pass:other -noout"), 0);
  std::string req = "-----BEGIN CERTIFICATE REQUEST-----\n" + ReadFile(tmp.path / "new.req") +
                    "\n-----END CERTIFICATE REQUEST-----\n";
  WriteFile(tmp.path / "req.pem", req);
  EXPECT_EQ(RunQuiet("openssl req -verify -noout -in " + tmp.str() + "/req.pem"), 0);

  // The CA certifies the request with the openssl tool; the engine's UID is its serial.
  EVP_PKEY* caKey = NewRsa();
  X509* ca = MakeCert({"Host CA", 1, -1, 30, true}, caKey, nullptr, nullptr);
  WriteFile(tmp.path / "ca.pem", CertPem(ca));
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, caKey, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  WriteFile(tmp.path / "ca.key", std::string(p, n));
  BIO_free(b);
  ASSERT_EQ(RunQuiet("openssl x509 -req -in " + tmp.str() + "/req.pem -CA " + tmp.str() + "/ca.pem -CAkey " +
                     tmp.str() + "/ca.key -set_serial 0x00C0FFEE -days 30 -outform DER -out " + tmp.str() +
                     "/self.cer"),
            0);
  char16_t uid[51] = {};
  ASSERT_EQ(api.GetCurrentUserUID(h, uid), 0);
  EXPECT_EQ(plat::FromPtr16(uid), u"C0FFEE");

  EXPECT_EQ(api.RemoveCertificate(h, u"..\\x"), -31);
  EXPECT_EQ(api.UpdateCertificateCash(h, u"..\\x"), -31);
  char16_t text[256] = {};
  api.GetCryptoErrorString(h, -31, text);
  EXPECT_EQ(plat::FromPtr16(text).rfind(u"UID не задан", 0), 0u);
  X509_free(ca);
  EVP_PKEY_free(caKey);
}

TEST_F(OpenSSLHost, SignVerifyEncryptDecryptThroughSignhub) {
  EXPECT_EQ(api.GetCryptoEngineStatus(u"OpenSSL"), 1);
  // The user's key (base64 DER, no password) and certificate; the user is also the recipient.
  EVP_PKEY* caKey = NewRsa();
  X509* ca = MakeCert({"Host CA", 1, -1, 30, true}, caKey, nullptr, nullptr);
  EVP_PKEY* key = NewRsa(1024);
  X509* cert = MakeCert({"Host user", 0x5EED, -1, 30}, key, ca, caKey);
  WriteFile(tmp.path / "ca" / "ca.cer", CertPem(ca));
  WriteFile(tmp.path / "self.cer", CertPem(cert));
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new(BIO_s_mem());
  BIO_push(b64, mem);
  BIO_write(b64, der, n);
  (void)BIO_flush(b64);
  char* p = nullptr;
  long len = BIO_get_mem_data(mem, &p);
  WriteFile(tmp.path / "keys" / "5EED.key", std::string(p, len));
  BIO_free_all(b64);
  OPENSSL_free(der);

  for (const char16_t* mode : {u"2", u"4"}) {
    ASSERT_EQ(api.SetCryptoParamValue(h, 22, mode), 0);
    std::string data = "document through signhub";
    std::string sig(api.GetMaxSignatureLength(h), '\0');
    int32_t size = static_cast<int32_t>(sig.size());
    ASSERT_EQ(api.SignData(h, data.data(), static_cast<int32_t>(data.size()), sig.data(), &size, u""), 0);
    char16_t uid[51] = {};
    EXPECT_EQ(api.VerifyData(h, data.data(), static_cast<int32_t>(data.size()), sig.data(), size, uid), 0);
    EXPECT_EQ(plat::FromPtr16(uid), u"5EED");
    EXPECT_NE(api.VerifyData(h, "other", 5, sig.data(), size, uid), 0);
  }
  std::string plain(1000, 'e');
  std::vector<char> buf(plain.size() + api.GetMaxAdditionEx(h, u"5EED"));
  std::copy(plain.begin(), plain.end(), buf.begin());
  int32_t size = static_cast<int32_t>(plain.size());
  ASSERT_EQ(api.EncodeData(h, buf.data(), &size, u"5EED"), 0);
  EXPECT_GT(size, static_cast<int32_t>(plain.size()));
  ASSERT_EQ(api.DecodeData(h, buf.data(), &size, u""), 0);
  EXPECT_EQ(std::string(buf.data(), size), plain);
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(caKey);
}

TEST(OpenSSLLibrary, CompatibilityIsCaseSensitive) {
  plat::HMODULE lib = plat::LoadLibrary(plat::GetExeDir() + u"libcryptoeng.so");
  ASSERT_NE(lib, nullptr);
  auto check = reinterpret_cast<int32_t(ZRS_STDCALL*)(const char16_t*)>(plat::GetProcAddress(lib, "CheckCompatibles"));
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check(u"OpenSSL"), 1);
  EXPECT_EQ(check(u"Ms Crypto API 2.0"), 1);
  EXPECT_EQ(check(u"openssl"), 0);
  EXPECT_EQ(check(u"SMS"), 0);
}

}  // namespace
}  // namespace ossltest
