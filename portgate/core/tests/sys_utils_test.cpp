#include "portgate/sys_utils.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "test_dir.h"

namespace portgate {
namespace {

using testing::TempDir;

TEST(FormatDateTime, DelphiTokens) {
  TDateTimeParts t{2026, 3, 7, 9, 5, 4, 23};
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"yyyymmdd", "20260307"},
      {"hhnnss", "090504"},
      {"yyyymmdd_hhnnss", "20260307_090504"},
      {"[yyyy.mm.dd hh:nn:ss:zzz]", "[2026.03.07 09:05:04:023]"},
      {"hh:mm", "09:05"},       // mm right after an hour token means minutes
      {"hh.mm.yyyy", "09.05.2026"},
      {"yyyy.mm", "2026.03"},   // after a year it is the month
      {"d.m.yy h:n:s z", "7.3.26 9:5:4 23"},
      {"'mm'yyyy\"dd\"", "mm2026dd"},  // quoted literals
      {"mmm mmmm ddd", "Mar March Sat"},
      {"yyyy-X", "2026-X"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, t), c.expected) << c.format;
}

TEST(ExpandVars, ConfigAndEnvironmentVariables) {
  setenv("GWCORE_TEST_VAR", "value", 1);
  TDateTimeParts now = NowParts();
  std::string year = std::to_string(now.year);
  std::string r = ExpandVars("a%Date|yyyy%b");
  // A year boundary between the two calls is the only way this could differ.
  EXPECT_TRUE(r == "a" + year + "b" || r == "a" + std::to_string(now.year + 1) + "b") << r;
  EXPECT_EQ(ExpandVars("x%gwcore_test_var%y"), "xvaluey");  // names without case
  EXPECT_EQ(ExpandVars("%NoSuchVariable_12345%"), "%NoSuchVariable_12345%");
  EXPECT_EQ(ExpandVars("50%"), "50%");
  EXPECT_EQ(ExpandVars("50% done"), "50% done");
  EXPECT_EQ(ExpandVars("%PID%"), std::to_string(getpid()));
  EXPECT_EQ(ExpandVars("%ExeName%"), "portgate_core_tests");
  EXPECT_EQ(ExpandVars("%FullExeName|Dir%"), ExtractFileDir(GetExeModuleName()));
  EXPECT_EQ(ExpandVars("%FullExeName|Dir\\%"), ExtractFileDir(GetExeModuleName()) + "\\");
  EXPECT_EQ(ExpandVars("%FullExeName%"), GetExeModuleName());
  EXPECT_EQ(ExpandVars("%a%", [](const std::string& n) { return "<" + n + ">"; }), "<a>");
  EXPECT_EQ(ExpandVars("%MachineName%"), GetComputerNameStr());
  EXPECT_EQ(ExpandVars("%Date%").size(), 8u);
  EXPECT_EQ(ExpandVars("%DateTime%").size(), 15u);
}

TEST(ExpandVars, WindowsFolderVariablesArePerUserFolders) {
  TempDir d;
  setenv("XDG_CONFIG_HOME", d.path().c_str(), 1);
  EXPECT_EQ(ExpandVars("%AppData%\\Zrs\\ZrsPlugin"), d.path() + "\\Zrs\\ZrsPlugin");
  unsetenv("XDG_CONFIG_HOME");
}

TEST(Texts, Helpers) {
  EXPECT_EQ(IndentLines("a\r\nb\r\n", " ", "\r\n"), " a\r\n b\r\n");
  EXPECT_EQ(IndentLines("a\r\nb", "> ", "\r\n"), "> a\r\n> b");
  EXPECT_EQ(IndentLines("a\r\nb", "", "\r\n"), "a\r\nb");
  EXPECT_EQ(PosText("AB", "xxab", 1), 3u);
  EXPECT_EQ(PosText("ab", "xxab", 4), 0u);
  EXPECT_EQ(PosText("ab", "ab", 2), 0u);
  std::string text = "one;two;three", part;
  FetchPart(text, ";", part);
  EXPECT_EQ(part, "one");
  EXPECT_EQ(text, "two;three");
  text = "last";
  FetchPart(text, ";", part);
  EXPECT_EQ(part, "last");
  EXPECT_EQ(text, "");
  size_t endPos = 0, startPos = 1;
  GetBetween("ab%Date%cd", "%", "%", part, endPos, startPos);
  EXPECT_EQ(part, "Date");
  EXPECT_EQ(startPos, 4u);
  EXPECT_EQ(endPos, 7u);
  EXPECT_EQ(BoolToText(true), "TRUE");
  EXPECT_EQ(Trim33(" \t\x01x y\r\n"), "x y");
  EXPECT_EQ(HexUpper(0xa1c, 4), "0A1C");
  // Digits made by hand agree with the formatted print for every width and size.
  for (uint64_t v : {uint64_t{0}, uint64_t{0xF}, uint64_t{0x10}, uint64_t{0xa1c}, uint64_t{0x7F00DEADBEEF},
                     ~uint64_t{0}})
    for (int width : {0, 1, 4, 8, 16, 17, 20}) {
      char want[32];
      std::snprintf(want, sizeof want, "%0*llX", width, static_cast<unsigned long long>(v));
      EXPECT_EQ(HexUpper(v, width), want) << v << " " << width;
    }
  EXPECT_EQ(ChangeFileExt("/a.b/prog", ".ini"), "/a.b/prog.ini");
  EXPECT_EQ(ChangeFileExt("/a/prog.exe", ".ini"), "/a/prog.ini");
  EXPECT_EQ(ReplaceFileDir("/x/y/portgate.ini", "/home/u/.config\\Zrs"), "/home/u/.config\\Zrs\\portgate.ini");
}

