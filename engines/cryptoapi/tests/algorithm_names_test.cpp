// Algorithm keywords, provider display names and OID lists of the CryptoAPI engine, and the
// parameter descriptions built from them, over the CryptoAPI stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "algorithm_names.h"
#include "ce_capi2.h"
#include "ce_cpro11.h"
#include "platform/text.h"
#include "testsupport/temp_folder.h"

namespace zrs {
namespace {

// Checks how the engines turn algorithm names into OIDs and how they describe their parameters to
// a caller. Each test sets parameters by public number through Set, then reads the result through
// an OID getter, GetParamInfo or EngineParam. ParamInfo wraps the two-call size protocol, so most
// tests compare only kind, text and length. The OID lists are shared between engines, so they are
// cleared before and after each test, and the CryptoAPI home points into a temporary folder.
class AlgorithmNames : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZRS_CAPI_HOME", (home_.Path() + "/capi").c_str(), 1);
    ClearOIDInfoLists();
  }
  void TearDown() override { ClearOIDInfoLists(); }
  // The ASSERT needs a void function and leaves only this helper when it fails; the calling test
  // goes on with the old parameter value.
  static void Set(TCryptoEngine& e, int32_t n, std::u16string_view v) {
    ASSERT_EQ(e.SetCryptoParamValue(n, std::u16string(v).c_str()), 0) << n;
  }
  // GetParamInfo through the size protocol: kind, text and the final length.
  struct Info {
    int32_t rc, kind, length;
    std::u16string text;
  };
  // The first call passes no buffer and learns the size, the second fills a buffer of that size.
  // An error or a zero length ends after the first call with an empty text. Kind and length start
  // at -5, so a value the engine never wrote stands out in the comparison.
  static Info ParamInfo(TCryptoEngine& e, int32_t n) {
    Info i{0, -5, -5, {}};
    int32_t len = 0;
    i.rc = e.GetParamInfo(n, i.kind, nullptr, len);
    if (i.rc != 0 || len == 0) {
      i.length = len;
      return i;
    }
    // Filled with a non-zero character, so that a terminator the engine failed to write is not
    // hidden by a buffer that was zero already.
    std::u16string buf(size_t(len), u'\x1');
    i.rc = e.GetParamInfo(n, i.kind, buf.data(), len);
    i.length = len;
    i.text = plat::FromPtr16(buf.data());
    return i;
  }
  testsupport::TTempFolder home_{"winprov-alg"};
};

TEST_F(AlgorithmNames, ResolveOIDByNameRules) {
  TOIDNameList list{{"1.3.14.3.2.26", u"sha1"}, {"1.2.3", u"same"}, {"1.2.4", u"same"}};
  const std::pair<std::u16string, std::string> cases[] = {
      {u"My hash (1.2.643.2.2.9)", "1.2.643.2.2.9"},  // a trailing "(OID)" wins, no list needed
      {u"a (b) (1.2.5)", "1.2.5"},                     // the last "(" before the final ")"
      {u"no open)", "no open)"},                       // ")" without "(": unchanged
      {u"sha1", "1.3.14.3.2.26"},                      // a display name of the list
      {u"same", "1.2.3"},                              // the first pair that matches
      {u"SHA1", "SHA1"},                               // names compare exactly
      {u"", ""},
  };
  for (const auto& [name, oid] : cases) EXPECT_EQ(ResolveOIDByName(list, name), oid) << plat::Utf16ToUtf8(name);
  // With no list to search, a plain name comes back unchanged, just as an unknown name does with a
  // list.
  EXPECT_EQ(ResolveOIDByName({}, u"sha1"), "sha1");
}

