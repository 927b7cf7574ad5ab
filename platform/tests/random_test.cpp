#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/random.h"

TEST(Random, FillsLargeAndEmptyBuffersAndDiffersBetweenCalls) {
  EXPECT_TRUE(plat::GetRandomBytes(nullptr, 0));
  std::string a(1 << 20, '\0'), b(1 << 20, '\0');
  ASSERT_TRUE(plat::GetRandomBytes(a.data(), a.size()));
  ASSERT_TRUE(plat::GetRandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // Every byte value shows up in a megabyte of random data; a zero-filled tail would not.
  std::set<unsigned char> seen(a.begin(), a.end());
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_NE(a.substr(a.size() - 64), std::string(64, '\0'));
}
