#include "portgate/user_dialogs.h"

namespace portgate {

namespace {
std::mutex g_dialogsMutex;
std::shared_ptr<IUserDialogs> g_dialogs;
}  // namespace

void SetUserDialogs(std::shared_ptr<IUserDialogs> dialogs) {
  std::lock_guard<std::mutex> lock(g_dialogsMutex);
  g_dialogs = std::move(dialogs);
}

std::shared_ptr<IUserDialogs> GetUserDialogs() {
  std::lock_guard<std::mutex> lock(g_dialogsMutex);
  return g_dialogs;
}

TModalResult ThreadMessageDlg(const std::string& caption, const std::string& message, TMsgDlgType type,
                              TMsgDlgButtons buttons) {
  auto d = GetUserDialogs();  // held while the dialog runs, so a swap cannot free it
  return d ? d->MessageDlg(caption, message, type, buttons) : mrNone;
}

TModalResult ThreadMessageBox(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons) {
  return ThreadMessageDlg({}, message, type, buttons);
}

bool AskYesNo(const std::string& message) {
  return ThreadMessageDlg({}, message, TMsgDlgType::mtConfirmation, mbYes | mbNo) == mrYes;
}

void ShowError(const std::string& caption, const std::string& message) {
  ThreadMessageDlg(caption, message, TMsgDlgType::mtError, mbOK);
}

void TScriptedDialogs::Push(TModalResult answer) {
  std::lock_guard<std::mutex> lock(m_);
  answers_.push_back(answer);
}

std::vector<TScriptedDialogs::Shown> TScriptedDialogs::History() const {
  std::lock_guard<std::mutex> lock(m_);
  return shown_;
}

TModalResult TScriptedDialogs::MessageDlg(const std::string& caption, const std::string& message, TMsgDlgType type,
                                          TMsgDlgButtons buttons) {
  std::lock_guard<std::mutex> lock(m_);
  shown_.push_back({caption, message, type, buttons});
  if (answers_.empty()) return DefaultAnswer;
  TModalResult r = answers_.front();
  answers_.pop_front();
  return r;
}

}  // namespace portgate
