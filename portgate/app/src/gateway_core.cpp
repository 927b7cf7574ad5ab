#include "gateway_core.h"

#include "portgate/command_host.h"
#include "portgate/domains.h"
#include "portgate/key_password_store.h"
#include "portgate/log.h"
#include "portgate/server_status.h"
#include "portgate/socket.h"

#include "platform/text.h"

namespace portgate {

namespace {

// The command host's view of the settings object.
class TSettingsView : public IHostSettingsView {
 public:
  explicit TSettingsView(THostSettings& s) : s_(s) {}
  uint16_t HttpPort() override { return static_cast<uint16_t>(s_.Server_RPC.Port); }
  uint16_t HttpsPort() override { return static_cast<uint16_t>(s_.Server_SSL.Port); }
  std::string DomainsText() override { return s_.Server.Domains.DelimitedText(); }
  bool IsTrusted(const std::string& origin, const std::string& referer) override {
    return s_.Server.Domains.IsTrusted(origin, referer);
  }
  std::string GetAllowOrigin(const std::string& origin) override { return s_.Server.Domains.GetAllowOrigin(origin); }
  TTlsSources TlsSources() override {
    TTlsSources t;
    t.CertCAFile = plat::Utf8ToUtf16(s_.CertCAFile);
    t.CertificateFile = plat::Utf8ToUtf16(s_.CertificateFile);
    t.PrivateKeyFile = plat::Utf8ToUtf16(s_.PrivateKeyFile);
    LoadKeyPassword(t.KeyPassword);
    return t;
  }
  void LogSettings() override { s_.LogSettings(); }
  std::string LogFileName() override {
    auto log = HostLoger();
    return log && log->IsActive() ? log->GetConfiguredFileName() : std::string();
  }

 private:
  THostSettings& s_;
};

}  // namespace

TGatewayCore::TGatewayCore(const std::string& iniFileName)
    : settings_(std::make_unique<THostSettings>(iniFileName)) {
  settings_->Load();
  host_ = std::make_unique<TPluginHost>(std::make_unique<TSettingsView>(*settings_));
  host_->SetLoopbackHostName(LoopbackHostName);
}

// The host goes first: it stops the listeners and waits for connections that still use the settings.
TGatewayCore::~TGatewayCore() { host_.reset(); }

bool TGatewayCore::IsHostResolvable() { return portgate::IsHostResolvable(LoopbackHostName); }
bool TGatewayCore::IsOpenSSLLoaded() { return portgate::IsOpenSSLLoaded(); }
bool TGatewayCore::LoadPluginLibrary() { return host_->LoadPluginLibrary(); }
bool TGatewayCore::UnloadPluginLibrary() { return host_->UnloadPluginLibrary(); }
bool TGatewayCore::StartServer() { return host_->StartServer(); }
void TGatewayCore::StopServer() { host_->StopServer(); }
bool TGatewayCore::IsServerRunning() { return host_->IsServerRunning(); }
std::string TGatewayCore::GetStatusText() { return host_->GetStatusText(); }
std::optional<std::chrono::steady_clock::time_point> TGatewayCore::LastConnect() { return host_->LastConnect(); }
bool TGatewayCore::IsPortFree(const std::string& portText) { return portgate::IsPortFree(portText); }

}  // namespace portgate
