#include "otp/gost_hash.h"

#include <gtest/gtest.h>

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

// 512 MiB + 1 byte is 2^32 + 8 bits: the bit count must carry into its high word.
TEST(GostHash, BitCountPassing32BitsAgreesWithOpenSsl) {
  otptest::GostEngineDigest ref;
  ASSERT_TRUE(ref.Ok());
  TGOSTHash h;
  ref.Init();
  std::vector<uint8_t> chunk(1 << 20);
  for (size_t c = 0; c < 512; ++c) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 13 + c);
    h.GostHashUpdate(chunk.data(), chunk.size());
    ref.Update(chunk.data(), chunk.size());
  }
  const uint8_t last = 0x5A;
  h.GostHashUpdate(&last, 1);
  ref.Update(&last, 1);
  uint8_t out[32];
  h.GostHashFinal(out);
  EXPECT_EQ(HexBytes(std::vector<uint8_t>(out, out + 32)), HexBytes(ref.Final()));
}
