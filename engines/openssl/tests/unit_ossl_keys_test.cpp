// RSA keys: generation into the secret-key file and the request, the search of the own key by
// its certificate, the key cache and its time-outs; the engine's parameters, texts and checks.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "ossl_library_state.h"
#include "ossl_random.h"
#include "unit_ossl_test_util.h"

namespace ossltest {
namespace {

class Keys : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    caKey = NewRsa();
    ca = MakeCert({"Test CA", 1, -10, 365, true}, caKey, nullptr, nullptr);
    WriteFile(tmp.path / "ca" / "ca.cer", CertPem(ca));
  }
  void TearDown() override {
    X509_free(ca);
    EVP_PKEY_free(caKey);
  }
  // The engine's request as PEM, for the openssl tool.
  std::string RequestPem() {
    std::string body = ReadFile(tmp.path / "new.req");
    return "-----BEGIN CERTIFICATE REQUEST-----\n" + body + "\n-----END CERTIFICATE REQUEST-----\n";
  }
  // A certificate for the key of the engine's request, issued by the test CA.
  X509* CertifyRequest(long serial) {
    std::string pem = RequestPem();
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    EXPECT_NE(req, nullptr);
    EVP_PKEY* pub = X509_REQ_get_pubkey(req);
    X509* cert = MakeCert({"Own", serial, -1, 30}, pub, ca, caKey);
    EVP_PKEY_free(pub);
    X509_REQ_free(req);
    return cert;
  }
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
};

