// The CryptoAPI wrapper's binding and provider selection, and the engine's wrapper cache,
// parameters and error texts, over the CryptoAPI stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "capi2_h.h"
#include "ce_capi2.h"
#include "ce_cpro11.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs {
namespace {

// The cached wrappers are freed as the library's unload does it, while the stand-in is still
// loaded (at process exit it may already be gone).
class CacheRelease : public ::testing::Environment {
 public:
  void TearDown() override { FreeCryptoAPICache(); }
};
// Runs during static initialisation, so the environment is registered before the tests start and
// its TearDown comes after the last one. GoogleTest owns the object from here on; it must not be
// deleted.
const auto* const kCacheRelease = ::testing::AddGlobalTestEnvironment(new CacheRelease);

// Points ZRS_CAPI_HOME at a fresh temporary folder for each suite built on it. Derived fixtures
// share the one static folder name, which works because suites run one after another and each
// set-up overwrites it.
class CapiHome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/winprov-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZRS_CAPI_HOME", (dir_ + "/capi").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static inline std::string dir_;
};

using WrapperBinding = CapiHome;

TEST_F(WrapperBinding, LibrariesAndEntryPointsDecideTheFlags) {
  std::u16string bin = plat::GetSelfModuleDir();
  std::u16string lacking = bin + u"capi_lacking/";
  // The first row pairs a missing advapi32 with a good crypt32 path and still expects cryptLoaded
  // to be false: without the first library the second does not count as loaded. In the third row
  // both load but allBound stays false, so the load flags alone do not vouch for the entry points.
  struct Case {
    std::u16string advapi, crypt;
    bool advLoaded, cryptLoaded, allBound;
  } cases[] = {
      {bin + u"no-such/advapi32.dll", bin + u"crypt32.dll", false, false, false},
      {bin + u"advapi32.dll", bin + u"no-such/crypt32.dll", true, false, false},
      {lacking + u"advapi32.dll", lacking + u"crypt32.dll", true, true, false},
      {bin + u"advapi32.dll", bin + u"crypt32.dll", true, true, true},
  };
  for (const Case& c : cases) {
    TCryptoAPI20_DLL dll(u"", c.advapi, c.crypt);
    EXPECT_EQ(dll.FIsLibraryLoaded, c.advLoaded) << plat::Utf16ToUtf8(c.advapi);
    EXPECT_EQ(dll.FIsAddLibraryLoaded, c.cryptLoaded) << plat::Utf16ToUtf8(c.crypt);
    EXPECT_EQ(dll.FIsAllFunctionInited, c.allBound) << plat::Utf16ToUtf8(c.crypt);
  }
}

TEST_F(WrapperBinding, EmptyProviderNameOpensTheBaseProvider) {
  TCryptoAPI20_DLL dll(u"");
  EXPECT_TRUE(dll.IsProviderLoaded());
  EXPECT_EQ(dll.FProviderName, u"Microsoft Base Cryptographic Provider v1.0");
  EXPECT_EQ(dll.FProviderType, 1u);
  EXPECT_NE(dll.FProviderHandle, 0u);
}

