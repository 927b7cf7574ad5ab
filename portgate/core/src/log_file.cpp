/*
 * Buffers log records in memory and appends them to a file, from a background thread or on the
 * calling thread. Records gather in the logger's buffer; Flush moves them into the writer's
 * buffer, works out the file name, reopens the file if the held one no longer fits, and writes
 * with retries. Two locks are involved, the logger's and the writer's, taken in that order, so
 * records can still be added while the disk is busy. A write that fails to the end goes to
 * HandleWriteError, which reports it and may switch the logger off.
 */
#include "portgate/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/files.h"
#include "platform/text.h"
#include "portgate/user_dialogs.h"

namespace portgate {

namespace {

// Held for each access to lastError_ here, since the flush thread may store an error while another
// thread reads it.
std::mutex g_lastErrorMutex;

int Today() {
  TDateTimeParts t = NowParts();
  // Packs the date into one comparable number: 5 March 2024 becomes 20240305.
  return t.year * 10000 + t.month * 100 + t.day;
}

void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void WriteAllOrThrow(int fd, std::string_view data) {
  if (!plat::WriteAllToFd(fd, data)) throw std::runtime_error(std::strerror(errno));
}

// Ranks a format by its finest unit, from 6 for seconds down to 1 for years, 0 for none. The
// finest is tested first, so "yyyymmdd" has M and Y too but gives 3 for its D. N means minutes, M
// months.
uint8_t FormatGranularity(const std::string& format) {
  std::string f = UpperAscii(format);
  if (f.find('S') != std::string::npos) return 6;
  if (f.find('N') != std::string::npos) return 5;
  if (f.find('H') != std::string::npos) return 4;
  if (f.find('D') != std::string::npos) return 3;
  if (f.find('M') != std::string::npos) return 2;
  if (f.find('Y') != std::string::npos) return 1;
  return 0;
}

}  // namespace

// ---- Writer -----------------------------------------------------------------------------------

std::string TZrLogerWriter::CurrentFileName() {
  std::lock_guard<std::recursive_mutex> lock(writeLock_);
  return currentFileName_;
}

// Looks at both buffers, as records left by a failed write stay in the writer's. The logger's lock
// is released before the writer's is taken, so a slow write does not block new records through
// this call.
bool TZrLogerWriter::HasPending() {
  loger_.Lock();
  bool pending = !loger_.buffer_.empty();
  loger_.Unlock();
  std::lock_guard<std::recursive_mutex> lock(writeLock_);
  return pending || !buffer_.empty();
}

// Expects writeLock_ to be held. A renewal asks onGetFileName_ first when it is set; otherwise the
// template is expanded again if the name may have changed since the last call.
std::string TZrLogerWriter::GetCurrentLogFile() {
  if (renew_ && loger_.onGetFileName_) {
    std::string start = currentFileName_.empty() ? loger_.fileName_ : currentFileName_;
    std::string given = start;
    loger_.onGetFileName_(loger_, start, given);
    currentFileName_ = given;
    renew_ = false;
    return currentFileName_;
  }
  uint8_t gran = loger_.granularity_;
  if (gran == 0 && !renew_ && !currentFileName_.empty()) return currentFileName_;
  // Hours and finer are expanded on each call, while day, month and year templates are expanded
  // again when the date differs from the last call's.
  bool workOut = renew_ || currentFileName_.empty() || gran >= 4;
  if (gran >= 1 && gran <= 3) {
    int today = Today();
    if (today != lastDate_) workOut = true;
    lastDate_ = today;
  }
  if (workOut) {
    std::string expanded = loger_.ExpandFileName(loger_.fileName_);
    // Within the same hour, minute or second the current file goes on.
    bool samePeriod = !renew_ && !currentFileName_.empty() && expanded == lastExpanded_;
    if (!samePeriod) {
      // A file that already has content is not continued when a period starts: a unique name is
      // taken instead. lastExpanded_ keeps the plain expansion, because comparing with the unique
      // name would show a new period on each call.
      currentFileName_ = FileHasNoContent(expanded) ? expanded : MakeUniqueFileName(expanded);
      lastExpanded_ = expanded;
    }
  }
  renew_ = false;
  return currentFileName_;
}

TZrLogerWriter::~TZrLogerWriter() { CloseFile(); }

void TZrLogerWriter::CloseFile() {
  std::lock_guard<std::recursive_mutex> lock(writeLock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  fdName_.clear();
  fdPath_.clear();
}

// Tells whether the open descriptor still belongs to the file under this name. A renamed or
// deleted file keeps its descriptor valid, so device and inode are compared; otherwise records
// would go on into the moved file.
bool TZrLogerWriter::HeldFileGoesOn(const std::string& name) {
  if (fd_ < 0 || name != fdName_) return false;
  // Looking the name up costs two system calls, as much as the record's write: records that
  // follow each other closely share one look.
  auto now = std::chrono::steady_clock::now();
  // An interval of 0 looks the name up before every write. A larger one lets records reach a moved
  // file for up to that many milliseconds.
  if (loger_.MovedCheckInterval > 0 && now - lastCheck_ < std::chrono::milliseconds(loger_.MovedCheckInterval))
    return true;
  lastCheck_ = now;
  struct stat atPath{}, held{};
  if (::stat(fdPath_.c_str(), &atPath) != 0 || ::fstat(fd_, &held) != 0) return false;
  // Takes the real size, so that bytes added by others count towards MaxFileSize.
  loger_.fileSize_.store(held.st_size, std::memory_order_relaxed);
  return static_cast<uint64_t>(atPath.st_dev) == fdDev_ && static_cast<uint64_t>(atPath.st_ino) == fdIno_ &&
         held.st_size > 3;  // an emptied file starts afresh, as a new one
}

// Takes ownership of fd, closing it on failure because CloseFile does not know it yet. A negative
// size means that the file's own size is used.
void TZrLogerWriter::Opened(int fd, const std::string& name, const std::string& path, int64_t size) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::runtime_error(std::strerror(err));
  }
  fd_ = fd;
  fdName_ = name;
  fdPath_ = path;
  fdDev_ = static_cast<uint64_t>(st.st_dev);
  fdIno_ = static_cast<uint64_t>(st.st_ino);
  lastCheck_ = std::chrono::steady_clock::now();
  loger_.fileSize_.store(size >= 0 ? size : st.st_size, std::memory_order_relaxed);
}

