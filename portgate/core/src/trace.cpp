#include "portgate/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace portgate {

namespace {

constexpr const char* kCRLF = "\r\n";
constexpr const char* kSep = ": ";

// "[name: text]" appended in place: a record's header is built in one string.
void AppendTag(std::string& out, std::string_view name, std::string_view a, std::string_view b = {},
               std::string_view c = {}) {
  out += '[';
  out += name;
  out += kSep;
  out += a;
  out += b;
  out += c;
  out += ']';
}

std::string Tag(const char* name, const std::string& text) {
  std::string tag;
  AppendTag(tag, name, text);
  return tag;
}

std::mutex g_iniOverrideMutex;
std::string g_iniOverride;

}  // namespace

std::string TraceTypeToString(TZrLogerTraceType t) {
  static const char* const kNames[] = {"ttStartExecFunction", "ttEndExecFunction", "ttMessage", "ttError",
                                       "ttSetProperty",       "ttGetProperty",     "ttCreate",  "ttDestroy"};
  auto i = static_cast<unsigned>(t);
  if (i >= std::size(kNames))
    throw EZrPluginLoger("Wrong TraceType " + std::to_string(i) + " on TraceTypeToString");
  return std::string(kNames[i] + 2);
}

std::string GetHostIniFileName() {
  {
    std::lock_guard<std::mutex> lock(g_iniOverrideMutex);
    if (!g_iniOverride.empty()) return g_iniOverride;
  }
  std::string ini = ChangeFileExt(GetExeModuleName(), ".ini");
  if (FileExists(ini)) return ini;
  return ReplaceFileDir(ini, ExpandVars("%AppData%\\Zrs\\ZrsPlugin"));
}

void SetHostIniFileNameOverride(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_iniOverrideMutex);
  g_iniOverride = path;
}

// ---- TKwTracer --------------------------------------------------------------------------------

TKwTracer::TKwTracer(std::string logType, std::string id) : LogType(std::move(logType)), ID(std::move(id)) {
  OnNewFile = [this](TZrLoger& sender, std::string& stream) { WriteHeader(sender, stream); };
  OnError = [this](TZrLoger& sender, const std::exception& e) { WriteErrorFallback(sender, e); };
  FullName = GetThisModuleName();
  Version = GetModuleFileVersion(FullName);
  auto date = GetFileDate(FullName);
  BuildTime = FormatDateTime("yyyy.mm.dd hh:nn:ss", date ? LocalParts(*date) : TDateTimeParts{});
}

void TKwTracer::WriteLine(std::string_view line, std::string_view data, int64_t dataLength) {
  if (!Active()) return;
  uint64_t mine;
  {
    std::lock_guard<std::recursive_mutex> lock(cs_);
    if (!line.empty()) WriteBuffer(line.data(), static_cast<int64_t>(line.size()));
    if (dataLength > 0) {
      // Never past the data actually given.
      int64_t n = std::min<int64_t>(dataLength, static_cast<int64_t>(data.size()));
      WriteBuffer(data.data(), n);
      WriteBuffer(kCRLF, 2);
    }
    mine = ++appended_;
  }
  if (!Synchronous()) return;
  // The record is in the file before the call returns. Threads that log at once share the
  // writes: whoever flushes takes every record appended so far, so a record whose writer waited
  // here may already be written, and one write serves many records instead of one each.
  std::lock_guard<std::mutex> writing(flushing_);
  if (flushed_ >= mine) return;
  uint64_t upTo;
  {
    std::lock_guard<std::recursive_mutex> lock(cs_);
    upTo = appended_;
  }
  Flush();
  flushed_ = upTo;
}

std::string TKwTracer::FormatTime(const TDateTimeParts& t) {
  // "[yyyy.mm.dd hh:nn:ss:zzz]" written directly: it heads every record.
  if (t.year < 0 || t.year > 9999) return FormatDateTime("[yyyy.mm.dd hh:nn:ss:zzz]", t);
  char buf[26];
  auto put = [&buf](int at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) buf[at + i] = static_cast<char>('0' + value % 10);
  };
  buf[0] = '[';
  put(1, t.year, 4);
  buf[5] = '.';
  put(6, t.month, 2);
  buf[8] = '.';
  put(9, t.day, 2);
  buf[11] = ' ';
  put(12, t.hour, 2);
  buf[14] = ':';
  put(15, t.minute, 2);
  buf[17] = ':';
  put(18, t.second, 2);
  buf[20] = ':';
  put(21, t.msec, 3);
  buf[24] = ']';
  return std::string(buf, 25);
}

