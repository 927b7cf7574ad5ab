#include "settings_frames.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "gateway_core.h"
#include "portgate/host_settings.h"
#include "portgate/log.h"

namespace portgate {

namespace {
constexpr int kMinPort = 1024;
constexpr int kMaxPort = 65534;

TShowMessage MessageBoxFor(QWidget* parent) {
  return [parent](const QString& text) { QMessageBox::information(parent, QString(), text); };
}
}  // namespace

TFrmCommonSettings::TFrmCommonSettings(QWidget* parent) : QWidget(parent) {
  setObjectName("Frm_Server");
  memo_Domains = new QPlainTextEdit(this);
  memo_Domains->setObjectName("memo_Domains");
  memo_Domains->setLineWrapMode(QPlainTextEdit::NoWrap);
  btn_Save = new QPushButton(QString::fromUtf8("Сохранить"), this);
  btn_Save->setObjectName("btn_Save");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btn_Save);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(memo_Domains);
  layout->addLayout(buttons);
  ShowMessage = MessageBoxFor(this);
  connect(btn_Save, &QPushButton::clicked, this, &TFrmCommonSettings::SaveClicked);
}

void TFrmCommonSettings::Bind(THostSettings* settings) { settings_ = settings; }

void TFrmCommonSettings::LoadDomains() {
  if (!settings_) return;
  QStringList lines;
  for (const auto& d : settings_->Server.Domains.Entries()) lines << QString::fromStdString(d);
  memo_Domains->setPlainText(lines.join('\n'));
}

void TFrmCommonSettings::SaveDomains() {
  if (!settings_) return;
  QStringList lines = memo_Domains->toPlainText().split('\n');
  for (auto& l : lines) l = l.trimmed();
  lines.removeAll(QString());
  settings_->Server.SetDomains(lines.join(';').toStdString());
}

void TFrmCommonSettings::SaveClicked() {
  SaveDomains();
  if (!settings_) return;
  try {
    settings_->Save(shsDomains);
  } catch (const std::exception& e) {
    LogException(this, "Saving settings", e);
    ShowMessage(QString::fromStdString(e.what()));
  }
}

TFrmServerSettings::TFrmServerSettings(QWidget* parent) : QWidget(parent) {
  lbl_Port = new QLabel(QString::fromUtf8("Порт"), this);
  lbl_Port->setObjectName("lbl_Port");
  edt_Port = new QLineEdit(this);
  edt_Port->setObjectName("edt_Port");
  edt_Port->setMaxLength(5);
  edt_Port->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), edt_Port));
  btn_CheckPort = new QPushButton(QString::fromUtf8("Тест"), this);
  btn_CheckPort->setObjectName("btn_CheckPort");
  btn_CheckPort->setToolTip(QString::fromUtf8("Проверить порт"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(lbl_Port);
  layout->addWidget(edt_Port, 1);
  layout->addWidget(btn_CheckPort);
  ShowMessage = MessageBoxFor(this);
  connect(btn_CheckPort, &QPushButton::clicked, this, &TFrmServerSettings::CheckPortClicked);
}

void TFrmServerSettings::Bind(TDaemonSettings* settings, TCommonSettings* domains, IGatewayCore* core) {
  settings_ = settings;
  domains_ = domains;
  core_ = core;
}

void TFrmServerSettings::LoadPort() {
  if (settings_) edt_Port->setText(QString::number(settings_->Port));
}

void TFrmServerSettings::SavePort() {
  if (settings_) settings_->Port = edt_Port->text().toInt();  // not a number: 0, refused by ValidatePort before
}

bool TFrmServerSettings::PortInRange() {
  int port = edt_Port->text().toInt();  // 0 when not a number
  if (port >= kMinPort && port <= kMaxPort) return true;
  ShowMessage(QString::fromUtf8("Порт должен находиться в диапазоне [%1..%2]!").arg(kMinPort).arg(kMaxPort));
  return false;
}

bool TFrmServerSettings::PortUnchanged() const {
  return settings_ && edt_Port->text() == QString::number(settings_->Port);
}

bool TFrmServerSettings::IsFree(const QString& text) { return core_ && core_->IsPortFree(text.toStdString()); }

bool TFrmServerSettings::PortIsFree() {
  if (IsFree(edt_Port->text())) return true;
  ShowMessage(PortStatusText(edt_Port->text(), false));
  return false;
}

bool TFrmServerSettings::ValidatePort() {
  bool ok = PortInRange() && (PortUnchanged() || PortIsFree());
  if (!ok && settings_) LoadPort();
  return ok;
}

bool TFrmServerSettings::CheckPortDomains() {
  if (!settings_ || !domains_) return false;
  if (edt_Port->text().toInt() == settings_->DefaultPort || !domains_->Domains.DelimitedText().empty()) return true;
  ShowMessage(QString::fromUtf8("Укажите домен для информирования о смене порта!"));
  return false;
}

QString TFrmServerSettings::PortStatusText(const QString& text, bool free) const {
  if (settings_ && text == QString::number(settings_->Port))
    return QString::fromUtf8("Порт %1 сейчас занят хост-приложением.").arg(text);
  return QString::fromUtf8("Порт %1 %2!").arg(text, free ? QString::fromUtf8("свободен") : QString::fromUtf8("занят"));
}

void TFrmServerSettings::CheckPortClicked() {
  QString text = edt_Port->text();
  ShowMessage(PortStatusText(text, IsFree(text)));
}

}  // namespace portgate
