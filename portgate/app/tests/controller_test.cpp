// The main window's logic behind a recorded view and a scripted core.
#include "main_controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "app_test_util.h"

namespace portgate {
namespace {

using apptest::TempDir;
using Clock = std::chrono::steady_clock;

class FakeCore : public IGatewayCore {
 public:
  explicit FakeCore(const std::string& ini) : settings_(ini) { settings_.Load(); }
  THostSettings& Settings() override { return settings_; }
  bool IsHostResolvable() override { return Step("IsHostResolvable", hostOk); }
  bool IsOpenSSLLoaded() override { return Step("IsOpenSSLLoaded", sslOk); }
  bool LoadPluginLibrary() override { return Step("LoadPluginLibrary", libOk); }
  bool UnloadPluginLibrary() override { return Step("UnloadPluginLibrary", true); }
  bool StartServer() override {
    running = serverOk;
    return Step("StartServer", serverOk);
  }
  void StopServer() override {
    Step("StopServer", true);
    running = false;
  }
  bool IsServerRunning() override { return running; }
  std::string GetStatusText() override { return running ? "running" : "stopped"; }
  std::optional<Clock::time_point> LastConnect() override { return lastConnect; }
  bool IsPortFree(const std::string&) override { return true; }

  bool Step(const std::string& name, bool ok) {
    calls.push_back(name);
    return ok;
  }
  bool hostOk = true, sslOk = true, libOk = true, serverOk = true, running = false;
  std::optional<Clock::time_point> lastConnect;
  std::vector<std::string> calls;

 private:
  THostSettings settings_;
};

class FakeView : public IMainView {
 public:
  void InitForm(const QString&) override { hidden = false; }
  void BindFrames(THostSettings* s, IGatewayCore*) override { settings = s; }
  void LoadControls() override {
    if (settings) idleText = QString::number(settings->IdleTime);
  }
  void SaveControls() override {}
  void ReloadDomains() override { ++domainReloads; }
  QString IdleTimeText() const override { return idleText; }
  bool ProxyOptionChecked() const override { return proxyChecked; }
  bool ValidatePorts() override { return portsOk; }
  void SetDevControls(bool dev) override { tabs = dev; }
  void SetTabsVisible(bool v) override { tabs = v; }
  bool TabsVisible() const override { return tabs; }
  void SetStartEnabled(bool) override {}
  void SetStopEnabled(bool) override {}
  void SetStatusText(const QString& t) override { status = t; }
  void SetTrayIcon(bool error) override { errorIcon = error; }
  void SetTrayVisible(bool v) override { tray = v; }
  bool TrayVisible() const override { return tray; }
  void FreeTrayIcon() override { tray = false; }
  void HideToTray() override { hidden = true; }
  void ShowMainWindow() override { hidden = false; ++shows; }
  bool IsHiddenToTray() const override { return hidden; }
  bool IsActive() const override { return !hidden; }
  void BringToFront() override {}
  void ShowMessage(const QString& t) override { messages << t; }
  TModalResult ShowMessageDlg(const std::string&, const std::string& m, TMsgDlgType, TMsgDlgButtons) override {
    questions.push_back(m);
    return answer;
  }
  void CancelDialog() override {}
  void OpenFolder(const QString&) override {}
  void Quit() override { ++quits; }

