// OpenSC's pkcs11-tool drives the soft token as it drives any PKCS#11 module.
#include "token_fixture.h"

namespace zrs::p11test {
namespace {

class Pkcs11Tool : public TokenTest {
 protected:
  // pkcs11-tool with the module; a sanitizer build of the module needs its runtime preloaded.
  int Tool(const std::string& args, std::string* out) {
    std::string env;
#ifdef ZRS_ASAN_RUNTIME
    env = "LD_PRELOAD=" ZRS_ASAN_RUNTIME " ASAN_OPTIONS=detect_leaks=0 ";
#endif
    return Run(env + "pkcs11-tool --module '" + LibPath("rtPKCS11ECP") + "' " + args, out);
  }
};

TEST_F(Pkcs11Tool, ListsLogsInCreatesAndSigns) {
  if (Run("command -v pkcs11-tool") != 0) GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
  std::string out;
  ASSERT_EQ(Tool("--init-token --so-pin 87654321 --label 'tool token'", &out), 0) << out;
  ASSERT_EQ(Tool("--init-pin --login --login-type so --so-pin 87654321 --pin 12345678", &out), 0) << out;
  ASSERT_EQ(Tool("-L", &out), 0) << out;
  EXPECT_NE(out.find("SAFETECH SAFETOUCH 0"), std::string::npos) << out;
  EXPECT_NE(out.find("tool token"), std::string::npos) << out;
  EXPECT_NE(out.find("0000A1B2C3D4"), std::string::npos) << out;

  ASSERT_EQ(Tool("--login --pin 12345678 --keypairgen --key-type GOSTR3410-2012-256:B --id 01 --label k1", &out), 0)
      << out;
  WriteFile(dir_ + "/note.txt", "a data object");
  ASSERT_EQ(Tool("--login --pin 12345678 --write-object note.txt --type data --label note", &out), 0) << out;
  ASSERT_EQ(Tool("--login --pin 12345678 -O", &out), 0) << out;
  EXPECT_NE(out.find("Private Key Object; GOSTR3410-2012-256"), std::string::npos) << out;
  EXPECT_NE(out.find("Public Key Object; GOSTR3410-2012-256"), std::string::npos) << out;
  EXPECT_NE(out.find("Data object"), std::string::npos) << out;
  ASSERT_EQ(Tool("-O", &out), 0) << out;
  EXPECT_EQ(out.find("Private Key Object"), std::string::npos) << "private keys are listed only after the login";

  // pkcs11-tool signs the GOST R 34.11-2012 digest of a document; OpenSSL's GOST engine checks
  // the signature with the key of the certificate it issued for the token's request, and
  // refuses it for another document.
  WriteFile(dir_ + "/doc.txt", "payment order from the tool");
  WriteFile(dir_ + "/other.txt", "payment order from the tool.");
  ASSERT_EQ(Run("openssl dgst -engine gost -md_gost12_256 -binary doc.txt > hash.bin && "
                "openssl dgst -engine gost -md_gost12_256 -binary other.txt > other.bin",
                &out),
            0)
      << out;
  const std::string hash = ReadFile(dir_ + "/hash.bin");
  ASSERT_EQ(hash.size(), 32u);
  ASSERT_EQ(Tool("--login --pin 12345678 --sign -m GOSTR3410 --id 01 -i hash.bin -o sig.bin", &out), 0) << out;
  const std::string sig = ReadFile(dir_ + "/sig.bin");
  ASSERT_EQ(sig.size(), 64u);
  Load();
  CK_SESSION_HANDLE h = OpenSession();
  ASSERT_EQ(p11_->C_Login(h, CKU_USER, U(kUserPin), 8), CKR_OK);
  KeyPair tool;
  auto pubs = Find(h, {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}, {CKA_ID, "\x01"}});
  auto privs = Find(h, {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)}, {CKA_ID, "\x01"}});
  ASSERT_EQ(pubs.size(), 1u);
  ASSERT_EQ(privs.size(), 1u);
  tool.pub = pubs[0];
  tool.priv = privs[0];
  ASSERT_FALSE(IssueCertificate(h, tool).empty());
  EXPECT_EQ(Run("openssl pkeyutl -engine gost -verify -pubin -inkey pub.pem -in hash.bin -sigfile sig.bin", &out), 0)
      << out;
  EXPECT_NE(Run("openssl pkeyutl -engine gost -verify -pubin -inkey pub.pem -in other.bin -sigfile sig.bin", &out), 0)
      << out;

  // Objects created here are listed by the tool in its own process.
  KeyPair kp;
  ASSERT_EQ(Generate(h, CKM_GOSTR3410_512_KEY_PAIR_GEN, kTc26_512A, "", kp, "from-test"), CKR_OK);
  ASSERT_EQ(Tool("--login --pin 12345678 -O", &out), 0) << out;
  EXPECT_NE(out.find("Public key from-test"), std::string::npos) << out;

  // Wrong PINs count down to the lock (three tries in the fixture's configuration).
  p11_->C_Finalize(nullptr);
  initialized_ = false;
  for (int i = 0; i < 3; ++i) EXPECT_NE(Tool("--login --pin 00000000 -O", &out), 0);
  EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << out;
  EXPECT_NE(Tool("--login --pin 12345678 -O", &out), 0);
  EXPECT_NE(out.find("CKR_PIN_LOCKED"), std::string::npos) << out;
  ASSERT_EQ(Tool("-L", &out), 0) << out;
  EXPECT_NE(out.find("user PIN locked"), std::string::npos) << out;
}

}  // namespace
}  // namespace zrs::p11test