TEST_F(Keys, GeneratedKeyOpensWithItsPasswordOnly) {
  SetParam(zrs::opKeyLength, u"1024");
  ASSERT_EQ(engine.GenerateNewSEK(), 0);
  fs::path key = tmp.path / "keys" / "new.key";
  ASSERT_TRUE(fs::exists(key));
  std::string text = ReadFile(key);
  EXPECT_EQ(text.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
  EXPECT_LE(text.size(), 2048u);
  EXPECT_EQ(RunQuiet("openssl pkey -in " + key.string() + " -passin 'pass:secret pass' -noout"), 0);
  EXPECT_NE(RunQuiet("openssl pkey -in " + key.string() + " -passin pass:wrong -noout"), 0);
  EXPECT_NE(RunQuiet("openssl pkey -in " + key.string() + " -passin pass: -noout"), 0);

  // The request: signed by the new key, the country the two-letter code, 1024 bits, e = 65537.
  WriteFile(tmp.path / "req.pem", RequestPem());
  EXPECT_EQ(RunQuiet("openssl req -verify -noout -in " + tmp.str() + "/req.pem"), 0);
  EXPECT_EQ(RunQuiet("openssl req -in " + tmp.str() + "/req.pem -noout -subject -nameopt multiline | grep -q 'countryName *= RU'"), 0);
  EXPECT_EQ(RunQuiet("openssl req -in " + tmp.str() + "/req.pem -noout -text | grep -q 'Public-Key: (1024 bit)'"), 0);
  EXPECT_EQ(RunQuiet("openssl req -in " + tmp.str() + "/req.pem -noout -text | grep -q 'Exponent: 65537'"), 0);
  EXPECT_EQ(RunQuiet("openssl req -in " + tmp.str() + "/req.pem -noout -text | grep -q md5WithRSAEncryption"), 0);
  EXPECT_EQ(ReadFile(tmp.path / "new.req").find("-----"), std::string::npos);

  // A second generation keeps the first key as new0.key.
  ASSERT_EQ(engine.GenerateNewSEK(), 0);
  EXPECT_EQ(ReadFile(tmp.path / "keys" / "new0.key"), text);
  EXPECT_NE(ReadFile(key), text);

  // Without a password nothing is written.
  gPassword.answer = false;
  fs::remove(tmp.path / "keys" / "new0.key");
  EXPECT_EQ(engine.GenerateNewSEK(), -22);
  EXPECT_FALSE(fs::exists(tmp.path / "keys" / "new1.key"));
}

TEST_F(Keys, KeyLengthAndSubjectChecks) {
  struct {
    const char16_t* length;
    int32_t expected;
  } cases[] = {{u"1004", -58}, {u"2056", -58}, {u"504", -58}, {u"-8", -26}, {u"12a", -26}};
  for (const auto& c : cases) {
    SetParam(zrs::opKeyLength, c.length);
    EXPECT_EQ(engine.GenerateNewSEK(), c.expected) << plat::Utf16ToUtf8(c.length);
  }
  SetParam(zrs::opKeyLength, u"512");
  for (int i : {zrs::opCommonName, zrs::opCountry, zrs::opState, zrs::opCity, zrs::opCompany, zrs::opDepartment,
                zrs::opEMail})
    SetParam(i, u"");
  EXPECT_EQ(engine.GenerateNewSEK(), -27);
  SetParam(zrs::opKeyLength, u"");  // empty means 1024
  SetParam(zrs::opCommonName, u"Иван");
  ASSERT_EQ(engine.GenerateNewSEK(), 0);
  WriteFile(tmp.path / "req.pem", RequestPem());
  // The common name is a BMPString of the UTF-16 text.
  EXPECT_EQ(RunQuiet("openssl asn1parse -in " + tmp.str() + "/req.pem | grep -q BMPSTRING"), 0);
  EXPECT_EQ(RunQuiet("openssl req -in " + tmp.str() + "/req.pem -noout -text | grep -q 'Public-Key: (1024 bit)'"), 0);
}

TEST_F(Keys, OwnKeyIsFoundByItsModulusAndRenamedToItsUid) {
  ASSERT_EQ(engine.GenerateNewSEK(), 0);
  X509* cert = CertifyRequest(0x0A1B);
  WriteFile(tmp.path / "self.cer", CertDer(cert));
  zrs::TOpenSSL_DLL& api = Api();
  zrs::TPKeyPtr key(nullptr, {&api});
  gPassword.calls = 0;
  ASSERT_EQ(api.LoadOwnPrivateKey(Param(), 60, 5, key), 0);
  EXPECT_EQ(EVP_PKEY_cmp(key.get(), X509_get0_pubkey(cert)), 1);
  EXPECT_TRUE(fs::exists(tmp.path / "keys" / "0A1B.key"));
  EXPECT_FALSE(fs::exists(tmp.path / "keys" / "new.key"));
  EXPECT_EQ(gPassword.calls, 1);

  // Within both time-outs the cached key serves without a password.
  key.reset();
  ASSERT_EQ(api.LoadOwnPrivateKey(Param(), 60, 5, key), 0);
  EXPECT_EQ(gPassword.calls, 1);
  // With both time-outs 0 every load reads the file and asks again.
  ASSERT_EQ(api.LoadOwnPrivateKey(Param(), 0, 0, key), 0);
  ASSERT_EQ(api.LoadOwnPrivateKey(Param(), 0, 0, key), 0);
  EXPECT_EQ(gPassword.calls, 3);

  // A wrong password: the key is not loaded and nothing stays cached.
  gPassword.password = u"wrong";
  EXPECT_NE(api.LoadOwnPrivateKey(Param(), 0, 0, key), 0);
  gPassword.password = u"secret pass";

  // A key of another pair in the folder is not taken.
  fs::rename(tmp.path / "keys" / "0A1B.key", tmp.path / "keys" / "mine.key");
  EVP_PKEY* other = NewRsa(1024);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, other, EVP_des_ede3_cbc(), nullptr, 0, nullptr, const_cast<char*>("secret pass"));
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  WriteFile(tmp.path / "keys" / "aaa.key", std::string(p, n));
  BIO_free(b);
  EVP_PKEY_free(other);
  ASSERT_EQ(api.LoadOwnPrivateKey(Param(), 0, 0, key), 0);
  EXPECT_TRUE(fs::exists(tmp.path / "keys" / "aaa.key"));
  EXPECT_TRUE(fs::exists(tmp.path / "keys" / "0A1B.key"));
  X509_free(cert);
}

