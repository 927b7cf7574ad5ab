// Base64 coders, MIME buffer routines and the pointer stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "framework/base64.h"
#include "framework/mime_code.h"
#include "framework/pointer_stream.h"
#include "platform/text.h"
#include "strings_test_util.h"

namespace zrs {
namespace {

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Decode(std::string_view text) {
  auto v = DecodeBase64(text);
  return std::string(v.begin(), v.end());
}

// Output of a shell command, or nullopt-like empty with ok=false.
bool RunCommand(const std::string& cmd, std::string& out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char buf[65536];
  size_t n;
  out.clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0;
}

struct CodecCase {
  std::string bytes;
  std::string text;
};

TEST(Base64, KnownVectorsBothWays) {
  const CodecCase cases[] = {
      {"", ""},           {"a", "YQ=="},         {"ab", "YWI="},          {"abc", "YWJj"},
      {"f", "Zg=="},      {"fo", "Zm8="},        {"foo", "Zm9v"},         {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\0\0", 3), "AAAA"},
      {"\xFF\xFE\xFD", "//79"}, {"\xFB\xFF", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes.data(), c.bytes.size()), c.text) << c.text;
    EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, EncoderMatchesCoreutilsByteForByte) {
  strtest::TempFolder tmp;
  size_t lengths[] = {1, 2, 3, 4, 5, 57, 58, 509, 510, 511, 512, 1019, 1020, 4096, 65537, 100003};
  for (size_t i = 0; i < std::size(lengths); ++i) {
    std::string data = RandomBytes(lengths[i], static_cast<uint32_t>(i + 1));
    tmp.Write("in.bin", data);
    std::string expected;
    ASSERT_TRUE(RunCommand("base64 -w0 '" + tmp.Unix("in.bin") + "'", expected)) << "coreutils base64 missing";
    EXPECT_EQ(EncodeBase64(data.data(), data.size()), expected) << "length " << lengths[i];
    EXPECT_EQ(Decode(expected), data) << "length " << lengths[i];
  }
}

// Wrapped coreutils output in the shapes that files and mail bring: 64 and 76 columns, CR LF,
// blanks and tabs between lines and inside them.
TEST(Base64, DecodesWrappedTextWithCrLfAndStrayBlanks) {
  strtest::TempFolder tmp;
  std::string data = RandomBytes(5000, 77);
  tmp.Write("in.bin", data);
  for (int width : {64, 76}) {
    std::string wrapped;
    ASSERT_TRUE(RunCommand("base64 -w" + std::to_string(width) + " '" + tmp.Unix("in.bin") + "'", wrapped));
    std::string crlf, blanks;
    for (char c : wrapped) {
      if (c == '\n') {
        crlf += "\r\n";
        blanks += " \r\n\t ";
      } else {
        crlf += c;
        blanks += c;
        if (blanks.size() % 23 == 0) blanks += ' ';
      }
    }
    EXPECT_EQ(Decode(wrapped), data) << width;
    EXPECT_EQ(Decode(crlf), data) << width;
    EXPECT_EQ(Decode(blanks), data) << width;
    EXPECT_EQ(Decode("\r\n  " + crlf + "\r\n\r\n"), data) << width;
  }
}

TEST(Base64, DecoderEdgeCases) {
  const CodecCase cases[] = {
      {"a", "YQ"},              // unfinished group of two
      {"a", "YQ="},             // padding cut short
      {"ab", "YWI"},            // unfinished group of three
      {"", "Y"},                // a single character decodes to nothing
      {"aa", "YQ==YQ=="},       // each group of four stands for itself
      {"a", "Y!Q@=#="},         // characters outside the alphabet are skipped
      {"", "===="},             // padding alone
      {"", " \r\n\t"},          // nothing accepted
      {"abc", "\x80\xFFYWJj\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

TEST(Base64, IncrementalDecoderAgreesAtEverySplit) {
  std::string data = RandomBytes(300, 5);
  std::string text = EncodeBase64(data.data(), data.size());
  for (size_t i = 40; i < text.size(); i += 61) text.insert(i, "\r\n");
  for (size_t split = 0; split <= text.size(); split += 7) {
    Base64Decoder dec;
    std::vector<uint8_t> out(dec.MaxOutput(text.size()) + 8);
    size_t n = dec.Update(text.data(), split, out.data());
    n += dec.Update(text.data() + split, text.size() - split, out.data() + n);
    n += dec.Finish(out.data() + n);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(n)), data) << split;
  }
}

TEST(Base64, EncoderWritesOneLine) {
  std::string data = RandomBytes(511, 9);
  std::string text = EncodeBase64(data.data(), data.size());
  EXPECT_EQ(text.size(), 684u);
  EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
}

TEST(Base64, StreamsFromPositionAcrossChunks) {
  std::string data = RandomBytes(200000, 11);
  TMemoryStream in(data);
  in.SetPosition(1000);
  TMemoryStream text;
  EncodeStream(in, text);
  EXPECT_EQ(text.View(), EncodeBase64(data.data() + 1000, data.size() - 1000));

  // Wrapped text through the stream decoder.
  std::string wrapped(text.View());
  for (size_t i = 64; i < wrapped.size(); i += 66) wrapped.insert(i, "\r\n");
  TMemoryStream win(wrapped), out;
  DecodeStream(win, out);
  EXPECT_EQ(out.View(), std::string_view(data).substr(1000));
}

TEST(Base64, EncodeStringUsesCodePage1251) {
  std::u16string text = u"Подпись OK";
  std::string ansi = plat::Utf16ToCp1251(text);
  ASSERT_EQ(ansi.size(), text.size());
  std::string expected = EncodeBase64(ansi.data(), ansi.size());
  EXPECT_EQ(EncodeString(text), std::u16string(expected.begin(), expected.end()));
  EXPECT_EQ(MimeEncodeString(text), EncodeString(text));
  EXPECT_EQ(MimeEncodeAnsi(ansi), expected);
  EXPECT_EQ(MimeEncodeAnsiToString(ansi), std::u16string(expected.begin(), expected.end()));
}

TEST(MimeCode, BufferRoutines) {
  void* out = reinterpret_cast<void*>(1);
  int32_t len = 99;
  EncodeBuffer("abc", 0, out, len);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0);
  EncodeBuffer(nullptr, 5, out, len);
  EXPECT_EQ(out, nullptr);

  EncodeBuffer("abcd", 4, out, len);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(out), static_cast<size_t>(len)), "YWJjZA==");
  void* bytes = nullptr;
  int32_t size = 0;
  DecodeBuffer(out, len, bytes, size);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(bytes), static_cast<size_t>(size)), "abcd");
  FreeMimeBuffer(out);
  FreeMimeBuffer(bytes);

  EXPECT_EQ(MimeEncodeBuffer("a", 1), "YQ==");
  EXPECT_EQ(MimeEncodeBuffer(nullptr, 1), "");
  EXPECT_EQ(MimeEncodeBuffer("a", 0), "");
}

