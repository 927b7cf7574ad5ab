// File, numbered-file, hex, output-buffer, PEM, text and UID-list routines.
#include "framework/rgen_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>
#include <tuple>

#include "framework/cr_types.h"
#include "framework/zr_ansi_strings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "strings_test_util.h"

namespace zrs {
namespace {

using strtest::LogCapture;
using strtest::TempFolder;

std::string Narrow(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

TEST(AppendDirDelimiter, Table) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"", u""},         {u"c", u"c:\\"},          {u"Z", u"Z:\\"},     {u"1", u"1\\"},
      {u"C:\\x", u"C:\\x\\"}, {u"C:\\x\\", u"C:\\x\\"}, {u"ab", u"ab\\"}, {u"\\", u"\\"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(AppendDirDelimiter(in), out) << Narrow(in);
}

TEST(JoinPath, Table) {
  const std::tuple<std::u16string, std::u16string, std::u16string> cases[] = {
      {u"", u"f.txt", u"f.txt"},       {u"C:\\d", u"f", u"C:\\d\\f"}, {u"C:\\d\\", u"f", u"C:\\d\\f"},
      {u"/tmp/d/", u"f", u"/tmp/d/f"}, {u"d", u"", u"d\\"},
  };
  for (const auto& [dir, name, out] : cases) EXPECT_EQ(JoinPath(dir, name), out) << Narrow(dir);
}

TEST(CreateDirTree, CreatesEveryMissingParent) {
  TempFolder tmp;
  std::u16string deep = tmp.Win("a/b/c/d") + u"\\";
  EXPECT_TRUE(CreateDirTree(deep));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Unix("a/b/c/d")));
  EXPECT_TRUE(CreateDirTree(tmp.Win("a/b")));  // already there
  EXPECT_FALSE(CreateDirTree(u""));
  EXPECT_TRUE(CreateDirTree(u"C:"));  // a drive
  tmp.Write("file", "x");
  EXPECT_FALSE(CreateDirTree(tmp.Win("file/sub")));  // a file stands in the way
}

// Folders and numbered files hold keys: with the usual umask 022 and a key folder already
// there at 0755, what is made here is the user's only; the folder already there is left as it is.
TEST(CreateDirTree, NewFoldersAndNumberedFilesAreTheUsersOnly) {
  namespace fs = std::filesystem;
  const mode_t oldMask = ::umask(022);
  TempFolder tmp;
  fs::create_directories(tmp.Unix("keys"));
  fs::permissions(tmp.Unix("keys"), fs::perms(0755));
  ASSERT_TRUE(CreateDirTree(tmp.Win("keys/a/KEYS") + u"\\"));
  EXPECT_EQ(fs::status(tmp.Unix("keys")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(tmp.Unix("keys/a")).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(tmp.Unix("keys/a/KEYS")).permissions(), fs::perms(0700));
  const std::u16string sk = WriteNumberedFile(tmp.Win("keys/a/KEYS"), u"sk*.sec", "key");
  ASSERT_FALSE(sk.empty());
  EXPECT_EQ(fs::status(plat::MapPath(sk)).permissions(), fs::perms(0600));
  tmp.Write("in.cer", "cert");
  const std::u16string copy = CopyToNumberedFile(tmp.Win("in.cer"), tmp.Win("keys"), u"ca*.cer");
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(fs::status(plat::MapPath(copy)).permissions(), fs::perms(0600));
  ::umask(oldMask);
}

TEST(ReadFileToBuffer, CapacityDecides) {
  TempFolder tmp;
  tmp.Write("f.bin", "0123456789");
  char buf[16] = {};
  uint32_t size = 9;
  EXPECT_FALSE(ReadFileToBuffer(tmp.Win("f.bin"), buf, size));
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(buf[0], '\0');
  size = 10;
  EXPECT_TRUE(ReadFileToBuffer(tmp.Win("f.bin"), buf, size));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  size = sizeof buf;
  EXPECT_TRUE(ReadFileToBuffer(tmp.Win("F.BIN"), buf, size));  // names without case
  EXPECT_EQ(size, 10u);
}

TEST(ReadFileToBuffer, MissingFileIsLogged) {
  TempFolder tmp;
  LogCapture log;
  char buf[4];
  uint32_t size = 4;
  std::u16string name = tmp.Win("none.bin");
  EXPECT_FALSE(ReadFileToBuffer(name, buf, size));
  auto lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(u"Read file " + name + u" error.\r\n", 0), 0u) << Narrow(lines[0]);
  EXPECT_GT(lines[0].size(), (u"Read file " + name + u" error.\r\n").size());
}

