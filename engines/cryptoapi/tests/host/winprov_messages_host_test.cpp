// A host that knows only signhub's exports signs, verifies, encrypts and decrypts with the
// CryptoAPI engine; the key is an OpenSSL key written as a disk key, and OpenSSL's cms tool
// checks what the engine produced.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"
#include "testsupport/signhub_host.h"
#include "testsupport/temp_folder.h"

namespace {

using zrs::testsupport::ReadAll;

int Shell(const std::string& cmd) {
  int rc = std::system(("(" + cmd + ") 2>/dev/null").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}


class WinprovMessagesHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/winprov-hostmsg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZRS_CAPI_HOME", (dir_ + "/capi").c_str(), 1);
    // The user's self-signed certificate is its own CA: the user consents to its root.
    std::filesystem::create_directories(dir_ + "/capi");
    std::ofstream(dir_ + "/capi/capi.ini") << "[Consent]\nRoot=yes\n";
    // An RSA key as a disk key without password: the key blob under the SHA-1 of the public
    // key bits (for RSA the PKCS#1 public key).
    std::string d = dir_;
    ASSERT_EQ(Shell("cd " + d + " && mkdir keys abon && openssl genrsa -out key.pem 2048"
                    " && openssl req -x509 -new -key key.pem -sha256 -days 30 -subj '/CN=Host User/O=Bank'"
                    " -set_serial 0x4242 -out cert.pem && openssl x509 -in cert.pem -outform DER -out abon/user.cer"
                    " && name=$(openssl rsa -in key.pem -RSAPublicKey_out -outform DER | sha1sum | cut -c1-40"
                    " | tr a-f A-F) && openssl rsa -in key.pem -outform MSBLOB -out keys/$name.key"),
              0);
    e_ = api_.InitCryptoEngine(u"Ms Crypto API 2.0");
    ASSERT_NE(e_, nullptr);
    const std::pair<int32_t, std::u16string> params[] = {
        {1, u"Microsoft Enhanced RSA and AES Cryptographic Provider"},
        {3, plat::Utf8ToUtf16(d + "/abon/user.cer")},
        {4, plat::Utf8ToUtf16(d)},
        {5, plat::Utf8ToUtf16(d + "/abon")},
        {6, u"SHA-256 (2.16.840.1.101.3.4.2.1)"},
        {7, u"AES-128 (2.16.840.1.101.3.4.1.2)"},
        {23, u"DISK:" + plat::Utf8ToUtf16(d + "/keys")}};
    for (const auto& [i, v] : params) ASSERT_EQ(api_.SetCryptoParamValue(e_, i, v.c_str()), 0) << i;
  }
  void TearDown() override {
    if (e_) api_.DoneCryptoEngine(e_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Write(const std::string& name, const void* p, size_t n) {
    std::ofstream(dir_ + "/" + name, std::ios::binary).write(static_cast<const char*>(p), std::streamsize(n));
  }
  // signhub and the engine libraries are unloaded when the test ends, while the libraries they
  // bind are still there.
  zrs::testsupport::TSignhubHost api_;
  void* e_ = nullptr;
  std::string dir_;
};

TEST_F(WinprovMessagesHost, SignVerifyEncryptDecrypt) {
  const std::string data = "Host payment order 42";
  std::vector<char> sig(size_t(api_.GetMaxSignatureLength(e_)));
  int32_t n = int32_t(sig.size());
  ASSERT_EQ(api_.SignData(e_, data.data(), int32_t(data.size()), sig.data(), &n, u""), 0);
  Write("sig.p7s", sig.data(), size_t(n));
  Write("data.bin", data.data(), data.size());
  EXPECT_EQ(Shell("cd " + dir_ + " && openssl cms -verify -binary -noverify -inform DER -in sig.p7s -content data.bin"
                  " -out /dev/null"),
            0);
  std::u16string uid(size_t(api_.GetMaxUIDLength(e_)) + 1, u'\0');
  EXPECT_EQ(api_.VerifyData(e_, data.data(), int32_t(data.size()), sig.data(), n, uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"Host User");

  std::vector<char> buf(data.size() + size_t(api_.GetMaxEncodeAddition(e_)));
  std::copy(data.begin(), data.end(), buf.begin());
  int32_t size = int32_t(data.size());
  ASSERT_EQ(api_.EncodeData(e_, buf.data(), &size, u"Host User"), 0);
  Write("env.p7m", buf.data(), size_t(size));
  EXPECT_EQ(Shell("cd " + dir_ + " && openssl cms -decrypt -binary -inform DER -in env.p7m -recip cert.pem"
                  " -inkey key.pem -out opened.bin"),
            0);
  EXPECT_EQ(ReadAll(dir_ + "/opened.bin"), data);
  ASSERT_EQ(api_.DecodeData(e_, buf.data(), &size, u""), 0);
  EXPECT_EQ(std::string(buf.data(), size_t(size)), data);
}

}  // namespace
