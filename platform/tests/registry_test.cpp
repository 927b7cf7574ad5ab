#include "testsupport/temp_folder.h"
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/text.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

constexpr char16_t kInet[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store one level down, so that a name escaping it would land in this test's own folder.
    dir_ = tmp_.Path() + "/store";
    std::filesystem::create_directories(dir_);
    ::setenv("ZRS_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ZRS_REGISTRY_DIR"); }
  zrs::testsupport::TTempFolder tmp_{"zrs-reg"};
  // Runs the zrsreg tool beside the test program; its exit code.
  int Tool(const std::string& args, std::string* out = nullptr) {
    std::string cmd = "ZRS_REGISTRY_DIR='" + dir_ + "' ./zrsreg " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    std::string text;
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    int rc = ::pclose(p);
    if (out) *out = text;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string dir_;
};

TEST_F(RegistryTest, ValuesRoundTripThroughTheFilesWithoutCase) {
  RegKey k;
  EXPECT_FALSE(k.Open(HKEY_CURRENT_USER, kInet, false)) << "a missing key is not made without create";
  ASSERT_TRUE(k.Open(HKEY_CURRENT_USER, kInet, true));
  EXPECT_TRUE(k.SetDWord(u"ProxyEnable", 1));
  const std::u16string odd = u"<local>;\"quoted\" \\ back\nline;Домен.рф";
  EXPECT_TRUE(k.SetString(u"ProxyOverride", odd));

  RegKey again;  // a fresh key object reads what the files hold, names without case
  ASSERT_TRUE(again.Open(HKEY_CURRENT_USER, u"SOFTWARE\\microsoft\\WINDOWS\\currentversion\\internet settings", false));
  auto e = again.GetValue(u"proxyenable");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, REG_DWORD);
  EXPECT_EQ(e->dword, 1u);
  auto o = again.GetValue(u"PROXYOVERRIDE");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->type, REG_SZ);
  EXPECT_EQ(o->text, odd);

  // Writing under another case replaces the value and keeps its first spelling.
  EXPECT_TRUE(again.SetString(u"PROXYENABLE", u"text now"));
  EXPECT_EQ(again.ValueNames(), (std::vector<std::u16string>{u"ProxyEnable", u"ProxyOverride"}));
  EXPECT_EQ(k.GetValue(u"ProxyEnable")->type, REG_SZ);
  EXPECT_TRUE(k.DeleteValue(u"proxyEnable"));
  EXPECT_FALSE(k.DeleteValue(u"ProxyEnable"));
  EXPECT_FALSE(k.GetValue(u"ProxyEnable"));

  RegKey parent;
  ASSERT_TRUE(parent.Open(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion", false));
  EXPECT_EQ(parent.SubKeyNames(), std::vector<std::u16string>{u"Internet Settings"});

  // Only owner access: the store holds the user's own settings.
  struct stat st{};
  ASSERT_EQ(::stat((k.Folder() + "/.values").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(RegistryTest, RefusesOtherRootsAndNamesThatLeaveTheStore) {
  RegKey k;
  EXPECT_FALSE(k.Open(HKEY_LOCAL_MACHINE, u"Software", true));
  for (const char16_t* bad : {u"Software\\..\\..\\x", u"a\\.", u"a/b", u"a\\.values"})
    EXPECT_FALSE(k.Open(HKEY_CURRENT_USER, bad, true)) << Utf16ToUtf8(bad);
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "x"));
  EXPECT_FALSE(k.SetDWord(u"v", 1)) << "a closed key writes nothing";
  // The root key itself opens (empty path).
  EXPECT_TRUE(k.Open(HKEY_CURRENT_USER, u"", true));
}

TEST_F(RegistryTest, ChangeNotifyFiresOnValueWritesAndHonoursItsFilter) {
  RegKey k;
  ASSERT_TRUE(k.Open(HKEY_CURRENT_USER, kInet, true));
  ASSERT_TRUE(k.SetDWord(u"ProxyEnable", 0));

  RegChangeNotify values;
  ASSERT_TRUE(values.Attach(k, false, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET));
  EXPECT_EQ(values.Wait(50), RegWaitResult::Timeout);
  std::thread writer([&] {
    RegKey w;
    if (w.Open(HKEY_CURRENT_USER, kInet, false)) w.SetDWord(u"ProxyEnable", 1);
  });
  EXPECT_EQ(values.Wait(10000), RegWaitResult::Changed);
  writer.join();

  // A watch for subkey names only does not hear value writes, but hears a new subkey.
  RegChangeNotify names;
  ASSERT_TRUE(names.Attach(k, false, REG_NOTIFY_CHANGE_NAME));
  ASSERT_TRUE(k.SetDWord(u"ProxyEnable", 0));
  EXPECT_EQ(names.Wait(200), RegWaitResult::Timeout);
  RegKey sub;
  ASSERT_TRUE(sub.Open(HKEY_CURRENT_USER, std::u16string(kInet) + u"Zones", true));
  EXPECT_EQ(names.Wait(10000), RegWaitResult::Changed);

  // Without the subtree a value written in a subkey is not a change of this key; with it, it is.
  RegChangeNotify flat, deep;
  ASSERT_TRUE(flat.Attach(k, false, REG_NOTIFY_CHANGE_LAST_SET));
  ASSERT_TRUE(deep.Attach(k, true, REG_NOTIFY_CHANGE_LAST_SET));
  ASSERT_TRUE(sub.SetDWord(u"x", 1));
  EXPECT_EQ(deep.Wait(10000), RegWaitResult::Changed);
  EXPECT_EQ(flat.Wait(200), RegWaitResult::Timeout);
}

TEST_F(RegistryTest, StopEventWakesAWaitWithoutLimit) {
  RegKey k;
  ASSERT_TRUE(k.Open(HKEY_CURRENT_USER, kInet, true));
  RegChangeNotify n;
  ASSERT_TRUE(n.Attach(k, false, REG_NOTIFY_CHANGE_LAST_SET));
  WaitEvent stop;
  EXPECT_FALSE(stop.IsSet());
  std::atomic<RegWaitResult> result{RegWaitResult::Failed};
  std::thread waiter([&] { result = n.Wait(-1, &stop); });
  stop.Set();
  waiter.join();
  EXPECT_EQ(result.load(), RegWaitResult::Stopped);
  EXPECT_TRUE(stop.IsSet()) << "manual reset: stays set";
  stop.Reset();
  EXPECT_FALSE(stop.IsSet());
  RegChangeNotify closed;
  EXPECT_FALSE(closed.Attach(RegKey(), false, REG_NOTIFY_CHANGE_LAST_SET));
  EXPECT_EQ(closed.Wait(0), RegWaitResult::Failed);
}

TEST_F(RegistryTest, ToolSetsWhatTheProgramReadsAndWakesItsWatch) {
  const std::string key = "'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings'";
  EXPECT_EQ(Tool("query " + key), 1);
  EXPECT_EQ(Tool("set " + key + " ProxyOverride REG_SZ '<local>;*.corp'"), 0);

  RegKey k;
  ASSERT_TRUE(k.Open(HKEY_CURRENT_USER, kInet, false));
  RegChangeNotify n;
  ASSERT_TRUE(n.Attach(k, false, REG_NOTIFY_CHANGE_LAST_SET));
  EXPECT_EQ(Tool("set " + key + " ProxyEnable REG_DWORD 0x1"), 0);
  EXPECT_EQ(n.Wait(10000), RegWaitResult::Changed);
  EXPECT_EQ(k.GetValue(u"ProxyEnable")->dword, 1u);
  EXPECT_EQ(k.GetValue(u"ProxyOverride")->text, u"<local>;*.corp");

  std::string out;
  EXPECT_EQ(Tool("query " + key + " proxyenable", &out), 0);
  EXPECT_NE(out.find("REG_DWORD    0x1"), std::string::npos) << out;
  EXPECT_EQ(Tool("query " + key, &out), 0);
  EXPECT_NE(out.find("ProxyOverride    REG_SZ    <local>;*.corp"), std::string::npos) << out;

  EXPECT_EQ(Tool("set " + key + " ProxyEnable REG_DWORD 4294967296"), 2) << "does not fit 32 bits";
  EXPECT_EQ(Tool("set " + key + " ProxyEnable REG_DWORD -1"), 2);
  EXPECT_EQ(Tool("set 'HKLM\\Software' x REG_DWORD 1"), 2);
  EXPECT_EQ(Tool("delete " + key + " ProxyEnable"), 0);
  EXPECT_EQ(Tool("delete " + key + " ProxyEnable"), 1);
  EXPECT_FALSE(k.GetValue(u"ProxyEnable"));
}

}  // namespace
