// A host that knows only signhub's exports verifies detached CMS signatures that
// `openssl cms -sign` made with RSA and GOST R 34.10-2012 keys, and revokes one through a CRL.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_binding.h"
#include "testsupport/temp_folder.h"

namespace {

using zrs::testsupport::ReadAll;


class VerifyDataHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.Load(plat::GetExeDir() + u"signhub.so"));
    char tmpl[] = "/tmp/winprov-vhost-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZRS_CAPI_HOME", (dir_ + "/capi").c_str(), 1);
    std::filesystem::create_directories(dir_ + "/capi");
    std::ofstream(dir_ + "/capi/capi.ini") << "[Consent]\nRoot=yes\n";
    std::filesystem::create_directories(dir_ + "/pki");
    ASSERT_EQ(std::system((std::string("bash ") + WINPROV_TEST_DATA + "/make_pki.sh " + dir_ + "/pki >/dev/null 2>&1").c_str()), 0);
    for (const char* d : {"ca", "ab", "crl"}) std::filesystem::create_directories(dir_ + "/" + d);
    for (const char* f : {"root.cer"}) std::filesystem::copy_file(dir_ + "/pki/" + f, dir_ + "/ca/" + f);
    for (const char* f : {"valid.cer", "gost.cer", "revkey.cer"}) std::filesystem::copy_file(dir_ + "/pki/" + f, dir_ + "/ab/" + f);
  }
  void TearDown() override {
    // signhub unloads winprov, whose wrappers give their stores and contexts back while the
    // CryptoAPI libraries are still loaded; at process exit that order is not kept.
    if (api_.Module) plat::FreeLibrary(api_.Module);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Set(void* e, int32_t n, const std::string& v) {
    ASSERT_EQ(api_.SetCryptoParamValue(e, n, plat::Utf8ToUtf16(v).c_str()), 0) << n;
  }
  int32_t Verify(void* e, const char* sigFile, std::u16string& uid) {
    std::string data = ReadAll(dir_ + "/pki/data.bin"), sig = ReadAll(dir_ + "/pki/" + sigFile);
    std::u16string buf(size_t(api_.GetMaxUIDLength(e)) + 1, u'\0');
    int32_t r = api_.VerifyData(e, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), buf.data());
    uid = plat::FromPtr16(buf.data());
    return r;
  }
  zrs::TSignhubApi api_;
  std::string dir_;
};

TEST_F(VerifyDataHost, RsaAndGostSignaturesAndARevokedSigner) {
  void* e = api_.InitCryptoEngine(u"Ms Crypto API 2.0");
  ASSERT_NE(e, nullptr);
  Set(e, 3, "");                    // User certificate file
  Set(e, 4, dir_ + "/ca");          // CA certificates dir
  Set(e, 5, dir_ + "/ab");          // Abonents cerificates dir
  Set(e, 23, "CN");                 // Container Name Location
  Set(e, 24, dir_ + "/crl");        // CRL dir
  std::u16string uid;
  EXPECT_EQ(Verify(e, "rsa.p7s", uid), 0);
  EXPECT_EQ(uid, u"Valid User");
  EXPECT_EQ(Verify(e, "gost.p7s", uid), 0);
  EXPECT_EQ(uid, u"Gost User");
  EXPECT_EQ(Verify(e, "revoked.p7s", uid), 0);
  // The CRL given to the engine moves into its folder and revokes at once.
  std::string crl = dir_ + "/given.crl";
  std::filesystem::copy_file(dir_ + "/pki/root.crl", crl);
  ASSERT_EQ(api_.IncludeCRL(e, plat::Utf8ToUtf16(crl).c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(crl));
  EXPECT_EQ(Verify(e, "revoked.p7s", uid), 51);
  EXPECT_EQ(Verify(e, "rsa.p7s", uid), 0);
  api_.DoneCryptoEngine(e);
}

}  // namespace