TEST_F(Keys, ConfiguredKeyFileIsCopiedAndBase64KeysRead) {
  EVP_PKEY* pair = NewRsa(1024);
  X509* cert = MakeCert({"Own", 0x7F, -1, 30}, pair, ca, caKey);
  WriteFile(tmp.path / "self.cer", CertPem(cert));
  // The base64 form of the DER key, in lines with LF only.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(pair, &der);
  std::string b64 = zrs::TOpenSSL_DLL::EncodeBase64Lines(der, len);
  OPENSSL_free(der);
  std::string lf = b64;
  for (size_t i; (i = lf.find("\r\n")) != std::string::npos;) lf.replace(i, 2, "\n");
  WriteFile(tmp.path / "mykey.pem", lf);
  SetParam(zrs::opUserSecretKey, tmp.u16("mykey.pem"));
  zrs::TOpenSSL_DLL& api = Api();
  EXPECT_EQ(Param().SKFile, tmp.u16("mykey.pem"));
  EXPECT_EQ(Param().SKDir, tmp.u16() + u"\\");
  zrs::TPKeyPtr key(nullptr, {&api});
  ASSERT_EQ(api.LoadOwnPrivateKey(Param(), 60, 5, key), 0);
  EXPECT_EQ(gPassword.calls, 0);  // a base64 key has no password
  EXPECT_TRUE(fs::exists(tmp.path / "mykey.pem"));
  EXPECT_EQ(ReadFile(tmp.path / "7F.key"), lf);

  zrs::TPKeyPtr direct(nullptr, {&api});
  WriteFile(tmp.path / "crlf.key", b64);
  EXPECT_EQ(api.ReadSecretKeyFile(tmp.u16("crlf.key"), direct, ScriptedPassword), 0);
  EXPECT_EQ(EVP_PKEY_cmp(direct.get(), pair), 1);
  WriteFile(tmp.path / "junk.key", "not a key");
  EXPECT_EQ(api.ReadSecretKeyFile(tmp.u16("junk.key"), direct, ScriptedPassword), -23);
  EXPECT_EQ(api.ReadSecretKeyFile(tmp.u16("none.key"), direct, ScriptedPassword), -29);
  WriteFile(tmp.path / "big.key", std::string(3000, 'A'));
  EXPECT_EQ(api.ReadSecretKeyFile(tmp.u16("big.key"), direct, ScriptedPassword), -29);
  X509_free(cert);
  EVP_PKEY_free(pair);
}

// A key file names its key-derivation round count: one over the bound is refused before the
// password is asked and before any round runs, whatever the scheme. The files are made with
// 65536 rounds and their count then raised in place (the same three bytes), so that making
// them costs no million rounds.
TEST_F(Keys, KeyFilesNamingTooManyRoundsAreRefused) {
  EVP_PKEY* pair = NewRsa(1024);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pair);
  ASSERT_NE(p8, nullptr);
  const std::string pass = "secret pass";
  const std::string made("\x02\x03\x01\x00\x00", 5), raised("\x02\x03\x0F\x42\x41", 5);  // 65536, 1000001
  struct {
    const char* name;
    int pbeNid;  // -1: PBES2 with PBKDF2
    bool raise;
    int32_t want;
  } cases[] = {
      {"PBES2 within the bound", -1, false, 0},
      {"PBES2 over the bound", -1, true, -23},
      {"PKCS#12 scheme over the bound", NID_pbe_WithSHA1And3_Key_TripleDES_CBC, true, -23},
  };
  zrs::TOpenSSL_DLL& api = Api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X509_SIG* sig = PKCS8_encrypt(c.pbeNid, c.pbeNid == -1 ? EVP_aes_256_cbc() : nullptr, pass.data(),
                                  static_cast<int>(pass.size()), nullptr, 0, 65536, p8);
    ASSERT_NE(sig, nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_X509_SIG(sig, &der);
    X509_SIG_free(sig);
    ASSERT_GT(n, 0);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    const size_t at = bytes.find(made);
    ASSERT_NE(at, std::string::npos);
    if (c.raise) bytes.replace(at, made.size(), raised);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(bytes.size()));
    ASSERT_NE(sig, nullptr);
    BIO* b = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PKCS8(b, sig), 1);
    X509_SIG_free(sig);
    char* data = nullptr;
    const long len = BIO_get_mem_data(b, &data);
    WriteFile(tmp.path / "rounds.key", std::string(data, static_cast<size_t>(len)));
    BIO_free(b);
    gPassword.calls = 0;
    zrs::TPKeyPtr key(nullptr, {&api});
    EXPECT_EQ(api.ReadSecretKeyFile(tmp.u16("rounds.key"), key, ScriptedPassword), c.want);
    EXPECT_EQ(gPassword.calls, c.want == 0 ? 1 : 0) << "the password is asked only for a key that may open";
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(pair);
}

TEST_F(Keys, WrappersAreSharedByParameterSet) {
  zrs::TOSSLEngine second;
  for (int i = 0; i < zrs::opParamCount; ++i) {
    std::u16string v = engine.Param(i);
    second.SetCryptoParamValue(i + 1, v.c_str());
  }
  zrs::TOSSLParam p1, p2;
  engine.FillOSSLParam(p1);
  second.FillOSSLParam(p2);
  zrs::TOpenSSL_DLL *a = nullptr, *b = nullptr;
  ASSERT_EQ(engine.GetCryptoAPI(p1, a), 0);
  ASSERT_EQ(second.GetCryptoAPI(p2, b), 0);
  EXPECT_EQ(a, b);
  // Letter case does not matter; the sign mode does.
  p2.CADirName = plat::UpperCase16(p2.CADirName);
  ASSERT_EQ(second.GetCryptoAPI(p2, b), 0);
  EXPECT_EQ(a, b);
  p2.SVMode = u"4";
  ASSERT_EQ(second.GetCryptoAPI(p2, b), 0);
  EXPECT_NE(a, b);
  // Two parameter sets whose texts only join alike are two wrappers.
  zrs::TOSSLParam x = p1, y = p1;
  x.CADirName = u"AB";
  x.CRLDirName = u"C";
  y.CADirName = u"A";
  y.CRLDirName = u"BC";
  ASSERT_EQ(engine.GetCryptoAPI(x, a), 0);
  ASSERT_EQ(engine.GetCryptoAPI(y, b), 0);
  EXPECT_NE(a, b);
}

