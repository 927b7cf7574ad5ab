// Key stores, passwords, tokens, requests and certificate information of mespro3.
#include "mespro3_fixture.h"

#include <openssl/ui.h>

namespace mptest {
namespace {

class StoreTest : public MesproTest {};

TEST_F(StoreTest, KeyStoreOpensOnlyWithItsPasswordAndKeepsItOutOfItsFiles) {
  TestCa ca;
  const std::string store = Path("keys");
  const std::string der = NewStoreKey(store, "s3cret-pw", "GOST3410-2012-256-A-ParamSet", ca, "Ivanov", Path("own.pem"));
  ASSERT_FALSE(der.empty());
  for (const auto& f : std::filesystem::directory_iterator(store)) {
    EXPECT_EQ(ReadAll(f.path()).find("s3cret-pw"), std::string::npos) << f.path();
    EXPECT_EQ(std::filesystem::status(f.path()).permissions() & std::filesystem::perms::group_all,
              std::filesystem::perms::none);
  }

  Passwords::Reset();
  Passwords::answers[""] = "wrong";
  char keyFile[1024] = {};
  EXPECT_EQ(MP(CertAndPSEPrivateKeysMatchBuffer)(der.data(), static_cast<int32_t>(der.size()), store.c_str(), keyFile), 0);
  EXPECT_EQ(MP(AddPSEPrivateKeys)(store.c_str(), 0), MP_E_READ_KEY_FILE);
  EXPECT_EQ(MP(GetMessageProLastError)(), MP_E_READ_KEY_FILE);
  ASSERT_EQ(Passwords::asked.size(), 2u);
  EXPECT_EQ(Passwords::asked[0], "pse:" + store);
  EXPECT_EQ(Passwords::errors, (std::vector<std::string>{"107:" + store, "107:" + store}));

  Passwords::Reset();
  Passwords::answers[""] = "s3cret-pw";
  EXPECT_EQ(MP(CertAndPSEPrivateKeysMatchBuffer)(der.data(), static_cast<int32_t>(der.size()), store.c_str(), keyFile), 1);
  EXPECT_EQ(std::string(keyFile).rfind(store + "\\k", 0), 0u) << keyFile;
  EXPECT_EQ(MP(AddPSEPrivateKeys)(store.c_str(), 0), 0);
  EXPECT_EQ(Passwords::asked.size(), 2u);  // once per opening of the store
  EXPECT_TRUE(Passwords::errors.empty());

  // No callback, or a cancelled request: the store stays shut.
  MP(SetPSEPasswordCallbackFun)(nullptr);
  EXPECT_EQ(MP(AddPSEPrivateKeys)(store.c_str(), 0), MP_E_CANCELLED);
  // Another certificate's key is not in this store.
  EVP_PKEY* other = GenKey("gost2012_256");
  X509* otherCert = ca.Issue("Other", other);
  const std::string otherDer = Der(otherCert);
  Passwords::Install();
  EXPECT_EQ(MP(CertAndPSEPrivateKeysMatchBuffer)(otherDer.data(), static_cast<int32_t>(otherDer.size()), store.c_str(), nullptr), 0);
  X509_free(otherCert);
  EVP_PKEY_free(other);
}

// A key file's encrypted block that names more PBKDF2 rounds than a store may is not opened,
// even under the right password: a crafted key file must not cost billions of rounds (one of
// 2^23 rounds took over a minute).
TEST_F(StoreTest, KeyFileNamingTooManyRoundsIsNotOpened) {
  const std::string store = Path("keys");
  Passwords::answers[""] = "pw";
  ASSERT_EQ(MP(PSE_Generation)(store.c_str(), "pw", 0, 0), 0);
  EVP_PKEY* key = GenKey("gost2012_256");
  ASSERT_NE(key, nullptr);
  struct Case {
    int rounds;
    int32_t result;
  } cases[] = {{2048, 0}, {1000001, MP_E_READ_KEY_FILE}};
  auto pemOf = [&](bool isPrivate) {
    BIO* b = BIO_new(BIO_s_mem());
    EXPECT_EQ(isPrivate ? PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr)
                        : PEM_write_bio_PUBKEY(b, key),
              1);
    char* text = nullptr;
    const long n = BIO_get_mem_data(b, &text);
    std::string out(text, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  WriteAll(Path("plain.pem"), pemOf(true));
  const std::string pubPem = pemOf(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rounds);
    // The key file as the library writes it, under the store's pass phrase, with these rounds.
    ASSERT_EQ(Openssl("pkcs8 -topk8 -engine gost -v2 aes-256-cbc -iter " + std::to_string(c.rounds) +
                      " -passout pass:mespro3:pw -in plain.pem -out enc.pem"),
              0)
        << last_output_;
    WriteAll(store + "/k.key", "MESPRO-KEY 1\nprotection=store\n" + pubPem + ReadAll(Path("enc.pem")));
    EXPECT_EQ(MP(AddPSEPrivateKeyEx)(store.c_str(), 0, "k.key", 0), c.result);
  }
  EVP_PKEY_free(key);
}

TEST_F(StoreTest, KeyWithItsOwnPasswordIsAskedWithoutPathAndNamedByTheLibrary) {
  const std::string store = Path("own-pw");
  ASSERT_EQ(MP(PSE_Generation)(store.c_str(), "store-pw", 0, 1), 0);
  EXPECT_EQ(MP(PSE_Generation)(store.c_str(), "store-pw", 0, 1), MP_E_KEY_STORE_EXISTS);
  ASSERT_EQ(MP(SetNewKeysAlgorithm)("ECR3410-CP"), 0);
  Passwords::answers["key:"] = "key-pw";
  ASSERT_EQ(MP(NewKeysGenerationEx)(store.c_str(), "store-pw", "kpersonal.key", "", 0), 0);
  ASSERT_EQ(Passwords::asked.size(), 1u);
  EXPECT_EQ(Passwords::asked[0], "key+new:kpersonal.key");
  EXPECT_EQ(MP(NewKeysGenerationEx)(store.c_str(), "store-pw", "kpersonal.key", nullptr, 0), MP_E_FILE_EXISTS);

  Passwords::Reset();
  Passwords::answers[store] = "store-pw";
  Passwords::answers["key:"] = "bad";
  EXPECT_EQ(MP(AddPSEPrivateKeyEx)(store.c_str(), 0, "kpersonal.key", 0), MP_E_READ_KEY_FILE);
  const std::string keyPath = store + "\\kpersonal.key";
  EXPECT_EQ(Passwords::asked, (std::vector<std::string>{"pse:" + store, "key:"}));
  EXPECT_EQ(Passwords::lastKeyFile, keyPath);
  EXPECT_EQ(Passwords::errors, (std::vector<std::string>{"107:" + keyPath}));
  EXPECT_STREQ(MP(GetKeyFileNameForPassword)(), "");  // only while a request runs

  Passwords::answers["key:"] = "key-pw";
  EXPECT_EQ(MP(AddPSEPrivateKeyEx)(store.c_str(), 0, "kpersonal.key", 0), 0);
}

TEST_F(StoreTest, PasswordChangeReencryptsTheStore) {
  TestCa ca;
  const std::string store = Path("chg");
  const std::string der = NewStoreKey(store, "old-pw", "ECR3410", ca, "Petrov", Path("own.pem"));
  EXPECT_EQ(MP(PSE_ChangePassword)(store.c_str(), "nope", "new-pw"), MP_E_READ_KEY_FILE);
  ASSERT_EQ(MP(PSE_ChangePassword)(store.c_str(), "old-pw", "new-pw"), 0);
  Passwords::Reset();
  Passwords::answers[""] = "old-pw";
  EXPECT_EQ(MP(AddPSEPrivateKeys)(store.c_str(), 0), MP_E_READ_KEY_FILE);
  Passwords::answers[""] = "new-pw";
  EXPECT_EQ(MP(AddPSEPrivateKeys)(store.c_str(), 0), 0);
  // A new password asked through the callback when none is given.
  Passwords::answers[""] = "third-pw";
  ASSERT_EQ(MP(PSE_ChangePassword)(store.c_str(), "new-pw", nullptr), 0);
  EXPECT_EQ(Passwords::asked.back(), "pse+new:" + store);
  EXPECT_EQ(MP(AddPSEPrivateKeys)(store.c_str(), 0), 0);
}

TEST_F(StoreTest, TokenPathsMapToFoldersWithPinSessions) {
  WriteAll(Path("tokens/ETOKEN2/token.info"), "serial=000A1B\ndevice=eToken GOST\nreader=Zr Token 0\n");
  WriteAll(Path("tokens/PKCS113/JCPKCS11/token.info"), "serial=77\ndevice=JaCarta\nreader=ARDS JaCarta 1\n");
  EXPECT_EQ(MP(eTokenInserted)(2), 1);
  EXPECT_EQ(MP(eTokenInserted)(1), 0);
  EXPECT_EQ(MP(PKCS11TokenInserted)(3), 1);
  EXPECT_EQ(MP(ruTokenInserted)(3), 0);
  EXPECT_EQ(MP(iKeyInserted)(11), 0);
  EXPECT_EQ(MP(FileExists)("ETOKEN2:\\"), 1);
  EXPECT_EQ(MP(FileExists)("etoken1:\\"), 0);
  EXPECT_EQ(MP(FileExists)("PKCS113:\\JCPKCS11\\"), 1);
  EXPECT_EQ(MP(FileExists)("PKCS113:\\RTPKCS11ECP\\"), 0);

  struct Case {
    const char* path;
    int32_t type;
    const char* text;
  } cases[] = {{"ETOKEN2:\\", MP_TOKEN_ID, "000A1B"},
               {"ETOKEN2:\\KEYS", MP_TOKEN_SLOT_NAME, "Zr Token 0"},
               {"PKCS113:\\JCPKCS11\\", MP_TOKEN_DEVICE_NAME, "JaCarta"},
               {"PKCS11:\\JCPKCS11\\", MP_TOKEN_ID, "77"}};
  for (const auto& c : cases) {
    int32_t len = 0;
    ASSERT_EQ(MP(GetTokenInfo)(c.path, c.type, nullptr, &len), 0) << c.path;
    std::string buf(static_cast<size_t>(len) + 1, '\x7f');
    int32_t small = len - 1;
    EXPECT_EQ(MP(GetTokenInfo)(c.path, c.type, buf.data(), &small), MP_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, len);
    ASSERT_EQ(MP(GetTokenInfo)(c.path, c.type, buf.data(), &len), 0);
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(len)), c.text) << c.path;
  }
  int32_t len = 0;
  EXPECT_EQ(MP(GetTokenInfo)("RUTOKEN0:\\", MP_TOKEN_ID, nullptr, &len), MP_E_TOKEN_ACCESS);