TEST(WriteBufferToFile, ReplacesTheFile) {
  TempFolder tmp;
  tmp.Write("out.bin", "old contents that are longer");
  EXPECT_TRUE(WriteBufferToFile(tmp.Win("out.bin"), "new", 3));
  EXPECT_EQ(tmp.Read("out.bin"), "new");
  EXPECT_TRUE(WriteBufferToFile(tmp.Win("empty.bin"), nullptr, 0));
  EXPECT_EQ(tmp.Read("empty.bin"), "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Path()), {}), 2);  // no temporaries left
}

// A replaced file keeps its permissions and a link stays a link; new files are the user's only.
TEST(WriteBufferToFile, KeepsModeAndLinksAndMakesNewFilesPrivate) {
  namespace fs = std::filesystem;
  TempFolder tmp;
  tmp.Write("shared.txt", "old");
  fs::permissions(tmp.Unix("shared.txt"), fs::perms(0640));
  tmp.Write("real.bin", "old");
  fs::create_symlink("real.bin", tmp.Unix("link.bin"));
  const std::u16string files[] = {tmp.Win("shared.txt"), tmp.Win("link.bin"), tmp.Win("new.key")};
  for (const auto& f : files) EXPECT_TRUE(WriteBufferToFile(f, "new", 3)) << Narrow(f);
  EXPECT_EQ(fs::status(tmp.Unix("shared.txt")).permissions(), fs::perms(0640));
  EXPECT_TRUE(fs::is_symlink(tmp.Unix("link.bin")));
  EXPECT_EQ(tmp.Read("real.bin"), "new");
  EXPECT_EQ(fs::status(tmp.Unix("new.key")).permissions(), fs::perms(0600));
  EXPECT_EQ(CopyFileViaMemory(tmp.Win("shared.txt"), tmp.Win("copy.txt")), 1);
  EXPECT_EQ(fs::status(tmp.Unix("copy.txt")).permissions(), fs::perms(0600));
}

// A write that fails half-way (here: the file-size limit) must leave the old file whole.
TEST(WriteBufferToFile, FailedWriteKeepsTheOldFile) {
  TempFolder tmp;
  tmp.Write("keep.bin", "precious");
  LogCapture log;
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string big(100000, 'x');
  bool ok = WriteBufferToFile(tmp.Win("keep.bin"), big.data(), static_cast<uint32_t>(big.size()));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(tmp.Read("keep.bin"), "precious");
  auto lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(u"Write file " + tmp.Win("keep.bin") + u" error.\r\n", 0), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Path()), {}), 1);
}

TEST(CopyFileViaMemory, CopiesOrLeavesTheTargetAlone) {
  TempFolder tmp;
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  tmp.Write("src.bin", data);
  tmp.Write("dst.bin", "old");
  EXPECT_EQ(CopyFileViaMemory(tmp.Win("src.bin"), tmp.Win("dst.bin")), 1);
  EXPECT_EQ(tmp.Read("dst.bin"), data);
  tmp.Write("dst2.bin", "old");
  EXPECT_EQ(CopyFileViaMemory(tmp.Win("missing.bin"), tmp.Win("dst2.bin")), 0);
  EXPECT_EQ(tmp.Read("dst2.bin"), "old");
  EXPECT_EQ(CopyFileViaMemory(tmp.Win("missing.bin"), tmp.Win("dst3.bin")), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp.Unix("dst3.bin")));
}

TEST(GetNextFileNumber, Table) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::u16string mask;
    int32_t expected;
  };
  const Case cases[] = {
      {{"key001.dat", "key017.dat"}, {}, u"key*.dat", 18},
      {{}, {}, u"key*.dat", 1},
      {{"KEY020.DAT", "key3.dat"}, {}, u"key*.dat", 21},                 // names without case
      {{"key12abc.dat", "key5.dat"}, {}, u"key*.dat", 6},                // digits only
      {{"key5.dat", "key9x.dat"}, {"key99.dat"}, u"key*.dat", 6},         // directories skipped
      {{"c7.cer", "c8.crl", "ca30.cer", "c.cer"}, {}, u"c*.cer", 8},      // "ca30" is no number
      {{"sk000012.sec"}, {}, u"sk*.sec", 13},
      {{"key1.dat"}, {}, u"key.dat", 0},                                  // no "*"
      {{"key99999999999999.dat", "key4.dat"}, {}, u"key*.dat", 5},        // too large to count
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    for (const auto& f : c.files) tmp.Write(f, "x");
    for (const auto& d : c.dirs) tmp.MakeDir(d);
    EXPECT_EQ(GetNextFileNumber(tmp.Path16(), c.mask), c.expected) << Narrow(c.mask) << " " << c.files.size();
  }
  EXPECT_EQ(GetNextFileNumber(u"/nonexistent/zrs/dir", u"key*.dat"), 0);
}