struct Sample {
  virtual ~Sample() = default;
};
struct DerivedSample : Sample {};

TEST(Texts, ClassNamesAndArguments) {
  DerivedSample d;
  const Sample* s = &d;
  EXPECT_EQ(ObjectRef(s).className, "DerivedSample");
  EXPECT_EQ(ClassNameOf(typeid(std::runtime_error)), "runtime_error");
  EXPECT_EQ(VarRecToStr(int64_t{-5}), "-5");
  EXPECT_EQ(VarRecToStr(false), "FALSE");
  EXPECT_EQ(VarRecToStr(std::string("t")), "t");
  EXPECT_EQ(VarRecToStr(TPointerArg{reinterpret_cast<const void*>(0xAB)}), "00AB");
}

TEST(SystemInfo, WindowsVersionNames) {
  EXPECT_EQ(GetWindowsVersionName(5, 1, 2600, "Service Pack 3"), "Windows XP Build 2600 (Service Pack 3)");
  EXPECT_EQ(GetWindowsVersionName(6, 1, 7601, ""), "Windows 7 Build 7601");
  EXPECT_EQ(GetWindowsVersionName(10, 0, 19045, ""), "Windows 10 Build 19045");
  EXPECT_EQ(GetWindowsVersionName(6, 4, 1, ""), " Build 1");
  EXPECT_EQ(GetWindowsVersionName(4, 0, 1381, ""), "4.0 Build 1381");
  std::string os = GetOSDescription();
  EXPECT_TRUE(os.ends_with("-bit")) << os;
  EXPECT_EQ(GetModuleFileVersion(GetExeModuleName()), "1.0.0.0");
  EXPECT_EQ(GetModuleFileVersion("/etc/hostname"), "0.0.0.0");
}

TEST(Files, UniqueNamesAndContent) {
  TempDir d;
  std::string log = d / "trace.log";
  EXPECT_EQ(MakeUniqueFileName(log), log);
  testing::WriteAll(log, "x");
  testing::WriteAll(d / "trace_1.log", "");
  EXPECT_EQ(MakeUniqueFileName(log), d / "trace_2.log");
  EXPECT_TRUE(FileHasNoContent(d / "missing.log"));
  EXPECT_TRUE(FileHasNoContent(d / "trace_1.log"));
  testing::WriteAll(d / "bom.log", "\xEF\xBB\xBF");
  EXPECT_TRUE(FileHasNoContent(d / "bom.log"));
  testing::WriteAll(d / "bom2.log", "\xEF\xBB\xBFx");
  EXPECT_FALSE(FileHasNoContent(d / "bom2.log"));
  EXPECT_FALSE(FileHasNoContent(log));
  EXPECT_EQ(SkipUtf8Bom("\xEF\xBB\xBF"), 3u);
  EXPECT_EQ(SkipUtf8Bom("\xEF\xBB"), 0u);

  std::string deep = d / "a/b/c.txt";
  ASSERT_TRUE(AppendLineToFile(deep, "one"));
  ASSERT_TRUE(AppendToFile(deep, "two", false));
  EXPECT_EQ(testing::ReadAll(deep), "one\r\ntwo");
  ASSERT_TRUE(AppendToFile(deep, "new", true));
  EXPECT_EQ(testing::ReadAll(deep), "new");
  EXPECT_FALSE(AppendToFile(log + "/under_a_file.txt", "x", false));
  EXPECT_TRUE(GetFileDate(deep).has_value());
  EXPECT_FALSE(GetFileDate(d / "none").has_value());
}

}  // namespace
}  // namespace portgate
