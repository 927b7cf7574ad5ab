// The CryptoAPI engine's general routines, the string-pair lists and the buffered strings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "framework/streams.h"
#include "framework/zr_ansi_strings.h"
#include "platform/text.h"
#include "str_pair.h"
#include "testsupport/temp_folder.h"
#include "winprov_utils.h"
#include "zr_strings.h"

namespace zrs {
namespace {

using testsupport::TTempFolder;

TEST(WinprovUtils, TextsAndBytes) {
  // The bytes encoded are those of the UTF-16 text, low byte first: 61 00 62 00 63 00. Six bytes
  // make eight characters without padding, where the plain text "abc" would give four.
  EXPECT_EQ(EncodeStringBase64(u"abc"), "YQBiAGMA");
  EXPECT_EQ(EncodeStringBase64(u""), "");
  EXPECT_TRUE(IsGost2012KeyOID("1.2.643.7.1.1.1.1"));
  EXPECT_TRUE(IsGost2012KeyOID("1.2.643.7.1.1.1.2"));
  EXPECT_FALSE(IsGost2012KeyOID("1.2.643.2.2.19"));

  uint8_t buf[2] = {};
  size_t size = 0;
  // False does not always mean bad input: with no buffer the call returns false and sets the size
  // needed. With a buffer, size goes in as its capacity.
  EXPECT_FALSE(HexToBytes(u"0A1B", nullptr, size));  // size query
  EXPECT_EQ(size, 2u);
  ASSERT_TRUE(HexToBytes(u"0A1B", buf, size));
  EXPECT_EQ(buf[0], 0x0A);
  EXPECT_EQ(buf[1], 0x1B);
  ASSERT_TRUE(HexToReversedBytes(u"0a1b", buf, size));
  EXPECT_EQ(buf[0], 0x1B);
  EXPECT_EQ(buf[1], 0x0A);
  size = 1;
  EXPECT_FALSE(HexToBytes(u"0A1B", buf, size));
  // A buffer that is too small leaves size as it was, so the needed size is learned only from the
  // query without a buffer.
  EXPECT_EQ(size, 1u);
  size = 2;
  // An odd number of digits is refused, even though the buffer has room.
  EXPECT_FALSE(HexToBytes(u"0A1", buf, size));
  buf[1] = 0;
  EXPECT_FALSE(HexToBytes(u"77ZZ", buf, size));
  EXPECT_EQ(buf[0], 0x77);  // the pair before the bad one stays written

  EXPECT_EQ(Utf8BufferToString("\xD0\x9F\xD1\x80", 4), u"Пр");
  EXPECT_EQ(Utf8BufferToString("a", 1), u"");
  EXPECT_EQ(Utf8BufferToString("\xFF\xFE", 2), u"");

  TZrANSIStringList list;
  // The empty item between the semicolons counts, so positions are kept and the last name is at
  // index 2.
  EXPECT_EQ(DecodeUIDsListToAnsi(u"a;;Б", list), 3);
  EXPECT_EQ(list.Get(2), "\xC1");  // code page 1251
}

TEST(WinprovUtils, DateTimeAndFileTime) {
  // 2024-02-29 12:00:00.500 is day 45351.5 after 1899-12-30, plus half a second.
  const double when = 45351.5 + 0.5 / 86400.0;
  FILETIME ft = DateTimeToFileTimeValue(when);
  // FILETIME counts steps of 100 nanoseconds, ten million to the second, so the half second adds
  // 5000000.
  const uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // openssl / date: 2024-02-29T12:00:00Z is 1709208000 s after 1970; 1970 is 11644473600 s after 1601.
  EXPECT_EQ(ticks, (1709208000ull + 11644473600ull) * 10000000ull + 5000000ull);
  // The tolerance is in days and comes to about 0.09 milliseconds, room for the rounding of a
  // double that holds day and time together.
  EXPECT_NEAR(FileTimeToDateTimeValue(ft), when, 1e-9);
  EXPECT_DOUBLE_EQ(FileTimeToDateTimeValue(DateTimeToFileTimeValue(0.0)), 0.0);
}

TEST(WinprovUtils, FilesAndDirectories) {
  TTempFolder tmp("winprov-utils");
  std::vector<uint8_t> bytes;
  tmp.Write("empty.bin", "");
  tmp.Write("a.bin", "abc");
  // An empty file counts as a failure, just like a missing one, so the result does not tell the
  // two apart.
  EXPECT_FALSE(ReadFileToBytes(tmp.Win("empty.bin"), bytes));
  EXPECT_FALSE(ReadFileToBytes(tmp.Win("missing.bin"), bytes));
  ASSERT_TRUE(ReadFileToBytes(tmp.Win("a.bin"), bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));

  tmp.Write("d/x.txt", "1");
  tmp.Write("d/y.dat", "2");
  tmp.Write("d/s1/z.txt", "3");
  tmp.Write("d/s1/s2/w.txt", "4");
  tmp.Write("outside/keep.txt", "precious");
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "d/link").c_str()), 0);
  std::vector<std::u16string> dirs;
  EXPECT_EQ(ListSubdirectories(tmp.Win("d"), dirs, true), 2);  // the link is not walked
  // A folder is listed before the folders inside it.
  EXPECT_EQ(dirs, (std::vector<std::u16string>{tmp.Win("d\\s1"), tmp.Win("d\\s1\\s2")}));
  // The mask works on the given folder only: z.txt and w.txt lie deeper and are not counted.
  EXPECT_EQ(DeleteFilesByMask(tmp.Win("d"), u"*.txt"), 1);
  EXPECT_FALSE(testsupport::Exists(tmp / "d/x.txt"));
  EXPECT_TRUE(testsupport::Exists(tmp / "d/y.dat"));

  // With false the folder itself stays and just its contents go, subfolders included.
  EXPECT_TRUE(DeleteDirectoryContents(tmp.Win("d"), false));
  EXPECT_TRUE(testsupport::Exists(tmp / "d"));
  EXPECT_FALSE(testsupport::Exists(tmp / "d/s1"));
  EXPECT_EQ(tmp.Read("outside/keep.txt"), "precious");  // a link is removed, not followed
  EXPECT_FALSE(DeleteDirectoryContents(tmp.Win("missing"), true));

  tmp.Write("t/a/b/c.txt", "x");
  // The link now lies a level deeper, so the recursive part of the removal must also unlink it
  // rather than walk into it.
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "t/a/link").c_str()), 0);
  EXPECT_TRUE(RemoveDirectoryTree(tmp.Win("t")));
  EXPECT_FALSE(testsupport::Exists(tmp / "t"));
  EXPECT_EQ(tmp.Read("outside/keep.txt"), "precious");
  EXPECT_FALSE(RemoveDirectoryTree(u""));
  // A drive root is cleaned but never removed: "C:" is the user's folder of that drive.
  TTempFolder data("winprov-drive");
  const char* oldData = getenv("XDG_DATA_HOME");
  // The text is copied because setenv may invalidate the pointer from getenv. After that the
  // pointer only tells whether the variable was set at all.
  const std::string saved = oldData ? oldData : "";
  // "C:" resolves below XDG_DATA_HOME, so this has to come before the deletion. Without it the
  // call would empty the user's real drive folder.
  setenv("XDG_DATA_HOME", data.Path().c_str(), 1);
  data.Write("zrs/drives/c/f.txt", "1");
  EXPECT_TRUE(DeleteDirectoryContents(u"C:", true));
  EXPECT_TRUE(testsupport::Exists(data / "zrs/drives/c"));
  EXPECT_FALSE(testsupport::Exists(data / "zrs/drives/c/f.txt"));
  if (oldData)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