TEST(GetNextExtNumber, Table) {
  TempFolder tmp;
  EXPECT_EQ(GetNextExtNumber(tmp.Path16(), u"log"), 1);
  for (const char* f : {"log.001", "LOG.010", "log.abc", "log.7", "other.050", "log.x20"}) tmp.Write(f, "x");
  EXPECT_EQ(GetNextExtNumber(tmp.Path16(), u"log"), 11);
  EXPECT_EQ(GetNextExtNumber(tmp.Win("missing"), u"log"), 0);
}

TEST(NumberedFiles, ConcurrentWritersNeverShareAFile) {
  TempFolder tmp;
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::u16string>> names(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string data = "writer " + std::to_string(t) + " file " + std::to_string(i);
        names[t].push_back(WriteNumberedFile(tmp.Path16(), u"c*.cer", data));
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::u16string> all;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const auto& n = names[t][i];
      ASSERT_FALSE(n.empty());
      all.insert(n);
      std::string rel = Narrow(plat::ExtractFileName(n));
      EXPECT_EQ(tmp.Read(rel), "writer " + std::to_string(t) + " file " + std::to_string(i));
    }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(GetNextFileNumber(tmp.Path16(), u"c*.cer"), kThreads * kEach + 1);
}

std::u16string SixDigits(int32_t n) {
  std::u16string s = PlainFileNumber(n);
  return std::u16string(s.size() < 6 ? 6 - s.size() : 0, u'0') + s;
}

TEST(NumberedFiles, FormatAndMoveWithoutReplacing) {
  TempFolder tmp;
  tmp.Write("KEYS/sk000004.sec", "four");
  EXPECT_EQ(WriteNumberedFile(tmp.Win("KEYS"), u"sk*.sec", "five", SixDigits), tmp.Win("KEYS/sk000005.sec"));
  EXPECT_EQ(tmp.Read("KEYS/sk000005.sec"), "five");

  tmp.Write("crl/crl1.crl", "one");
  tmp.Write("in.crl", "two");
  EXPECT_EQ(MoveToNumberedFile(tmp.Win("in.crl"), tmp.Win("crl"), u"crl*.crl"), tmp.Win("crl/crl2.crl"));
  EXPECT_EQ(tmp.Read("crl/crl1.crl"), "one");
  EXPECT_EQ(tmp.Read("crl/crl2.crl"), "two");
  EXPECT_FALSE(std::filesystem::exists(tmp.Unix("in.crl")));
  EXPECT_EQ(MoveToNumberedFile(tmp.Win("in.crl"), tmp.Win("crl"), u"crl*.crl"), u"");
  EXPECT_EQ(WriteNumberedFile(tmp.Win("nodir"), u"c*.cer", "x"), u"");

  tmp.Write("ca/ca1.cer", "root");
  tmp.Write("new.cer", "issuer");
  EXPECT_EQ(CopyToNumberedFile(tmp.Win("new.cer"), tmp.Win("ca"), u"ca*.cer"), tmp.Win("ca/ca2.cer"));
  EXPECT_EQ(tmp.Read("ca/ca2.cer"), "issuer");
  EXPECT_EQ(tmp.Read("new.cer"), "issuer");
  EXPECT_EQ(CopyToNumberedFile(tmp.Win("gone.cer"), tmp.Win("ca"), u"ca*.cer"), u"");
  EXPECT_FALSE(std::filesystem::exists(tmp.Unix("ca/ca3.cer")));
}