TEST_F(WrapperBinding, NamedProviderGetsItsInstalledType) {
  TCryptoAPI20_DLL gost(u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider");
  EXPECT_EQ(gost.FProviderType, uint32_t(PROV_GOST_2012_256));
  EXPECT_NE(gost.FProviderHandle, 0u);
  TCryptoAPI20_DLL missing(u"No Such Provider");
  // IsProviderLoaded is true even for a name that is not installed; the zero type and handle are
  // what tell that no provider was opened.
  EXPECT_TRUE(missing.IsProviderLoaded());
  EXPECT_EQ(missing.FProviderType, 0u);
  EXPECT_EQ(missing.FProviderHandle, 0u);
}

class EngineCache : public CapiHome {
 protected:
  // Parameter numbers start at 1 here while the cp constants start at 0, hence the + 1 at the
  // callers. The view is copied to a string to get a terminating zero. A failed ASSERT leaves just
  // this helper, and the calling test goes on.
  static void Set(TCryptoEngine& e, int32_t n, std::u16string_view v) {
    ASSERT_EQ(e.SetCryptoParamValue(n, std::u16string(v).c_str()), 0) << n;
  }
};

TEST_F(EngineCache, CriteriaDecideWhichWrapperIsShared) {
  TCryptoAPI20Engine a, b;
  TCryptoAPI20_DLL *wa = nullptr, *wb = nullptr;
  ASSERT_EQ(a.GetCryptoAPI(true, wa, false), 0);
  ASSERT_EQ(b.GetCryptoAPI(true, wb, false), 0);
  EXPECT_EQ(wa, wb);
  // The cache outlives a single test, so later checks count the growth from this size.
  size_t n = CryptoAPICacheSize();

  Set(b, cpHashAlg + 1, u"SHA1");  // not part of the criteria
  ASSERT_EQ(b.GetCryptoAPI(true, wb, false), 0);
  EXPECT_EQ(wa, wb);
  Set(b, cpCADir + 1, u"a:\\ca");  // differs only in letter case
  ASSERT_EQ(b.GetCryptoAPI(true, wb, false), 0);
  EXPECT_EQ(wa, wb);
  EXPECT_EQ(CryptoAPICacheSize(), n);

  Set(b, cpCRLDir + 1, u"A:\\CRL");
  ASSERT_EQ(b.GetCryptoAPI(true, wb, false), 0);
  EXPECT_NE(wa, wb);
  ASSERT_EQ(a.GetCryptoAPI(false, wa, false), 0);  // without validity checks: its own wrapper
  EXPECT_NE(wa, wb);
  // One new wrapper comes from b's CRL folder, one from a's call without validity checks. The
  // comparison above sets a's wrapper only against b's new one; this count shows that a was not
  // handed the first wrapper again.
  EXPECT_EQ(CryptoAPICacheSize(), n + 2);
}

TEST_F(EngineCache, FieldsAreKeptApartInTheKey) {
  // "AB"+"C" and "A"+"BC" would meet in a concatenated key.
  TCryptoAPI20Engine a, b;
  // Joined without a separator, both pairs would read UserASN.
  Set(a, cpUserUID + 1, u"UserA");
  Set(a, cpUIDLocation + 1, u"SN");
  Set(b, cpUserUID + 1, u"User");
  Set(b, cpUIDLocation + 1, u"ASN");
  TCryptoAPI20_DLL *wa = nullptr, *wb = nullptr;
  ASSERT_EQ(a.GetCryptoAPI(true, wa, false), 0);
  ASSERT_EQ(b.GetCryptoAPI(true, wb, false), 0);
  EXPECT_NE(wa, wb);
}

TEST_F(EngineCache, UnknownProviderGives9AndIsNotCached) {
  TCryptoAPI20Engine e;
  Set(e, cpProvider + 1, u"No Such Provider");
  size_t n = CryptoAPICacheSize();
  TCryptoAPI20_DLL* w = nullptr;
  EXPECT_EQ(e.GetCryptoAPI(true, w, false), kCapiProviderNotFound);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(e.GetCryptoAPI(true, w, true), kCapiProviderNotFound);
  EXPECT_EQ(CryptoAPICacheSize(), n);
}

TEST_F(EngineCache, TimeOutsStopAtTheFirstBadValue) {
  TCryptoAPI20Engine e;
  // A user UID of its own gives this test a separate wrapper, so its time-outs do not reach those
  // of other tests.
  Set(e, cpUserUID + 1, u"time-outs");
  TCryptoAPI20_DLL* w = nullptr;
  Set(e, cpKeyRequestTimeOut + 1, u"30");
  Set(e, cpLastOperationTimeOut + 1, u"7");
  ASSERT_EQ(e.GetCryptoAPI(true, w, false), 0);
  EXPECT_EQ(w->LastLoad.load(), 30);
  EXPECT_EQ(w->LastReq.load(), 7);
  // The key request value is read first: 40 is stored, then abc ends the reading and the earlier 7
  // stays.
  Set(e, cpLastOperationTimeOut + 1, u"abc");
  Set(e, cpKeyRequestTimeOut + 1, u"40");
  ASSERT_EQ(e.GetCryptoAPI(true, w, false), 0);
  EXPECT_EQ(w->LastLoad, 40);
  EXPECT_EQ(w->LastReq.load(), 7);
  // Now the first value is bad, so the valid 9 behind it is not applied either, and 40 and 7
  // remain.
  Set(e, cpKeyRequestTimeOut + 1, u"abc");
  Set(e, cpLastOperationTimeOut + 1, u"9");
  ASSERT_EQ(e.GetCryptoAPI(true, w, false), 0);
  EXPECT_EQ(w->LastLoad, 40);
  EXPECT_EQ(w->LastReq.load(), 7);
  Set(e, cpKeyRequestTimeOut + 1, u"");
  Set(e, cpLastOperationTimeOut + 1, u"");
  ASSERT_EQ(e.GetCryptoAPI(true, w, false), 0);
  EXPECT_EQ(w->LastLoad, 60);
  EXPECT_EQ(w->LastReq, 5);
}

TEST(EngineParams, UIDLocationMapping) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"CN", u"2.5.4.3"}, {u"ktr_cn", u"2.5.4.3"}, {u"", u"2.5.4.3"},      {u"c", u"2.5.4.6"},
      {u"L", u"2.5.4.7"},  {u"S", u"2.5.4.8"},      {u"o", u"2.5.4.10"},    {u"OU", u"2.5.4.11"},
      {u"e", u"1.2.840.113549.1.9.1"},              {u"Ovl_SN", u"Ovl_SN"}, {u"1.2.3", u"1.2.3"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(UIDLocationToOID(in), out) << plat::Utf16ToUtf8(in);
}