TEST_F(AlgorithmNames, KeywordsAndProviderNames) {
  TCryptoAPI20Engine e;
  // Each row brings its own getter, so one loop covers all four kinds of parameter. The rows show
  // the order of the lookup: the keyword, then the provider's display name, then the text as
  // written. "SHA1" and "sha1" thus reach the same OID by different ways, while "gost_r3411"
  // matches neither and is returned as it is.
  struct Case {
    int32_t param;  // public number
    std::u16string value;
    std::string (*get)(TCryptoAPI20Engine&);
    std::string oid;
  } cases[] = {
      {6, u"GOST_R3411", GetHashAlgOID, "1.2.643.2.2.9"},
      {6, u"SHA1", GetHashAlgOID, "1.3.14.3.2.26"},
      {6, u"MD2", GetHashAlgOID, "1.2.840.113549.2.2"},
      {6, u"MD5", GetHashAlgOID, "1.2.840.113549.2.5"},
      {6, u"sha1", GetHashAlgOID, "1.3.14.3.2.26"},  // no keyword: the provider's display name
      {6, u"gost_r3411", GetHashAlgOID, "gost_r3411"},  // neither: stays as written
      {6, u"Hash (1.2.3.4)", GetHashAlgOID, "1.2.3.4"},
      {7, u"GOST_28147", GetEncryptAlgOID, "1.2.643.2.2.21"},
      {7, u"RC2CBC", GetEncryptAlgOID, "1.2.840.113549.3.2"},
      {7, u"RC4", GetEncryptAlgOID, "1.2.840.113549.3.4"},
      {7, u"DESCBC", GetEncryptAlgOID, "1.3.14.3.2.7"},
      {7, u"rc4", GetEncryptAlgOID, "1.2.840.113549.3.4"},
      {20, u" CP_GOST_R3411_R3410 ", GetRequestSignAlgOID, "1.2.643.2.2.4"},  // trimmed
      {20, u"RSA_MD5RSA", GetRequestSignAlgOID, "1.2.840.113549.1.1.4"},
      {20, u"RSA_SHA1RSA", GetRequestSignAlgOID, "1.2.840.113549.1.1.5"},
      {20, u"X957_SHA1DSA", GetRequestSignAlgOID, "1.2.840.10040.4.3"},
      {20, u"sha1RSA", GetRequestSignAlgOID, "1.2.840.113549.1.1.5"},
      {25, u"1.3.6.1.5.5.7.3.2;1.2.643.2.2.34.2", GetKeyUsageOIDs, "1.3.6.1.5.5.7.3.2;1.2.643.2.2.34.2"},
      {25, u" Client Authentication;Secure Email;1.2.3 ", GetKeyUsageOIDs,
       "1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4;1.2.3"},
      {25, u"", GetKeyUsageOIDs, ""},
  };
  for (const Case& c : cases) {
    // Overwrites the value left by the row before, so rows with the same number do not affect each
    // other.
    Set(e, c.param, c.value);
    EXPECT_EQ(c.get(e), c.oid) << plat::Utf16ToUtf8(c.value);
  }
}

TEST_F(AlgorithmNames, ListTextsNameEveryPair) {
  TCryptoAPI20Engine e;
  std::u16string text;
  ASSERT_TRUE(GetOIDInfoListText(e, kOIDGroupHash, text));
  EXPECT_NE(text.find(u"sha1 (1.3.14.3.2.26)"), std::u16string::npos);
  EXPECT_NE(text.find(u"\r\n"), std::u16string::npos);
  // The line break separates the pairs and does not end the last one.
  EXPECT_NE(text.substr(text.size() - 1), u"\n");
  ASSERT_TRUE(GetOIDInfoListText(e, kOIDGroupEnhKeyUsage, text));
  EXPECT_NE(text.find(u"Client Authentication (1.3.6.1.5.5.7.3.2)"), std::u16string::npos);
  // A group outside the four lists gets a list of its own.
  ASSERT_TRUE(GetOIDInfoListText(e, CRYPT_RDN_ATTR_OID_GROUP_ID, text));
  EXPECT_NE(text.find(u"CN (2.5.4.3)"), std::u16string::npos);
}

