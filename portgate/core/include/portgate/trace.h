#pragma once
// Trace records on top of the log file: a version block at the start of every new file,
// records of a header line (time, thread, kind, object) and an optional name/value body,
// and a fallback error log for a log file that cannot be written.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "portgate/log_file.h"
#include "portgate/sys_utils.h"

namespace portgate {

enum class TZrLogerTraceType {
  ttStartExecFunction, ttEndExecFunction, ttMessage, ttError, ttSetProperty, ttGetProperty, ttCreate, ttDestroy
};
std::string TraceTypeToString(TZrLogerTraceType t);

class EZrPluginLoger : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TKwTracer : public TZrLoger {
 public:
  using TTextEvent = std::function<void(TKwTracer& sender, std::string& text)>;

  TKwTracer(std::string logType, std::string id);
  // Stops a flush thread before the header and error handlers of this class go away.
  ~TKwTracer() override { SetActive(false); }

  std::string LogType, ID, Version, FullName, BuildTime;
  TTextEvent OnGetHeader;
  TTextEvent OnGetTraceID;

  // Appends the line and, when dataLength > 0, that many bytes of data and CR LF, under the
  // lock; in synchronous mode the file is written before the lock is released.
  void WriteLine(std::string_view line, std::string_view data, int64_t dataLength);

  virtual void WriteHeader(TZrLoger& sender, std::string& stream);
  virtual std::string GetHeaderInfo();
  virtual void FormatLinePrefix(const std::string& traceId, const std::string& dataId, std::string& line,
                                int64_t dataLength);

  static std::string FormatTime(const TDateTimeParts& t);
  static std::string FormatNameValue(const std::string& name, const std::string& value, const std::string& indent);

  // The per-user fallback error log: "%Temp%\Zrs\<class>\Error.log".
  std::string FallbackLogPath();
  void WriteErrorFallback(TZrLoger& sender, const std::exception& e);

 private:
  uint64_t appended_ = 0;  // records appended, under the lock
  std::mutex flushing_;    // one synchronous flush at a time
  uint64_t flushed_ = 0;   // records taken by a finished flush, under flushing_
};

class TPluginKwTracer : public TKwTracer {
 public:
  using TKwTracer::TKwTracer;
  std::string GetHeaderInfo() override;
};

class TZrPluginLogerBase : public TZrThreadSafetyClass {
 public:
  TZrPluginLogerBase();
  virtual ~TZrPluginLogerBase() = default;

  TKwTracer& Tracer() { return *tracer_; }
  bool IsActive();
  virtual void Init();
  virtual std::string GetIniFileName();
  virtual std::string GetIniSection() { return "Log"; }
  virtual std::string GetIniKey() { return "FileName"; }
  virtual std::string GetLogFileName();
  void SetLogFileName(const std::string& name);
  std::string GetConfiguredFileName() { return tracer_->FileName(); }

  static std::string GetObjectID(const TObjectRef& object);
  static std::string GetObjectInfo(const TObjectRef& object);
  static std::string FormatValue(const TVarRec& value);
  static std::string FormatParams(const std::vector<std::string>& names, const std::vector<TVarRec>& values);

  void Trace(const TObjectRef& sender, TZrLogerTraceType type, const std::string& msg,
             const std::vector<std::string>& names = {}, const std::vector<TVarRec>& values = {});
  void TraceMessage(const TObjectRef& sender, const std::string& msg, const std::vector<std::string>& names = {},
                    const std::vector<TVarRec>& values = {});
  void TraceError(const TObjectRef& sender, const std::string& msg, const std::vector<std::string>& names = {},
                  const std::vector<TVarRec>& values = {});

 protected:
  // Called from the constructor, so it is not virtual: a derived class could not replace it.
  std::unique_ptr<TKwTracer> CreateTracer();

 private:
  std::unique_ptr<TKwTracer> tracer_;
  std::atomic<bool> initialized_{false};
};

// Where the gateway's INI file lies: "<program>.ini" beside the program when it exists, else
// the same name in "%AppData%\Zrs\ZrsPlugin". A non-empty override (tests, the front end's
// command line) replaces the rule.
std::string GetHostIniFileName();
void SetHostIniFileNameOverride(const std::string& path);

}  // namespace portgate
