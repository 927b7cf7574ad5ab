#pragma once
// What the main window's logic asks of the window and the tray icon. TFmMain draws it with Qt
// widgets; tests record it.
#include <QString>
#include <string>

#include "portgate/user_dialogs.h"

namespace portgate {

class THostSettings;
class IGatewayCore;

class IMainView {
 public:
  virtual ~IMainView() = default;

  // Caption, first pages shown, window created off the screen.
  virtual void InitForm(const QString& title) = 0;
  // Gives the frames their settings (null: none) and the core for the port test.
  virtual void BindFrames(THostSettings* settings, IGatewayCore* core) = 0;
  virtual void LoadControls() = 0;
  virtual void SaveControls() = 0;
  virtual void ReloadDomains() = 0;
  // The idle-time box as shown (may be empty or not a number).
  virtual QString IdleTimeText() const = 0;
  virtual bool ProxyOptionChecked() const = 0;
  // Both port frames pass their port checks and then both their domain checks.
  virtual bool ValidatePorts() = 0;

  // Developer mode: test buttons, start/stop buttons and the page tabs visible, restart hidden.
  virtual void SetDevControls(bool dev) = 0;
  virtual void SetTabsVisible(bool visible) = 0;
  virtual bool TabsVisible() const = 0;
  virtual void SetStartEnabled(bool enabled) = 0;
  virtual void SetStopEnabled(bool enabled) = 0;
  virtual void SetStatusText(const QString& text) = 0;

  virtual void SetTrayIcon(bool error) = 0;
  virtual void SetTrayVisible(bool visible) = 0;
  virtual bool TrayVisible() const = 0;
  virtual void FreeTrayIcon() = 0;

  virtual void HideToTray() = 0;
  virtual void ShowMainWindow() = 0;
  virtual bool IsHiddenToTray() const = 0;
  // A visible window of the program is the active one.
  virtual bool IsActive() const = 0;
  virtual void BringToFront() = 0;

  virtual void ShowMessage(const QString& text) = 0;
  virtual TModalResult ShowMessageDlg(const std::string& caption, const std::string& message, TMsgDlgType type,
                                      TMsgDlgButtons buttons) = 0;
  virtual void CancelDialog() = 0;
  virtual void OpenFolder(const QString& path) = 0;
  // Tells the application to end.
  virtual void Quit() = 0;
};

}  // namespace portgate
