#pragma once
// TRegMonThread: waits for change notifications of one registry key and hands each change to
// the GUI thread, waiting until it has been handled before it looks for the next one.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/registry.h"

namespace portgate {

// "HKCU", "HKLM", ... for the predefined roots, "UNKNOWN(<n>)" otherwise.
std::string RootKeyName(uint32_t root);

class TRegMonThread {
 public:
  // Runs fn on the GUI thread and waits for it; gives up (false) once stop is set, so that a GUI
  // thread that is stopping the monitor never waits for a call it cannot serve.
  using TSynchronize = std::function<bool(const std::function<void()>& fn, const plat::WaitEvent& stop)>;
  using TOnChange = std::function<void(TRegMonThread* sender)>;

  explicit TRegMonThread(TSynchronize synchronize);
  ~TRegMonThread();  // stops and waits
  TRegMonThread(const TRegMonThread&) = delete;
  TRegMonThread& operator=(const TRegMonThread&) = delete;

  uint32_t RootKey = plat::HKEY_CURRENT_USER;
  std::u16string Key;
  bool WatchSubTree = false;
  uint32_t Filter = plat::REG_NOTIFY_CHANGE_NAME | plat::REG_NOTIFY_CHANGE_LAST_SET;
  TOnChange OnChange;  // on the GUI thread

  void Start();      // the thread is created suspended: set the fields, then start it
  void Stop();       // requests termination; wakes the wait at once; any thread
  void WaitFor();    // joins the thread
  bool Finished() const { return finished_; }

 private:
  void Execute();
  bool OpenAndAttach(plat::RegKey& key, plat::RegChangeNotify& notify);

  TSynchronize synchronize_;
  plat::WaitEvent stopEvent_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace portgate