TEST(FindFilesByExtension, RecursionCaseAndDotNames) {
  TempFolder tmp;
  for (const char* f : {"a.cer", "b.CER", "c.crl", "xcer", ".hidden.cer", "sub/d.cer", "sub/deeper/e.Cer",
                        ".dot/f.cer"})
    tmp.Write(f, "x");
  std::vector<std::u16string> top, all;
  FindFilesByExtension(tmp.Path16(), u"cer", top, TDirRecursion::drTopOnly);
  FindFilesByExtension(tmp.Path16(), u"CER", all, TDirRecursion::drRecursive);
  std::sort(top.begin(), top.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(top, (std::vector<std::u16string>{tmp.Win("a.cer"), tmp.Win("b.CER"), tmp.Win("xcer")}));
  EXPECT_EQ(all, (std::vector<std::u16string>{tmp.Win("a.cer"), tmp.Win("b.CER"), tmp.Win("sub/d.cer"),
                                              tmp.Win("sub/deeper/e.Cer"), tmp.Win("xcer")}));
  std::vector<std::u16string> none{u"kept"};
  FindFilesByExtension(tmp.Win("missing"), u"cer", none, TDirRecursion::drRecursive);
  EXPECT_EQ(none.size(), 1u);
}

TEST(IntToStrPad, KeepsEveryDigit) {
  const std::tuple<int32_t, std::u16string, std::u16string> cases[] = {
      {0, u"000", u"00000"},     {7, u"007", u"00007"},         {42, u"042", u"00042"},
      {999, u"999", u"00999"},   {1000, u"1000", u"01000"},     {12345, u"12345", u"12345"},
      {123456, u"123456", u"123456"},
  };
  for (const auto& [n, p3, p5] : cases) {
    EXPECT_EQ(IntToStrPad3(n), p3) << n;
    EXPECT_EQ(IntToStrPad5(n), p5) << n;
  }
}

TEST(StripTimeStampSuffix, Table) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"Key (01-02-2023 10-20-30)", u"Key"},
      {u"Ivanov I.I. (31-12-1999 23-59-59)", u"Ivanov I.I."},
      {u"Key", u"Key"},
      {u"Key (01-02-2023 10-20-30", u"Key (01-02-2023 10-20-30"},
      {u"Key [01-02-2023 10-20-30)", u"Key [01-02-2023 10-20-30)"},
      {u"(01-02-2023 10-20-30)", u""},
      // Only the stamp goes: a name that touches it keeps every letter.
      {u"Petrov(01-02-2025 10-11-12)", u"Petrov"},
      {u"Petrov (01-02-2025 10-11-12) (17-12-2026 09-05-07)", u"Petrov (01-02-2025 10-11-12)"},
      // A parenthesised tail that is no time stamp belongs to the name.
      {u"OOO Torg (abcdefghijklmnopqrs)", u"OOO Torg (abcdefghijklmnopqrs)"},
      {u"OOO Torg (01-02-2025 10:11:12)", u"OOO Torg (01-02-2025 10:11:12)"},
      {u"OOO Torg (1-02-2025 10-11-123)", u"OOO Torg (1-02-2025 10-11-123)"},
      {u"Иванов (31-12-1999 23-59-59)", u"Иванов"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StripTimeStampSuffix(in), out) << Narrow(in);
}

