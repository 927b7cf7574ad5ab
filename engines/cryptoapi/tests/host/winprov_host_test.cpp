// A host that knows only signhub's exports opens both CryptoAPI engine types and reads their
// parameters, limits and error texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_api.h"

namespace {

class WinprovHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.Load(plat::GetExeDir() + u"signhub.so"));
    char tmpl[] = "/tmp/winprov-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZRS_CAPI_HOME", (dir_ + "/capi").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::u16string ErrorText(void* e, int32_t code) {
    std::u16string buf(size_t(api_.GetMaxErrorStringLength(e)), u'\0');
    api_.GetCryptoErrorString(e, code, buf.data());
    return plat::FromPtr16(buf.data());
  }
  zrs::TSignhubApi api_;
  std::string dir_;
};

TEST_F(WinprovHost, BothTypesAnswerParametersLimitsAndErrorTexts) {
  // CryptoPro hides "Crypto Provider" and "Key gen - Key Length": its numbers are lower.
  struct Type {
    const char16_t* name;
    int32_t count, uidLocation, hash;
  };
  for (const Type& t : {Type{u"Ms Crypto API 2.0", 50, 22, 6}, Type{u"CryptoPro CSP/1.1", 48, 20, 5}}) {
    const char16_t* type = t.name;
    void* e = api_.InitCryptoEngine(type);
    ASSERT_NE(e, nullptr) << plat::Utf16ToUtf8(type);
    EXPECT_EQ(api_.GetCryptoParamNumber(e), t.count);
    EXPECT_EQ(api_.GetMaxSignatureLength(e), 8192);
    EXPECT_EQ(api_.GetMaxEncodeAddition(e), 5120);
    std::u16string name(size_t(api_.GetMaxCryptoParamNameLength(e)) + 1, u'\0');
    api_.GetCryptoParamName(e, t.uidLocation, name.data());
    EXPECT_EQ(plat::FromPtr16(name.data()), u"User UID Location");
    std::u16string value(size_t(api_.GetMaxCryptoParamValueLength(e)) + 1, u'\0');
    api_.GetCryptoParamValue(e, t.hash, value.data());
    EXPECT_EQ(plat::FromPtr16(value.data()), u"GOST_R3411");
    EXPECT_EQ(ErrorText(e, 64),
              u"Библиотеки advapi32.dll, crypt32.dll не содержат всех необходимых для корректной работы функций.");
    EXPECT_EQ(ErrorText(e, 104), u"Отсутствует полная цепочка CRL");
    api_.DoneCryptoEngine(e);
  }
  EXPECT_EQ(api_.InitCryptoEngine(u"ms crypto api 2.0"), nullptr);
}

TEST_F(WinprovHost, UnknownProviderGives9) {
  void* e = api_.InitCryptoEngine(u"Ms Crypto API 2.0");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(api_.SetCryptoParamValue(e, 1, u"No Such Provider"), 0);
  std::u16string uid(size_t(api_.GetMaxUIDLength(e)), u'\0');
  EXPECT_EQ(api_.GetCurrentUserUID(e, uid.data()), 9);
  EXPECT_EQ(ErrorText(e, 9), u"Указанный крипто-провайдер не найден");
  api_.DoneCryptoEngine(e);
}

TEST_F(WinprovHost, CryptoProKeepsItsOwnProviderAndDescribesByItsNumbers) {
  void* e = api_.InitCryptoEngine(u"CryptoPro CSP/1.1");
  ASSERT_NE(e, nullptr);
  // Parameter 1 is the user's UID here: the provider stays the fixed one, which the stand-in
  // does not install.
  ASSERT_EQ(api_.SetCryptoParamValue(e, 1, u"Microsoft Base Cryptographic Provider v1.0"), 0);
  std::u16string uid(size_t(api_.GetMaxUIDLength(e)), u'\0');
  EXPECT_EQ(api_.GetCurrentUserUID(e, uid.data()), 9);
  int32_t kind = 0, len = 0;
  ASSERT_EQ(api_.GetParamInfo(e, 16, &kind, nullptr, &len), 0);
  std::u16string info(size_t(len), u'\0');
  ASSERT_EQ(api_.GetParamInfo(e, 16, &kind, info.data(), &len), 0);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(plat::FromPtr16(info.data()), u"2");  // Key gen - Country/Region
  EXPECT_EQ(api_.GetParamInfo(e, 49, &kind, nullptr, &len), 61);
  api_.DoneCryptoEngine(e);
}

TEST_F(WinprovHost, EncodeUIDIsTheSignUIDWhateverTheProvider) {
  void* e = api_.InitCryptoEngine(u"Ms Crypto API 2.0");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(api_.SetCryptoParamValue(e, 1, u"No Such Provider"), 0);
  std::u16string uid(300, u'\0');
  // GetEncodeUIDBySignUID needs no wrapper: an unknown provider does not stop it.
  EXPECT_EQ(api_.GetEncodeUIDBySignUID(e, u"Partner", uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"Partner");
  api_.DoneCryptoEngine(e);
}

}  // namespace
