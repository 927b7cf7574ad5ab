#pragma once
// TFmMain: the status and settings window and the tray icon with its menu.
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QWidget>
#include <memory>

#include "main_view.h"
#include "settings_frames.h"

namespace portgate {

class TMainController;

class TFmMain : public QWidget, public IMainView {
  Q_OBJECT
 public:
  TFmMain();
  ~TFmMain() override;
  void SetController(TMainController* controller) { controller_ = controller; }

  // IMainView
  void InitForm(const QString& title) override;
  void BindFrames(THostSettings* settings, IGatewayCore* core) override;
  void LoadControls() override;
  void SaveControls() override;
  void ReloadDomains() override { Frm_Server->LoadDomains(); }
  QString IdleTimeText() const override { return edt_HideIcon->text(); }
  bool ProxyOptionChecked() const override { return chk_DynamicOption->isChecked(); }
  bool ValidatePorts() override;
  void SetDevControls(bool dev) override;
  void SetTabsVisible(bool visible) override;
  bool TabsVisible() const override;
  void SetStartEnabled(bool enabled) override { btn_Start->setEnabled(enabled); }
  void SetStopEnabled(bool enabled) override { btn_Stop->setEnabled(enabled); }
  void SetStatusText(const QString& text) override;
  void SetTrayIcon(bool error) override;
  void SetTrayVisible(bool visible) override;
  bool TrayVisible() const override { return trayVisible_; }
  void FreeTrayIcon() override;
  void HideToTray() override;
  void ShowMainWindow() override;
  bool IsHiddenToTray() const override { return !isVisible(); }
  bool IsActive() const override;
  void BringToFront() override;
  void ShowMessage(const QString& text) override;
  TModalResult ShowMessageDlg(const std::string& caption, const std::string& message, TMsgDlgType type,
                              TMsgDlgButtons buttons) override;
  void CancelDialog() override;
  void OpenFolder(const QString& path) override;
  void Quit() override;

  // Replaces every plain message box of the window and its frames (tests).
  void SetShowMessage(TShowMessage show);
  bool TrayErrorIconShown() const { return trayError_; }

  QTabWidget* pCtrl_Host;
  QWidget* tab_Status;
  QPlainTextEdit* memo_Status;
  QPushButton* btn_Hide;
  QWidget* tab_Settings;
  QPushButton* btn_Defaults;
  QTabWidget* pCtrl_Servers;
  TFrmCommonSettings* Frm_Server;
  TFrmServerSettings* Frm_HTTP;
  TFrmServerSettings* Frm_HTTPS;
  QCheckBox* chk_DynamicOption;
  QLabel* lbl_HideIcon;
  QLineEdit* edt_HideIcon;
  QPushButton* btn_Restart;
  QWidget* pnl_DevButtons;
  QPushButton* btn_Start;
  QPushButton* btn_Stop;
  QSystemTrayIcon* TrayIcon;
  QMenu* TrayMenu;
  QAction* mnu_Show;
  QAction* mnu_Logs;
  QAction* mnu_Exit;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  TMainController* controller_ = nullptr;
  THostSettings* settings_ = nullptr;
  TShowMessage showMessage_;
  QPointer<QMessageBox> activeDialog_;
  bool trayVisible_ = false;
  bool trayError_ = false;
  bool centred_ = false;
};

}  // namespace portgate
