// Several threads logging and checking domains at once: records never interleave, and the
// domain list stays consistent while an accepted domain and the settings change it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "portgate/domains.h"
#include "portgate/log.h"
#include "portgate/log_file.h"
#include "testsupport/temp_folder.h"

namespace portgate {
namespace {

using zrs::testsupport::ReadAll;

TEST(CoreLocks, ConcurrentLogCallsKeepRecordsWhole) {
  zrs::testsupport::TTempFolder tmp("gwlocks");
  const std::string& dir = tmp.Path();
  std::ofstream(dir + "/portgate.ini") << "[Log]\nFileName=" << dir << "/gw.log\n";
  FreeHostLoger();
  SetHostIniFileNameOverride(dir + "/portgate.ini");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) LogMessage(nullptr, "t" + std::to_string(t) + " i" + std::to_string(i), 2, "d");
    });
  for (auto& th : threads) th.join();
  FreeHostLoger();
  SetHostIniFileNameOverride("");
  std::string data = ReadAll(dir + "/gw.log");
  std::regex record(
      R"(\[[^\]]+\]\[ThreadID: 0x[0-9A-F]+\]\[DataID: Message\]\[ObjectInfo: \]\d+\r\nValue: t\d i\d+\r\nParams:#1\\6\r\n d: \r\n\r\n)");
  size_t p = data.find("  OS Version:   ");
  ASSERT_NE(p, std::string::npos);
  std::string records = data.substr(data.find("\r\n", p) + 2);
  std::string rest = std::regex_replace(records, record, "");
  EXPECT_EQ(rest, "");
  EXPECT_EQ(std::distance(std::sregex_iterator(records.begin(), records.end(), record), std::sregex_iterator()), 200);
  std::filesystem::remove_all(dir);
}

// Threads that log at once share the file writes; still each record is in the file when its
// call returns, whichever thread wrote it.
TEST(CoreLocks, EachRecordIsInTheFileWhenItsCallReturns) {
  zrs::testsupport::TTempFolder tmp("gwlocks");
  const std::string& dir = tmp.Path();
  std::ofstream(dir + "/portgate.ini") << "[Log]\nFileName=" << dir << "/gw.log\n";
  FreeHostLoger();
  SetHostIniFileNameOverride(dir + "/portgate.ini");
  HostLoger();  // made before the threads: the test is about the records, not the logger's creation
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string text = "w" + std::to_string(t) + "." + std::to_string(i) + ";";
        LogMessage(nullptr, text, 2, {});
        if (ReadAll(dir + "/gw.log").find("Value: " + text + "\r\n") == std::string::npos) ++missing;
      }
    });
  for (auto& th : threads) th.join();
  FreeHostLoger();
  SetHostIniFileNameOverride("");
  EXPECT_EQ(missing.load(), 0);
  std::filesystem::remove_all(dir);
}

TEST(CoreLocks, BackgroundFlushWhileWriting) {
  zrs::testsupport::TTempFolder tmp("gwlocks");
  const std::string& dir = tmp.Path();
  {
    TZrLoger l;
    l.SetFileName(dir + "/bg.log");
    l.SetActive(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          l.Lock();
          l.WriteBuffer("line\n", 5);
          l.Unlock();
        }
      });
    for (auto& th : threads) th.join();
    l.SetActive(false);
  }
  std::string data = ReadAll(dir + "/bg.log");
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 600);
  std::filesystem::remove_all(dir);
}

TEST(CoreLocks, TrustChecksWhileDomainsChange) {
  TDomainListPlus list;
  list.SetDomains("trusted.example");
  list.SetOnConfirmDomain([](const std::string&, const std::string&, const TDialogWait&) { return true; });
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        if (!list.IsTrusted("https://trusted.example", "")) ++wrong;
        if (list.GetAllowOrigin("https://trusted.example") != "https://trusted.example") ++wrong;
        (void)list.Origins();
      }
    });
  std::thread asker([&] {
    for (int i = 0; i < 30; ++i) list.IsTrusted("https://a" + std::to_string(i) + ".example", "");
  });
  for (int i = 0; i < 30; ++i) list.SetDomains("trusted.example;s" + std::to_string(i) + ".example");
  asker.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace portgate
