#include "portgate/log.h"
#include "portgate/server_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "test_dir.h"

namespace portgate {
namespace {

using testing::ReadAll;
using testing::TempDir;

struct TPluginHost {  // a sender with the gateway's own class name
  virtual ~TPluginHost() = default;
};

class LogCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeHostLoger();
    SetHostIniFileNameOverride(dir / "portgate.ini");
  }
  void TearDown() override {
    FreeHostLoger();
    SetHostIniFileNameOverride("");
  }
  void UseLog() { testing::WriteAll(dir / "portgate.ini", "[Log]\r\nFileName=" + log + "\r\n"); }
  std::string Records() {
    std::string data = ReadAll(log);
    size_t p = data.find("  OS Version:   ");
    if (p == std::string::npos) return "<no version block>";
    static const std::regex stamp(R"(\[\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}:\d{3}\]\[ThreadID: 0x[0-9A-F]+\])");
    return std::regex_replace(data.substr(data.find("\r\n", p) + 2), stamp, "[T]");
  }
  TempDir dir;
  std::string log = dir / "logs/portgate.log";
};

TEST_F(LogCallTest, NoIniFileOrNoNameWritesNothing) {
  LogMessage(nullptr, "x", 0);
  EXPECT_FALSE(HostLoger()->IsActive());
  FreeHostLoger();
  testing::WriteAll(dir / "portgate.ini", "[Log]\r\nFileName=\r\n");
  LogMessage(nullptr, "x", 0);
  EXPECT_FALSE(HostLoger()->IsActive());
  EXPECT_FALSE(testing::Exists(dir / "logs"));
}

TEST_F(LogCallTest, LevelsAndData) {
  UseLog();
  TPluginHost host;
  LogMessage(&host, "Processing command...", 2);
  LogMessage(nullptr, "never", 4);
  LogMessage(nullptr, "No executor! Library not loaded?", 0);
  LogMessage(nullptr, "Variables:", 3, "Method=POST\r\nURI=/");
  for (uint8_t level : {1, 5}) LogMessage(nullptr, "", level);
  std::string id = "TPluginHost(0x" + HexUpper(reinterpret_cast<uintptr_t>(&host), 4) + ")";
  std::string vars = " Method=POST\r\n URI=/: \r\n";
  std::string varsBody = "Value: Variables:\r\nParams:#1\\" + std::to_string(vars.size()) + "\r\n" + vars;
  std::string records = Records();
  // The sender's tags, Message/Error by level, level 4 left out, Data as the Params block.
  std::string b1 = "Value: Processing command...\r\n";
  std::string b2 = "Value: No executor! Library not loaded?\r\n";
  EXPECT_NE(records.find("[TraceID: " + id + "]"), std::string::npos);
  EXPECT_NE(records.find("[DataID: Message][ObjectInfo: Object=\"" + id + "\"]" + std::to_string(b1.size()) +
                         "\r\n" + b1 + "\r\n"),
            std::string::npos);
  EXPECT_EQ(records.find("never"), std::string::npos);
  EXPECT_NE(records.find("[T][DataID: Error][ObjectInfo: ]" + std::to_string(b2.size()) + "\r\n" + b2 + "\r\n"),
            std::string::npos);
  EXPECT_NE(records.find("[T][DataID: Message][ObjectInfo: ]" + std::to_string(varsBody.size()) + "\r\n" + varsBody +
                         "\r\n"),
            std::string::npos);
  EXPECT_TRUE(records.ends_with("[T][DataID: Message][ObjectInfo: ]\r\n[T][DataID: Message][ObjectInfo: ]\r\n"));
}

