#pragma once
// Calls from other threads onto the GUI thread (the thread of the application object).
#include <functional>

#include "platform/registry.h"

namespace portgate {

bool IsGuiThread();
// Queues fn for the GUI thread and returns at once.
void PostToGuiThread(std::function<void()> fn);
// Runs fn on the GUI thread and waits for it (at once when called there). Gives up and answers
// false when stop is set first; fn then still runs later unless it had not started yet.
bool RunOnGuiThread(const std::function<void()>& fn, const plat::WaitEvent* stop);

}  // namespace portgate