TEST_F(Keys, LibraryVersionsOfThe096SeriesAreRefused) {
  struct {
    const char* version;
    int32_t expected;
  } cases[] = {{"0x0090600f", -69}, {"0x0090609f", -69}, {"0x0090000f", -69}, {"0x0090700f", 0},
               {"0x0090802f", 0},   {"0x1000215f", 0}};
  int n = 0;
  for (const auto& c : cases) {
    setenv("ZRS_LIBEAY32_FAIL", (std::string("SSLeay=") + c.version).c_str(), 1);
    zrs::TOSSLParam p = Param();
    p.CADirName += plat::DecimalText(++n);  // a parameter set of its own: a new wrapper
    zrs::TOpenSSL_DLL* api = nullptr;
    EXPECT_EQ(engine.GetCryptoAPI(p, api), c.expected) << c.version;
  }
  unsetenv("ZRS_LIBEAY32_FAIL");
}

TEST_F(Keys, SignatureTypeOfTheLoadedLibrary) {
  zrs::TOpenSSL_DLL& api = Api();
  struct {
    const char* version;
    int nid;
  } cases[] = {{"0x0090703f", 404}, {"0x0090802f", 645}, {"0x1000215f", 0}, {"0x30000000", 0}};
  for (const auto& c : cases) {
    setenv("ZRS_LIBEAY32_FAIL", (std::string("SSLeay=") + c.version).c_str(), 1);
    EXPECT_EQ(api.RSA_verifyTypeByVersion(), c.nid) << c.version;
  }
  unsetenv("ZRS_LIBEAY32_FAIL");
  EXPECT_EQ(zrs::TOpenSSL_DLL::RSA_verifyTypeByHashAlg(3), 41);
  EXPECT_EQ(zrs::TOpenSSL_DLL::RSA_verifyTypeByHashAlg(4), 64);
  EXPECT_EQ(zrs::TOpenSSL_DLL::RSA_verifyTypeByHashAlg(5), 4);
  EXPECT_EQ(zrs::TOpenSSL_DLL::RSA_verifyTypeByHashAlg(1), 0);

  // A signature declares its digest type, which verification reads back.
  EVP_PKEY* pair = NewRsa(1024);
  zrs::TRSAPtr rsa(EVP_PKEY_get1_RSA(pair), {&api});
  unsigned char digest[20] = {1, 2, 3};
  std::vector<unsigned char> sig(RSA_size(rsa.get()));
  unsigned int len = 0;
  ASSERT_EQ(api.Lib().RSA_sign(41, digest, 20, sig.data(), &len, rsa.get()), 1);
  EXPECT_EQ(api.RSA_verifyType(sig.data(), len, rsa.get()), 41);
  ASSERT_EQ(api.Lib().RSA_sign(64, digest, 20, sig.data(), &len, rsa.get()), 1);
  EXPECT_EQ(api.RSA_verifyType(sig.data(), len, rsa.get()), 64);
  EVP_PKEY_free(pair);
}

