#pragma once
// The gateway's settings, held in memory and kept in one INI file (GetHostIniFileName).
//
// [Server]        DevMode (never written), IdleTime (300), ProxyMonitor (1), Domains
// [Log]           FileName (empty: no log)
// [Server_HTTP]   Port (11754)
// [Server_HTTPS]  Port (11755), CertCAFile, CertificateFile, PrivateKeyFile (read only here)
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "portgate/domains.h"
#include "portgate/ini_file.h"

namespace portgate {

// Groups that Save writes; 0 means all of them.
enum THostSettingsSection : uint8_t { shsDomains = 1, shsHttp = 2, shsHttps = 4, shsGeneral = 8 };
using THostSettingsSections = uint8_t;

class TBasicSettings {
 public:
  virtual ~TBasicSettings() = default;
  virtual void Load(const TIniFile&, const std::string&) {}
  virtual void Save(TIniFile&, const std::string&) {}
  virtual std::string Describe() { return {}; }
  virtual bool IsChanged(const TIniFile&, const std::string&) { return false; }
  virtual bool IsNonDefault() { return false; }
};

class TDaemonSettings : public TBasicSettings {
 public:
  explicit TDaemonSettings(int32_t defaultPort) : Port(defaultPort), DefaultPort(defaultPort) {}
  int32_t Port;
  const int32_t DefaultPort;

  void Load(const TIniFile& ini, const std::string& section) override;
  void Save(TIniFile& ini, const std::string& section) override;
  std::string Describe() override;  // "Port: %d"
  bool IsChanged(const TIniFile& ini, const std::string& section) override;
  bool IsNonDefault() override { return Port != DefaultPort; }
};

class TCommonSettings : public TBasicSettings {
 public:
  TDomainListPlus Domains;

  void Load(const TIniFile& ini, const std::string& section) override;
  void Save(TIniFile& ini, const std::string& section) override;
  std::string Describe() override;  // "Domains: %s"
  bool IsChanged(const TIniFile& ini, const std::string& section) override;
  // Takes the text when it differs from the list's delimited text.
  void SetDomains(const std::string& text) { Domains.SetDomains(text); }
};

class THostSettings {
 public:
  // Opens the INI file on iniFileName (GetHostIniFileName when empty) and sets the defaults;
  // the file is read by Load.
  explicit THostSettings(const std::string& iniFileName = {});
  virtual ~THostSettings() = default;

  bool DevMode = false;
  int32_t IdleTime = 300;
  std::string LogFileName;
  bool ProxyMonitor = true;
  std::string CertCAFile, CertificateFile, PrivateKeyFile;
  TDaemonSettings Server_RPC{11754};
  TDaemonSettings Server_SSL{11755};
  TCommonSettings Server;

  void Load();
  // Writes the chosen groups when anything differs from the file, then writes the file.
  // Throws EIniFileError when the file cannot be written.
  void Save(THostSettingsSections flags = 0);
  bool IsChanged();
  bool IsNonDefault();
  void ResetDefaults();
  std::string SettingsText();  // the data of the "Current settings" line
  void LogSettings();

  // The INI object, for settings kept beside these (the TLS key pass phrase). Hold
  // IniLock() while using it.
  TIniFile& Ini() { return ini_; }
  std::recursive_mutex& IniLock() { return iniLock_; }

 private:
  std::recursive_mutex iniLock_;
  TIniFile ini_;
};

}  // namespace portgate
