#pragma once
// The two frames of the settings page: the trusted-domain list and one listener port.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QLabel>
#include <QWidget>
#include <functional>

namespace portgate {

class THostSettings;
class TDaemonSettings;
class TCommonSettings;
class IGatewayCore;

// Shows a plain message box; tests replace it.
using TShowMessage = std::function<void(const QString& text)>;

class TFrmCommonSettings : public QWidget {
  Q_OBJECT
 public:
  explicit TFrmCommonSettings(QWidget* parent = nullptr);
  void Bind(THostSettings* settings);  // null: unbound
  void LoadDomains();
  void SaveDomains();

  QPlainTextEdit* memo_Domains;
  QPushButton* btn_Save;
  TShowMessage ShowMessage;

 private:
  void SaveClicked();
  THostSettings* settings_ = nullptr;
};

class TFrmServerSettings : public QWidget {
  Q_OBJECT
 public:
  explicit TFrmServerSettings(QWidget* parent = nullptr);
  void SetPortLabel(const QString& text) { lbl_Port->setText(text); }
  void Bind(TDaemonSettings* settings, TCommonSettings* domains, IGatewayCore* core);
  void LoadPort();
  void SavePort();
  // In range, and unchanged or free; otherwise the message, and the port in use shown again.
  bool ValidatePort();
  // A non-default port needs a domain to tell about the change.
  bool CheckPortDomains();
  QString PortStatusText(const QString& text, bool free) const;
  void SetTestVisible(bool visible) { btn_CheckPort->setVisible(visible); }

  QLabel* lbl_Port;
  QLineEdit* edt_Port;
  QPushButton* btn_CheckPort;
  TShowMessage ShowMessage;

 private:
  bool PortInRange();
  bool PortUnchanged() const;
  bool PortIsFree();
  void CheckPortClicked();
  bool IsFree(const QString& text);

  TDaemonSettings* settings_ = nullptr;
  TCommonSettings* domains_ = nullptr;
  IGatewayCore* core_ = nullptr;
};

}  // namespace portgate
