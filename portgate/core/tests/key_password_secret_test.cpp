// The pass phrase in a real Secret Service: a private session bus and gnome-keyring in a
// throw-away home, checked with secret-tool as an independent client.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/text.h"
#include "portgate/key_password_store.h"
#include "server_test_support.h"

namespace portgate::test {
namespace {

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool Have(const char* program) { return !Shell(std::string("command -v ") + program).empty(); }

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("dbus-daemon") || !Have("gnome-keyring-daemon") || !Have("secret-tool"))
      GTEST_SKIP() << "dbus-daemon, gnome-keyring-daemon or secret-tool missing";
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    std::string bus = Shell("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    size_t nl = bus.find('\n');
    ASSERT_NE(nl, std::string::npos) << bus;
    busPid_ = std::stoi(bus.substr(nl + 1));
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.substr(0, nl).c_str(), 1);
    // Unlocking with a password of its own creates and opens the default keyring.
    std::string keyring = Shell("printf keyring-pw | gnome-keyring-daemon --unlock --components=secrets --daemonize");
    size_t pid = keyring.find("GNOME_KEYRING_PID=");
    if (pid != std::string::npos) keyringPid_ = std::stoi(keyring.substr(pid + 18));
  }
  void TearDown() override {
    if (keyringPid_ > 0) kill(keyringPid_, SIGTERM);
    if (busPid_ > 0) kill(busPid_, SIGTERM);
  }
  TTempDir home_;
  int busPid_ = 0;
  int keyringPid_ = 0;
};

TEST_F(SecretServiceTest, PassPhraseLivesInTheSecretServiceNotInAFile) {
  // A copy left in the fallback file moves into the Secret Service.
  std::filesystem::create_directories(home_ / "config/Zrs/ZrsPlugin");
  {
    std::FILE* f = std::fopen(plat::Utf16ToUtf8(KeyPasswordFileName()).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("old", f);
    std::fclose(f);
  }
  ASSERT_TRUE(SaveKeyPassword("p@ss phrase"));
  EXPECT_FALSE(std::filesystem::exists(plat::Utf16ToUtf8(KeyPasswordFileName())));
  EXPECT_EQ(Shell("secret-tool lookup application portgate"), "p@ss phrase");
  std::string back;
  ASSERT_TRUE(LoadKeyPassword(back));
  EXPECT_EQ(back, "p@ss phrase");

  ASSERT_TRUE(SaveKeyPassword(""));
  EXPECT_EQ(Shell("secret-tool lookup application portgate"), "");
  EXPECT_FALSE(LoadKeyPassword(back));
  EXPECT_EQ(back, "");
}

}  // namespace
}  // namespace portgate::test
