#include "framework/debug_log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/library.h"

namespace zrs {

namespace {

std::atomic<TCryptDebugCallBackProc> gCallback{nullptr};

// Modules that received the callback. Engines load back ends from caller threads while the
// callback may be replaced, so the list has its own lock.
struct Registry {
  std::mutex lock;
  std::vector<plat::HMODULE> modules;
};

// Constant-initialised, so it exists before any start-up code of the library logs.
Registry gModules;

Registry& Modules() { return gModules; }

using SetterFn = void(ZRS_STDCALL*)(TCryptDebugCallBackProc);

// Hands the callback to a registered module. False when the module was unloaded since it
// registered: its handle must not reach the loader any more.
bool PassTo(plat::HMODULE module, TCryptDebugCallBackProc proc) {
  if (!plat::IsLoadedModule(module)) return false;
  if (auto setter = reinterpret_cast<SetterFn>(plat::GetProcAddress(module, "SetCryptDebugCallBackProc")))
    setter(proc);
  return true;
}

}  // namespace

bool IsCryptDebugOn() { return gCallback.load() != nullptr; }

void CryptDebugOut(std::u16string_view text) {
  TCryptDebugCallBackProc cb = gCallback.load();
  if (!cb) return;
  try {
    std::u16string z(text);
    cb(z.c_str());
  } catch (...) {
    // The caller's callback must never break the code that logs.
  }
}

void SetCryptDebugCallBackProc(TCryptDebugCallBackProc proc) {
  gCallback.store(proc);
  CryptDebugOut(u"SetCryptDebugCallBackProc to : " + plat::GetSelfModuleFileName());
  std::vector<plat::HMODULE> modules;
  {
    std::lock_guard<std::mutex> g(Modules().lock);
    modules = Modules().modules;
  }
  std::vector<plat::HMODULE> gone;
  for (plat::HMODULE m : modules)
    if (!PassTo(m, proc)) gone.push_back(m);
  if (gone.empty()) return;
  std::lock_guard<std::mutex> g(Modules().lock);
  auto& list = Modules().modules;
  for (plat::HMODULE m : gone)
    if (!plat::IsLoadedModule(m)) list.erase(std::remove(list.begin(), list.end(), m), list.end());
}

// The registry's lock guards the list only: the caller's callback and the module's setter are
// called outside it, so a callback may load a library (and so come back here).
void SetCryptDebugCallBackProcToLib(plat::HMODULE module) {
  if (!module) return;
  Registry& r = Modules();
  CryptDebugOut(u"SetCryptDebugCallBackProcToLib to: " + plat::GetModuleFileName(module));
  auto setter = reinterpret_cast<SetterFn>(plat::GetProcAddress(module, "SetCryptDebugCallBackProc"));
  if (!setter) return;  // a module without the export logs nothing and stays unregistered
  {
    // A module unloaded and loaded again may come back under its old handle: it is listed once
    // but always gets the callback.
    std::lock_guard<std::mutex> g(r.lock);
    if (std::find(r.modules.begin(), r.modules.end(), module) == r.modules.end()) r.modules.push_back(module);
  }
  setter(gCallback.load());
}

}  // namespace zrs
