#include "portgate/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>

#include "platform/process.h"
#include "test_dir.h"

namespace portgate {
namespace {

using testing::ReadAll;
using testing::TempDir;

const std::string kBom = "\xEF\xBB\xBF";
const std::vector<std::string> kNoNames;

// A trace logger whose file name comes from the test instead of the INI file.
class TestLoger : public TZrPluginLogerBase {
 public:
  explicit TestLoger(std::string name) : name_(std::move(name)) { Tracer().RetryDelay = 1; }
  std::string GetLogFileName() override { return name_; }

 private:
  std::string name_;
};

std::string StampsOut(const std::string& s) {
  static const std::regex stamp(R"(\[\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}:\d{3}\])");
  return std::regex_replace(s, stamp, "[T]");
}

std::string ThreadTag() { return "[ThreadID: 0x" + HexUpper(plat::GetCurrentThreadId(), 4) + "]"; }

// The records after the version block.
std::string Records(const std::string& file) {
  std::string data = ReadAll(file);
  size_t p = data.find("  OS Version:   ");
  if (p == std::string::npos) return "<no version block>";
  return StampsOut(data.substr(data.find("\r\n", p) + 2));
}

class TraceTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file = dir / "trace.log";
  TestLoger loger{file};
};

TEST_F(TraceTest, FileStartsWithBomAndVersionBlock) {
  loger.TraceMessage({}, "x");
  std::string data = ReadAll(file);
  ASSERT_EQ(data.substr(0, 3), kBom);
  std::smatch m;
  std::string rest = data.substr(3);
  ASSERT_TRUE(std::regex_search(rest, m, std::regex(R"(^\[[^\]]+\]VersionInfo\\(\d+)\r\n)"))) << rest;
  std::string block = rest.substr(m.length(0), std::stoul(m[1]));
  std::string expected = "ZrsPluginTracer:\r\n  LogType:      ZrsPluginTracer\r\n  Full name:    " + GetThisModuleName() +
                         "\r\n  Version:      1.0.0.0\r\n  Build time:   ";
  EXPECT_EQ(block.substr(0, expected.size()), expected);
  EXPECT_NE(block.find("\r\n  ID:           " + std::to_string(plat::GetCurrentThreadId()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(block.find("\r\n  Host Name:    " + GetComputerNameStr() + "\r\n  OS Version:   " + GetOSDescription() +
                       "\r\n"),
            std::string::npos);
  // The length counts exactly the block: the first record follows it.
  EXPECT_EQ(rest.substr(m.length(0) + block.size(), 1), "[");
}

TEST_F(TraceTest, MessageRecordsByteForByte) {
  loger.TraceMessage({}, "Processing command...");
  loger.TraceMessage({}, "Processing command...", {"a;b"});
  loger.TraceMessage({}, "");
  EXPECT_EQ(Records(file),
            "[T]" + ThreadTag() + "[DataID: Message][ObjectInfo: ]30\r\n"
            "Value: Processing command...\r\n"
            "\r\n"
            "[T]" + ThreadTag() + "[DataID: Message][ObjectInfo: ]51\r\n"
            "Value: Processing command...\r\n"
            "Params:#1\\8\r\n"
            " a;b: \r\n"
            "\r\n"
            "[T]" + ThreadTag() + "[DataID: Message][ObjectInfo: ]\r\n");
}

TEST_F(TraceTest, LengthsCountUtf8Bytes) {
  std::string msg = "Idle time: 300 сек.";  // 3 Cyrillic letters, 2 bytes each
  loger.TraceError({}, msg);
  std::string body = "Value: " + msg + "\r\n";
  EXPECT_EQ(body.size(), 31u);
  EXPECT_EQ(Records(file), "[T]" + ThreadTag() + "[DataID: Error][ObjectInfo: ]31\r\n" + body + "\r\n");
}

TEST_F(TraceTest, MultiLineMessageAndSender) {
  int object = 0;
  TObjectRef sender{"THostSettings", &object};
  std::string id = "THostSettings(0x" + HexUpper(reinterpret_cast<uintptr_t>(&object), 4) + ")";
  loger.TraceMessage(sender, "line1\r\nline2");
  std::string body = "Value:#0\\12\r\nline1\r\nline2\r\n";
  EXPECT_EQ(Records(file), "[T][TraceID: " + id + "]" + ThreadTag() + "[DataID: Message][ObjectInfo: Object=\"" +
                               id + "\"]" + std::to_string(body.size()) + "\r\n" + body + "\r\n");
}

TEST_F(TraceTest, ParameterNamesAndValues) {
  int object = 0;
  TObjectRef arg{"TThing", &object};
  loger.Trace({}, TZrLogerTraceType::ttStartExecFunction, "Run", {"first"},
              {int64_t{7}, std::string("two\r\nlines"), arg});
  std::string params = " first: 7\r\n Param2:#1\\12\r\n  two\r\n  lines\r\n Param3: Object=\"TThing(0x" +
                       HexUpper(reinterpret_cast<uintptr_t>(&object), 4) + ")\"\r\n";
  std::string body = "Params:#1\\" + std::to_string(params.size()) + "\r\n" + params;
  EXPECT_EQ(Records(file), "[T]" + ThreadTag() + "[DataID: StartExecFunction Run][ObjectInfo: ]" +
                               std::to_string(body.size()) + "\r\n" + body + "\r\n");
}

TEST_F(TraceTest, ResultAndPropertyRecords) {
  std::vector<TVarRec> result{TVarRec(true)}, port{TVarRec(int64_t{11754})};
  int target = 0;
  std::vector<TVarRec> pointer;
  pointer.emplace_back(TPointerArg{&target});
  const std::string hex = HexUpper(reinterpret_cast<uintptr_t>(&target), 8);
  loger.Trace(TObjectRef{}, TZrLogerTraceType::ttEndExecFunction, "Run", kNoNames, result);
  loger.Trace(TObjectRef{}, TZrLogerTraceType::ttSetProperty, "Port", kNoNames, port);
  loger.Trace(TObjectRef{}, TZrLogerTraceType::ttGetProperty, "Port", kNoNames, pointer);
  const std::string tag = "[T]" + ThreadTag();
  std::string expected = tag + "[DataID: EndExecFunction Run][ObjectInfo: ]14\r\nResult: TRUE\r\n\r\n";
  expected += tag + "[DataID: SetProperty Port][ObjectInfo: ]14\r\nValue: 11754\r\n\r\n";
  std::string body = "Result: Pointer(" + hex + ")\r\n";
  expected += tag + "[DataID: GetProperty Port][ObjectInfo: ]" + std::to_string(body.size()) + "\r\n" + body + "\r\n";
  EXPECT_EQ(Records(file), expected);
}

// The record time is written directly; it says what the general date format says.
TEST(TraceFormat, RecordTimeMatchesTheDateFormat) {
  for (const TDateTimeParts& t : {TDateTimeParts{2026, 12, 17, 23, 5, 9, 7}, TDateTimeParts{999, 1, 2, 3, 4, 5, 999},
                                  TDateTimeParts{2030, 10, 31, 0, 0, 0, 0}, NowParts()})
    EXPECT_EQ(TKwTracer::FormatTime(t), FormatDateTime("[yyyy.mm.dd hh:nn:ss:zzz]", t));
}

TEST(TraceFormat, NameValueAndLinePrefix) {
  EXPECT_EQ(TKwTracer::FormatNameValue("Value", "x", " "), "Value: x");
  EXPECT_EQ(TKwTracer::FormatNameValue("V", "a\r\nb\r\n", "  "), "V:#2\\10\r\n  a\r\n  b\r\n");
  EXPECT_EQ(TraceTypeToString(TZrLogerTraceType::ttDestroy), "Destroy");
  EXPECT_THROW(TraceTypeToString(static_cast<TZrLogerTraceType>(9)), EZrPluginLoger);
  TKwTracer t("T", "1");
  std::string line;
  t.FormatLinePrefix("id", "data", line, 5);
  EXPECT_EQ(StampsOut(line), "[T][TraceID: id][DataID: data]5\r\n");
  t.FormatLinePrefix("", "", line, 0);
  EXPECT_EQ(StampsOut(line), "[T]\r\n");
  t.OnGetTraceID = [](TKwTracer&, std::string& s) { s = "auto"; };
  t.FormatLinePrefix("", "d", line, 0);
  EXPECT_EQ(StampsOut(line), "[T][TraceID: auto]d\r\n");
}

class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    testing::WriteAll(dir / "file", "x");
  }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
  TempDir runtime, dir;
  std::string errorLog = runtime / "Zrs/TPluginKwTracer/Error.log";
};

TEST_F(FallbackTest, UnwritableLogFallsBackOnceAndStops) {
  std::string bad = dir / "file/logs/trace.log";
  TestLoger loger(bad);
  loger.TraceMessage({}, "first");
  loger.TraceMessage({}, "second");
  EXPECT_FALSE(loger.IsActive());
  std::string text = StampsOut(ReadAll(errorLog));
  EXPECT_EQ(text, "[T]->Error write to file \"" + bad + "\" : Error create directory \"" + dir / "file/logs" +
                      "\" : Not a directory\r\n");
  EXPECT_EQ((std::filesystem::status(runtime / "Zrs/TPluginKwTracer").permissions() &
             std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST_F(FallbackTest, LinkInPlaceOfTheErrorLogIsNotFollowed) {
  std::string target = dir / "victim";
  testing::WriteAll(target, "keep");
  std::filesystem::create_directories(runtime / "Zrs/TPluginKwTracer");
  std::filesystem::create_symlink(target, errorLog);
  TestLoger loger(dir / "file/trace.log");
  loger.TraceMessage({}, "x");
  EXPECT_FALSE(loger.IsActive());
  EXPECT_EQ(ReadAll(target), "keep");
}

TEST(TraceInactive, NoFileNameMeansNoLog) {
  TempDir dir;
  TestLoger loger("");
  EXPECT_FALSE(loger.IsActive());
  loger.TraceError({}, "x");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(TraceFileName, VariablesAreFixedAtFirstUse) {
  TempDir dir;
  TestLoger loger(dir.path() + "/p%PID%.log");
  loger.TraceMessage({}, "x");
  EXPECT_EQ(loger.GetConfiguredFileName(), dir.path() + "/p" + std::to_string(getpid()) + ".log");
  EXPECT_TRUE(testing::Exists(loger.GetConfiguredFileName()));
}

}  // namespace
}  // namespace portgate

namespace portgate {
namespace {

// Prints the name the version block shows, for the test below, which starts this program again.
TEST(TraceHeader, PrintsTheModuleName) {
  if (getenv("ZRS_TEST_PRINT_MODULE")) std::printf("MODULE=%s\n", GetThisModuleName().c_str());
}

// Started as "./program" the block still names the program by its full path.
TEST(TraceHeader, FullNameIsTheProgramsAbsolutePath) {
  std::string exe = GetExeModuleName();
  std::string dir = exe.substr(0, exe.rfind('/')), name = exe.substr(exe.rfind('/') + 1);
  std::string cmd = "cd '" + dir + "' && ZRS_TEST_PRINT_MODULE=1 './" + name +
                    "' --gtest_filter=TraceHeader.PrintsTheModuleName 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  EXPECT_NE(out.find("MODULE=" + exe + "\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace portgate
