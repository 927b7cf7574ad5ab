// A host that knows only signhub's exports opens "CryptoCom 32x", makes a key set and signs,
// verifies, encrypts and decrypts with it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_binding.h"

namespace {

// Loads signhub.so from the test program's own folder and takes one engine handle through its
// whole life: parameters, key generation, signing, encryption, release. The steps depend on each
// other, since the key set made by GenerateNewSSK serves both round trips, so a failed ASSERT ends
// the test at once.
TEST(CComEngHost, SignsVerifiesAndEncryptsThroughSignhub) {
  zrs::TSignhubApi api;
  ASSERT_TRUE(api.Load(plat::GetExeDir() + u"signhub.so"));
  char tmpl[] = "/tmp/ccomeng-host-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Set before the engine is created, and pointing below the temporary folder.
  setenv("ZRS_CCOM_HOME", (dir + "/home").c_str(), 1);
  std::filesystem::create_directories(dir + "/abonents");

  void* e = api.InitCryptoEngine(u"CryptoCom 32x");
  ASSERT_NE(e, nullptr);
  api.SetRootPath(e, plat::Utf8ToUtf16(dir).c_str());
  const std::pair<int, const char16_t*> params[] = {
      {1, u"%ZrsRoot%self.pub"}, {2, u"%ZrsRoot%keys"}, {4, u"%ZrsRoot%abonents"}, {9, u"Host User"},
      {18, u"%ZrsRoot%self.pub"}, {19, u"%ZrsRoot%keys"}, {6, u"Host User"}};
  for (const auto& [i, v] : params) ASSERT_EQ(api.SetCryptoParamValue(e, i, v), 0) << i;
  ASSERT_EQ(api.GenerateNewSSK(e), 0);

  std::string data = "through signhub";
  std::vector<uint8_t> sig(size_t(api.GetMaxSignatureLength(e)));
  // Goes in as the buffer's capacity and comes back as the signature's length, which VerifyData
  // then takes.
  int32_t size = int32_t(sig.size());
  ASSERT_EQ(api.SignData(e, data.data(), int32_t(data.size()), sig.data(), &size, u""), 0);
  std::u16string uid(300, u'\0');
  EXPECT_EQ(api.VerifyData(e, data.data(), int32_t(data.size()), sig.data(), size, uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"Host User");

  std::vector<uint8_t> buf(data.begin(), data.end());
  // EncodeData works in place, so the buffer needs room for the growth, while size must restart at
  // the plain length.
  buf.resize(data.size() + size_t(api.GetMaxEncodeAddition(e)));
  size = int32_t(data.size());
  ASSERT_EQ(api.EncodeData(e, buf.data(), &size, u""), 0);
  ASSERT_EQ(api.DecodeData(e, buf.data(), &size, u""), 0);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), data);

  api.DoneCryptoEngine(e);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
