#pragma once
// Buffered, rotating UTF-8 log file. Callers append bytes to a memory buffer under the lock;
// a flush moves the buffer into the file, either at once in the caller's thread
// (Synchronous) or from a background flush thread. The file name is a template with
// date/time variables, worked out anew when the period changes, after a size limit and after
// a failed write; a file that already has content is never continued after a new work-out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "portgate/sys_utils.h"

namespace portgate {

class EZrLoger : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TZrLoger;

// Moves the buffered bytes into the file.
// The file stays open between writes; it is opened again when the name changes or when the
// file at that name is no longer the one held (deleted or moved away), and closed when logging
// stops.
class TZrLogerWriter {
 public:
  explicit TZrLogerWriter(TZrLoger& owner) : loger_(owner) {}
  ~TZrLogerWriter();
  void Flush();
  bool HasPending();
  std::string CurrentFileName();
  void CloseFile();

 private:
  friend class TZrLoger;
  std::string GetCurrentLogFile();
  void WriteToFile();
  void WriteWithRetry();
  // Whether the held file is still the one at its name, with more than a byte-order mark in it
  // (looked at once per MovedCheckInterval).
  bool HeldFileGoesOn(const std::string& name);
  void Opened(int fd, const std::string& name, const std::string& path, int64_t size);

  TZrLoger& loger_;
  std::recursive_mutex writeLock_;  // one flush at a time; guards the fields below
  int lastDate_ = 0;                // yyyymmdd of the last name check
  std::string currentFileName_;
  std::string lastExpanded_;  // the template's expansion that gave currentFileName_
  bool renew_ = true;
  std::string buffer_;
  int fd_ = -1;            // the held file
  std::string fdName_;     // its name
  std::string fdPath_;     // its path in this system's form
  uint64_t fdDev_ = 0, fdIno_ = 0;
  std::chrono::steady_clock::time_point lastCheck_;  // of the held file at its name
};

class TZrLoger : public TZrThreadSafetyClass {
 public:
  using TErrorEvent = std::function<void(TZrLoger& sender, const std::exception& e)>;
  using TNewFileEvent = std::function<void(TZrLoger& sender, std::string& stream)>;
  using TExpandEvent = std::function<void(const std::string& name, std::string& result)>;
  using TGetFileNameEvent = std::function<void(TZrLoger& sender, const std::string& current, std::string& newName)>;

  TZrLoger();
  virtual ~TZrLoger();
  TZrLoger(const TZrLoger&) = delete;
  TZrLoger& operator=(const TZrLoger&) = delete;

  // Settings; change them before activating (they are plain fields, read by the flush thread).
  TErrorEvent OnError;
  int ErrorMode = 1;  // 0 message box, 1 keep in LastError, other: nothing
  int32_t RetryCount = 5;
  int32_t RetryDelay = 500;   // ms between attempts
  int32_t MaxFileSize = 0;    // bytes; 0 = no limit
  // Milliseconds between looks at whether the held file was moved, deleted or emptied (records
  // written meanwhile go on into it); 0: before every write.
  int32_t MovedCheckInterval = 1;
  bool UTF8BOM = true;
  TNewFileEvent OnNewFile;    // appends the first bytes of a new file after the byte-order mark
  TExpandEvent OnExpandFileName;
  bool DeactivateOnError = true;

  virtual void SetDefaults();
  void SetOnGetFileName(TGetFileNameEvent e);

  const std::string& FileName() const { return fileName_; }
  // The size of the file being written, as far as this logger wrote it (0 before the first write).
  int64_t FileSize() const { return fileSize_.load(std::memory_order_relaxed); }
  void SetFileName(const std::string& value);
  uint8_t Granularity() const { return granularity_; }
  std::string LastError();

  bool Active() const { return active_; }
  void SetActive(bool value);
  bool Synchronous() const { return synchronous_; }
  void SetSynchronous(bool value);

  // Appends bytes to the buffer; callers hold the lock.
  virtual void WriteBuffer(const void* buffer, int64_t count);
  void Flush() { writer_.Flush(); }
  virtual std::string ExpandFileName(const std::string& name);
  std::string CurrentFileName() { return writer_.CurrentFileName(); }

  // Reports a failed write: OnError, else by ErrorMode; then switches off when asked to.
  void HandleWriteError(const std::exception& e);

  // Granularity of a file-name template (0 none ... 6 seconds).
  static uint8_t GranularityOf(const std::string& nameTemplate);

 private:
  friend class TZrLogerWriter;
  void StartThread();
  void StopThread();
  void ThreadLoop();
  bool thread_id_is_flush_thread_() const;
  std::string TakeBuffer();

  std::string fileName_ = "C:\\Log.log";
  uint8_t granularity_ = 0;
  std::string lastError_;
  std::atomic<bool> active_{false};
  std::atomic<bool> synchronous_{false};
  TGetFileNameEvent onGetFileName_;
  std::string buffer_;
  std::atomic<int64_t> fileSize_{0};
  TZrLogerWriter writer_;

  std::thread thread_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> failedInThread_{false};
  std::atomic<bool> threadRunning_{false};
  std::atomic<std::thread::id> flushThreadId_{};
  std::mutex threadMutex_;
};

}  // namespace portgate
