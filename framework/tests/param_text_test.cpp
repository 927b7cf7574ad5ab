// Texts that callers hand in as parameter data with a size: they end at their first zero, the
// size bounds the read, and a negative size is refused rather than read as "unbounded".
#include <gtest/gtest.h>

#include "framework/crypto_engine.h"
#include "framework/exceptions.h"
#include "framework/rgen_util.h"

namespace zrs {
namespace {

TEST(ParamText, EndsAtTheFirstZeroWithinTheSize) {
  const char16_t folder[] = u"C:\\keys\0tail";
  // The size counts the terminating zero, as callers often pass it.
  EXPECT_EQ(ParamText16(folder, 8 * 2), u"C:\\keys");
  EXPECT_EQ(ParamText16(folder, static_cast<int32_t>(sizeof folder)), u"C:\\keys");
  EXPECT_EQ(ParamText16(folder, 4 * 2), u"C:\\k");
  EXPECT_EQ(ParamText16(folder, 0), u"C:\\keys");
  EXPECT_EQ(ParamText16(nullptr, 10), u"");
  const char bytes[] = {'a', 'b', 0, 'c'};
  EXPECT_EQ(ParamText(bytes, 4), "ab");
  EXPECT_EQ(ParamText(bytes, 1), "a");
}

TEST(ParamText, NegativeSizesAreRefused) {
  // Unterminated within any size: a negative size read "to the zero" would run past the buffer.
  const char16_t unterminated[2] = {u'x', u'y'};
  const char bytes[2] = {'x', 'y'};
  for (int32_t size : {-1, -2, INT32_MIN}) {
    EXPECT_THROW(ParamText16(unterminated, size), Exception) << size;
    EXPECT_THROW(ParamText(bytes, size), Exception) << size;
  }
}

// ExportObject kinds 1 and 5 take a text that the engines read to its zero: a text not ended
// within its stated size reaches them ended, and a negative size never reaches them.
class TTextKindsEngine : public TCryptoEngine {
 public:
  std::u16string seen;
  int32_t calls = 0;
  int32_t ExportOpenKey(int32_t, const void* aParamData, void*, int32_t&) override {
    ++calls;
    seen = aParamData ? static_cast<const char16_t*>(aParamData) : u"(null)";
    return 0;
  }
  int32_t ExportCrlReportByFile(int32_t, const void* aParamData, void*, int32_t&) override {
    ++calls;
    seen = aParamData ? static_cast<const char16_t*>(aParamData) : u"(null)";
    return 0;
  }
};

// Import keys 2, 4, 6, 7, 8 and 10 take a file name or a transfer text the same way.
class TTextImportEngine : public TCryptoEngine {
 public:
  std::u16string seen;
  std::string seen8;
  int32_t calls = 0;
  int32_t Take(const char16_t* t) { return ++calls, seen = t, 0; }
  int32_t Take8(const char* t) { return ++calls, seen8 = t, 0; }
  int32_t IncludePublicKey(const char16_t* t) override { return Take(t); }
  int32_t IncludeCAFile(int32_t, void* t) override { return Take(static_cast<const char16_t*>(t)); }
  int32_t IncludePublicEncodeKey(const char16_t* t) override { return Take(t); }
  int32_t IncludeCRL(const char16_t* t) override { return Take(t); }
  int32_t IncludePublicKeyTransfer(const char* t) override { return Take8(t); }
  int32_t IncludeCACertificateFromTransfer(const char* t) override { return Take8(t); }
};

TEST(ParamText, ImportKeysOfTextsGetThemBoundedBySize) {
  char16_t unterminated[3] = {u'a', u'.', u'b'};
  char unterminated8[3] = {'T', 'R', 'F'};
  for (int32_t key : {2, 4, 6, 10}) {
    SCOPED_TRACE(key);
    TTextImportEngine e;
    EXPECT_EQ(e.Import(key, 0, unterminated, static_cast<int32_t>(sizeof unterminated)), 0);
    EXPECT_EQ(e.seen, u"a.b");
    if (key != 6) {  // a null file name of key 6 stays null for the engine to refuse
      EXPECT_EQ(e.Import(key, 0, nullptr, 0), 0);
      EXPECT_EQ(e.seen, u"");
    }
    e.calls = 0;
    EXPECT_THROW(e.Import(key, 0, unterminated, -2), Exception);
    EXPECT_EQ(e.calls, 0);
  }
  for (int32_t key : {7, 8}) {
    SCOPED_TRACE(key);
    TTextImportEngine e;
    EXPECT_EQ(e.Import(key, 0, unterminated8, 2), 0);
    EXPECT_EQ(e.seen8, "TR");
    char withZero[] = "AB\0CD";
    EXPECT_EQ(e.Import(key, 0, withZero, 0), 0);
    EXPECT_EQ(e.seen8, "AB");
  }
}

TEST(ParamText, ExportKindsOfTextsGetThemBoundedBySize) {
  for (int32_t kind : {1, 5}) {
    SCOPED_TRACE(kind);
    TTextKindsEngine e;
    const char16_t unterminated[3] = {u'U', u'I', u'D'};
    int32_t size = 0;
    EXPECT_EQ(e.ExportObject(kind, unterminated, static_cast<int32_t>(sizeof unterminated), 0, nullptr, size), 0);
    EXPECT_EQ(e.seen, u"UID");
    const char16_t withZero[] = u"AB\0CD";
    EXPECT_EQ(e.ExportObject(kind, withZero, static_cast<int32_t>(sizeof withZero), 0, nullptr, size), 0);
    EXPECT_EQ(e.seen, u"AB");
    EXPECT_EQ(e.ExportObject(kind, withZero, 0, 0, nullptr, size), 0);  // no size: to the zero
    EXPECT_EQ(e.seen, u"AB");
    e.calls = 0;
    EXPECT_THROW(e.ExportObject(kind, unterminated, -1, 0, nullptr, size), Exception);
    EXPECT_EQ(e.calls, 0);
  }
}

}  // namespace
}  // namespace zrs
