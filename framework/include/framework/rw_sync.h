#pragma once
// Re-entrant read/write lock: a thread may nest reads, nest writes, and upgrade from reading
// to writing. Reads that the writer thread takes inside its write section change nothing.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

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

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::thread::id, int> readers_;  // read nesting per thread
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
