#include "portgate/command_host.h"

#include "platform/files.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/version.h"
#include "portgate/domains.h"
#include "portgate/host_settings_view.h"
#include "portgate/lib_manager.h"
#include "portgate/local_storage.h"
#include "portgate/log.h"
#include "portgate/server_log.h"
#include "portgate/server_status.h"

namespace portgate {
namespace {

std::string U8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

std::string FileVersionText(const std::u16string& file) {
  std::u16string v = plat::GetFileVersionString(file);
  return v.empty() ? "0.0.0.0" : U8(v);
}

void AppendLine(std::string& text, const std::string& line) {
  if (!text.empty()) text += "\r\n";
  text += line;
}

}  // namespace

std::string GetProgramPath() { return U8(plat::GetExePath()); }
std::string GetProgramFileName() { return U8(plat::ExtractFileName(plat::GetExePath())); }
std::string GetProgramFolder() { return U8(plat::GetExeDir()); }
std::string GetLogsFolder() {
  auto loger = HostLoger();
  if (!loger->IsActive()) return {};  // reads the settings on first use
  std::string file = loger->GetConfiguredFileName();
  std::string dir = ExtractFileDir(file);
  return dir.empty() ? std::string() : plat::MapPath8(dir);
}

TPluginHost::TPluginHost() : TPluginHost([] {
  auto s = std::make_unique<THostSettings>();
  s->Load();
  return std::make_unique<THostSettingsView>(std::move(s));
}()) {}

TPluginHost::TPluginHost(std::unique_ptr<IHostSettingsView> settings)
    : settings_(std::move(settings)), libraryFile_(plat::GetExeDir() + u"signbridge.dll") {
  // Fixed for the process; reading the version record on every reply would cost a file read.
  programVersion_ = FileVersionText(plat::GetExePath());
  std::u16string name = plat::ExtractFileName(plat::GetExePath());
  size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos) name.resize(dot);
  programName_ = U8(name);
}

TPluginHost::~TPluginHost() {
  StopServer();
  // Connection threads call back into this object: none may outlive it.
  CleanupThreads();
  // The manager holds the addresses of our entry-point fields: every use we took is given back.
  while (loads_ > 0 && UnloadPluginLibrary()) {
  }
}

bool TPluginHost::LoadPluginLibrary() {
  std::unique_lock<std::shared_mutex> lock(pluginLock_);
  LibManager().SetEvents(
      [](const TZrLibManager* sender, const std::string& msg, const std::string& detail) { ServerLog(sender, msg, 0, detail); },
      [](const TZrLibManager* sender, const std::string& msg, const std::string& detail) { ServerLog(sender, msg, 2, detail); });
  bool ok = LibManager().LoadLibraryProcs(libraryFile_, nullptr,
                                          {"WS_Initialize", "WS_Execute", "WS_ExecuteEx", "WS_Shutdown"},
                                          {&WS_Initialize_, &WS_Execute_, &WS_ExecuteEx_, &WS_Shutdown_});
  // A bind that missed a name still holds a use of the library, released like any other.
  if (ok || LibManager().IsLoaded(libraryFile_)) ++loads_;
  if (!ok) return false;
  ServerLog(this, "Library version: " + FileVersionText(LibManager().GetFullPath(libraryFile_)), 2);
  try {
    reinterpret_cast<TNoArgs>(WS_Initialize_)();
  } catch (const std::exception& e) {
    ServerLogException(this, "Library initialization", e);
  } catch (...) {
    ServerLogUnknownException(this, "Library initialization");
  }
  return true;
}

bool TPluginHost::UnloadPluginLibrary() {
  std::unique_lock<std::shared_mutex> lock(pluginLock_);  // waits for running commands
  if (loads_ == 0) return false;  // never release a use that another user took
  if (WS_Shutdown_) {
    try {
      reinterpret_cast<TNoArgs>(WS_Shutdown_)();
    } catch (...) {
      ServerLogUnknownException(this, "Library shutdown");
    }
  }
  bool ok = LibManager().UnloadLibraryByName(libraryFile_);
  if (ok) --loads_;
  LibManager().SetEvents({}, {});
  return ok;
}

bool TPluginHost::ProcessCommand(const std::string& request, std::string& reply) {
  reply.clear();
  try {
    std::shared_lock<std::shared_mutex> lock(pluginLock_);
    ServerLog(this, "Processing command...", 2);
    auto execute = reinterpret_cast<TExecuteEx>(WS_ExecuteEx_);
    if (!execute) {
      ServerLog(this, "No executor! Library not loaded?", 0);
      return false;
    }
    if (request.size() >= static_cast<size_t>(INT32_MAX)) throw std::length_error("request too long");
    const int32_t requestSize = static_cast<int32_t>(request.size()) + 1;  // the terminating zero counts
    // What the library holds while it works (its copy of the command, the reply it prepares) is
    // counted as much as the command, until the reply has been fetched.
    const int64_t libraryShare = static_cast<int64_t>(request.size());
    if (!ChargeCommandMemory(libraryShare)) {
      ServerLog(this, "Command over the memory budget, command refused", 1, BodyLengthText(request.size()));
      return false;
    }
    struct TLibraryShare {
      int64_t n;
      ~TLibraryShare() { RefundCommandMemory(n); }
    } share{libraryShare};
    int32_t size = 0;
    if (execute(request.c_str(), requestSize, nullptr, &size, 1) < 0) {
      ServerLog(this, "ProcessCommand: Error preparing reply!", 0);
      return false;
    }
    if (size > 0) {
      const int32_t announced = size;
      // The reply stays charged until it has been sent.
      if (!ChargeCommandMemory(announced)) {
        ServerLog(this, "Reply over the memory budget, command refused", 1, BodyLengthText(static_cast<size_t>(announced)));
        return false;
      }
      reply.assign(static_cast<size_t>(announced), '\0');
      if (execute(request.c_str(), requestSize, reply.data(), &size, 2) < 0) {
        ServerLog(this, "ProcessCommand: Error receiving reply!", 0);
        reply.clear();
        return false;
      }
      // Only what the library says it wrote, and never more than the buffer it was given.
      if (size >= 0 && size < announced) reply.resize(static_cast<size_t>(size));
    }
    ServerLog(this, "Command processed.", 2);
    return true;
  } catch (const std::exception& e) {
    ServerLogException(this, "Processing error", e);
  }
  reply.clear();
  return false;
}