TEST(EngineParams, TableAndDefaults) {
  TCryptoAPI20Engine e;
  EXPECT_EQ(e.GetCryptoParamNumber(), 50);
  std::u16string v(512, u'\0');
  e.GetCryptoParamName(50, v.data());
  EXPECT_EQ(plat::FromPtr16(v.data()), u"Key gen - INNLE");
  e.GetCryptoParamValue(4, v.data());
  EXPECT_EQ(plat::FromPtr16(v.data()), u"A:\\CA");
  EXPECT_EQ(e.EngineParam(cpUIDLocation), u"CN");
  std::u16string out;
  // ReadEngineParam counts from 0, so with 50 parameters the last index is 49 and 50 is the first
  // out of range.
  EXPECT_THROW(e.ReadEngineParam(50, out), std::exception);
  e.StoreIncludeSignerCert(u"NO");
  EXPECT_EQ(e.EngineParam(cpIncludeSignerCert), u"NO");
}

TEST(EngineErrors, TextsFallbacksAndCut) {
  TCryptoAPI20Engine e;
  std::u16string buf(1024, u'\0');
  auto text = [&](int32_t code) {
    // Filling with a non-zero character makes a missing terminator or a text left from the
    // previous call show up in the result.
    std::fill(buf.begin(), buf.end(), u'\x1');
    e.GetCryptoErrorString(code, buf.data());
    return plat::FromPtr16(buf.data());
  };
  EXPECT_EQ(text(9), u"Указанный крипто-провайдер не найден");
  EXPECT_EQ(text(62), u"Невозможно загрузить библиотеку Ms Crypto API advapi32.dll");
  EXPECT_EQ(text(84), u"Ошибка чтения серийного номера USB-токена.");
  e.FLastTokenError = 7;
  EXPECT_EQ(text(84), u"Ошибка 7 чтения серийного номера USB-токена.");
  // Code 83 has no text of its own: the system's message is used or, when that is empty, a general
  // text with the number.
  std::u16string unknown = text(83);
  std::u16string sys = plat::SysErrorMessage(83);
  EXPECT_EQ(unknown, sys.empty() ? u"Неизвестная ошибка 83" : sys);
  EXPECT_FALSE(text(int32_t(0x8009000F)).empty());

  e.StoreExceptionInfo(u"GetCryptoAPI", u"Exception", std::u16string(300, u'x'));
  std::u16string cut = text(3);
  // The caller's buffer holds GetMaxErrorStringLength characters, the terminating zero included.
  EXPECT_EQ(cut.size(), size_t(e.GetMaxErrorStringLength() - 1));
  EXPECT_EQ(cut.rfind(u"Исключительная ситуация при вызове библиотечной функции TCryptoAPI20Engine.GetCryptoAPI: ", 0),
            0u);
  EXPECT_EQ(text(-1), cut);
}

TEST(EngineErrors, EncodeUIDIsTheSignUID) {
  TCryptoAPI20Engine e;
  std::u16string out(300, u'\0');
  EXPECT_EQ(e.GetEncodeUIDBySignUID(u"Partner", out.data()), 0);
  EXPECT_EQ(plat::FromPtr16(out.data()), u"Partner");
  EXPECT_EQ(e.GetEncodeUIDBySignUID(nullptr, out.data()), kCapiNullPointer);
}

}  // namespace
}  // namespace zrs