TEST_F(Keys, ParameterInfoAndTexts) {
  struct {
    int32_t num;
    int32_t kind;
    const char16_t* info;
  } cases[] = {{1, 11, u"*.key"}, {7, 7, u"SHA\r\nMD5\r\nSHA1"}, {12, 1, u"512..2048"}, {19, 2, u"2"}, {22, 1, u"1..5"}};
  for (const auto& c : cases) {
    int32_t kind = 0, len = 0;
    ASSERT_EQ(engine.GetParamInfo(c.num, kind, nullptr, len), 0);
    EXPECT_EQ(len, static_cast<int32_t>(std::u16string_view(c.info).size()) + 1);
    std::u16string buf(len, u'\xFFFF');
    int32_t small = len - 1;
    EXPECT_EQ(engine.GetParamInfo(c.num, kind, buf.data(), small), -25);
    EXPECT_EQ(small, len);
    EXPECT_EQ(buf[0], u'\xFFFF');
    ASSERT_EQ(engine.GetParamInfo(c.num, kind, buf.data(), len), 0);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(plat::FromPtr16(buf.c_str()), c.info);
  }
  int32_t kind = 0, len = 0;
  EXPECT_EQ(engine.GetParamInfo(24, kind, nullptr, len), -62);
  EXPECT_EQ(engine.GetParamInfo(23, kind, nullptr, len), 0);
  EXPECT_EQ(kind, 7);
  EXPECT_EQ(engine.GetParamInfo(0, kind, nullptr, len), -62);

  char16_t a[256], b[256];
  engine.GetCryptoErrorString(-19, a);
  engine.GetCryptoErrorString(-21, b);
  EXPECT_EQ(plat::FromPtr16(a), plat::FromPtr16(b));
  engine.GetCryptoErrorString(-210, a);
  EXPECT_EQ(plat::FromPtr16(a), u"Open SSL certificate verification error. The certificate has expired: that is the "
                                u"notAfter date is before the current time.");
  // A library code gets the library's text.
  ERR_raise(ERR_LIB_RSA, RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY);
  int32_t code = static_cast<int32_t>(ERR_get_error() & 0x7FFFFFFF);
  engine.GetCryptoErrorString(code, a);
  EXPECT_EQ(plat::FromPtr16(a).rfind(u"OpenSSL internal error: error:", 0), 0u);
  // Texts are cut to the limit with their terminating zero.
  engine.StoreExceptionInfo(u"X", u"E", std::u16string(300, u'x'));
  std::u16string big(400, u'\xFFFF');
  engine.GetCryptoErrorString(-14, big.data());
  EXPECT_EQ(plat::StrLen16(big.c_str()), 254u);
  EXPECT_EQ(big[255], u'\xFFFF');

  char16_t uid[51];
  EXPECT_EQ(engine.GetEncodeUIDBySignUID(u"0A1B", uid), 0);
  EXPECT_EQ(plat::FromPtr16(uid), u"0A1B");
  EXPECT_EQ(engine.GetEncodeUIDBySignUID(nullptr, uid), -25);
  EXPECT_EQ(engine.GetMaxSignatureLength(), 3072);
  EXPECT_EQ(engine.GetMaxUIDLength(), 50);
  EXPECT_EQ(engine.GetMaxEncodeAddition(), 1103);
}

TEST_F(Keys, RandomSeedingSucceedsWithOrWithoutCryptoApi) {
  EXPECT_EQ(zrs::InitRandomGenerator(), 0);
  EXPECT_TRUE(zrs::RandomGenerator().Seeded());
  unsigned char buf[32] = {};
  EXPECT_TRUE(zrs::RandomGenerator().GetRandomInBuf(buf, sizeof buf));
  // "RND file" names no file the engine reads or writes.
  SetParam(zrs::opRNDFile, tmp.u16("seed.rnd"));
  ASSERT_EQ(engine.GenerateNewSEK(), 0);
  EXPECT_FALSE(fs::exists(tmp.path / "seed.rnd"));
}

// Seeding from the CryptoAPI stand-in, and its failure switch: a failing CryptGenRandom is not an
// error while the library can poll the system for its seed.
TEST_F(Keys, RandomSeedingThroughCryptoApiAndItsFailureSwitch) {
  fs::path self = fs::read_symlink("/proc/self/exe");
  if (!fs::exists(self.parent_path() / "advapi32.so")) GTEST_SKIP() << "the CryptoAPI stand-in is not built here";
  zrs::TMSProvider& ms = zrs::OSSLLibraryState().MSProvider;
  ASSERT_TRUE(ms.Initialized());
  unsigned char buf[16] = {};
  EXPECT_TRUE(ms.GetRandomFromMsDRV(buf, sizeof buf));
  setenv("ZRS_CAPI_FAIL", "CryptGenRandom=0x80090020", 1);
  EXPECT_FALSE(ms.GetRandomFromMsDRV(buf, sizeof buf));
  // The first seeding of the process meets the failing source and polls the system instead.
  EXPECT_EQ(zrs::InitRandomGenerator(), 0);
  EXPECT_TRUE(zrs::RandomGenerator().Seeded());
  unsetenv("ZRS_CAPI_FAIL");
  EXPECT_TRUE(zrs::RandomGenerator().GetRandomInBuf(buf, sizeof buf));
}

}  // namespace
}  // namespace ossltest