bool TPluginHost::IsServerRunning() const {
  return httpDaemon_ && httpsDaemon_ && httpDaemon_->IsListening() && httpsDaemon_->IsListening();
}

bool TPluginHost::StartServer() {
  if (IsServerRunning()) return false;
  ServerLog(this, "Starting HTTP/HTTPS server...", 2);
  settings_->LogSettings();
  if (LocalStorageExists(true))
    WritePortsToLocalStorage(settings_->DomainsText(), {settings_->HttpPort(), settings_->HttpsPort()});
  try {
    // A listener left over from a start that half failed goes first.
    httpsDaemon_.reset();
    httpDaemon_.reset();
    auto onConnect = [this] {
      lastConnect_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    };
    ServerLog(this, "Starting HTTPS server...", 2);
    TTlsSources sources = settings_->TlsSources();
    tls_->PrepareSSLData(sources);
    WipeSecret(sources.KeyPassword);
    httpsDaemon_ = std::make_unique<TsslDaemon>(settings_->HttpsPort(), *this, onConnect, tls_, limits_);
    ServerLog(this, "Starting HTTP server...", 2);
    httpDaemon_ = std::make_unique<ThttpDaemon>(settings_->HttpPort(), *this, onConnect, limits_);
    bool ok = IsServerRunning();
    if (ok) ServerLog(this, "HTTP/HTTPS server started!", 2);
    return ok;
  } catch (const std::exception& e) {
    ServerLogException(this, "Starting HTTP/HTTPS server", e);
  }
  return false;
}

void TPluginHost::StopServer() {
  if (!httpDaemon_ && !httpsDaemon_) return;
  try {
    ServerLog(this, "Stopping HTTP/HTTPS server...", 2);
    ServerLog(this, "Stopping HTTPS server...", 2);
    httpsDaemon_.reset();
    ServerLog(this, "Stopping HTTP server...", 2);
    httpDaemon_.reset();
    ServerLog(this, "HTTP/HTTPS server stopped!", 2);
  } catch (const std::exception& e) {
    ServerLogException(this, "Stopping HTTP/HTTPS server", e);
  }
}

uint16_t TPluginHost::HttpListenPort() const { return httpDaemon_ && httpDaemon_->IsListening() ? httpDaemon_->Port() : 0; }
uint16_t TPluginHost::HttpsListenPort() const {
  return httpsDaemon_ && httpsDaemon_->IsListening() ? httpsDaemon_->Port() : 0;
}

THostSettings* TPluginHost::HostSettings() {
  auto* view = dynamic_cast<THostSettingsView*>(settings_.get());
  return view ? &view->Settings() : nullptr;
}

bool TPluginHost::IsPluginLoaded() { return LibManager().IsLoaded(libraryFile_); }
std::u16string TPluginHost::GetLibraryPath() { return LibManager().GetFullPath(libraryFile_); }
std::string TPluginHost::GetLibraryVersion() {
  std::u16string path = GetLibraryPath();
  return path.empty() ? std::string() : FileVersionText(path);
}

std::string TPluginHost::GetStatusText() {
  std::string text;
  AppendLine(text, "Путь к хост-приложению: " + GetProgramPath() + "\r\nВерсия хост-приложения: " + programVersion_);
  if (IsServerRunning())
    AppendLine(text, "Режим: HTTP/HTTPS\r\nПорты: " + std::to_string(HttpListenPort()) + " / " +
                         std::to_string(HttpsListenPort()));
  else
    AppendLine(text, "Сервер не запущен!");
  if (IsPluginLoaded())
    AppendLine(text, "Библиотека: " + U8(GetLibraryPath()) + "\r\nВерсия библиотеки: " + GetLibraryVersion());
  else
    AppendLine(text, "Библиотека не загружена!");
  AppendLine(text, GetHostNameStatus(LoopbackHostName));
  AppendLine(text, GetOpenSSLStatus());
  // The file being written: a start that finds the configured one with content goes on in a
  // numbered one beside it.
  std::string log = settings_->LogFileName();
  if (!log.empty()) {
    auto loger = HostLoger();
    if (loger->IsActive()) {
      std::string current = loger->Tracer().CurrentFileName();
      if (!current.empty()) log = plat::MapPath8(current);
    }
  }
  AppendLine(text, log.empty() ? std::string("Журнал не ведется!") : "Файл журнала: " + log);
  return text;
}

std::string TPluginHost::GetServerName() { return programName_ + "/" + programVersion_; }

std::string TPluginHost::GetApplicationTitle() { return programName_; }

bool TPluginHost::IsTrusted(const std::string& origin, const std::string& referer, IQuestionWaiter* waiter) {
  return settings_->IsTrusted(origin, referer, waiter);
}

std::string TPluginHost::GetAllowOrigin(const std::string& origin) { return settings_->GetAllowOrigin(origin); }

std::optional<std::chrono::steady_clock::time_point> TPluginHost::LastConnect() const {
  int64_t t = lastConnect_.load(std::memory_order_relaxed);
  if (t == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t));
}

}  // namespace portgate