TEST(MimeCode, InputThatDecodesToNothing) {
  const std::string blanks = "     ";
  void* out = reinterpret_cast<void*>(1);
  int32_t size = 7;
  try {
    DecodeBuffer(blanks.data(), static_cast<int32_t>(blanks.size()), out, size);
    FAIL() << "no exception";
  } catch (const EMimeException& e) {
    EXPECT_EQ(e.Message(), u"Error mime decode");
    EXPECT_STREQ(e.ClassName(), "EMimeException");
  }
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0);

  out = reinterpret_cast<void*>(1);
  size = 7;
  SafeDecodeBuffer(blanks.data(), static_cast<int32_t>(blanks.size()), out, size);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0);

  EXPECT_THROW(MimeDecodeBytes(blanks), EMimeException);
  EXPECT_TRUE(MimeDecodeBytes("").empty());
  EXPECT_EQ(MimeDecodeBytes("YQ==").size(), 1u);

  SafeEncodeBuffer(nullptr, -1, out, size);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0);
}

TEST(PointerStream, NeverWritesPastTheBlock) {
  char block[8] = {'0', '1', '2', '3', '4', '5', '6', '7'};
  char guard[4] = {'g', 'g', 'g', 'g'};
  TPointerStream s(static_cast<void*>(block), 6);
  EXPECT_EQ(s.GetSize(), 6);
  s.SetPosition(2);
  EXPECT_EQ(s.Write("ab", 2), 2);
  EXPECT_EQ(s.GetPosition(), 4);
  try {
    s.Write("xyz", 3);
    FAIL() << "no exception";
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message(), u"Out of memory while expanding memory stream");
  }
  EXPECT_EQ(std::string(block, 8), "01ab4567");  // nothing of the refused write landed
  EXPECT_EQ(std::string(guard, 4), "gggg");
  EXPECT_EQ(s.Write("yz", 2), 2);
  EXPECT_EQ(std::string(block, 8), "01abyz67");

  s.SetPosition(0);
  char buf[10];
  EXPECT_EQ(s.Read(buf, 10), 6);
  EXPECT_EQ(std::string(buf, 6), "01abyz");

  const char ro[3] = {'a', 'b', 'c'};
  TPointerStream r(static_cast<const void*>(ro), 3);
  EXPECT_THROW(r.Write("x", 1), EStreamError);
  TMemoryStream sink;
  EncodeStream(r, sink);
  EXPECT_EQ(sink.View(), "YWJj");
}

}  // namespace
}  // namespace zrs
