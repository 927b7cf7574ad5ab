#include "otp/gost_hash.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "openssl_ref.h"

using namespace zrs;
using otptest::HexBytes;

namespace {

std::string Digest(std::string_view s) { return HexBytes(TGOSTHash().GetStrHash(s)); }

}  // namespace

TEST(GostHash, PublishedVectors) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Only the length block and the sum are compressed for an empty message.
      {"", "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"},
      {"abc", "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
      {"message digest", "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Digest(c.in), c.out) << '"' << c.in << '"';
}

TEST(GostHash, AgreesWithOpenSslGostEngineAcrossBlockBoundaries) {
  otptest::GostEngineDigest ref;
  ASSERT_TRUE(ref.Ok()) << "the OpenSSL GOST engine (libengine-gost-openssl) did not load";
  TGOSTHash h;
  for (size_t len : {1u, 31u, 32u, 33u, 63u, 64u, 65u, 96u, 1000u, 4097u}) {
    std::string data(len, '\0');
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<char>((i * 131 + len) & 0xFF);
    EXPECT_EQ(HexBytes(h.GetStrHash(data)), HexBytes(ref.Digest(data.data(), data.size()))) << len;
  }
  std::string million(1000000, 'a');
  EXPECT_EQ(HexBytes(h.GetStrHash(million)), HexBytes(ref.Digest(million.data(), million.size())));
}

TEST(GostHash, StreamingInPiecesEqualsOneShotAndObjectIsReusable) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  TGOSTHash h;
  const auto whole = h.GetStrHash(data);
  EXPECT_EQ(whole.size(), 32u);
  EXPECT_EQ(h.GetStrHash(data), whole);  // same object, same message, same digest
  EXPECT_EQ(h.GetHash(std::vector<uint8_t>(data.begin(), data.end())), whole);
  for (size_t piece : {1u, 5u, 31u, 32u, 33u, 100u}) {
    h.GostHashReset();
    for (size_t pos = 0; pos < data.size(); pos += piece)
      h.GostHashUpdate(data.data() + pos, std::min(piece, data.size() - pos));
    h.GostHashUpdate(nullptr, 0);
    uint8_t out[32];
    h.GostHashFinal(out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32), whole) << piece;
  }
  // Final resets: the next message starts from scratch.
  uint8_t empty[32];
  h.GostHashFinal(empty);
  EXPECT_EQ(HexBytes(std::vector<uint8_t>(empty, empty + 32)), Digest(""));
}

// 512 MiB + 1 byte is 2^32 + 8 bits: the bit count must carry into its high word. The
// reference is the openssl program with the GOST engine, fed through a pipe while we hash
// the same stream (in this process the engine would run under the sanitizers' memcpy).
TEST(GostHash, BitCountPassing32BitsAgreesWithOpenSsl) {
  // A name of this run's own: other runs of the tests may hash at the same time.
  std::string out = testing::TempDir() + "/gost_big_digest_XXXXXX";
  int fd = mkstemp(out.data());
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string cmd = "openssl dgst -engine gost -md_gost94 -r > '" + out + "' 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  TGOSTHash h;
  // Each mebibyte starts at another offset of one pattern, so no two chunks are equal.
  std::vector<uint8_t> pattern((1 << 20) + 512);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  bool written = true;
  for (size_t c = 0; c < 512; ++c) {
    h.GostHashUpdate(pattern.data() + c, 1 << 20);
    written = written && fwrite(pattern.data() + c, 1, 1 << 20, pipe) == (1u << 20);
  }
  const uint8_t last = 0x5A;
  h.GostHashUpdate(&last, 1);
  written = written && fwrite(&last, 1, 1, pipe) == 1;
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_TRUE(written);
  uint8_t digest[32];
  h.GostHashFinal(digest);
  FILE* f = fopen(out.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  fclose(f);
  std::remove(out.c_str());
  EXPECT_EQ(HexBytes(std::vector<uint8_t>(digest, digest + 32)), std::string(line).substr(0, 64));
}