TEST(StringPairs, ListOperations) {
  TStringPairList l;
  l.AddPair(u"1.2", u"first");
  l.AddPair(u"1.2", u"second");
  l.Add()->FSource = u"3";
  EXPECT_EQ(l.GetCount(), 3);
  // Sources may repeat, and a search gives the first match. Targets are compared with regard to
  // letter case.
  EXPECT_EQ(l.FindBySource(u"1.2"), 0);
  EXPECT_EQ(l.FindByTarget(u"second"), 1);
  EXPECT_EQ(l.FindByTarget(u"SECOND"), -1);
  EXPECT_EQ(l.IndexOf(l.GetItems(2)), 2);
  l.SetTarget(2, u"third");
  TStringPairList copy;
  copy.AddPair(u"old", u"gone");
  // Assign replaces what the list held, so 1 old pair and 3 new ones leave 3. The pairs are
  // copies: deleting from l afterwards does not touch them.
  copy.Assign(l);
  l.Delete(0);
  EXPECT_EQ(copy.GetCount(), 3);
  EXPECT_EQ(copy.GetTarget(0), u"first");
  EXPECT_EQ(copy.GetTarget(2), u"third");
  EXPECT_EQ(l.GetSource(0), u"1.2");
  EXPECT_EQ(l.GetTarget(0), u"second");
  // Two pairs are left after the deletion, so index 2 is the first one out of range.
  EXPECT_THROW(l.GetSource(2), std::out_of_range);
  EXPECT_THROW(l.Delete(-1), std::out_of_range);
  l.Clear();
  EXPECT_EQ(l.GetCount(), 0);
}

TEST(BufferedStrings, GrowthAndCut) {
  TZrBufferedString s;
  EXPECT_EQ(s.Capacity(), 102400);
  s.SetBuffSizeIncrement(4);
  s.ClearBufferedString();
  s.AddToBufferedString(u"abc");
  EXPECT_EQ(s.Capacity(), 4);
  s.AddToBufferedString(u"");
  s.AddToBufferedString(u"def");
  // The six characters do not fit into 4, and the new capacity of 11 equals the old 4, the 3 added
  // and the increment of 4.
  EXPECT_EQ(s.Capacity(), 11);
  EXPECT_EQ(s.CurrentBufferSize(), 6);
  EXPECT_EQ(s.BufferedString(), u"abcdef");
  // Setting the size cuts the text, and the next addition goes on from the cut.
  s.SetCurrentBufferSize(2);
  EXPECT_EQ(s.BufferedString(), u"ab");
  s.AddToBufferedString(u"Z");
  EXPECT_EQ(s.BufferedString(), u"abZ");
  s.SetBuffSizeIncrement(0);
  // An increment of 0 falls back to the default, as a buffer could not grow in steps of nothing.
  EXPECT_EQ(s.BuffSizeIncrement(), 102400);
  s.SetBufferedString(u"xyz");
  EXPECT_EQ(s.CurrentBufferSize(), 3);
  EXPECT_EQ(s.Capacity(), 3);

  TZrBufferedAnsiString a;
  TMemoryStream out;
  a.SaveToStream(out);
  EXPECT_EQ(out.Size(), 0);
  a.AddToBufferedString("report line");
  a.SaveToStream(out);
  // The 11 characters take one byte each, with no length before them and no zero after.
  EXPECT_EQ(out.Size(), 11);
}

}  // namespace
}  // namespace zrs