// Writes the whole buffer_ or throws EZrLoger. The buffer is cleared after the write has
// succeeded, so a failed attempt leaves its records for the next one.
void TZrLogerWriter::WriteToFile() {
  std::string name = GetCurrentLogFile();
  if (HeldFileGoesOn(name)) {
    try {
      WriteAllOrThrow(fd_, buffer_);
    } catch (const std::exception& e) {
      CloseFile();
      throw EZrLoger("Error write to file \"" + name + "\": " + e.what());
    }
    int64_t size = loger_.fileSize_.load(std::memory_order_relaxed) + static_cast<int64_t>(buffer_.size());
    loger_.fileSize_.store(size, std::memory_order_relaxed);
    buffer_.clear();
    // The limit is checked after the write, so a file may pass it by one buffer: with a limit of
    // 1000, 990 bytes plus 50 gives 1040, and the next write asks for a new name.
    if (loger_.MaxFileSize > 0) renew_ = size >= loger_.MaxFileSize;
    return;
  }
  CloseFile();
  bool isNew = FileHasNoContent(name);
  if (isNew) {
    std::string dir = ExtractFileDir(name);
    if (!dir.empty() && !plat::ForceDirectories(plat::Utf8ToUtf16(dir), 0700))
      throw EZrLoger("Error create directory \"" + dir + "\" : " + std::strerror(errno));
  }
  try {
    std::string path = plat::MapPath(plat::Utf8ToUtf16(name));
    // O_CREAT is given just for a new file: if an existing one vanishes before the open, the open
    // fails and the retry chooses a name again, instead of creating a file without its head.
    int flags = O_WRONLY | O_CLOEXEC | O_APPEND | (isNew ? O_CREAT | O_TRUNC : 0);
    // The trace holds the request lines and headers of the user's pages: for the user only.
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    Opened(fd, name, path, isNew ? 0 : -1);
    std::string head;
    if (isNew) {
      if (loger_.UTF8BOM) head = "\xEF\xBB\xBF";
      if (loger_.OnNewFile) loger_.OnNewFile(loger_, head);
      WriteAllOrThrow(fd_, head);
    }
    WriteAllOrThrow(fd_, buffer_);
    int64_t size = loger_.fileSize_.load(std::memory_order_relaxed) + static_cast<int64_t>(head.size() + buffer_.size());
    loger_.fileSize_.store(size, std::memory_order_relaxed);
    buffer_.clear();
    if (loger_.MaxFileSize > 0) renew_ = size >= loger_.MaxFileSize;
  } catch (const std::exception& e) {
    CloseFile();
    throw EZrLoger("Error write to file \"" + name + "\": " + e.what());
  }
}

