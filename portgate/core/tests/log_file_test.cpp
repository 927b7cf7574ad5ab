#include "portgate/log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "test_dir.h"

namespace portgate {
namespace {

using testing::ReadAll;
using testing::TempDir;

const std::string kBom = "\xEF\xBB\xBF";

void Append(TZrLoger& l, const std::string& text) {
  l.Lock();
  l.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  l.Unlock();
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loger.SetSynchronous(true);
    loger.RetryDelay = 1;
    loger.OnNewFile = [](TZrLoger&, std::string& s) { s += "HEAD\r\n"; };
  }
  void Write(const std::string& text) {
    Append(loger, text);
    loger.Flush();
  }
  TempDir dir;
  TZrLoger loger;
};

TEST_F(LogFileTest, NewFileStartsWithBomAndHeaderThenAppends) {
  loger.SetFileName(dir / "logs/trace.log");
  loger.SetActive(true);
  Write("one\r\n");
  Write("two\r\n");
  EXPECT_EQ(ReadAll(dir / "logs/trace.log"), kBom + "HEAD\r\none\r\ntwo\r\n");
  EXPECT_EQ(loger.CurrentFileName(), dir / "logs/trace.log");
}

// The trace carries the request lines and headers of the user's pages: only the user reads it.
TEST_F(LogFileTest, NewFileAndFolderAreTheUsersOnly) {
  mode_t old = umask(022);
  loger.SetFileName(dir / "private/trace.log");
  loger.SetActive(true);
  Write("one\r\n");
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat((dir / "private/trace.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogFileTest, ExistingContentIsNeverContinued) {
  testing::WriteAll(dir / "trace.log", "old");
  loger.SetFileName(dir / "trace.log");
  Write("x");
  EXPECT_EQ(ReadAll(dir / "trace.log"), "old");
  EXPECT_EQ(ReadAll(dir / "trace_1.log"), kBom + "HEAD\r\nx");

  // trace_1.log exists now (whatever its content): a new work-out takes trace_2.log.
  TZrLoger second;
  second.SetSynchronous(true);
  second.SetFileName(dir / "trace.log");
  Append(second, "y");
  second.Flush();
  EXPECT_EQ(second.CurrentFileName(), dir / "trace_2.log");
}

TEST_F(LogFileTest, BomOnlyFileStartsAfresh) {
  testing::WriteAll(dir / "trace.log", kBom);
  loger.SetFileName(dir / "trace.log");
  Write("x");
  EXPECT_EQ(ReadAll(dir / "trace.log"), kBom + "HEAD\r\nx");
  EXPECT_FALSE(testing::Exists(dir / "trace_1.log"));
}

TEST_F(LogFileTest, SizeLimitMovesTheNextWriteToANumberedFile) {
  loger.OnNewFile = nullptr;
  loger.MaxFileSize = 10;
  loger.SetFileName(dir / "trace.log");
  Write("12345");     // 8 bytes with the mark: below the limit
  Write("67");        // 10 bytes: still written here, then renewed
  Write("next");
  EXPECT_EQ(ReadAll(dir / "trace.log"), kBom + "1234567");
  EXPECT_EQ(ReadAll(dir / "trace_1.log"), kBom + "next");
}

TEST_F(LogFileTest, SameTemplateInOtherCaseChangesNothing) {
  loger.SetFileName(dir / "trace.log");
  Write("a");
  loger.SetFileName(dir / "TRACE.LOG");
  EXPECT_EQ(loger.FileName(), dir / "trace.log");
  Write("b");
  EXPECT_EQ(ReadAll(dir / "trace.log"), kBom + "HEAD\r\nab");
}

TEST_F(LogFileTest, WithoutBomOption) {
  loger.UTF8BOM = false;
  loger.SetFileName(dir / "trace.log");
  Write("a");
  EXPECT_EQ(ReadAll(dir / "trace.log"), "HEAD\r\na");
}

// Records go into the file the writer holds open; a file deleted or moved away while the
// program runs is made anew under its name.
TEST_F(LogFileTest, TheFileStaysOpenAndIsMadeAnewWhenDeletedOrMoved) {
  std::string file = dir / "logs/trace.log";
  loger.MovedCheckInterval = 0;  // looked at before every write
  loger.SetFileName(file);
  loger.SetActive(true);
  Write("one\r\n");
  auto heldBy = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string() == file) ++n;
    }
    return n;
  };
  EXPECT_EQ(heldBy(), 1);
  Write("two\r\n");
  EXPECT_EQ(heldBy(), 1);
  EXPECT_EQ(ReadAll(file), kBom + "HEAD\r\none\r\ntwo\r\n");
  std::filesystem::remove(file);
  Write("three\r\n");
  EXPECT_EQ(ReadAll(file), kBom + "HEAD\r\nthree\r\n");
  std::filesystem::rename(file, dir / "logs/old.log");
  Write("four\r\n");
  EXPECT_EQ(ReadAll(file), kBom + "HEAD\r\nfour\r\n");
  EXPECT_EQ(ReadAll(dir / "logs/old.log"), kBom + "HEAD\r\nthree\r\n");
  std::filesystem::remove_all(dir / "logs");
  Write("five\r\n");
  EXPECT_EQ(ReadAll(file), kBom + "HEAD\r\nfive\r\n");
  loger.SetActive(false);
  EXPECT_EQ(heldBy(), 0);
}

