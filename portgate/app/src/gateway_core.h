#pragma once
// What the main window needs of the gateway core: the settings and the start and stop steps.
// TGatewayCore is the real one (settings, command host, listeners); tests put a script of their
// own behind the same interface.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "portgate/host_settings.h"

namespace portgate {

class TPluginHost;

class IGatewayCore {
 public:
  virtual ~IGatewayCore() = default;
  virtual THostSettings& Settings() = 0;
  virtual bool IsHostResolvable() = 0;
  virtual bool IsOpenSSLLoaded() = 0;
  virtual bool LoadPluginLibrary() = 0;
  virtual bool UnloadPluginLibrary() = 0;
  virtual bool StartServer() = 0;
  virtual void StopServer() = 0;
  virtual bool IsServerRunning() = 0;
  virtual std::string GetStatusText() = 0;
  virtual std::optional<std::chrono::steady_clock::time_point> LastConnect() = 0;
  // Whether the port can be bound now (the settings frames' test).
  virtual bool IsPortFree(const std::string& portText) = 0;
};

class TGatewayCore : public IGatewayCore {
 public:
  // Reads the settings from iniFileName (the usual place when empty).
  explicit TGatewayCore(const std::string& iniFileName = {});
  ~TGatewayCore() override;

  THostSettings& Settings() override { return *settings_; }  // owned by the host's settings view
  bool IsHostResolvable() override;
  bool IsOpenSSLLoaded() override;
  bool LoadPluginLibrary() override;
  bool UnloadPluginLibrary() override;
  bool StartServer() override;
  void StopServer() override;
  bool IsServerRunning() override;
  std::string GetStatusText() override;
  std::optional<std::chrono::steady_clock::time_point> LastConnect() override;
  bool IsPortFree(const std::string& portText) override;

  TPluginHost& Host() { return *host_; }

 private:
  THostSettings* settings_ = nullptr;
  std::unique_ptr<TPluginHost> host_;
};

}  // namespace portgate
