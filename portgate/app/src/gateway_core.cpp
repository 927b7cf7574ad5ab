#include "gateway_core.h"

#include "portgate/command_host.h"
#include "portgate/host_settings_view.h"
#include "portgate/domains.h"
#include "portgate/log.h"
#include "portgate/server_status.h"
#include "portgate/socket.h"

namespace portgate {

TGatewayCore::TGatewayCore(const std::string& iniFileName) {
  auto view = std::make_unique<THostSettingsView>(std::make_unique<THostSettings>(iniFileName));
  settings_ = &view->Settings();
  settings_->Load();
  host_ = std::make_unique<TPluginHost>(std::move(view));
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
