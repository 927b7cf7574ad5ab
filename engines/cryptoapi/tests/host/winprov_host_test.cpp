// A host that knows only signhub's exports opens both CryptoAPI engine types and reads their
// parameters, limits and error texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>
#include <string>

#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_binding.h"
#include "testsupport/temp_folder.h"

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
    // Each test loads signhub once; unloading it releases winprov's cached wrappers while the
    // CryptoAPI libraries are still loaded.
    if (api_.Module) plat::FreeLibrary(api_.Module);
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
  EXPECT_EQ(api_.GetCryptoEngineStatus(u"Ms Crypto API 2.0"), 1);
  EXPECT_EQ(api_.GetCryptoEngineStatus(u"CryptoPro CSP/1.1"), 1);
}

TEST_F(WinprovHost, EveryErrorCodeHasItsText) {
  void* e = api_.InitCryptoEngine(u"Ms Crypto API 2.0");
  ASSERT_NE(e, nullptr);
  std::vector<int32_t> codes;
  for (int32_t c = 1; c <= 104; ++c)
    if (c != 69 && c != 72 && (c < 76 || c > 79) && c != 83) codes.push_back(c);
  for (int32_t c : {258, 260, 769, 1025, 1026, 1281, 1282, 1796, 2053}) codes.push_back(c);
  const std::u16string windows = ErrorText(e, 0x7FFF0001);
  std::set<std::u16string> seen;
  for (int32_t c : codes) {
    std::u16string t = ErrorText(e, c);
    EXPECT_FALSE(t.empty()) << c;
    EXPECT_NE(t, windows) << c;
    EXPECT_FALSE(t.starts_with(u"Неизвестная ошибка")) << c;
    if (c != 3) seen.insert(t);
  }
  EXPECT_EQ(seen.size(), codes.size() - 1) << "two codes share a text";
  EXPECT_EQ(ErrorText(e, 84), u"Ошибка чтения серийного номера USB-токена.");
  EXPECT_EQ(ErrorText(e, 3), u"Исключительная ситуация при вызове библиотечной функции ");
  EXPECT_EQ(ErrorText(e, -1), ErrorText(e, 3));
  EXPECT_EQ(ErrorText(e, 12), u"Параметр Encrypt Algorithm  не задан, либо задан неверно");
  api_.DoneCryptoEngine(e);
}

// winprov beside stand-in libraries that cannot be loaded or lack entry points: a copy of the
// engine half in a folder of its own, where the libraries beside winprov are found first. Each
// case runs in a fresh process (a death-test child), where no winprov is loaded yet that
// signhub would reuse.
int32_t UIDCodeInVariant(const char* advapi, const char* crypt) {
  namespace fs = std::filesystem;
  const std::string bin = plat::Utf16ToUtf8(plat::GetExeDir());
  zrs::testsupport::TTempFolder folder("winprov-variant");
  for (const char* lib : {"signhub.so", "winprov.so"}) fs::copy_file(bin + lib, folder / lib);
  auto place = [&](const char* from, const char* to) {
    if (*from)
      fs::copy_file(bin + from, folder / to);
    else
      folder.Write(to, "not a library");
  };
  place(advapi, "advapi32.so");
  place(crypt, "crypt32.so");
  zrs::TSignhubApi api;
  if (!api.Load(plat::Utf8ToUtf16(folder / "signhub.so"))) return -100;
  void* e = api.InitCryptoEngine(u"Ms Crypto API 2.0");
  if (!e) return -101;
  api.SetCryptoParamValue(e, 3, u"");
  std::u16string uid(size_t(api.GetMaxUIDLength(e)), u'\0');
  int32_t r = api.GetCurrentUserUID(e, uid.data());
  api.DoneCryptoEngine(e);
  return r;
}

TEST_F(WinprovHost, MissingLibrariesAndEntryPointsGive62To64) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* advapi;  // file copied as advapi32.so; empty: a file that is no library
    const char* crypt;
    int32_t code;
  } cases[] = {{"", "crypt32.so", 62},
               {"capi_lacking/advapi32.so", "", 63},
               {"capi_lacking/advapi32.so", "capi_lacking/crypt32.so", 64},
               {"advapi32.so", "crypt32.so", 24}};
  for (const Case& c : cases)
    EXPECT_EXIT(_exit(UIDCodeInVariant(c.advapi, c.crypt)), ::testing::ExitedWithCode(c.code), "")
        << c.advapi << " " << c.crypt;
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
  // installs, so an unknown provider name there is no provider at all; the user's certificate
  // file (not set up here) is what is missing.
  ASSERT_EQ(api_.SetCryptoParamValue(e, 1, u"No Such Provider"), 0);
  std::u16string uid(size_t(api_.GetMaxUIDLength(e)), u'\0');
  EXPECT_EQ(api_.GetCurrentUserUID(e, uid.data()), 15);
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
