#include "framework/rw_sync.h"

namespace zrs {

// Everything runs under one mutex and one condition: a writer can never coexist with another
// thread's read level, and every wait re-checks its condition after waking.

TRWCriticalSection::~TRWCriticalSection() {
  // Wait until no other thread reads or writes before the lock goes away.
  BeginWrite();
}

bool TRWCriticalSection::OthersReading(std::thread::id self) const {
  for (const auto& [id, count] : readers_)
    if (id != self && count > 0) return true;
  return false;
}

std::pair<std::thread::id, int>* TRWCriticalSection::FindReader(std::thread::id self) {
  for (auto& r : readers_)
    if (r.first == self) return &r;
  return nullptr;
}

void TRWCriticalSection::BeginRead() {
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(mutex_);
  if (writer_ == self) return;  // reads inside the own write section change nothing
  if (auto* r = FindReader(self)) {
    ++r->second;  // a registered reader re-enters even while a writer waits for it
    return;
  }
  // New readers queue behind an active or waiting writer, so writers are not starved.
  changed_.wait(g, [&] { return writer_ == std::thread::id() && pendingWriters_ == 0; });
  readers_.emplace_back(self, 1);
}

void TRWCriticalSection::EndRead() {
  const auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> g(mutex_);
  if (writer_ == self) return;  // levels taken before an upgrade are released after EndWrite
  auto* r = FindReader(self);
  if (!r) return;
  if (--r->second == 0) {
    *r = readers_.back();
    readers_.pop_back();
    changed_.notify_all();
  }
}

void TRWCriticalSection::BeginWrite() {
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(mutex_);
  if (writer_ == self) {
    ++writeDepth_;
    return;
  }
  // A writer waits only for other threads' reads: an upgrading reader never waits for itself,
  // and a plain writer that holds no reads cannot hold up a reader that upgrades.
  ++pendingWriters_;
  changed_.wait(g, [&] { return writer_ == std::thread::id() && !OthersReading(self); });
  --pendingWriters_;
  writer_ = self;
  writeDepth_ = 1;
}

void TRWCriticalSection::EndWrite() {
  std::lock_guard<std::mutex> g(mutex_);
  if (writer_ != std::this_thread::get_id()) return;
  if (--writeDepth_ == 0) {
    writer_ = std::thread::id();
    changed_.notify_all();
  }
}

}  // namespace zrs