TEST_F(AlgorithmNames, ParamInfoFromTheProvider) {
  TCryptoAPI20Engine e;
  // With an openable provider the names come from the system and the kind is 7; the next test
  // shows kind 6 for the same parameter without one.
  Info provider = ParamInfo(e, 1);
  EXPECT_EQ(provider.kind, 7);
  EXPECT_NE(provider.text.find(u"Microsoft Base Cryptographic Provider v1.0"), std::u16string::npos);
  EXPECT_NE(provider.text.find(u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"),
            std::u16string::npos);
  // The reported length counts the terminating zero as well as the text.
  EXPECT_EQ(provider.length, int32_t(provider.text.size() + 1));
  for (int32_t n : {6, 7, 20, 25}) {
    Info i = ParamInfo(e, n);
    // Parameter 25 takes several values joined by semicolons and has kind 8, while the three
    // algorithm parameters have kind 7.
    EXPECT_EQ(i.kind, n == 25 ? 8 : 7) << n;
    EXPECT_NE(i.text.find(u" ("), std::u16string::npos) << n;
  }
  EXPECT_NE(ParamInfo(e, 6).text.find(u"sha1 (1.3.14.3.2.26)"), std::u16string::npos);
}

TEST_F(AlgorithmNames, ParamInfoWithoutProviderShowsBuiltInLists) {
  TCryptoAPI20Engine e;
  // A name that no provider has makes the engine fall back to its fixed texts for the parameters
  // checked below.
  Set(e, 1, u"No Such Provider");
  Info provider = ParamInfo(e, 1);
  EXPECT_EQ(provider.kind, 6);
  EXPECT_EQ(provider.text,
            u"Crypto-Pro Cryptographic Service Provider\r\nMicrosoft Base Cryptographic Provider v1.0\r\n"
            u"Microsoft Enhanced Cryptographic Provider v1.0\r\nMicrosoft Strong Cryptographic Provider\r\n"
            u"Dekart RSA Cryptographic Provider v1.0\r\nAvest CSP Base Demo\r\nAvest CSP Base\r\nAvest CSP\r\n"
            u"Avest CSP Bel\r\nAvest CSP Bel Pro");
  // The algorithm parameters list their keywords without OIDs here. Parameter 25 has no built-in
  // list, so it turns into kind 2 with the text "255".
  const std::tuple<int32_t, int32_t, std::u16string> cases[] = {
      {6, 6, u"GOST_R3411\r\nSHA1\r\nMD2\r\nMD5"},
      {7, 6, u"GOST_28147\r\nRC2CBC\r\nRC4\r\nDESCBC"},
      {20, 6, u"CP_GOST_R3411_R3410\r\nRSA_MD5RSA\r\nRSA_SHA1RSA\r\nX957_SHA1DSA"},
      {25, 2, u"255"},
  };
  for (const auto& [n, kind, text] : cases) {
    Info i = ParamInfo(e, n);
    EXPECT_EQ(i.kind, kind) << n;
    EXPECT_EQ(i.text, text) << n;
  }
  // Without the provider the names stay as written: nothing to resolve them against.
  Set(e, 6, u"sha1");
  // The same value gives 1.3.14.3.2.26 in KeywordsAndProviderNames, where a provider supplies the
  // display names.
  EXPECT_EQ(GetHashAlgOID(e), "sha1");
}

TEST_F(AlgorithmNames, ParamInfoTableAndSizeProtocol) {
  TCryptoAPI20Engine e;
  // Parameters 1, 6, 7, 20 and 25 are left out because their description depends on the provider;
  // the two tests above cover them.
  const std::tuple<int32_t, int32_t, std::u16string> cases[] = {
      {2, 2, u"255"},           {3, 10, u"*.cer"},        {4, 11, u"*.cer"},
      {5, 11, u"*.cer"},        {8, 4, u"255"},           {9, 1, u"0..2147483640"},
      {10, 1, u"0..2147483640"}, {11, 1, u"0..4096"},      {12, 2, u"255"},
      {17, 2, u"255"},          {18, 2, u"2"},            {19, 10, u"*.req"},
      {21, 1, u"0..2147483640"}, {22, 7, u"SN\r\nCN\r\nS\r\nL\r\nO\r\nOU\r\nE"},
      {23, 7, u"CN\r\nS\r\nL\r\nO\r\nOU\r\nE"},
      {24, 11, u"*.crl"},
      {26, 8,
       u"DigitalSignature\r\nNonRepudiation\r\nKeyEncipherment\r\nDataEncipherment\r\nKeyAgreement\r\n"
       u"KeyCertSign\r\nOffLineCrlSign\r\nCrlSign\r\nEncipherOnly"},
      {27, 3, u""},  {28, 3, u""},  {29, 2, u"255"},  {30, 2, u"255"},  {31, 2, u"13"},
      {32, 2, u"11"}, {33, 2, u"12"}, {34, 1, u"0..1"}, {35, 2, u"15"},  {36, 3, u""},
      {37, 2, u"255"}, {39, 2, u"255"}, {40, 2, u"37"}, {41, 2, u"37"}, {42, 2, u"255"},
      {47, 2, u"255"}, {48, 2, u"1024"}, {49, 2, u"1024"}, {50, 2, u"10"},
  };
  for (const auto& [n, kind, text] : cases) {
    Info i = ParamInfo(e, n);
    EXPECT_EQ(i.rc, 0) << n;
    EXPECT_EQ(i.kind, kind) << n;
    EXPECT_EQ(i.text, text) << n;
    // A text of three characters such as "255" has length 4, and an empty text has length 0 rather
    // than 1.
    EXPECT_EQ(i.length, text.empty() ? 0 : int32_t(text.size() + 1)) << n;
  }
  // Numbers outside the table touch nothing.
  for (int32_t n : {0, 51, -1}) {
    // Start values that the engine would not produce, so the checks show that a refused number
    // leaves kind, length and buffer alone.
    int32_t kind = 77, len = 88;
    char16_t buf[8] = {u'x'};
    EXPECT_EQ(e.GetParamInfo(n, kind, buf, len), 61) << n;
    EXPECT_EQ(kind, 77);
    EXPECT_EQ(len, 88);
    EXPECT_EQ(buf[0], u'x');
  }
  // A switch has no text: length 0 and success, even without a buffer.
  int32_t kind = 0, len = 99;
  EXPECT_EQ(e.GetParamInfo(27, kind, nullptr, len), 0);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(len, 0);
  // A buffer of exactly n characters for an n-character text is too small by its zero.
  char16_t small[4] = {u'x', u'x', u'x', u'x'};
  len = 3;
  EXPECT_EQ(e.GetParamInfo(2, kind, small, len), 23);
  // The refused call reports the size it needs, three characters and the zero, so a caller can try
  // again with that value.
  EXPECT_EQ(len, 4);
  EXPECT_EQ(small[0], u'x');
  len = 4;
  EXPECT_EQ(e.GetParamInfo(2, kind, small, len), 0);
  EXPECT_EQ(std::u16string(small), u"255");
}

TEST_F(AlgorithmNames, CryptoProNumbersReachTheSameDescriptions) {
  TCryptoPro11Engine e;
  // This engine numbers its parameters differently from the one above: 16 has the kind and text
  // that 18 has there, and 48 those of 50.
  const std::tuple<int32_t, int32_t, std::u16string> cases[] = {
      {1, 2, u"255"},            // User UID (Common name)
      {9, 1, u"0..2147483640"},  // Last operation key time out
      {10, 2, u"255"},           // Key gen - Common name
      {16, 2, u"2"},             // Key gen - Country/Region
      {25, 3, u""},              // Include signer cert in sign
      {48, 2, u"10"},            // Key gen - INNLE
  };
  for (const auto& [n, kind, text] : cases) {
    Info i = ParamInfo(e, n);
    EXPECT_EQ(i.rc, 0) << n;
    EXPECT_EQ(i.kind, kind) << n;
    EXPECT_EQ(i.text, text) << n;
  }
  // The extreme values guard the step from public to internal numbers: an addition or subtraction
  // that wrapped around could otherwise land on a valid parameter.
  for (int32_t n : {0, 49, -1, INT32_MAX, INT32_MAX - 1, INT32_MIN}) {
    int32_t kind = 77, len = 88;
    EXPECT_EQ(e.GetParamInfo(n, kind, nullptr, len), 61) << n;
    EXPECT_EQ(kind, 77);
  }
}

TEST_F(AlgorithmNames, CryptoProParameterList) {
  TCryptoPro11Engine e;
  EXPECT_EQ(e.GetCryptoParamNumber(), 48);
  // One buffer serves every name. A number out of range must therefore write an empty text, or
  // name(49) would still show the name left by name(48).
  std::u16string buf(1100, u'\0');
  auto name = [&](int32_t i) {
    e.GetCryptoParamName(i, buf.data());
    return plat::FromPtr16(buf.data());
  };
  EXPECT_EQ(name(1), u"User UID (Common name)");
  EXPECT_EQ(name(9), u"Last operation key time out");
  EXPECT_EQ(name(10), u"Key gen - Common name");
  EXPECT_EQ(name(25), u"Include signer cert in sign");
  EXPECT_EQ(name(48), u"Key gen - INNLE");
  EXPECT_EQ(name(49), u"");
  EXPECT_EQ(name(0), u"");
  EXPECT_EQ(e.SetCryptoParamValue(49, u"x"), -1);
  EXPECT_EQ(e.SetCryptoParamValue(0, u"x"), -1);

  // The hidden parameters have fixed values whatever a caller tries.
  Set(e, 1, u"Microsoft Base Cryptographic Provider v1.0");
  EXPECT_EQ(e.EngineParam(cpProvider), u"Crypto-Pro Cryptographic Service Provider");
  EXPECT_EQ(e.EngineParam(10), u"1024");
  EXPECT_EQ(e.EngineParam(cpUserUID), u"Microsoft Base Cryptographic Provider v1.0");
  // The locations are read upper-cased, an empty one as "CN".
  const std::pair<std::u16string, std::u16string> locations[] = {{u"", u"CN"}, {u"cn", u"CN"}, {u"ovl_sn", u"OVL_SN"}};
  for (const auto& [in, out] : locations) {
    // Both locations get the same input in each round, so the upper-casing and the "CN" default
    // are checked for each of them.
    Set(e, 20, in);  // User UID Location
    Set(e, 21, in);  // Container Name Location
    EXPECT_EQ(e.EngineParam(cpUIDLocation), out);
    EXPECT_EQ(e.EngineParam(cpContainerNameLocation), out);
  }
  // The public parameter 25 and the engine's own write meet in one entry.
  Set(e, 25, u"Yes");
  EXPECT_EQ(e.EngineParam(cpIncludeSignerCert), u"Yes");
  // The opposite direction: the engine writes and the public getter has to show the new value.
  e.StoreIncludeSignerCert(u"NO");
  e.GetCryptoParamValue(25, buf.data());
  EXPECT_EQ(plat::FromPtr16(buf.data()), u"NO");
}

}  // namespace
}  // namespace zrs