  // A key store on the token, opened with the token's PIN through the family's callback.
  TestCa ca;
  const std::string der = NewStoreKey("etoken:\\keys", "1234", "GOST3410-2012-256-B-ParamSet", ca, "Token User", Path("tok.pem"));
  ASSERT_FALSE(der.empty());
  EXPECT_TRUE(std::filesystem::exists(Path("tokens/ETOKEN2/keys/mespro.pse")));
  EXPECT_EQ(MP(TokenPinRequired)("ETOKEN2:\\KEYS"), 0);  // logged in by the creation
  EXPECT_EQ(MP(LogoutToken)("ETOKEN2:\\KEYS"), 1);
  EXPECT_EQ(MP(TokenPinRequired)("ETOKEN2:\\KEYS"), 1);
  EXPECT_EQ(MP(LogoutToken)("RUTOKEN0:\\"), 0);
  EXPECT_EQ(MP(GetLastTokenError)(), MP_E_TOKEN_ACCESS);

  Passwords::Reset();
  Passwords::answers[""] = "1234";
  char keyFile[1024] = {};
  EXPECT_EQ(MP(CertAndPSEPrivateKeysMatchBuffer)(der.data(), static_cast<int32_t>(der.size()), "ETOKEN2:\\KEYS", keyFile), 1);
  EXPECT_EQ(std::string(keyFile).rfind("ETOKEN2:\\KEYS\\", 0), 0u) << keyFile;
  EXPECT_EQ(MP(AddPSEPrivateKeys)("ETOKEN2:\\KEYS", 0), 0);
  EXPECT_EQ(Passwords::asked, (std::vector<std::string>{"token:ETOKEN2:\\KEYS"}));  // the session answers the rest
  EXPECT_EQ(MP(TokenPinRequired)("ETOKEN2:\\KEYS"), 0);

