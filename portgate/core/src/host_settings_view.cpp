/*
 * Converts the host's UTF-8 TLS file settings to UTF-16, adds the stored key password, and reports
 * the log file in use.
 */
#include "portgate/host_settings_view.h"

#include "platform/text.h"
#include "portgate/key_password_store.h"
#include "portgate/log.h"

namespace portgate {

TTlsSources THostSettingsView::TlsSources() {
  TTlsSources s;
  s.CertCAFile = plat::Utf8ToUtf16(settings_->CertCAFile);
  s.CertificateFile = plat::Utf8ToUtf16(settings_->CertificateFile);
  s.PrivateKeyFile = plat::Utf8ToUtf16(settings_->PrivateKeyFile);
  LoadKeyPassword(s.KeyPassword);
  return s;
}

// Empty while the log is inactive, even if a file name is configured.
std::string THostSettingsView::LogFileName() {
  auto loger = HostLoger();
  return loger->IsActive() ? loger->GetConfiguredFileName() : std::string();
}

}  // namespace portgate