std::string TKwTracer::FormatNameValue(const std::string& name, const std::string& value, const std::string& indent) {
  if (value.find(kCRLF) == std::string::npos) return name + kSep + value;
  std::string v = IndentLines(value, indent, kCRLF);
  return name + ":#" + std::to_string(indent.size()) + "\\" + std::to_string(v.size()) + kCRLF + v;
}

void TKwTracer::FormatLinePrefix(const std::string& traceId, const std::string& dataId, std::string& line,
                                 int64_t dataLength) {
  line = FormatTime(NowParts());
  if (!traceId.empty()) {
    line += Tag("TraceID", traceId);
  } else if (OnGetTraceID) {
    std::string text;
    OnGetTraceID(*this, text);
    line += Tag("TraceID", text);
  }
  if (!dataId.empty()) {
    if (dataLength < 1)
      line += dataId + kCRLF;
    else
      line += Tag("DataID", dataId) + std::to_string(dataLength) + kCRLF;
  } else {
    line += dataLength < 1 ? std::string(kCRLF) : std::to_string(dataLength) + kCRLF;
  }
}

std::string TKwTracer::GetHeaderInfo() {
  return LogType + ":" + kCRLF +                               //
         "  LogType:      " + LogType + kCRLF +                //
         "  Full name:    " + FullName + kCRLF +               //
         "  Version:      " + Version + kCRLF +                //
         "  Build time:   " + BuildTime + kCRLF +              //
         "  ID:           " + ID + kCRLF;
}

void TKwTracer::WriteHeader(TZrLoger&, std::string& stream) {
  std::string h;
  if (OnGetHeader)
    OnGetHeader(*this, h);
  else
    h = GetHeaderInfo();
  // Our texts are UTF-8 already, so the block goes out as it is.
  stream += FormatTime(NowParts()) + "VersionInfo" + "\\" + std::to_string(h.size()) + kCRLF + h;
}

std::string TKwTracer::FallbackLogPath() {
  return ExpandVars("%Temp%\\Zrs\\" + ClassNameOf(typeid(*this)) + "\\Error.log");
}

