#include "reg_mon.h"

#include <exception>
#include <memory>
#include <mutex>

#include "platform/text.h"
#include "portgate/log.h"

namespace portgate {

std::string RootKeyName(uint32_t root) {
  switch (root) {
    case plat::HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case plat::HKEY_CURRENT_USER: return "HKCU";
    case plat::HKEY_LOCAL_MACHINE: return "HKLM";
    case plat::HKEY_USERS: return "HKEY_USERS";
    case plat::HKEY_PERFORMANCE_DATA: return "HKEY_PERFORMANCE_DATA";
    case plat::HKEY_CURRENT_CONFIG: return "HKEY_CURRENT_CONFIG";
    case plat::HKEY_DYN_DATA: return "HKEY_DYN_DATA";
    default: return "UNKNOWN(" + std::to_string(root) + ")";
  }
}

TRegMonThread::TRegMonThread(TSynchronize synchronize) : synchronize_(std::move(synchronize)) {}

TRegMonThread::~TRegMonThread() {
  Stop();
  WaitFor();
}

void TRegMonThread::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TRegMonThread::Stop() {
  terminated_ = true;
  stopEvent_.Set();
}

void TRegMonThread::WaitFor() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TRegMonThread::OpenAndAttach(plat::RegKey& key, plat::RegChangeNotify& notify) {
  if (!key.Open(RootKey, Key, false)) {
    LogMessage(this, "Can not open registry!", 0);
    return false;
  }
  if (!notify.Attach(key, WatchSubTree, Filter)) {
    LogMessage(this, "Error attaching registry monitor!", 0);
    return false;
  }
  return true;
}

void TRegMonThread::Execute() {
  try {
    plat::RegKey key;
    plat::RegChangeNotify notify;
    if (OpenAndAttach(key, notify)) {
      LogMessage(this, "Starting registry monitor...", 2, RootKeyName(RootKey) + "\\" + plat::Utf16ToUtf8(Key));
      bool ok = true;
      while (ok && !terminated_) {
        plat::RegWaitResult r = notify.Wait(-1, &stopEvent_);
        if (r == plat::RegWaitResult::Stopped) continue;
        if (r != plat::RegWaitResult::Changed) {
          LogMessage(this, "Error attaching registry monitor!", 0);
          break;
        }
        // Watch again before the change is handled, so that a change made while the handler
        // runs (a question may stay open for long) is seen after it.
        notify.Detach();
        key.Close();
        ok = OpenAndAttach(key, notify);
        // The handler runs on the GUI thread, possibly after this thread has given up waiting
        // for it: it must not touch this object, only what it captured.
        auto error = std::make_shared<std::exception_ptr>();
        auto errorLock = std::make_shared<std::mutex>();
        TOnChange handler = OnChange;
        TRegMonThread* self = this;
        std::function<void()> doChange = [handler, self, error, errorLock] {
          try {
            if (handler) handler(self);
          } catch (...) {
            std::lock_guard<std::mutex> l(*errorLock);
            *error = std::current_exception();
          }
        };
        if (synchronize_ && !synchronize_(doChange, stopEvent_)) break;
        std::lock_guard<std::mutex> l(*errorLock);
        if (*error) std::rethrow_exception(*error);
      }
      LogMessage(this, "Registry monitor stopped.", 2);
    }
  } catch (const std::exception& e) {
    LogException(this, "Registry monitor thread", e);
  }
  finished_ = true;
}

}  // namespace portgate
