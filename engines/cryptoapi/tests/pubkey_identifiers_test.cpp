// The identifier set that operations fill from the engine's parameters.
#include <gtest/gtest.h>

#include "ce_capi2.h"
#include "param_readers.h"
#include "platform/text.h"

namespace zrs {
namespace {

// Sets engine parameters as text, has FillPubKeyIdentifiers turn them into a TPubKeyIdentifiers
// and compares the resulting fields. The tests share a fixture whose engine keeps the parameters
// and the root path between fills, so a table loop overwrites one parameter per case and fills
// again. The last test calls ReplaceRootMarker directly, without an engine.
class Identifiers : public ::testing::Test {
 protected:
  // The engine's numbers are one above the cp constants; passing the constant itself would set
  // another parameter. The copy gives the view the closing zero that c_str() promises.
  void Set(int32_t internal, std::u16string_view v) {
    ASSERT_EQ(e_.SetCryptoParamValue(internal + 1, std::u16string(v).c_str()), 0);
  }
  TPubKeyIdentifiers Fill(int32_t flags = 0) {
    TPubKeyIdentifiers id;
    FillPubKeyIdentifiers(e_, id, true, flags);
    return id;
  }
  TCryptoAPI20Engine e_;
};

TEST_F(Identifiers, ContainerNameLocation) {
  e_.SetRootPath(u"C:\\Bank");
  // The _UN suffix becomes iterator 1 and the Ktr_ prefix the flag, both leaving the plain field's
  // identifier; after FIXED_NAME: the suffix stays part of the name. The root gets a backslash
  // only where none follows the marker.
  struct Case {
    std::u16string value, location;
    int32_t iterator;
    bool ktr;
  } cases[] = {
      {u"cn_UN", u"2.5.4.3", 1, false},
      {u"FIXED_NAME:key_UN", u"FIXED_NAME:key_UN", 0, false},
      {u"disk:%zrsroot%\\keys", u"disk:C:\\Bank\\keys", 0, false},
      {u"DISK:x%ZrsRoot%y", u"DISK:xC:\\Bank\\y", 0, false},
      {u"Ktr_CN", u"2.5.4.3", 0, true},
      {u"ou", u"2.5.4.11", 0, false},
      {u"sn", u"SN", 0, false},
      {u"SYS_REF", u"SYS_REF", 0, false},
  };
  for (const Case& c : cases) {
    Set(cpContainerNameLocation, c.value);
    TPubKeyIdentifiers id = Fill();
    EXPECT_EQ(id.aContainerNameLocation, c.location) << plat::Utf16ToUtf8(c.value);
    EXPECT_EQ(id.aIteratorLocation, c.iterator) << plat::Utf16ToUtf8(c.value);
    EXPECT_EQ(id.aKtrKey, c.ktr) << plat::Utf16ToUtf8(c.value);
  }
}

TEST_F(Identifiers, CRLDirSettings) {
  e_.SetRootPath(u"C:\\Bank");
  // A keyword may stand before or after one folder, which comes out in upper case with a closing
  // backslash. Two folders, or three parts, switch everything off.
  struct Case {
    std::u16string value, path;
    bool chain, dir;
  } cases[] = {
      {u"USE_URL", u"", true, false},
      {u"CHAIN_CHECK", u"", true, false},
      {u"%ZrsRoot%CRL", u"C:\\BANK\\CRL\\", false, true},
      {u"C:\\CRL;use_url", u"C:\\CRL\\", true, true},
      {u"chain_check;C:\\CRL", u"C:\\CRL\\", true, true},
      {u"C:\\A;C:\\B", u"", false, false},
      {u"", u"", false, false},
      {u"a;b;c", u"", false, false},
  };
  for (const Case& c : cases) {
    Set(cpCRLDir, c.value);
    TPubKeyIdentifiers id = Fill();
    EXPECT_EQ(id.aCRLPath, c.path) << plat::Utf16ToUtf8(c.value);
    EXPECT_EQ(id.aCRLVerifyChain, c.chain) << plat::Utf16ToUtf8(c.value);
    EXPECT_EQ(id.aCRLVerifyDir, c.dir) << plat::Utf16ToUtf8(c.value);
  }
}

TEST_F(Identifiers, CallerFlagsReplaceTheCRLSetting) {
  Set(cpCRLDir, u"C:\\CRL");
  Set(cpVerifyCertOnSign, u" no ");
  TPubKeyIdentifiers plain = Fill();
  EXPECT_FALSE(plain.aVerifyCertOnSign);
  // With flags 6 the folder set above is dropped and even the " no " for signing is overruled.
  TPubKeyIdentifiers id = Fill(6);
  EXPECT_TRUE(id.aCRLPath.empty());
  EXPECT_TRUE(id.aVerifyCert && id.aVerifyCertOnSign && id.aVerifyCertIgnoreUntrustedRoot);
  EXPECT_TRUE(id.aCRLVerifyChain);
  EXPECT_TRUE(id.aCRLVerifyComplete);
  EXPECT_FALSE(id.aCRLVerifyDir);
  EXPECT_FALSE(id.aCRLVerifyTimeValid);
}

TEST_F(Identifiers, FoldersSwitchesAndNumbers) {
  e_.SetRootPath(u"/tmp/Bank");
  Set(cpUserCertFile, u"  %ZrsRoot%Self.cer ");
  Set(cpCADir, u"%ZrsRoot%ca");
  Set(cpAbonentDir, u"MY");
  Set(cpUIDLocation, u"");
  Set(cpCashMethod, u"verify_context");
  // Text that is no number counts as 0, not as the 1 inside it.
  Set(cpUseHardwareDigest, u"x1");
  TPubKeyIdentifiers id = Fill();
  EXPECT_EQ(id.aCurrentUserCertificate, u"/tmp/Bank\\Self.cer");
  EXPECT_EQ(id.aCACertificate, u"/TMP/BANK\\CA");
  EXPECT_EQ(id.aAbonentCertPath, u"MY");
  EXPECT_EQ(id.aUIDLocation, u"2.5.4.3");
  EXPECT_TRUE(id.CashVerifyContext);
  EXPECT_EQ(id.UseHardwareDigest, 0);
  EXPECT_TRUE(id.aVerifyCertOnSign);
  Set(cpUseHardwareDigest, u"2");
  EXPECT_EQ(Fill().UseHardwareDigest, 2);
}

TEST(RootMarker, AnywhereInText) {
  EXPECT_EQ(ReplaceRootMarker(u"%zrsroot%\\keys", u"C:\\Bank\\"), u"C:\\Bank\\keys");
  EXPECT_EQ(ReplaceRootMarker(u"x%ZrsRoot%y", u"C:\\Bank\\"), u"xC:\\Bank\\y");
  // Each marker is replaced, in either case; the root is passed here with its backslash.
  EXPECT_EQ(ReplaceRootMarker(u"a%ZrsRoot%b%ZRSROOT%c", u"R\\"), u"aR\\bR\\c");
  EXPECT_EQ(ReplaceRootMarker(u"plain", u"R\\"), u"plain");
}

}  // namespace
}  // namespace zrs
