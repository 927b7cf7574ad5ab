#pragma once
// Small shared routines of the gateway: system information, file helpers, text helpers,
// Delphi-style date formatting and the configuration variables that settings and log file
// names may contain. Texts are UTF-8; paths keep Windows semantics and are mapped by the
// platform layer at the file-system boundary.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

namespace portgate {

// ---- Date and time ------------------------------------------------------------------------

// A local date and time split into its parts.
struct TDateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, msec = 0;
  bool operator==(const TDateTimeParts&) const = default;
};

TDateTimeParts NowParts();
// Seconds since the epoch (a file time) as local parts.
TDateTimeParts LocalParts(int64_t unixSeconds, int msec = 0);

// Delphi FormatDateTime tokens: y/yy/yyyy, m/mm (month, or minutes right after an hour
// token), mmm/mmmm, d/dd, ddd/dddd, h/hh, n/nn, s/ss, z/zzz, quoted literals; other
// characters are copied.
std::string FormatDateTime(std::string_view format, const TDateTimeParts& t);

// ---- System information ---------------------------------------------------------------------

// Name of a Windows version from its numbers (kept for the version block texts).
std::string GetWindowsVersionName(uint32_t major, uint32_t minor, uint32_t build, std::string_view servicePack);
bool IsWindows64();            // a 64-bit operating system
std::string GetOSDescription();  // "<system> <release> 64-bit"
// FileVersion of a file's version record; "0.0.0.0" when it has none.
std::string GetModuleFileVersion(const std::string& fileName);
std::string GetComputerNameStr();
std::string GetExeModuleName();   // full path of the program
std::string GetThisModuleName();  // full path of the module holding this code
std::string GetLoadedModulePath(const std::string& name);  // empty when not loaded
std::string GetModulePath(void* handle);
// Where the search order finds a file: as given when it exists, else in the program's
// folder, the current folder and the Windows-style PATH; empty when not found.
std::string SearchFile(const std::string& name);

// ---- Files ------------------------------------------------------------------------------------

std::string ReplaceFileDir(const std::string& path, const std::string& folder);
std::string ChangeFileExt(const std::string& path, std::string_view ext);
std::string ExtractFileName(const std::string& path);
std::string ExtractFileDir(const std::string& path);  // without the trailing separator
bool FileExists(const std::string& path);
// True when the file is missing, empty or holds only a UTF-8 byte-order mark.
bool FileHasNoContent(const std::string& fileName);
// Length of a UTF-8 byte-order mark at the start of data (3), else 0.
size_t SkipUtf8Bom(std::string_view data);
// Appends bytes; with overwrite an existing file is deleted first; a missing file is created
// after its folder (with all missing parents). False on failure (errno kept).
bool AppendToFile(const std::string& fileName, std::string_view bytes, bool overwrite);
bool AppendLineToFile(const std::string& fileName, std::string_view text);
// Modification time of the file, seconds since the epoch; nullopt when it has none.
std::optional<int64_t> GetFileDate(const std::string& fileName);
std::string MakeUniqueFileName(const std::string& name);
// One INI value; def on any failure.
std::string ReadIniValue(const std::string& fileName, const std::string& section, const std::string& key,
                         const std::string& def);

// ---- Texts ------------------------------------------------------------------------------------

// 1-based position of sub in text at or after from (ASCII letters compared as lower case), 0 when absent.
size_t PosText(std::string_view sub, std::string_view text, size_t from = 1);
// Part := text before the first delimiter, text := the rest after it; without one Part := text.
void FetchPart(std::string& text, std::string_view delimiter, std::string& part);
// Text between startMark (searched from startPos, 1-based) and the next endMark.
void GetBetween(std::string_view text, std::string_view startMark, std::string_view endMark, std::string& part,
                size_t& endPos, size_t& startPos);
std::string BoolToText(bool value);  // "TRUE" / "FALSE"
std::string IntToStr(int64_t value);
// Prefix in front of text and after every line break followed by more text.
std::string IndentLines(std::string_view text, std::string_view prefix, std::string_view lineBreak);
std::string Trim33(std::string_view s);  // characters below 33 removed at both ends
std::string LowerAscii(std::string_view s);
std::string UpperAscii(std::string_view s);
bool SameTextAscii(std::string_view a, std::string_view b);
std::string HexUpper(uint64_t value, int minDigits);

// An object named in a log record or a trace parameter: its class name and address.
struct TObjectRef {
  std::string className;
  const void* address = nullptr;
};
// The class name of a C++ type without namespaces ("THostSettings").
std::string ClassNameOf(const std::type_info& type);
template <class T>
TObjectRef ObjectRef(const T* object) {
  if (!object) return {};
  return {ClassNameOf(typeid(*object)), static_cast<const void*>(object)};
}

// One argument of an open parameter array.
struct TPointerArg {
  const void* value;
};
using TVarRec = std::variant<int64_t, bool, double, std::string, TObjectRef, TPointerArg>;
std::string VarRecToStr(const TVarRec& v);

// ---- Configuration variables ------------------------------------------------------------------

enum class TConfigVarParam {
  cvpPID, cvpDate, cvpTime, cvpDateTime, cvpExeName, cvpMachineName, cvpLibName,
  cvpFullExeName, cvpFullLibName, cvpDocuments, cvpLibrary, cvpPublic, cvpDownloads
};

// %NAME% environment variables (names without case); undefined ones stay as they are.
std::string ExpandEnvVars(std::string_view text);
using TVarResolver = std::function<std::string(const std::string& nameAndFormat)>;
// Replaces every "%name[|format]%" by the resolver's answer (ExpandConfigVar without one).
std::string ExpandVars(std::string_view text, const TVarResolver& resolver = {});
std::string ExpandConfigVar(const std::string& nameAndFormat);
std::string FormatPathVar(const std::string& path, std::string_view format);

// ---- Locks ------------------------------------------------------------------------------------

// One re-entrant lock for the object's descendants.
class TZrThreadSafetyClass {
 public:
  virtual ~TZrThreadSafetyClass() = default;
  void Lock() { cs_.lock(); }
  void Unlock() { cs_.unlock(); }

 protected:
  std::recursive_mutex cs_;
};

}  // namespace portgate
