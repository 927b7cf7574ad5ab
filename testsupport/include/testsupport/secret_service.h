#pragma once
// A private Secret Service for a test: a session bus of its own and gnome-keyring with a fresh,
// unlocked default keyring, in a throw-away home (HOME and the XDG folders point into it).
// Both are stopped when the object dies; secret-tool is the independent client to check with.
//
//   zrs::testsupport::TSecretService service;
//   if (!service.Usable()) GTEST_SKIP() << service.Why();
//   EXPECT_EQ(zrs::testsupport::ShellOutput("secret-tool lookup application x"), "...");
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "testsupport/shell.h"
#include "testsupport/temp_folder.h"

namespace zrs::testsupport {

class TSecretService {
 public:
  TSecretService() {
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"})
      if (ShellOutput(std::string("command -v ") + program).empty()) {
        why_ = std::string(program) + " missing";
        return;
      }
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    int st = -1;
    std::string bus = ShellOutput("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", &st);
    size_t nl = bus.find('\n');
    if (st != 0 || nl == std::string::npos) {
      why_ = "dbus-daemon did not start: " + bus;
      return;
    }
    busPid_ = std::stoi(bus.substr(nl + 1));
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.substr(0, nl).c_str(), 1);
    // Unlocking with a password of its own creates and opens the default keyring.
    std::string keyring =
        ShellOutput("printf keyring-pw | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null");
    size_t pid = keyring.find("GNOME_KEYRING_PID=");
    if (pid != std::string::npos) keyringPid_ = std::stoi(keyring.substr(pid + 18));
  }
  ~TSecretService() {
    if (keyringPid_ > 0) kill(keyringPid_, SIGTERM);
    if (busPid_ > 0) kill(busPid_, SIGTERM);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  TSecretService(const TSecretService&) = delete;
  TSecretService& operator=(const TSecretService&) = delete;

  bool Usable() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  const TTempFolder& Home() const { return home_; }

 private:
  TTempFolder home_{"zrs_secret_home"};
  std::string why_;
  int busPid_ = 0;
  int keyringPid_ = 0;
};

}  // namespace zrs::testsupport
