#include "proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_test_util.h"
#include "platform/text.h"
#include "reg_mon.h"

namespace portgate {
namespace {

using apptest::TempDir;

TEST(ProxyOverride, EntriesAreComparedWholeAndWithoutCase) {
  struct Case {
    const char* overrides;
    bool has;
  } cases[] = {
      {"", false},
      {"portgate.localhost", true},
      {"<local>;PORTGATE.LOCALHOST", true},
      {"<local> ; portgate.localhost ;*.corp", true},
      {"xportgate.localhost", false},  // containing the name is not listing it
      {"portgate.localhost.evil;<local>", false},
      {"a;;b;", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyOverrideHasHost(c.overrides, "portgate.localhost"), c.has) << c.overrides;
  EXPECT_FALSE(ProxyOverrideHasHost("a;;b", "")) << "an empty entry never stands for an empty host";

  EXPECT_EQ(AppendProxyHost("", "h"), "h");
  EXPECT_EQ(AppendProxyHost("<local>;*.corp", "h"), "<local>;*.corp;h");
  EXPECT_EQ(AppendProxyHost("<local>;", "h"), "<local>;h");
  EXPECT_EQ(ProxyQuestionText(false), "Добавить криптоплагин в список исключений прокси?");
  EXPECT_EQ(ProxyQuestionText(true),
            "Изменились настройки исключений прокси.\r\nДобавить криптоплагин в список исключений прокси?");
}

class ProxyCheck : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ZRS_REGISTRY_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("ZRS_REGISTRY_DIR"); }
  plat::RegKey Key() {
    plat::RegKey k;
    EXPECT_TRUE(k.Open(plat::HKEY_CURRENT_USER, kInternetSettingsKey, true));
    return k;
  }
  std::string Overrides() {
    auto v = Key().GetValue(u"ProxyOverride");
    return v ? plat::Utf16ToUtf8(v->text) : "<missing>";
  }
  // Runs the check with a scripted answer; the questions asked.
  std::vector<std::string> Check(bool answer, TProxyCheckResult expected, bool changed = false) {
    std::vector<std::string> asked;
    auto r = CheckProxyOverride(
        changed, [&](const std::string& q) { asked.push_back(q); return answer; }, "portgate.localhost");
    EXPECT_EQ(static_cast<int>(r), static_cast<int>(expected));
    return asked;
  }
  TempDir dir_;
};

TEST_F(ProxyCheck, AsksOnlyWhileAProxyIsOnWithoutTheHost) {
  EXPECT_TRUE(Check(true, TProxyCheckResult::NoKey).empty());
  auto k = Key();
  // No ProxyEnable at all: no proxy, no question.
  EXPECT_TRUE(Check(true, TProxyCheckResult::ProxyOff).empty());
  k.SetDWord(u"ProxyEnable", 0);
  EXPECT_TRUE(Check(true, TProxyCheckResult::ProxyOff).empty());
  EXPECT_EQ(Overrides(), "<missing>");

  k.SetDWord(u"ProxyEnable", 1);
  k.SetString(u"ProxyOverride", u"<local>;Portgate.Localhost");
  EXPECT_TRUE(Check(true, TProxyCheckResult::HostListed).empty());

  k.SetString(u"ProxyOverride", u"<local>;xportgate.localhost;");
  EXPECT_EQ(Check(false, TProxyCheckResult::Declined, true), std::vector<std::string>{ProxyQuestionText(true)});
  EXPECT_EQ(Overrides(), "<local>;xportgate.localhost;") << "no: nothing written";
  EXPECT_EQ(Check(true, TProxyCheckResult::Added).size(), 1u);
  EXPECT_EQ(Overrides(), "<local>;xportgate.localhost;portgate.localhost");
  EXPECT_TRUE(Check(true, TProxyCheckResult::HostListed).empty());

  k.DeleteValue(u"ProxyOverride");
  EXPECT_EQ(Check(true, TProxyCheckResult::Added).size(), 1u);
  EXPECT_EQ(Overrides(), "portgate.localhost");
}

TEST_F(ProxyCheck, ProxyEnableOfTheWrongTypeIsAnError) {
  Key().SetString(u"ProxyEnable", u"1");
  EXPECT_THROW(Check(true, TProxyCheckResult::ProxyOff), ERegistryException);
}

TEST(RegMonitor, RootKeyNames) {
  EXPECT_EQ(RootKeyName(plat::HKEY_CURRENT_USER), "HKCU");
  EXPECT_EQ(RootKeyName(plat::HKEY_LOCAL_MACHINE), "HKLM");
  EXPECT_EQ(RootKeyName(plat::HKEY_CLASSES_ROOT), "HKEY_CLASSES_ROOT");
  EXPECT_EQ(RootKeyName(plat::HKEY_DYN_DATA), "HKEY_DYN_DATA");
  EXPECT_EQ(RootKeyName(7), "UNKNOWN(7)");
}

class RegMonitorTest : public ProxyCheck {};

// Hands changes over one at a time and waits for each; a stop wakes it even while the GUI side
// does not answer.
TEST_F(RegMonitorTest, HandsEachChangeOverAndStopsWhileAHandOverIsOpen) {
  auto k = Key();
  std::mutex m;
  std::condition_variable cv;
  int changes = 0;
  bool release = false;
  // Stands for the GUI thread: runs the handler at once, or blocks until released.
  bool block = false;
  TRegMonThread mon([&](const std::function<void()>& fn, const plat::WaitEvent& stop) {
    std::unique_lock<std::mutex> l(m);
    if (block) {
      while (!release && !stop.IsSet()) cv.wait_for(l, std::chrono::milliseconds(20));
      if (!release) return false;
    }
    l.unlock();
    fn();
    return true;
  });
  mon.Key = kInternetSettingsKey;
  mon.OnChange = [&](TRegMonThread*) {
    std::lock_guard<std::mutex> l(m);
    ++changes;
    cv.notify_all();
  };
  mon.Start();
  auto waitChanges = [&](int n, int ms) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return changes >= n; });
  };
  // The watch may not be attached yet when the first write lands: write until it is seen.
  for (int i = 0; i < 200 && !waitChanges(1, 100); ++i) k.SetDWord(u"ProxyEnable", i % 2);
  ASSERT_TRUE(waitChanges(1, 20000));
  {
    std::lock_guard<std::mutex> l(m);
    block = true;
  }
  int before;
  {
    std::lock_guard<std::mutex> l(m);
    before = changes;
  }
  k.SetDWord(u"ProxyEnable", 1);
  // The monitor now waits in the blocked hand-over; Stop must end it all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  mon.Stop();
  mon.WaitFor();
  EXPECT_TRUE(mon.Finished());
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(changes, before) << "the blocked hand-over never ran";
}

TEST_F(RegMonitorTest, MissingKeyEndsTheThread) {
  TRegMonThread mon([](const std::function<void()>& fn, const plat::WaitEvent&) {
    fn();
    return true;
  });
  mon.Key = u"Software\\Nowhere";
  mon.Start();
  mon.WaitFor();
  EXPECT_TRUE(mon.Finished());
}

}  // namespace
}  // namespace portgate