TEST(BufferToHex, Layouts) {
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += static_cast<char>(i);
  struct Case {
    std::string bytes;
    int32_t group, line;
    std::string hex;
  };
  const Case cases[] = {
      {"\x01\xAB", 255, 255, "01AB"},
      {"", 255, 255, ""},
      {nine, 2, 4, "0001 0203 \r\n0405 0607 \r\n08"},
      {nine, 3, 0, "000102 030405 060708"},
      {nine, 0, 4, "00010203\r\n04050607\r\n08"},
      {nine, 4, 6, "00010203 0405\r\n0607 08"},
      {"\xDE\xAD\xBE\xEF", 1, 1, "DE \r\nAD \r\nBE \r\nEF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BufferToHex(c.bytes.data(), c.bytes.size(), c.group, c.line), c.hex) << c.group << "/" << c.line;
    EXPECT_EQ(BufferToHexStr(c.bytes.data(), c.bytes.size(), c.group, c.line),
              std::u16string(c.hex.begin(), c.hex.end()));
  }
  std::string b300(300, '\x5A');
  std::string h = BufferToHex(b300.data(), b300.size(), 255, 255);
  EXPECT_EQ(h.size(), 600u + 3);
  EXPECT_EQ(h.substr(508, 7), "5A \r\n5A");
  std::string b255(255, '\x11');
  EXPECT_EQ(BufferToHex(b255.data(), 255, 255, 255), std::string(510, '1'));
}

TEST(BufferToHex, ReversedForLittleEndianSerials) {
  const uint8_t serial[] = {0x01, 0x02, 0xA0, 0xFF};
  EXPECT_EQ(ReversedBufferToHex(serial, 4), u"FFA00201");
  EXPECT_EQ(ReversedBufferToHex(serial, 0), u"");
}

TEST(CopyToOutBuffer, SizeQueryProtocol) {
  const char src[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  struct Case {
    bool withDst;
    int32_t capacity;
    int32_t result;
    int32_t sizeAfter;
    bool copied;
  };
  const Case cases[] = {
      {false, 0, 0, 10, false},     // size query
      {false, 5, 0, 10, false},
      {true, 9, -25, 10, false},    // too small: the caller's code, nothing copied
      {true, 0, -25, 10, false},
      {true, -3, -25, 10, false},   // a negative capacity is no capacity
      {true, 10, 0, 10, true},
      {true, 64, 0, 10, true},
  };
  for (const auto& c : cases) {
    char dst[12];
    std::fill(std::begin(dst), std::end(dst), '#');
    int32_t size = c.capacity;
    EXPECT_EQ(CopyToOutBuffer(-25, src, sizeof src, c.withDst ? dst : nullptr, &size), c.result) << c.capacity;
    EXPECT_EQ(size, c.sizeAfter);
    EXPECT_EQ(std::string(dst, 10) == std::string(src, 10), c.copied) << c.capacity;
    EXPECT_EQ(dst[10], '#');
    EXPECT_EQ(dst[11], '#');
  }
  uint32_t usize = 9;
  char dst[10];
  EXPECT_EQ(CopyToOutBuffer(-7, src, sizeof src, dst, &usize), -7);
  EXPECT_EQ(usize, 10u);
  usize = 10;
  EXPECT_EQ(CopyToOutBuffer(-7, src, sizeof src, dst, &usize), 0);
  EXPECT_EQ(std::string(dst, 10), std::string(src, 10));

  // Faults of the caller are results, never crashes.
  EXPECT_EQ(CopyToOutBuffer(-7, src, sizeof src, dst, static_cast<int32_t*>(nullptr)), -7);
  int32_t size = 10;
  EXPECT_EQ(CopyToOutBuffer(-7, nullptr, 4, dst, &size), -7);
  EXPECT_EQ(size, 10);
  size = 0;
  EXPECT_EQ(CopyToOutBuffer(-7, nullptr, 0, dst, &size), 0);
  EXPECT_EQ(size, 0);
}

TEST(CopyToOutBufferEx, RawOrHexText) {
  const uint8_t src[] = {0x01, 0xAB};
  int32_t size = 0;
  EXPECT_EQ(CopyToOutBufferEx(-13, src, 2, nullptr, &size, TOutType::otHex), 0);
  EXPECT_EQ(size, 8);
  char16_t text[4] = {};
  size = 7;
  EXPECT_EQ(CopyToOutBufferEx(-13, src, 2, text, &size, OutTypeFromInt(0)), -13);
  EXPECT_EQ(size, 8);
  size = 8;
  EXPECT_EQ(CopyToOutBufferEx(-13, src, 2, text, &size, OutTypeFromInt(7)), 0);
  EXPECT_EQ(std::u16string(text, 4), u"01AB");
  uint8_t raw[2] = {};
  uint32_t usize = 2;
  EXPECT_EQ(CopyToOutBufferEx(-13, src, 2, raw, &usize, OutTypeFromInt(1)), 0);
  EXPECT_EQ(usize, 2u);
  EXPECT_EQ(raw[1], 0xAB);
  EXPECT_EQ(CopyToOutBufferEx(-13, src, 2, raw, static_cast<uint32_t*>(nullptr), TOutType::otRaw), -13);
}

TEST(DetectPemEnvelope, Table) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string req = "-----BEGIN CERTIFICATE REQUEST-----\nMIIC\n-----END CERTIFICATE REQUEST-----\n";
  struct Case {
    std::string text;
    int32_t pos;
    std::string begin, end;
  };
  const Case cases[] = {
      {cert, 1, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"},
      {req, 1, "-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----"},
      {req + cert, static_cast<int32_t>(req.size()) + 1, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"},
      {"xx-----BEGIN PKCS7-----", 3, "-----BEGIN PKCS7-----", "-----END PKCS7-----"},
      {"-----BEGIN NEW CERTIFICATE REQUEST-----", 1, "-----BEGIN NEW CERTIFICATE REQUEST-----",
       "-----END NEW CERTIFICATE REQUEST-----"},
      {"\r\n-----BEGIN X509 CRL-----", 3, "-----BEGIN X509 CRL-----", "-----END X509 CRL-----"},
      {"MIIBIjANBgkq", 0, "", ""},
      {"-----BEGIN PUBLIC KEY-----", 0, "", ""},
  };
  for (const auto& c : cases) {
    std::string b = "stale", e = "stale";
    EXPECT_EQ(DetectPemEnvelope(c.text, b, e), c.pos) << c.text;
    EXPECT_EQ(b, c.begin);
    EXPECT_EQ(e, c.end);
  }
}

TEST(TextHelpers, InverseUnicode) {
  const uint8_t be[] = {0x04, 0x1F, 0x00, 0x41};
  EXPECT_EQ(GetStringFromInverseUnicode(be, 4), u"ПA");
  EXPECT_EQ(GetStringFromInverseUnicode(be, 0), u"");
  EXPECT_EQ(GetStringFromInverseUnicode(be, 1), u"");
  try {
    GetStringFromInverseUnicode(be, 3);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Error in GetStringFromInverseUnicode: invalid length");
  }
}

TEST(TextHelpers, SmallConversions) {
  EXPECT_EQ(EncodeNameAndData("abc", "a", 1), "YWJj\r\nYQ==");
  const std::pair<std::string, std::string> serials[] = {
      {"00A1b2", "a1b2"}, {"0000", ""}, {"ABC", "abc"}, {"0\xC0\xC1", "\xE0\xE1"}, {"", ""}};
  for (const auto& [in, out] : serials) EXPECT_EQ(NormalizeTokenSerial(in), out) << in;
  EXPECT_EQ(JoinReaderDevice("Zr Reader 0", "eToken"), "[Zr Reader 0]:eToken");
  EXPECT_EQ(JoinReaderDevice("", "eToken"), "eToken");
  const std::vector<uint8_t> bytes{1, 2, 3};
  EXPECT_EQ(CopyBytes(bytes), bytes);
  EXPECT_EQ(BufferToBytes(bytes.data(), 2), (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(BufferToBytes(nullptr, 2).empty());
  EXPECT_TRUE(BufferToBytes(bytes.data(), -1).empty());
  struct Rec {
    int32_t a;
    char b[12];
  };
  Rec recs[3];
  EXPECT_EQ(GetItemPtr(recs, 2, sizeof(Rec)), &recs[2]);
  EXPECT_EQ(GetItemPtr(static_cast<const void*>(recs), 0, sizeof(Rec)), &recs[0]);
}

TEST(TextHelpers, UrlEncodeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09", "AZaz09"},
      {"!$'()*-.@_", "!$'()*-.@_"},
      {"a b", "a+b"},
      {"a+b=c&d/e", "a%2bb%3dc%26d%2fe"},
      {"\xCF\xF0\x0A", "%cf%f0%0a"},
      {"~%", "%7e%25"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UrlEncodeText(in), out) << in;
}

TEST(DecodeUIDsList, Pieces) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> pieces;
  };
  const Case cases[] = {
      {u"", {}},
      {u"a", {u"a"}},
      {u";a", {u"", u"a"}},
      {u"a;", {u"a", u""}},
      {u"a;;b", {u"a", u"", u"b"}},
      {u";", {u"", u""}},
      {u"ETOKEN:1;ETOKEN:2", {u"ETOKEN:1", u"ETOKEN:2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> list{u"kept"};
    EXPECT_EQ(DecodeUIDsList(c.text, list), static_cast<int32_t>(c.pieces.size())) << Narrow(c.text);
    std::vector<std::u16string> expected{u"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(list, expected);
  }
  TZrANSIStringList ansi;
  ansi.Add("kept");
  EXPECT_EQ(DecodeUIDsList(u"Иванов;;Petrov", ansi), 3);
  ASSERT_EQ(ansi.Count(), 4);
  EXPECT_EQ(ansi[1], plat::Utf16ToCp1251(u"Иванов"));
  EXPECT_EQ(ansi[2], "");
}

TEST(CrTypes, GostAlgorithmOids) {
  const std::tuple<std::string, bool, bool> cases[] = {
      {"1.3.6.1.4.1.5849.1.1.5", true, false}, {"1.3.6.1.4.1.5849.1.6.2", true, false},
      {"1.2.643.2.2.20", false, true},         {"1.2.643.2.2.19", false, true},
      {"1.2.643.2.2.3", false, false},         {"1.2.643.2.2.190", false, false},
      {"", false, false},
  };
  for (const auto& [oid, mpro, cpro] : cases) {
    EXPECT_EQ(IsMProGostAlgOID(oid), mpro) << oid;
    EXPECT_EQ(IsCProGostAlgOID(oid), cpro) << oid;
  }
}

}  // namespace
}  // namespace zrs