// RetryCount includes the first attempt. With the defaults, 5 and 500 ms, a lasting failure sleeps
// four times, 2 seconds in all, before it is reported. Flush holds writeLock_ throughout.
void TZrLogerWriter::WriteWithRetry() {
  for (int32_t attempt = 1; attempt <= loger_.RetryCount; ++attempt) {
    try {
      WriteToFile();
      return;
    } catch (const std::exception& e) {
      if (attempt == loger_.RetryCount) {
        loger_.HandleWriteError(e);
        return;
      }
      SleepMs(loger_.RetryDelay);
      // Makes the next attempt work out the name again rather than insist on the file that failed.
      renew_ = true;
    }
  }
}

void TZrLogerWriter::Flush() {
  try {
    // Lock order everywhere: the logger's lock before the writer's.
    loger_.Lock();
    // Taken before the logger's lock is released, so that two concurrent flushes write their
    // records in the order they took them.
    std::lock_guard<std::recursive_mutex> lock(writeLock_);
    // Records left from a failed write stay in front of the newer ones.
    if (buffer_.empty())
      buffer_.swap(loger_.buffer_);  // both keep their blocks: no allocation per record
    else
      buffer_ += loger_.TakeBuffer();
    loger_.Unlock();
    if (!buffer_.empty()) WriteWithRetry();
  } catch (const std::exception& e) {
    loger_.HandleWriteError(e);
  }
}

// ---- Logger -----------------------------------------------------------------------------------

TZrLoger::TZrLoger() : writer_(*this) { TZrLoger::SetDefaults(); }

TZrLoger::~TZrLoger() {
  SetActive(false);
  std::lock_guard<std::mutex> lock(threadMutex_);
  // SetActive(false) returns early on an inactive logger, yet a thread that switched the logger
  // off itself is still joinable here. Destroying a joinable std::thread ends the program, and a
  // thread cannot join itself, hence the detach.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void TZrLoger::SetDefaults() {
  granularity_ = 0;
  OnError = nullptr;
  ErrorMode = 1;
  {
    std::lock_guard<std::mutex> lock(g_lastErrorMutex);
    lastError_.clear();
  }
  fileName_ = "C:\\Log.log";
  RetryCount = 5;
  RetryDelay = 500;
  MaxFileSize = 0;
  MovedCheckInterval = 1;
  synchronous_ = false;
  UTF8BOM = true;
  OnNewFile = nullptr;
  OnExpandFileName = nullptr;
  DeactivateOnError = true;
  onGetFileName_ = nullptr;
}

void TZrLoger::SetOnGetFileName(TGetFileNameEvent e) {
  Lock();
  std::lock_guard<std::recursive_mutex> lock(writer_.writeLock_);
  onGetFileName_ = std::move(e);
  Unlock();
}

std::string TZrLoger::LastError() {
  std::lock_guard<std::mutex> lock(g_lastErrorMutex);
  return lastError_;
}

// Finds the finest unit among the %name|format% tokens: "%Date%_%Time|hh%.log" has 3 and 4, so the
// result is 4. Tokens without a format, other than the three known names, count as 0, and an
// unpaired % ends the scan.
uint8_t TZrLoger::GranularityOf(const std::string& nameTemplate) {
  uint8_t result = 0;
  size_t i = 0;
  while (true) {
    size_t open = nameTemplate.find('%', i);
    if (open == std::string::npos) break;
    size_t close = nameTemplate.find('%', open + 1);
    if (close == std::string::npos) break;
    std::string token = nameTemplate.substr(open + 1, close - open - 1);
    std::string name = token, format;
    size_t bar = token.find('|');
    if (bar != std::string::npos) {
      name = token.substr(0, bar);
      format = token.substr(bar + 1);
    } else if (SameTextAscii(name, "Date")) {
      format = "yyyymmdd";
    } else if (SameTextAscii(name, "Time")) {
      format = "hhnnss";
    } else if (SameTextAscii(name, "DateTime")) {
      format = "yyyymmdd_hhnnss";
    }
    result = std::max(result, FormatGranularity(format));
    i = close + 1;
  }
  return result;
}

