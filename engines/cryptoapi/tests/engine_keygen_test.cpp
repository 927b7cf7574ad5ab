// What the CryptoAPI engine prepares for key generation: the key-generation record from its
// parameters, the container-number retries, the names of re-keyed keys and the checks before
// the wrapper is asked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "ce_capi2.h"
#include "engine_keygen.h"
#include "param_readers.h"
#include "platform/text.h"
#include "testsupport/temp_folder.h"

namespace zrs {
namespace {

// Covers the parts of key generation that can be checked without making a key.
// ReadKeyGenParameters turns engine parameters into a record, RetryOnExistingContainer repeats a
// creation callback with rising numbers, NewKeyNameFromUID dates a name, and the engine's entry
// points refuse incomplete input. SetUp points ZRS_CAPI_HOME into a temporary folder before a test
// body creates its first engine.
class EngineKeyGen : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZRS_CAPI_HOME", (tmp_.Path() + "/capi").c_str(), 1); }
  static void Set(TCryptoEngine& e, int32_t n, std::u16string_view v) {
    ASSERT_EQ(e.SetCryptoParamValue(n, std::u16string(v).c_str()), 0) << n;
  }
  testsupport::TTempFolder tmp_{"winprov-keygen"};
};

TEST_F(EngineKeyGen, RecordFromParameters) {
  TCryptoAPI20Engine e;
  TKeyGenParameters p;
  ASSERT_EQ(ReadKeyGenParameters(e, p, true), 0);
  EXPECT_EQ(p.KeyLength, 1024u);
  EXPECT_EQ(p.CN, u"New");
  EXPECT_EQ(p.C, u"RU");
  EXPECT_EQ(p.RequestType, "1.2.643.2.2.4");
  EXPECT_EQ(p.Period, 365);
  EXPECT_EQ(p.aKeyUsageOIDs, "1.3.6.1.5.5.7.3.2;1.2.643.2.2.34.2");
  EXPECT_FALSE(p.MakeExportableKey);

  // strict and lenient are the results with the last argument true and false. A bad key length is
  // an error (13) only in strict mode, while a bad period gives 22 in both.
  struct Case {
    int32_t param;  // public number
    std::u16string value;
    int32_t strict, lenient;
  } cases[] = {
      {21, u"", 0, 0},     {21, u" 30 ", 0, 0}, {21, u"30 days", 22, 22},
      {11, u"x", 13, 0},   {11, u"", 13, 0},    {11, u" 2048 ", 0, 0},
  };
  // p is shared by all cases and holds the result of the lenient call when it is inspected, so a
  // key length of 0 shows that an unreadable value overwrites the earlier one.
  for (const Case& c : cases) {
    TCryptoAPI20Engine k;
    Set(k, c.param, c.value);
    EXPECT_EQ(ReadKeyGenParameters(k, p, true), c.strict) << plat::Utf16ToUtf8(c.value);
    EXPECT_EQ(ReadKeyGenParameters(k, p, false), c.lenient) << plat::Utf16ToUtf8(c.value);
    if (c.param == 21 && c.strict == 0) {
      EXPECT_EQ(p.Period, c.value.empty() ? 365 : 30);
    }
    if (c.param == 11) {
      EXPECT_EQ(p.KeyLength, c.value == u" 2048 " ? 2048u : 0u);
    }
  }
  for (const char16_t* yes : {u"true", u"YES", u"да", u" Yes "}) {
    Set(e, 28, yes);
    ASSERT_EQ(ReadKeyGenParameters(e, p, true), 0);
    EXPECT_TRUE(p.MakeExportableKey) << plat::Utf16ToUtf8(yes);
  }
  Set(e, 28, u"1");
  // The loop left the flag true, so this also shows that each reading sets it afresh; a plain 1 is
  // not one of the accepted words.
  ReadKeyGenParameters(e, p, true);
  EXPECT_FALSE(p.MakeExportableKey);
}

TEST_F(EngineKeyGen, ContainerNumbersAreRetriedWhileTheyExist) {
  const int32_t kExists = int32_t(0x8009000Fu);
  std::vector<uint32_t> tried;
  // Scripts the callback: call number k gets entry k of seq, and calls past its end get 0. seq is
  // captured by value because the parameter is gone once the lambda is returned.
  auto answers = [&](std::vector<int32_t> seq) {
    tried.clear();
    return [&, seq](uint32_t n) {
      tried.push_back(n);
      return tried.size() <= seq.size() ? seq[tried.size() - 1] : 0;
    };
  };
  EXPECT_EQ(RetryOnExistingContainer(7, u"2.5.4.3", answers({kExists, kExists, kExists, 0})), 0);
  EXPECT_EQ(tried, (std::vector<uint32_t>{7, 8, 9, 10}));
  // With a ktr_name: location no other number is tried and the first error is returned.
  EXPECT_EQ(RetryOnExistingContainer(7, u"ktr_name:x", answers({kExists, 0})), kExists);
  EXPECT_EQ(tried, std::vector<uint32_t>{7});
  EXPECT_EQ(RetryOnExistingContainer(7, u"2.5.4.3", answers({kExists, 5, 0})), 5);
  EXPECT_EQ(tried.size(), 2u);
  // Counting stops at the top of the signed range: 0x7FFFFFFE is tried once and 0x7FFFFFFF is not
  // tried at all.
  EXPECT_EQ(RetryOnExistingContainer(0x7FFFFFFE, u"2.5.4.3", answers({kExists, 0})), kExists);
  EXPECT_EQ(tried.size(), 1u);
}

TEST_F(EngineKeyGen, NamesOfReKeyedKeysCarryOneDateSuffix) {
  const std::time_t t = 1700000000;
  std::u16string suffix = KeyDateSuffix(t);
  // A blank, two parentheses, ten characters of date, a blank and eight of time make 22.
  ASSERT_EQ(suffix.size(), 22u);
  EXPECT_TRUE(std::regex_match(plat::Utf16ToUtf8(suffix),
                               std::regex(" \\(\\d\\d-\\d\\d-\\d{4} \\d\\d-\\d\\d-\\d\\d\\)")));
  EXPECT_EQ(NewKeyNameFromUID(u"Ivan", t), u"Ivan" + suffix);
  EXPECT_EQ(NewKeyNameFromUID(u"Ivan (01-02-2020 10-11-12)", t), u"Ivan" + suffix);
  // Only a time stamp is replaced: the name keeps its letters and any other parenthesised tail.
  EXPECT_EQ(NewKeyNameFromUID(u"Petrov(01-02-2025 10-11-12)", t), u"Petrov" + suffix);
  // This tail is exactly as long as a date suffix, so length alone must not decide what is cut.
  // The name above has no blank before its stamp, where cutting a fixed 22 characters would take
  // the last letter of Petrov.
  EXPECT_EQ(NewKeyNameFromUID(u"OOO Torg (abcdefghijklmnopqrs)", t), u"OOO Torg (abcdefghijklmnopqrs)" + suffix);
}

TEST_F(EngineKeyGen, ChecksBeforeTheWrapperIsAsked) {
  TCryptoAPI20Engine e;
  Set(e, 22, u"");
  EXPECT_EQ(e.GenerateNewSEK(), 20);
  EXPECT_EQ(e.RemoteGenerateFinish("x"), 20);
  Set(e, 22, u"CN");
  // A blank value counts as missing, and parameter 22 is valid by now, so the answer changes from
  // 20 to 25.
  Set(e, 12, u" ");
  EXPECT_EQ(e.GenerateNewSEK(), 25);
  EXPECT_EQ(e.GenerateNewSSK(), 25);
  EXPECT_EQ(e.RemoteGenerateFinish(nullptr), 23);
  // Starts at a value other than 1 so that the reset is visible even when the call fails.
  int32_t step = 20;
  EXPECT_EQ(e.RemoteGenerateFinishEx(nullptr, step), 23);
  EXPECT_EQ(step, 1);

  // Kind 11: room for 6200 characters.
  int32_t size = 0;
  // A null buffer asks for the size and succeeds; a buffer that is too small gets 5 together with
  // the same size.
  EXPECT_EQ(e.ExportObject(11, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 6200);
  std::string small(100, '\0');
  size = 100;
  EXPECT_EQ(e.ExportObject(11, nullptr, 0, 0, small.data(), size), 5);
  EXPECT_EQ(size, 6200);

  // The step is 1 after the call whatever happens.
  std::string out(46088, '\0');
  step = 25;
  EXPECT_NE(e.RemoteGenerateStartEx(u"", out.data(), step), 0);  // no own certificate here
  EXPECT_EQ(step, 1);
}

}  // namespace
}  // namespace zrs
