/*
 * Expands references of the form %name% in text. ExpandVars walks the text and hands each name
 * between two percent signs to the caller's resolver, or to ExpandConfigVar when there is none.
 * ExpandConfigVar splits off an optional format after a bar, answers some names itself from the
 * process, the clock and the module paths, and passes the rest to ExpandEnvVars. Nothing is
 * remembered here between calls.
 */
#include <array>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/text.h"
#include "portgate/sys_utils.h"

namespace portgate {

namespace {

// The position in this table is cast to TConfigVarParam, so the order must follow the enum; an
// entry moved in only one of them would give a name another variable's value.
constexpr std::array<const char*, 13> kConfigVarNames = {
    "cvpPID",         "cvpDate",        "cvpTime",      "cvpDateTime", "cvpExeName",
    "cvpMachineName", "cvpLibName",     "cvpFullExeName", "cvpFullLibName", "cvpDocuments",
    "cvpLibrary",     "cvpPublic",      "cvpDownloads"};

std::optional<TConfigVarParam> FindConfigVar(std::string_view name) {
  for (size_t i = 0; i < kConfigVarNames.size(); ++i)
    if (SameTextAscii(std::string("cvp") + std::string(name), kConfigVarNames[i]))
      return static_cast<TConfigVarParam>(i);
  return std::nullopt;
}

std::string NameWithoutExt(const std::string& path) {
  std::string n = ExtractFileName(path);
  size_t dot = n.rfind('.');
  return dot == std::string::npos ? n : n.substr(0, dot);
}

}  // namespace

// With A undefined and B set to x, "%A%B%" gives "%Ax": "%A" is copied, then the middle sign opens
// "%B%". A lone percent sign is copied with the rest of the text.
std::string ExpandEnvVars(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    std::string_view name = text.substr(open + 1, close - open - 1);
    std::u16string value = name.empty() ? std::u16string() : plat::GetEnvVar(plat::Utf8ToUtf16(name));
    // A variable with an empty value also lands here, as does the empty name in "%%".
    if (value.empty()) {
      // Undefined: copied as it is; its closing sign may open the next variable.
      out.append(text.substr(open, close - open));
      i = close;
      continue;
    }
    out += plat::Utf16ToUtf8(value);
    i = close + 1;
  }
  return out;
}

// The format "Dir" gives the folder and "Dir\" the folder with a backslash added; another format,
// or none, gives the full path.
std::string FormatPathVar(const std::string& path, std::string_view format) {
  if (format.size() >= 3 && SameTextAscii(format.substr(0, 3), "Dir")) {
    std::string dir = ExtractFileDir(path);
    if (format.size() >= 4 && format[3] == '\\') dir += '\\';
    return dir;
  }
  return path;
}

std::string ExpandConfigVar(const std::string& nameAndFormat) {
  std::string name = nameAndFormat, format;
  size_t bar = name.find('|');
  if (bar != std::string::npos) {
    format = name.substr(bar + 1);
    name.resize(bar);
  }
  auto var = FindConfigVar(name);
  auto fmt = [&](const char* def) { return FormatDateTime(format.empty() ? def : format, NowParts()); };
  if (var) {
    switch (*var) {
      case TConfigVarParam::cvpPID: return std::to_string(plat::GetCurrentProcessId());
      case TConfigVarParam::cvpDate: return fmt("yyyymmdd");
      case TConfigVarParam::cvpTime: return fmt("hhnnss");
      case TConfigVarParam::cvpDateTime: return fmt("yyyymmdd_hhnnss");
      case TConfigVarParam::cvpExeName: return NameWithoutExt(GetExeModuleName());
      case TConfigVarParam::cvpMachineName: return GetComputerNameStr();
      case TConfigVarParam::cvpLibName: return NameWithoutExt(GetThisModuleName());
      case TConfigVarParam::cvpFullExeName: return FormatPathVar(GetExeModuleName(), format);
      case TConfigVarParam::cvpFullLibName: return FormatPathVar(GetThisModuleName(), format);
      default: break;  // the folder names are environment variables
    }
  }
  // An unknown name comes back with its percent signs, so "%NoSuch%" stays readable in the result.
  return ExpandEnvVars("%" + nameAndFormat + "%");
}

std::string ExpandVars(std::string_view text, const TVarResolver& resolver) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    size_t close = text.find('%', i + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string name(text.substr(i + 1, close - i - 1));
    out += resolver ? resolver(name) : ExpandConfigVar(name);
    // Continuing behind the closing sign keeps an inserted value from being scanned again.
    i = close + 1;
  }
  return out;
}

}  // namespace portgate
