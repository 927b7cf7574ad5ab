#include "gui_sync.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace portgate {

bool IsGuiThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void PostToGuiThread(std::function<void()> fn) {
  if (auto* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

bool RunOnGuiThread(const std::function<void()>& fn, const plat::WaitEvent* stop) {
  if (IsGuiThread()) {
    fn();
    return true;
  }
  if (!QCoreApplication::instance()) return false;
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool started = false, done = false, abandoned = false;
  };
  auto st = std::make_shared<State>();
  PostToGuiThread([st, fn] {
    {
      std::lock_guard<std::mutex> l(st->m);
      if (st->abandoned) return;
      st->started = true;
    }
    fn();
    std::lock_guard<std::mutex> l(st->m);
    st->done = true;
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(st->m);
  // The stop event is an eventfd, not part of the condition: look at it every 50 ms.
  while (!st->done) {
    if (stop && stop->IsSet()) {
      st->abandoned = true;
      return false;
    }
    st->cv.wait_for(l, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace portgate