void TKwTracer::WriteErrorFallback(TZrLoger&, const std::exception& e) {
  try {
    std::string path = FallbackLogPath();
    std::string dir = ExtractFileDir(path);
    if (!plat::ForceDirectories(plat::Utf8ToUtf16(dir), 0700))
      throw std::runtime_error("Error create directory: " + dir);
    std::string line = FormatTime(NowParts()) + "->Error write to file \"" + CurrentFileName() + "\" : " + e.what() +
                       kCRLF;
    // A link planted in place of the error log is not followed.
    int fd = ::open(plat::MapPath(plat::Utf8ToUtf16(path)).c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
  } catch (...) {
    // Nothing is reported about the fallback log itself.
  }
}

std::string TPluginKwTracer::GetHeaderInfo() {
  return TKwTracer::GetHeaderInfo() + "  Host Name:    " + GetComputerNameStr() + kCRLF +
         "  OS Version:   " + GetOSDescription() + kCRLF;
}

// ---- TZrPluginLogerBase -----------------------------------------------------------------------

TZrPluginLogerBase::TZrPluginLogerBase() {
  tracer_ = CreateTracer();
  tracer_->ErrorMode = 1;
  tracer_->SetSynchronous(true);
  tracer_->DeactivateOnError = true;
}

std::unique_ptr<TKwTracer> TZrPluginLogerBase::CreateTracer() {
  return std::make_unique<TPluginKwTracer>("ZrsPluginTracer", std::to_string(plat::GetCurrentThreadId()));
}

bool TZrPluginLogerBase::IsActive() {
  if (!initialized_) Init();
  return initialized_ && tracer_->Active();
}

void TZrPluginLogerBase::Init() {
  std::lock_guard<std::recursive_mutex> lock(cs_);
  if (initialized_) return;
  try {
    if (!tracer_->Active()) {
      std::string name = GetLogFileName();
      if (!name.empty()) {
        SetLogFileName(name);
        tracer_->SetActive(true);
      }
    }
  } catch (...) {
  }
  initialized_ = true;
}

std::string TZrPluginLogerBase::GetIniFileName() { return GetHostIniFileName(); }

std::string TZrPluginLogerBase::GetLogFileName() {
  std::string ini = GetIniFileName();
  if (!FileExists(ini)) return {};
  return ReadIniValue(ini, GetIniSection(), GetIniKey(), "");
}

void TZrPluginLogerBase::SetLogFileName(const std::string& name) {
  if (tracer_->Active() || name.empty()) return;
  tracer_->SetFileName(ExpandVars(name));
}

std::string TZrPluginLogerBase::GetObjectID(const TObjectRef& object) {
  if (!object.address) return {};
  return object.className + "(0x" + HexUpper(reinterpret_cast<uintptr_t>(object.address), 4) + ")";
}

std::string TZrPluginLogerBase::GetObjectInfo(const TObjectRef& object) {
  if (!object.address) return {};
  return "Object=\"" + GetObjectID(object) + "\"";
}

std::string TZrPluginLogerBase::FormatValue(const TVarRec& value) {
  if (auto* o = std::get_if<TObjectRef>(&value)) return GetObjectInfo(*o);
  if (auto* p = std::get_if<TPointerArg>(&value))
    return "Pointer(" + HexUpper(reinterpret_cast<uintptr_t>(p->value), 8) + ")";
  return VarRecToStr(value);
}

std::string TZrPluginLogerBase::FormatParams(const std::vector<std::string>& names,
                                             const std::vector<TVarRec>& values) {
  std::string out;
  size_t n = std::max(names.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    std::string name = i < names.size() ? names[i] : "Param" + std::to_string(i + 1);
    std::string value = i < values.size() ? FormatValue(values[i]) : std::string();
    out += TKwTracer::FormatNameValue(name, value, " ") + kCRLF;
  }
  return out;
}

void TZrPluginLogerBase::Trace(const TObjectRef& sender, TZrLogerTraceType type, const std::string& msg,
                               const std::vector<std::string>& names, const std::vector<TVarRec>& values) {
  if (!IsActive()) return;
  using T = TZrLogerTraceType;
  const std::string t = TraceTypeToString(type);
  std::string dataId;
  switch (type) {
    case T::ttStartExecFunction:
    case T::ttEndExecFunction:
    case T::ttSetProperty:
    case T::ttGetProperty: dataId = t + " " + msg; break;
    case T::ttMessage:
    case T::ttError: dataId = t; break;
    case T::ttCreate:
    case T::ttDestroy: dataId = t + " " + sender.className; break;
  }
  std::string body;
  if ((type == T::ttEndExecFunction || type == T::ttGetProperty) && !values.empty())
    body += TKwTracer::FormatNameValue("Result", FormatValue(values[0]), "") + kCRLF;
  if (type == T::ttSetProperty && !values.empty())
    body += TKwTracer::FormatNameValue("Value", FormatValue(values[0]), "") + kCRLF;
  if ((type == T::ttMessage || type == T::ttError) && !msg.empty())
    body += TKwTracer::FormatNameValue("Value", msg, "") + kCRLF;
  if (type == T::ttStartExecFunction || type == T::ttMessage || type == T::ttError || type == T::ttCreate) {
    std::string p = FormatParams(names, values);
    if (!p.empty()) body += TKwTracer::FormatNameValue("Params", p, " ");
  }
  std::string header = TKwTracer::FormatTime(NowParts());
  const std::string objectId = GetObjectID(sender);
  header.reserve(160 + 2 * objectId.size() + dataId.size());
  if (sender.address) AppendTag(header, "TraceID", objectId);
  // Fixed for the thread's life.
  thread_local const std::string threadId = "0x" + HexUpper(plat::GetCurrentThreadId(), 4);
  AppendTag(header, "ThreadID", threadId);
  AppendTag(header, "DataID", dataId);
  if (sender.address)
    AppendTag(header, "ObjectInfo", "Object=\"", objectId, "\"");
  else
    AppendTag(header, "ObjectInfo", {});
  if (!body.empty()) header += std::to_string(body.size());
  header += kCRLF;
  tracer_->WriteLine(header, body, static_cast<int64_t>(body.size()));
}

void TZrPluginLogerBase::TraceMessage(const TObjectRef& sender, const std::string& msg,
                                      const std::vector<std::string>& names, const std::vector<TVarRec>& values) {
  if (!IsActive()) return;
  Trace(sender, TZrLogerTraceType::ttMessage, msg, names, values);
}

void TZrPluginLogerBase::TraceError(const TObjectRef& sender, const std::string& msg,
                                    const std::vector<std::string>& names, const std::vector<TVarRec>& values) {
  if (!IsActive()) return;
  Trace(sender, TZrLogerTraceType::ttError, msg, names, values);
}

}  // namespace portgate