  // Pulling the token ends the session and hides its paths.
  std::filesystem::remove_all(Path("tokens/ETOKEN2"));
  EXPECT_EQ(MP(TokenPinRequired)("ETOKEN2:\\KEYS"), 1);
  EXPECT_EQ(MP(FileExists)("ETOKEN2:\\KEYS"), 0);
  EXPECT_EQ(MP(AddPSEPrivateKeys)("ETOKEN2:\\KEYS", 0), MP_E_TOKEN_ACCESS);
}

TEST_F(StoreTest, RequestsPassOpensslVerifyInEveryForm) {
  const std::string store = Path("req");
  ASSERT_EQ(MP(PSE_Generation)(store.c_str(), "pw", 0, 1), 0);
  ASSERT_EQ(MP(SetNewKeysAlgorithm)("GOST3410-2012-512-A-ParamSet"), 0);
  ASSERT_EQ(MP(NewKeysGenerationEx)(store.c_str(), "pw", nullptr, nullptr, 0), 0);
  MP(ResetDistinguishedName)();
  MP(ResetExtensions)();
  ASSERT_EQ(MP(SetCountry)("RU"), 0);
  ASSERT_EQ(MP(SetCommonName)("Сидоров Иван"), 0);
  ASSERT_EQ(MP(SetDistinguishedNameAttribute)("1.2.643.3.131.1.1", "007712345678"), 0);
  EXPECT_EQ(MP(SetDistinguishedNameAttribute)("not-an-oid", "x"), MP_E_NAME_FORMAT);
  ASSERT_EQ(MP(SetKeyUsage)(1 | 4, 1), 0);
  ASSERT_EQ(MP(AddExtendedKeyUsage)("1.3.6.1.5.5.7.3.2", 0), 0);
  ASSERT_EQ(MP(AddCertificatePolicy)("1.2.643.100.113.1", 0), 0);
  ASSERT_EQ(MP(SetSubjectSignTool)(1), 0);
  ASSERT_EQ(MP(SetCertificateRequestFlags)(MP_REQUEST_PEM), 0);
  ASSERT_EQ(MP(MakePSECertificateRequestEx)(Path("r.pem").c_str(), store.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
  ASSERT_EQ(Openssl("req -engine gost -in r.pem -verify -noout -text"), 0) << last_output_;
  EXPECT_NE(last_output_.find("verify OK"), std::string::npos) << last_output_;
  EXPECT_NE(last_output_.find("Digital Signature, Key Encipherment"), std::string::npos) << last_output_;
  EXPECT_NE(last_output_.find("TLS Web Client Authentication"), std::string::npos) << last_output_;

  // Memory form: the library names the request's address and length in the caller's text buffer.
  char text[64] = {};
  char form[64];
  std::snprintf(form, sizeof form, "buffer:\\%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(text)));
  ASSERT_EQ(MP(SetCertificateRequestFlags)(0), 0);
  ASSERT_EQ(MP(MakePSECertificateRequestEx)(form, store.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
  std::string t = text;
  ASSERT_NE(t.find("POINTER="), std::string::npos) << t;
  void* p = reinterpret_cast<void*>(std::strtoull(t.c_str() + t.find("POINTER=") + 8, nullptr, 16));
  size_t n = std::strtoul(t.c_str() + t.find("LENGTH=") + 7, nullptr, 10);
  const std::string req(static_cast<char*>(p), n);
  MP(FreeBuffer)(p);
  WriteAll(Path("r.der"), req);
  ASSERT_EQ(Openssl("req -engine gost -inform DER -in r.der -verify -noout"), 0) << last_output_;
  // The library's own reading of it.
  MP_REQUEST_INFO info;
  ASSERT_EQ(MP(GetRequestInfoBuffer)(req.data(), static_cast<int32_t>(req.size()), &info), 0);
  EXPECT_STREQ(info.commonName, "Сидоров Иван");
  EXPECT_STREQ(info.publicKeyAlgorithm, "GOST3410-2012-512");
  EXPECT_EQ(std::string(info.publicKey).rfind("Public Key Algorithm: GOST3410-2012-512\n", 0), 0u);
  MP(FreeRequestInfo)(&info);
  EXPECT_EQ(info.text, nullptr);
  MP_REQUEST_CTX* rctx = MP(MP_GetRequestContext)(MP_ID_BUFFER, req.data(), static_cast<int32_t>(req.size()));
  ASSERT_NE(rctx, nullptr);
  LibBuffer tool;
  ASSERT_EQ(MP(MP_GetRequestContextParam)(rctx, MP_CTX_REQ_SIGN_TOOL, 0, nullptr, &tool.p, &tool.n), 0);
  EXPECT_EQ(tool.str(), "mespro3");
  MP(MP_FreeRequestContext)(rctx);

  // Signed form: a CMS signed by the current key, whose certificate the caller names.
  TestCa ca;
  const std::string own = NewStoreKey(Path("cur"), "cur-pw", "GOST3410-2012-256-A-ParamSet", ca, "Current", Path("cur.pem"));
  Passwords::answers[""] = "cur-pw";
  ASSERT_EQ(MP(AddPSEPrivateKeys)(Path("cur").c_str(), 0), 0);
  ASSERT_EQ(MP(SetCertificateRequestFlags)(MP_REQUEST_PEM | MP_REQUEST_SIGNED | MP_REQUEST_SIGNER_CERT), 0);
  ASSERT_EQ(MP(MakePSECertificateRequestEx)(Path("signed.pem").c_str(), store.c_str(), nullptr, nullptr, nullptr, MP_ID_BUFFER,
                                            own.data(), reinterpret_cast<void*>(static_cast<intptr_t>(own.size()))),
            0);
  EXPECT_EQ(ReadAll(Path("signed.pem")).rfind("-----BEGIN PKCS7-----", 0), 0u);
  WriteAll(Path("ca.pem"), Pem(ca.cert));
  ASSERT_EQ(Openssl("cms -engine gost -verify -inform PEM -in signed.pem -CAfile ca.pem -binary -out inner.der"), 0) << last_output_;
  ASSERT_EQ(Openssl("req -engine gost -inform DER -in inner.der -verify -noout"), 0) << last_output_;
}

TEST_F(StoreTest, CertificateInformationNamesAndContexts) {
  TestCa ca;
  EVP_PKEY* key = GenKey("gost2001");
  CertSpec spec;
  spec.serial = 0x0A1B2C;
  spec.eku = {"1.3.6.1.5.5.7.3.2", "1.2.3.4"};
  X509* cert = ca.Issue("Кузнецов", key, spec);
  const std::string der = Der(cert);
  const int32_t n = static_cast<int32_t>(der.size());

  MP_CERT_INFO info;
  ASSERT_EQ(MP(GetCertificateInfoBufferEx)(der.data(), n, &info), 0);
  EXPECT_STREQ(info.serial, "0A1B2C");
  EXPECT_STREQ(info.commonName, "Кузнецов");
  EXPECT_STREQ(info.issuerCN, "Test CA");
  EXPECT_STREQ(info.publicKeyAlgorithm, "ECR3410-CP");
  EXPECT_EQ(std::strlen(info.notBefore), 19u);
  EXPECT_EQ(info.notBefore[2], '.');
  EXPECT_NE(std::string(info.text).find("Certificate:"), std::string::npos);
  MP(FreeCertificateInfo)(&info);

  WriteAll(Path("c.pem"), Pem(cert));
  char* serial = MP(GetCertificateSerial)(Path("c.pem").c_str());
  ASSERT_NE(serial, nullptr);
  EXPECT_STREQ(serial, "0A1B2C");
  MP(FreeBuffer)(serial);
  EXPECT_EQ(MP(GetCertificateSerial)(Path("missing.pem").c_str()), nullptr);
  EXPECT_EQ(MP(GetMessageProLastError)(), MP_E_READ_CERT);
  EXPECT_EQ(MP(GetCertificateSerialBuffer)("junk", 4), nullptr);
  EXPECT_EQ(MP(GetMessageProLastError)(), MP_E_DECODE_CERT);

  MP_CERT_CTX* ctx = MP(MP_GetCertificateContext)(MP_ID_BUFFER, der.data(), n);
  ASSERT_NE(ctx, nullptr);
  std::vector<std::string> eku;
  for (int32_t i = 0;; ++i) {
    LibBuffer oid;
    if (MP(MP_GetCertificateContextParam)(ctx, MP_CTX_EXT_KEY_USAGE, i, nullptr, &oid.p, &oid.n) != 0) break;
    eku.push_back(oid.str());
  }
  EXPECT_EQ(eku, spec.eku);
  LibBuffer subject;
  ASSERT_EQ(MP(MP_GetCertificateContextParam)(ctx, MP_CTX_SUBJECT_NAME, 0, nullptr, &subject.p, &subject.n), 0);
  LibBuffer tool;
  EXPECT_EQ(MP(MP_GetCertificateContextParam)(ctx, MP_CTX_SUBJECT_SIGN_TOOL, 0, nullptr, &tool.p, &tool.n), MP_E_EXTENSION_NOT_FOUND);
  MP(MP_FreeCertificateContext)(ctx);

  EXPECT_EQ(MP(GetX509NameAttributeNumber)(subject.p, subject.n), 2);
  char* cn = MP(GetX509NameAttribute)(subject.p, subject.n, "2.5.4.3");
  ASSERT_NE(cn, nullptr);
  EXPECT_STREQ(cn, "Кузнецов");
  MP(FreeBuffer)(cn);
  EXPECT_EQ(MP(GetX509NameAttribute)(subject.p, subject.n, "2.5.4.12"), nullptr);
  EXPECT_EQ(MP(GetMessageProLastError)(), MP_E_PARAM_NOT_FOUND);
  char* oid = MP(GetX509NameAttributeOID)(subject.p, subject.n, 1);
  char* value = MP(GetX509NameAttributeValue)(subject.p, subject.n, 1);
  EXPECT_STREQ(oid, "2.5.4.10");
  EXPECT_STREQ(value, "Test Bank");
  MP(FreeBuffer)(oid);
  MP(FreeBuffer)(value);
  EXPECT_EQ(MP(GetX509NameAttributeOID)(subject.p, subject.n, 2), nullptr);

  struct {
    const char* alg;
    const char* name;
  } algs[] = {{"gost2012_256", "GOST3410-2012-256"}, {"gost2012_512", "GOST3410-2012-512"}, {"rsa", "RSA"}};
  for (const auto& a : algs) {
    EVP_PKEY* k = GenKey(a.alg);
    X509* c = ca.Issue("alg", k);
    const std::string d = Der(c);
    char* name = MP(GetCertPublicKeyAlgorithmBuffer)(d.data(), static_cast<int32_t>(d.size()));
    EXPECT_STREQ(name, a.name);
    MP(FreeBuffer)(name);
    X509_free(c);
    EVP_PKEY_free(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
}

// OpenSSL asks a missing pass phrase on the terminal through its default UI: this one records
// every read instead, so a test fails when the library leaves a PEM read without a password.
struct TerminalWatch {
  static inline int reads = 0;
  UI_METHOD* method = UI_create_method("terminal watch");
  const UI_METHOD* before = UI_get_default_method();
  TerminalWatch() {
    UI_method_set_reader(method, [](UI*, UI_STRING*) {
      ++reads;
      return 0;  // the "user" gives nothing
    });
    UI_set_default_method(method);
    reads = 0;
  }
  ~TerminalWatch() {
    UI_set_default_method(before);
    UI_destroy_method(method);
  }
};

TEST_F(StoreTest, NoReadAsksThePassPhraseOnTheTerminal) {
  TerminalWatch watch;
  TestCa ca;
  const std::string store = Path("keys");
  for (const char* alg : {"GOST3410-2012-256-A-ParamSet", "ECR3410-CP"}) {
    const std::string der = NewStoreKey(store + alg, "pw", alg, ca, std::string("Term") + alg, Path("own.pem"));
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(MP(CertAndPSEPrivateKeysMatchBuffer)(der.data(), static_cast<int32_t>(der.size()), (store + alg).c_str(),
                                                  nullptr), 1);
    EXPECT_EQ(MP(CertAndPSEPrivateKeysMatch)(Path("own.pem").c_str(), (store + alg).c_str(), nullptr), 1);
    EXPECT_EQ(MP(AddPSEPrivateKeys)((store + alg).c_str(), 0), 0);
  }
  // An encrypted PEM block where a certificate is expected is a decoding error, not a question.
  EVP_PKEY* key = GenKey("gost2012_256");
  X509* cert = ca.Issue("Encrypted", key);
  BIO* bio = BIO_new(BIO_s_mem());
  unsigned char pass[] = "secret";
  ASSERT_EQ(PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void*>(i2d_X509), PEM_STRING_X509, bio, cert, EVP_aes_128_cbc(),
                               pass, 6, nullptr, nullptr), 1);
  char* p = nullptr;
  const std::string pem(p, static_cast<size_t>(BIO_get_mem_data(bio, &p)));
  BIO_free(bio);
  MP_CERT_INFO info{};
  EXPECT_NE(MP(GetCertificateInfoBufferEx)(pem.data(), static_cast<int32_t>(pem.size()), &info), 0);
  MP(FreeCertificateInfo)(&info);
  EXPECT_EQ(MP(MP_GetCertificateContext)(MP_ID_BUFFER, pem.data(), static_cast<int32_t>(pem.size())), nullptr);
  EXPECT_EQ(TerminalWatch::reads, 0);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST_F(StoreTest, DerMessageCarryingPemTextIsReadAsDer) {
  // A signed block whose content holds a PEM certificate (as public-key transfers do), after a
  // length field whose low byte is a line feed.
  TestCa ca;
  const std::string content = std::string("name\0\0\0\0\x0a\x02\0\0", 12) + Pem(ca.cert) + std::string(300, '\0');
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  CMS_ContentInfo* cms = CMS_sign(ca.cert, ca.key, nullptr, in, CMS_BINARY);
  BIO_free(in);
  ASSERT_NE(cms, nullptr);
  unsigned char* der = nullptr;
  const int n = i2d_CMS_ContentInfo(cms, &der);
  CMS_ContentInfo_free(cms);
  int32_t type = -1;
  MP_PKCS7_CTX* p7 = nullptr;
  EXPECT_EQ(MP(GetPKCS7TypeBufferEx)(der, n, &type, &p7), 0);
  EXPECT_EQ(type, MP_PKCS7_SIGNED);
  if (p7) MP(FreePKCS7CTX)(p7);
  OPENSSL_free(der);
}

}  // namespace
}  // namespace mptest
