/*
 * Holds the host's settings in memory and moves them to and from an INI file. THostSettings owns
 * the file object and passes it, with a section name, to the port and domain groups, which read,
 * write and compare their own keys. Fields start at their defaults and take the stored values only
 * when Load is called. Load, IsChanged and Save take the same lock around the file object.
 */
#include "portgate/host_settings.h"

#include "portgate/log.h"
#include "portgate/trace.h"

namespace portgate {

namespace {
constexpr const char* kServer = "Server";
constexpr const char* kLog = "Log";
constexpr const char* kHttp = "Server_HTTP";
constexpr const char* kHttps = "Server_HTTPS";
}  // namespace

// ---- Groups -----------------------------------------------------------------------------------

void TDaemonSettings::Load(const TIniFile& ini, const std::string& section) {
  // The section tells the two ports apart, since both use the key "Port". The fallback must match
  // the one in IsChanged, or a file without the key would count as changed right after loading.
  Port = ini.ReadInteger(section, "Port", DefaultPort);
}

void TDaemonSettings::Save(TIniFile& ini, const std::string& section) { ini.WriteInteger(section, "Port", Port); }

std::string TDaemonSettings::Describe() { return "Port: " + std::to_string(Port); }

bool TDaemonSettings::IsChanged(const TIniFile& ini, const std::string& section) {
  return ini.ReadInteger(section, "Port", DefaultPort) != Port;
}

void TCommonSettings::Load(const TIniFile& ini, const std::string& section) {
  SetDomains(ini.ReadString(section, "Domains", ""));
}

void TCommonSettings::Save(TIniFile& ini, const std::string& section) {
  ini.WriteString(section, "Domains", Domains.DelimitedText());
}

std::string TCommonSettings::Describe() { return "Domains: " + Domains.DelimitedText(); }

bool TCommonSettings::IsChanged(const TIniFile& ini, const std::string& section) {
  // Texts are compared, not entries: a stored "a; b" differs from a current "a;b" although the
  // names are the same.
  return ini.ReadString(section, "Domains", "") != Domains.DelimitedText();
}

// ---- THostSettings ----------------------------------------------------------------------------

THostSettings::THostSettings(const std::string& iniFileName)
    : ini_(iniFileName.empty() ? GetHostIniFileName() : iniFileName) {
  ResetDefaults();
}

void THostSettings::Load() {
  std::lock_guard<std::recursive_mutex> lock(iniLock_);
  DevMode = ini_.ReadBool(kServer, "DevMode", false);
  IdleTime = ini_.ReadInteger(kServer, "IdleTime", 300);
  LogFileName = ini_.ReadString(kLog, "FileName", "");
  ProxyMonitor = ini_.ReadBool(kServer, "ProxyMonitor", true);
  Server_RPC.Load(ini_, kHttp);
  Server_SSL.Load(ini_, kHttps);
  Server.Load(ini_, kServer);
  // The three certificate paths are only read: IsChanged does not compare them and Save does not
  // write them.
  CertCAFile = ini_.ReadString(kHttps, "CertCAFile", "");
  CertificateFile = ini_.ReadString(kHttps, "CertificateFile", "");
  PrivateKeyFile = ini_.ReadString(kHttps, "PrivateKeyFile", "");
}

bool THostSettings::IsChanged() {
  std::lock_guard<std::recursive_mutex> lock(iniLock_);
  // The fallbacks repeat those in Load, so a default has to be changed in both places, and in
  // ResetDefaults and IsNonDefault where they use it.
  return ini_.ReadBool(kServer, "DevMode", false) != DevMode ||
         ini_.ReadInteger(kServer, "IdleTime", 300) != IdleTime ||
         ini_.ReadString(kLog, "FileName", "") != LogFileName ||
         ini_.ReadBool(kServer, "ProxyMonitor", true) != ProxyMonitor || Server_RPC.IsChanged(ini_, kHttp) ||
         Server_SSL.IsChanged(ini_, kHttps) || Server.IsChanged(ini_, kServer);
}

void THostSettings::Save(THostSettingsSections flags) {
  std::lock_guard<std::recursive_mutex> lock(iniLock_);
  // IsChanged locks iniLock_ again on this thread, which is why the mutex is recursive. It looks
  // at all groups, whatever the flags say.
  if (!IsChanged()) return;
  // Flags of 0 select every group; shsHttp alone writes just the port in Server_HTTP.
  auto want = [flags](uint8_t f) { return flags == 0 || (flags & f) != 0; };
  if (want(shsGeneral)) {
    ini_.WriteInteger(kServer, "IdleTime", IdleTime);
    ini_.WriteString(kLog, "FileName", LogFileName);
    ini_.WriteBool(kServer, "ProxyMonitor", ProxyMonitor);
  }
  if (want(shsHttp)) Server_RPC.Save(ini_, kHttp);
  if (want(shsHttps)) Server_SSL.Save(ini_, kHttps);
  if (want(shsDomains)) Server.Save(ini_, kServer);
  ini_.UpdateFile();
}

bool THostSettings::IsNonDefault() {
  // The developer mode, the log file name and the domains do not count here.
  return IdleTime != 300 || !ProxyMonitor || Server_RPC.IsNonDefault() || Server_SSL.IsNonDefault();
}

// Touches neither the INI file nor the domain list; a later Save is needed to store the defaults.
void THostSettings::ResetDefaults() {
  DevMode = false;
  IdleTime = 300;
  LogFileName.clear();
  ProxyMonitor = true;
  Server_RPC.Port = Server_RPC.DefaultPort;
  Server_SSL.Port = Server_SSL.DefaultPort;
}

std::string THostSettings::SettingsText() {
  std::string text = "HTTP " + Server_RPC.Describe() + "\r\nHTTPS " + Server_SSL.Describe() + "\r\n" +
                     Server.Describe() + "\r\nIdle time: " + std::to_string(IdleTime) +
                     " сек.\r\nProxy Monitor: " + (ProxyMonitor ? "True" : "False");
  // The log file name and the developer mode get a line only when set.
  if (!LogFileName.empty()) text += "\r\nLog File Name: " + LogFileName;
  if (DevMode) text += "\r\nDeveloper mode ON!";
  return text;
}

void THostSettings::LogSettings() { LogMessage(this, "Current settings", 2, SettingsText()); }

}  // namespace portgate
