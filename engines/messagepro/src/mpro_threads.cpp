// mpro_threads: worker threads for token operations.
#include "mpro_threads.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>

#include "mpro_h.h"
#include "mpro_passwords.h"

namespace zrs {

namespace {
std::atomic<void (*)()> gPump{nullptr};
}  // namespace

void SetMessagePump(void (*pump)()) { gPump.store(pump); }

void RunInWorkerThread(const std::function<void()>& op) {
  const TMProCallbacks callbacks = CurrentPasswordCallbacks();
  const TMProSecKeysParams* options = TMProOptionsScope::Current();
  std::packaged_task<void()> task([&] {
    // The library asks for PINs on this thread: they go to the caller's callbacks, and the
    // operation keeps the caller's options (the caller waits, so they outlive the worker).
    TMProCallbackScope scope(callbacks);
    std::optional<TMProOptionsScope> own;
    if (options) own.emplace(*options);
    op();
  });
  std::future<void> done = task.get_future();
  std::thread worker(std::move(task));
  while (done.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready)
    if (auto pump = gPump.load()) pump();
  worker.join();
  done.get();  // an exception of the operation goes on in the calling thread
}

}  // namespace zrs
