#include "portgate/user_dialogs.h"

#include <gtest/gtest.h>

#include <thread>

#include "portgate/log_file.h"
#include "test_dir.h"

namespace portgate {
namespace {

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUserDialogs(dialogs); }
  void TearDown() override { SetUserDialogs(nullptr); }
  std::shared_ptr<TScriptedDialogs> dialogs = std::make_shared<TScriptedDialogs>();
};

TEST_F(DialogsTest, ScriptedAnswersFromAnyThread) {
  dialogs->Push(mrYes);
  bool first = false;
  std::thread t([&] { first = AskYesNo("Add?"); });
  t.join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(AskYesNo("Again?"));  // script used up: the default answer
  auto h = dialogs->History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].message, "Add?");
  EXPECT_EQ(h[0].caption, "");
  EXPECT_EQ(h[0].type, TMsgDlgType::mtConfirmation);
  EXPECT_EQ(h[0].buttons, mbYes | mbNo);
}

TEST_F(DialogsTest, NoFrontEndMeansNoAnswer) {
  SetUserDialogs(nullptr);
  EXPECT_EQ(ThreadMessageBox("x", TMsgDlgType::mtWarning, mbOK), mrNone);
  EXPECT_FALSE(AskYesNo("x"));
}

TEST_F(DialogsTest, LogWriteErrorInMessageBoxMode) {
  testing::TempDir dir;
  testing::WriteAll(dir / "file", "x");
  TZrLoger l;
  l.SetSynchronous(true);
  l.ErrorMode = 0;
  l.RetryCount = 1;
  l.SetFileName(dir / "file/x.log");
  l.SetActive(true);
  l.Lock();
  l.WriteBuffer("a", 1);
  l.Unlock();
  l.Flush();
  auto h = dialogs->History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].caption, "Object: TZrLoger");
  EXPECT_EQ(h[0].message.rfind("Error write log to file \"" + dir / "file/x.log" + "\":\r\nError ", 0), 0u)
      << h[0].message;
  EXPECT_EQ(h[0].type, TMsgDlgType::mtError);
  EXPECT_FALSE(l.Active());
}

}  // namespace
}  // namespace portgate