void TZrLoger::SetFileName(const std::string& value) {
  Lock();
  std::lock_guard<std::recursive_mutex> lock(writer_.writeLock_);
  if (!plat::SameText16(plat::Utf8ToUtf16(value), plat::Utf8ToUtf16(fileName_))) {
    fileName_ = value;
    // The old descriptor stays open for now; the next write sees that the name differs and closes
    // it.
    writer_.renew_ = true;
    writer_.currentFileName_.clear();
    writer_.lastExpanded_.clear();
    granularity_ = GranularityOf(value);
  }
  Unlock();
}

void TZrLoger::SetActive(bool value) {
  if (active_ == value) return;
  // Set before StopThread, which joins while holding threadMutex_: a flush thread failing
  // meanwhile calls SetActive(false) and has to return above instead of waiting for that mutex.
  active_ = value;
  if (!value || synchronous_)
    StopThread();
  else
    StartThread();
  // Comes after the join, so the stopping thread's last flush still has its file.
  if (!value) writer_.CloseFile();
}

void TZrLoger::SetSynchronous(bool value) {
  if (synchronous_ == value) return;
  synchronous_ = value;
  if (!value && active_) StartThread();
}

// Does not lock, so the caller must hold the logger's lock; Flush may otherwise swap the buffer
// during the append.
void TZrLoger::WriteBuffer(const void* buffer, int64_t count) {
  if (count <= 0 || !buffer) return;
  buffer_.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
}

std::string TZrLoger::TakeBuffer() {
  std::string taken;
  taken.swap(buffer_);
  return taken;
}

std::string TZrLoger::ExpandFileName(const std::string& name) {
  if (OnExpandFileName) {
    std::string result = name;
    OnExpandFileName(name, result);
    return result;
  }
  return ExpandVars(name);
}

// OnError takes precedence over ErrorMode, where 0 shows a dialog, 1 keeps the text for LastError
// and other values report nothing.
void TZrLoger::HandleWriteError(const std::exception& e) {
  if (thread_id_is_flush_thread_()) failedInThread_ = true;
  try {
    if (OnError) {
      OnError(*this, e);
    } else if (ErrorMode == 0) {
      ThreadMessageDlg("Object: " + ClassNameOf(typeid(*this)),
                       "Error write log to file \"" + fileName_ + "\":\r\n" + e.what(), TMsgDlgType::mtError, mbOK);
    } else if (ErrorMode == 1) {
      std::lock_guard<std::mutex> lock(g_lastErrorMutex);
      lastError_ = e.what();
    }
  } catch (...) {
    // A failing report must not reach the caller of the log call.
  }
  if (DeactivateOnError) SetActive(false);
}

// ---- Flush thread -----------------------------------------------------------------------------

bool TZrLoger::thread_id_is_flush_thread_() const { return flushThreadId_ == std::this_thread::get_id(); }

void TZrLoger::StartThread() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (thread_.joinable()) {
    if (threadRunning_ && !stopRequested_) return;  // still serving
    if (thread_.get_id() == std::this_thread::get_id()) return;
    // A finished or stopping thread must be joined before thread_ is assigned again, as assigning
    // over a joinable std::thread ends the program.
    thread_.join();
  }
  // Reset before the thread starts, since a leftover stop request could end it on its first pass.
  stopRequested_ = false;
  failedInThread_ = false;
  threadRunning_ = true;
  thread_ = std::thread([this] { ThreadLoop(); });
}

void TZrLoger::StopThread() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  stopRequested_ = true;
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

void TZrLoger::ThreadLoop() {
  flushThreadId_ = std::this_thread::get_id();
  try {
    for (;;) {
      bool stop = stopRequested_;
      // A stop request still lets pending records be written, unless the previous pass failed.
      if (stop && (!writer_.HasPending() || failedInThread_)) break;
      failedInThread_ = false;
      writer_.Flush();
      // A file that stays unwritable must not keep a stopping thread alive.
      if (stopRequested_ && failedInThread_) break;
      // Sleeps when idle or after a failure, and otherwise flushes again at once. A stop may
      // therefore wait out a 100 ms sleep.
      if (!stopRequested_ && !writer_.HasPending()) SleepMs(100);
      else if (!stopRequested_ && failedInThread_) SleepMs(100);
    }
  } catch (...) {
  }
  threadRunning_ = false;
}

}  // namespace portgate
