#pragma once
// Re-entrant read/write lock: a thread may nest reads, nest writes, and upgrade from reading
// to writing. Reads that the writer thread takes inside its write section change nothing.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zrs {

class TRWCriticalSection {
 public:
  TRWCriticalSection() = default;
  ~TRWCriticalSection();
  TRWCriticalSection(const TRWCriticalSection&) = delete;
  TRWCriticalSection& operator=(const TRWCriticalSection&) = delete;

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

 private:
  bool OthersReading(std::thread::id self) const;
  std::pair<std::thread::id, int>* FindReader(std::thread::id self);

  std::mutex mutex_;
  std::condition_variable changed_;
  // Read nesting per thread. A few threads read at once: a list that keeps its room lets a
  // read level come and go without an allocation.
  std::vector<std::pair<std::thread::id, int>> readers_;
  std::thread::id writer_{};                          // holds the write lock
  int pendingWriters_ = 0;                            // writers waiting for readers to leave
  int writeDepth_ = 0;
};

// Scoped helpers.
class TReadLock {
 public:
  explicit TReadLock(TRWCriticalSection& l) : l_(l) { l_.BeginRead(); }
  ~TReadLock() { l_.EndRead(); }
  TReadLock(const TReadLock&) = delete;
  TReadLock& operator=(const TReadLock&) = delete;

 private:
  TRWCriticalSection& l_;
};

class TWriteLock {
 public:
  explicit TWriteLock(TRWCriticalSection& l) : l_(l) { l_.BeginWrite(); }
  ~TWriteLock() { l_.EndWrite(); }
  TWriteLock(const TWriteLock&) = delete;
  TWriteLock& operator=(const TWriteLock&) = delete;

 private:
  TRWCriticalSection& l_;
};

}  // namespace zrs
