// Key generation, certificate requests and PSE password changes of the Message-PRO engine,
// through mproeng's exports; requests are checked with OpenSSL's req tool.
#include "mpro_engine_fixture.h"
#include "mpro_keygen.h"

namespace zrs::test {
namespace {

// The parsing and naming rules are tested directly; the rest runs through the engine.
// GenerateNewSEK takes nothing but the engine, so every input is set as a numbered parameter
// first. Two sets of password answers are in play: TAnswerAll answers the engine's callback, while
// mptest::Passwords answers the library when a test calls it directly to see which key or password
// a store really holds.
TEST(MProKeyGenRules, AlgorithmNamesRequestFlagsAndKeyUsage) {
  struct {
    const char16_t* value;
    const char16_t* store;
    const char* name;
  } algs[] = {{u"11", u"C:\\KEYS\\", "GOST3410-2012-512-A-ParamSet"},
              {u"0", u"PKCS11:\\JCPKCS11\\", "ECR3410"},
              {u" 6 ", u"C:\\KEYS\\", "GOST3410-2012-256-A-ParamSet"},
              {u"13", u"C:\\KEYS\\", "ECR3410"},
              {u"x", u"C:\\KEYS\\", "ECR3410"},
              {u"", u"pkcs11:\\JCPKCS11\\", "ECR3410-CP"},
              {u"-1", u"PKCS11:\\JCPKCS11\\", "ECR3410-CP"}};
  // Blanks around the number are ignored, and "13" or "x" falls back to ECR3410. On a token "0"
  // also gives ECR3410, but an empty value or "-1" gives ECR3410-CP.
  for (const auto& a : algs) EXPECT_EQ(NewKeysAlgorithmName(a.value, a.store), a.name) << std::string(a.name);

  // The flags add up: 0x04 is present in all four, 2 adds 0x10, 3 adds 0x10 and 0x20, and true
  // adds 0x40. So 3 with true is 0x74.
  EXPECT_EQ(CertificateRequestFlags(0, false), 0x04u);
  EXPECT_EQ(CertificateRequestFlags(2, false), 0x14u);
  EXPECT_EQ(CertificateRequestFlags(3, false), 0x34u);
  EXPECT_EQ(CertificateRequestFlags(3, true), 0x74u);

  // Names and a plain number are two spellings of one mask. Case and blanks do not matter, and the
  // number in parentheses goes to extra.
  for (const char16_t* text : {u"DigitalSignature, KeyEncipherment(1)", u"5(1)", u" digitalsignature ,KEYENCIPHERMENT (1)"}) {
    const TKeyUsageValue v = ParseKeyUsage(text);
    EXPECT_EQ(v.bits, 5u);
    EXPECT_EQ(v.extra, 1);
  }
  const TKeyUsageValue none = ParseKeyUsage(u"Sign, Nothing");
  // Unknown names add no bits and raise no error.
  EXPECT_EQ(none.bits, 0u);
  std::string oid;
  int32_t n = -1;
  ASSERT_TRUE(ParseOidItem(u" 1.3.6.1.5.5.7.3.2(1) ", oid, n));
  EXPECT_EQ(oid, "1.3.6.1.5.5.7.3.2");
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(ParseOidItem(u"  ", oid, n));
}

class MProKeyGen : public MProEngineTest {};

TEST_F(MProKeyGen, NewStoreKeyAndRequestPassOpensslWithTheSubjectAndExtensionsAsked) {
  // Parameter 9 names the request file and 23 the store for the new key, apart from parameter 3,
  // the user's own store.
  Set(9, Path("req.pem"));
  Set(23, Path("newkeys"));
  Set(16, "Новый Пользователь");
  Set(14, "Test Bank");
  Set(32, "7707083893");
  Set(28, "6");
  Set(41, "DigitalSignature, KeyEncipherment(1)");
  Set(42, "1.3.6.1.5.5.7.3.2, 1.3.6.1.5.5.7.3.4");
  Set(43, "1.2.643.100.113.1");
  Set(39, "1");
  ASSERT_EQ(f_->GenerateNewSEK(engine_), 0);
  EXPECT_GE(TAnswerAll::count, 1);  // the new store's password

  // The check uses the public key inside the request, so it passes only if the matching private
  // key signed it.
  ASSERT_EQ(Openssl("req -engine gost -in req.pem -verify -noout"), 0) << last_output_;
  ASSERT_EQ(Openssl("req -engine gost -in req.pem -noout -text -nameopt utf8,sep_comma_plus"), 0) << last_output_;
  // C=RU was not set above; it comes from the default of the country parameter.
  for (const char* part : {"CN=Новый Пользователь", "O=Test Bank", "C=RU", "INN=7707083893", "Digital Signature, Key Encipherment",
                           "TLS Web Client Authentication, E-mail Protection", "Class of Signing Tool KC1",
                           "Signing Tool of Subject"})
    EXPECT_NE(last_output_.find(part), std::string::npos) << part << "\n" << last_output_;
  // The "(1)" after the key usage names in parameter 41 marks the extension as critical.
  EXPECT_NE(last_output_.find("X509v3 Key Usage: critical"), std::string::npos) << last_output_;

  // The new key opens with the new store's password; the user's own keys stay where they were.
  const std::string req = mptest::ReadAll(Path("req.pem"));
  // The library compares certificates with stores, so the request is first made into a certificate
  // with the same public key.
  X509* cert = ca_.IssueForRequest(req, "New");
  ASSERT_NE(cert, nullptr);
  const std::string der = mptest::Der(cert);
  X509_free(cert);
  mptest::Passwords::Install();  // straight to the library, with the test's own answers
  mptest::Passwords::answers[""] = "user-pw";
  // The new store got "user-pw" from the callback, so one answer opens both stores and only the
  // key decides between 1 and 0.
  EXPECT_EQ(MP(CertAndPSEPrivateKeysMatchBuffer)(der.data(), static_cast<int32_t>(der.size()), Path("newkeys").c_str(), nullptr), 1);
  EXPECT_EQ(MP(CertAndPSEPrivateKeysMatchBuffer)(der.data(), static_cast<int32_t>(der.size()), Path("keys").c_str(), nullptr), 0);
}

TEST_F(MProKeyGen, FailuresComeBackWithTheLibrarysCodeAndNoRequest) {
  Set(9, Path("req.pem"));
  Set(23, Path("newkeys"));
  Set(16, "X");
  // The callback still reports success but writes no characters.
  TAnswerAll::answer = u"";  // no password for the new store: cancelled
  EXPECT_NE(f_->GenerateNewSEK(engine_), 0);
  EXPECT_FALSE(plat::FileExists(plat::Utf8ToUtf16(Path("req.pem"))));
  // A token family with a slot name that no token has.
  Set(23, "ETOKEN:\\KEYS");
  Set(44, "no such reader");
  EXPECT_EQ(f_->GenerateNewSEK(engine_), -130);
}

TEST_F(MProKeyGen, PSEPasswordChangeTakesOldNewAndPathAndTheNewPasswordOpensTheKeys) {
  // The size is in bytes and passed separately, so that wrong sizes can be tried on a valid text.
  auto change = [&](const std::u16string& text, int32_t size) {
    return f_->Import(engine_, 21, 1, const_cast<char16_t*>(text.c_str()), size);
  };
  // The character 1 separates the fields. The escape ends at "n"; a password starting with a
  // hexadecimal digit would be swallowed into it.
  const std::u16string wrong = u"nope\x01new-pw";
  EXPECT_EQ(change(wrong, 3), -101);  // odd size
  EXPECT_EQ(change(wrong, 0), -101);
  EXPECT_EQ(f_->Import(engine_, 21, 1, nullptr, 4), -101);
  EXPECT_EQ(change(wrong, static_cast<int32_t>(wrong.size() * 2)), MP_E_READ_KEY_FILE);
  // No path: the configured store (aFlags 1).
  const std::u16string text = u"user-pw\x01new-pw";
  // Seven characters, the separator and six more make 28 bytes. This also shows that the failed
  // attempt left the old password in force.
  ASSERT_EQ(change(text, static_cast<int32_t>(text.size() * 2)), 0);

  const std::string data = "after the change";
  std::vector<unsigned char> sig(9216);
  int32_t sigSize = static_cast<int32_t>(sig.size());
  TAnswerAll::answer = u"user-pw";
  EXPECT_NE(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);
  TAnswerAll::answer = u"new-pw";
  // The size is also an output, so the full room is offered again after the failed call.
  sigSize = static_cast<int32_t>(sig.size());
  EXPECT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);

  // The path given, with a terminating zero counted in the size.
  const std::u16string withPath = u"new-pw\x01third-pw\x01" + plat::Utf8ToUtf16(Path("keys")) + std::u16string(1, u'\0');
  ASSERT_EQ(change(withPath, static_cast<int32_t>(withPath.size() * 2)), 0);
  mptest::Passwords::Install();
  mptest::Passwords::answers[""] = "third-pw";
  EXPECT_EQ(MP(AddPSEPrivateKeys)(Path("keys").c_str(), 0), 0);
}

}  // namespace
}  // namespace zrs::test