TEST_F(LogCallTest, Exceptions) {
  UseLog();
  LogException(nullptr, "Processing error", std::runtime_error("Access violation"));
  LogException(nullptr, "", std::logic_error("bad"));
  std::string r = Records();
  std::string body = "Value: Processing error: Exception runtime_error: Access violation\r\n";
  EXPECT_NE(r.find("[DataID: Error][ObjectInfo: ]" + std::to_string(body.size()) + "\r\n" + body + "\r\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("Value: Exception logic_error: bad\r\n"), std::string::npos);
}

TEST_F(LogCallTest, UnwritableLogFallsBackOnceThenStaysSilent) {
  TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  testing::WriteAll(dir / "file", "x");
  testing::WriteAll(dir / "portgate.ini", "[Log]\r\nFileName=" + dir / "file/portgate.log" + "\r\n");
  LogMessage(nullptr, "one", 2);  // five attempts with the program's 500 ms pauses
  LogMessage(nullptr, "two", 2);
  EXPECT_FALSE(HostLoger()->IsActive());
  std::string fallback = ReadAll(runtime / "Zrs/TPluginKwTracer/Error.log");
  EXPECT_EQ(std::count(fallback.begin(), fallback.end(), '\n'), 1) << fallback;
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(LogRedaction, SecretsOfHeaderLinesAndBodies) {
  EXPECT_EQ(RedactHeaderLines("Host: a\r\nCookie: s=1\r\nauthorization: Basic eA==\r\nX: y"),
            "Host: a\r\nCookie: <hidden>\r\nauthorization: <hidden>\r\nX: y");
  EXPECT_EQ(RedactHeaderLines("Proxy-Authorization: x\nSet-Cookie: y\n"),
            "Proxy-Authorization: <hidden>\nSet-Cookie: <hidden>\n");
  EXPECT_EQ(BodyLengthText(12), "12 bytes");
}

TEST(LogRedaction, ClientValuesCannotEndALine) {
  EXPECT_EQ(LogSafe(std::string("a\x1B[2Jb\x07\0c\nd\re\tf\x7Fg\xC3\xA9", 19)),
            "a\\x1B[2Jb\\x07\\x00c\\x0Ad\\x0De\\x09f\\x7Fg\xC3\xA9");
  EXPECT_EQ(JoinHeaderLines({"X: a\nb", "Y: c"}), "X: a\\x0Ab\r\nY: c\r\n");
}

// What a reader could take for an escape or a line end is escaped too, and a long value is cut
// with its length.
TEST(LogRedaction, BackslashesAndUnicodeLineEndsAreEscapedAndLongValuesCut) {
  std::string zhe;
  for (int i = 0; i < 300; ++i) zhe += "\xD0\x96";  // two bytes each
  struct Case {
    std::string value, logged;
  } cases[] = {
      {"a\\x0Ab", "a\\\\x0Ab"},                        // a literal backslash is doubled
      {"a\xE2\x80\xA8" "b", "a\\u2028b"},               // LINE SEPARATOR
      {"a\xE2\x80\xA9" "b", "a\\u2029b"},               // PARAGRAPH SEPARATOR
      {"a\xC2\x85" "b", "a\\u0085b"},                    // NEXT LINE
      {"\xC3\xA9\xE2\x80\xA6", "\xC3\xA9\xE2\x80\xA6"},  // other characters stay
      {std::string(kLogValueBytes, 'u'), std::string(kLogValueBytes, 'u')},
      {std::string(8000, 'u'), std::string(kLogValueBytes, 'u') + "... (8000 bytes)"},
      {"u" + zhe, "u" + zhe.substr(0, kLogValueBytes) + "... (601 bytes)"},  // cut between characters
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.value), c.logged) << c.value.substr(0, 40);
}

}  // namespace
}  // namespace portgate

namespace portgate {
std::string GetLogsFolder();
namespace {

// The tray's logs item opens the folder of the log file the settings name.
TEST_F(LogCallTest, LogsFolderIsTheFolderOfTheConfiguredFile) {
  EXPECT_EQ(GetLogsFolder(), "");
  FreeHostLoger();
  UseLog();
  LogMessage(nullptr, "x", 2);
  EXPECT_EQ(GetLogsFolder(), dir / "logs");
  EXPECT_TRUE(testing::Exists(GetLogsFolder()));
}

}  // namespace
}  // namespace portgate