  THostSettings* settings = nullptr;
  QString idleText, status;
  QStringList messages;
  std::vector<std::string> questions;
  TModalResult answer = mrNo;
  bool proxyChecked = true, portsOk = true, tabs = false, errorIcon = false, tray = false, hidden = false;
  int shows = 0, quits = 0, domainReloads = 0;
};

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    apptest::App();
    ::setenv("ZRS_REGISTRY_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    ctl_.reset();
    SetUserDialogs(nullptr);
    ::unsetenv("ZRS_REGISTRY_DIR");
  }
  void Make(const std::string& ini = "[Server]\nProxyMonitor=0\n") {
    apptest::WriteAll(dir_ / "portgate.ini", ini);
    core_ = std::make_unique<FakeCore>(dir_ / "portgate.ini");
    ctl_ = std::make_unique<TMainController>(view_, core_.get());
    ctl_->SetNow([this] { return now_; });
  }
  // Ticks the start timer until it stops (at most the ten ticks and one more).
  void TickStart() {
    for (int i = 0; i < 12 && ctl_->StartTimerActive(); ++i) ctl_->StartTimerTick();
  }
  TempDir dir_;
  FakeView view_;
  std::unique_ptr<FakeCore> core_;
  std::unique_ptr<TMainController> ctl_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(Controller, StartRunsEveryStepThenHidesSavesAndArmsTheIdleTimer) {
  Make("[Server]\nProxyMonitor=0\nIdleTime=120\n");
  core_->Settings().Server_RPC.Port = 12000;  // differs from the file: a successful start writes it
  ctl_->Create();
  EXPECT_EQ(core_->calls,
            (std::vector<std::string>{"IsHostResolvable", "IsOpenSSLLoaded", "LoadPluginLibrary", "StartServer"}));
  EXPECT_TRUE(ctl_->StartTimerActive());
  EXPECT_FALSE(view_.hidden) << "created visible (off the screen) until the start completes";
  EXPECT_FALSE(view_.tray) << "the tray icon stays hidden until a page connects";
  ctl_->StartTimerTick();
  EXPECT_FALSE(ctl_->StartTimerActive());
  EXPECT_TRUE(view_.hidden);
  EXPECT_EQ(view_.status, "running");
  EXPECT_TRUE(ctl_->TrayTimerActive());
  EXPECT_FALSE(ctl_->ErrorIcon());
  EXPECT_TRUE(view_.tabs) << "non-default settings show the page tabs";
  EXPECT_NE(apptest::ReadAll(dir_ / "portgate.ini").find("Port=12000"), std::string::npos);

  // The stop sequence: listeners, then the library.
  core_->calls.clear();
  ctl_->Destroy();
  EXPECT_EQ(core_->calls, (std::vector<std::string>{"StopServer", "UnloadPluginLibrary"}));
  EXPECT_EQ(view_.status, "stopped");
}

TEST_F(Controller, AFailedStepShowsTheErrorStateAndIsNeverSaved) {
  Make();
  core_->libOk = false;
  core_->serverOk = false;  // a busy port
  core_->Settings().IdleTime = 77;
  ctl_->Create();
  EXPECT_EQ(core_->calls.size(), 4u) << "the other steps still run";
  EXPECT_TRUE(ctl_->ErrorIcon());
  EXPECT_TRUE(view_.errorIcon);
  EXPECT_TRUE(view_.tray);
  EXPECT_TRUE(view_.tabs);
  TickStart();
  EXPECT_FALSE(ctl_->StartTimerActive()) << "gives up at the tenth tick";
  EXPECT_TRUE(view_.errorIcon);
  EXPECT_TRUE(view_.hidden);
  EXPECT_EQ(apptest::ReadAll(dir_ / "portgate.ini").find("IdleTime=77"), std::string::npos);

  // The listeners run but the library did not load: still an error, still not saved.
  core_->serverOk = true;
  ctl_->Click(TButton::Restart);
  EXPECT_TRUE(ctl_->ErrorIcon());
  ctl_->StartTimerTick();
  EXPECT_FALSE(ctl_->StartTimerActive());
  EXPECT_EQ(apptest::ReadAll(dir_ / "portgate.ini").find("IdleTime=77"), std::string::npos);

  // A restart after the fault is gone restores the icon and keeps the settings.
  core_->libOk = true;
  ctl_->Click(TButton::Restart);
  EXPECT_FALSE(ctl_->ErrorIcon());
  EXPECT_FALSE(view_.errorIcon);
  ctl_->StartTimerTick();
  EXPECT_NE(apptest::ReadAll(dir_ / "portgate.ini").find("IdleTime=77"), std::string::npos);
}

TEST_F(Controller, IdleTimerHidesAndShowsTheTrayIcon) {
  Make("[Server]\nProxyMonitor=0\nIdleTime=5\n");
  ctl_->Create();
  ctl_->StartTimerTick();
  ctl_->TrayTimerTick();
  EXPECT_FALSE(view_.tray) << "no connection yet: stays hidden";
  EXPECT_TRUE(ctl_->TrayTimerActive());

  core_->lastConnect = now_;
  now_ += std::chrono::seconds(3);
  ctl_->TrayTimerTick();
  EXPECT_TRUE(view_.tray);
  EXPECT_EQ(ctl_->TrayTimerInterval(), 5000);

  now_ += std::chrono::seconds(3);  // 6 s > 5 s since the connection
  ctl_->TrayTimerTick();
  EXPECT_FALSE(view_.tray);
  EXPECT_EQ(ctl_->TrayTimerInterval(), 1000) << "while hidden a new connection is seen within a second";

  core_->lastConnect = now_;
  ctl_->TrayTimerTick();
  EXPECT_TRUE(view_.tray);

  // 0 keeps it shown; an empty box means the default (300), not "off".
  view_.idleText = "0";
  now_ += std::chrono::hours(1);
  ctl_->TrayTimerTick();
  EXPECT_TRUE(view_.tray);
  EXPECT_FALSE(ctl_->TrayTimerActive());
  view_.idleText = "";
  core_->lastConnect = now_ - std::chrono::seconds(299);
  ctl_->TrayTimerTick();
  EXPECT_TRUE(view_.tray);
  EXPECT_EQ(ctl_->TrayTimerInterval(), 300000);
  core_->lastConnect = now_ - std::chrono::seconds(301);
  ctl_->TrayTimerTick();
  EXPECT_FALSE(view_.tray);
}

TEST_F(Controller, DeveloperModeAndErrorIconKeepTheIdleTimerOff) {
  Make("[Server]\nProxyMonitor=0\nDevMode=1\nIdleTime=5\n");
  ctl_->Create();
  EXPECT_TRUE(view_.tray) << "developer mode shows the tray icon at once";
  EXPECT_TRUE(view_.tabs);
  ctl_->StartTimerTick();
  EXPECT_FALSE(ctl_->TrayTimerActive());
  core_->lastConnect = now_ - std::chrono::hours(1);
  ctl_->TrayTimerTick();
  EXPECT_TRUE(view_.tray);
}

TEST_F(Controller, SecondStartAndKeys) {
  Make("[Server]\n");  // default settings: the tabs stay hidden
  ctl_->Create();
  ctl_->StartTimerTick();
  EXPECT_TRUE(view_.hidden);
  EXPECT_FALSE(view_.tabs);
  ctl_->DevKeyPressed();
  EXPECT_TRUE(view_.tabs) << "Ctrl+Alt+D shows the tabs";

  EXPECT_TRUE(ctl_->PopupShowEnabled());
  ctl_->OtherInstance({});
  EXPECT_TRUE(view_.tray);
  EXPECT_FALSE(view_.hidden);
  EXPECT_FALSE(ctl_->PopupShowEnabled());
  EXPECT_EQ(view_.quits, 0);
  ctl_->OtherInstance({"EXIT"});
  EXPECT_EQ(view_.quits, 0) << "only \"exit\" exactly";
  ctl_->OtherInstance({"exit", "more"});
  EXPECT_EQ(view_.quits, 1);
}

TEST_F(Controller, RestartRefusedByThePortChecksStopsNothing) {
  Make();
  ctl_->Create();
  ctl_->StartTimerTick();
  core_->calls.clear();
  view_.portsOk = false;
  ctl_->Click(TButton::Restart);
  EXPECT_TRUE(core_->calls.empty());
  view_.portsOk = true;
  core_->Settings().Server_SSL.Port = 12001;
  ctl_->Click(TButton::Restart);
  EXPECT_EQ(view_.messages, QStringList{QString::fromUtf8("Не забудьте перезапустить браузер при смене порта!")});
  EXPECT_EQ(core_->calls.front(), "StopServer");
  EXPECT_EQ(core_->calls.back(), "StartServer");
}

// Questions from several threads come one after another; stopping answers the waiting ones "no".
TEST_F(Controller, QuestionsFromThreadsAreAskedInTurnAndRefusedWhenStopping) {
  Make();
  ctl_->Create();
  ctl_->StartTimerTick();
  view_.answer = mrYes;
  std::atomic<int> yes{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 3; ++i)
    askers.emplace_back([&, i] {
      if (ctl_->ConfirmDomain("http://p" + std::to_string(i), "p" + std::to_string(i))) ++yes;
    });
  ASSERT_TRUE(apptest::RunUntil([&] { return yes == 3; }));
  for (auto& t : askers) t.join();
  ASSERT_EQ(view_.questions.size(), 3u);
  EXPECT_NE(view_.questions[0].find("Страница \"http://p"), std::string::npos);
  EXPECT_NE(view_.questions[0].find("\r\nРазрешить и добавить домен \"p"), std::string::npos);
  EXPECT_TRUE(view_.hidden) << "a window shown for a question goes back to the tray";

  // No GUI loop serves them now: the stop must not wait for them.
  std::atomic<int> answered{0}, no{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2; ++i)
    waiting.emplace_back([&] {
      if (!ctl_->Confirm("?")) ++no;
      ++answered;
    });
  while (ctl_->Dialogs()->Waiting() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ctl_->Click(TButton::Stop);
  for (auto& t : waiting) t.join();
  EXPECT_EQ(no, 2);
  EXPECT_FALSE(ctl_->Confirm("asked while stopped")) << "refused until the next start";
}

}  // namespace
}  // namespace portgate

// Qt's font and session libraries keep caches for the life of the process; they are not ours.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
