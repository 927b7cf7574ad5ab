// Texts that callers hand in as parameter data with a size: they end at their first zero, the
// size bounds the read, and a negative size is refused rather than read as "unbounded".
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zrs