// Records that follow each other closely share one look at the file: a move is noticed with
// the first write after the interval.
TEST_F(LogFileTest, AMoveIsNoticedOnceTheCheckIntervalHasPassed) {
  std::string file = dir / "trace.log";
  loger.MovedCheckInterval = 200;
  loger.SetFileName(file);
  loger.SetActive(true);
  Write("one\r\n");
  std::filesystem::rename(file, dir / "old.log");
  Write("two\r\n");  // within the interval: still the held file
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  Write("three\r\n");
  EXPECT_EQ(ReadAll(dir / "old.log"), kBom + "HEAD\r\none\r\ntwo\r\n");
  EXPECT_EQ(ReadAll(file), kBom + "HEAD\r\nthree\r\n");
  loger.SetActive(false);
}

TEST_F(LogFileTest, FailedWritesAreRetriedThenReportedOnce) {
  testing::WriteAll(dir / "file", "x");
  std::string bad = dir / "file/sub/trace.log";  // its folder cannot be created
  int reports = 0;
  std::string message;
  loger.RetryCount = 3;
  loger.OnError = [&](TZrLoger&, const std::exception& e) {
    ++reports;
    message = e.what();
  };
  loger.SetFileName(bad);
  loger.SetActive(true);
  Write("data");
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(loger.Active());
  EXPECT_EQ(message.rfind("Error create directory \"" + dir / "file/sub" + "\" : ", 0), 0u) << message;
}

TEST_F(LogFileTest, ErrorModeOneKeepsTheMessage) {
  testing::WriteAll(dir / "file", "x");
  loger.RetryCount = 1;
  loger.SetFileName(dir / "file/trace.log");  // a file in place of the folder: open fails
  loger.SetActive(true);
  Write("data");
  EXPECT_FALSE(loger.Active());
  EXPECT_EQ(loger.LastError().rfind("Error ", 0), 0u) << loger.LastError();
}

TEST_F(LogFileTest, UnwrittenBytesStayForTheNextFlush) {
  testing::WriteAll(dir / "blocker", "x");
  loger.RetryCount = 1;
  loger.DeactivateOnError = false;
  loger.OnError = [](TZrLoger&, const std::exception&) {};
  loger.OnNewFile = nullptr;
  loger.SetFileName(dir / "blocker/trace.log");
  Write("kept");
  std::filesystem::remove(dir / "blocker");
  Write("+more");
  EXPECT_EQ(ReadAll(dir / "blocker/trace.log"), kBom + "kept+more");
}

TEST(LogFileGranularity, FromTemplateTokens) {
  struct Case {
    const char* name;
    int expected;
  } cases[] = {
      {"C:\\Log.log", 0},       {"app_%Date%.log", 3},      {"%Time%.log", 6},
      {"%DateTime%.log", 6},    {"%date|yyyy%.log", 1},     {"%Date|yyyymm%.log", 2},
      {"%Date|yyyymmddhh%", 4}, {"%Date|hhnn%", 5},         {"%ExeName%.log", 0},
      {"%Temp%\\%Date%.log", 3}, {"50%", 0},
  };
  for (auto& c : cases) EXPECT_EQ(TZrLoger::GranularityOf(c.name), c.expected) << c.name;
}

TEST(LogFileBackground, DateTemplateAndStopWritesEverything) {
  TempDir dir;
  TZrLoger loger;
  loger.OnNewFile = nullptr;
  loger.SetFileName(dir.path() + "/app_%Date%.log");
  EXPECT_EQ(loger.Granularity(), 3);
  loger.SetActive(true);
  for (int i = 0; i < 100; ++i) Append(loger, "line " + std::to_string(i) + "\n");
  loger.SetActive(false);  // waits until the thread has written everything
  std::string name = loger.CurrentFileName();
  EXPECT_EQ(name, dir.path() + "/app_" + ExpandVars("%Date%") + ".log");
  std::string data = ReadAll(name);
  EXPECT_EQ(data.substr(0, 3), kBom);
  EXPECT_NE(data.find("line 99\n"), std::string::npos);
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 100);
}

TEST(LogFileBackground, UnwritableFileEndsTheThreadWithOneReport) {
  TempDir dir;
  testing::WriteAll(dir / "file", "x");
  std::atomic<int> reports{0};
  {
    TZrLoger loger;
    loger.RetryCount = 2;
    loger.RetryDelay = 1;
    loger.OnError = [&](TZrLoger&, const std::exception&) { ++reports; };
    loger.SetFileName(dir / "file/sub/trace.log");
    loger.SetActive(true);
    Append(loger, "data");
    for (int i = 0; i < 500 && loger.Active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(loger.Active());
  }  // destruction must not hang on the pending bytes
  EXPECT_EQ(reports, 1);
}

TEST(LogFileBackground, HourTemplateContinuesTheFileWithinThePeriod) {
  TempDir dir;
  TZrLoger loger;
  loger.SetSynchronous(true);
  loger.OnNewFile = nullptr;
  loger.SetFileName(dir.path() + "/t_%Date|yyyymmddhh%.log");
  EXPECT_EQ(loger.Granularity(), 4);
  Append(loger, "a");
  loger.Flush();
  std::string first = loger.CurrentFileName();
  Append(loger, "b");
  loger.Flush();
  if (loger.CurrentFileName() == first) {  // unless the hour turned between the writes
    EXPECT_EQ(ReadAll(first), kBom + "ab");
  }
}

}  // namespace
}  // namespace portgate
