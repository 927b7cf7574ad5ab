// zrvk.cpp: ZrVK, the on-screen keyboard library: forms, their parameters and the five entry
// points. A test answers the keyboard from the script file that $ZRS_ZRVK_SCRIPT names:
//   answer = <status> [<text>]   what Show returns and what was "typed"; one line per Show,
//                                used in order, the last one again when they run out
//   log = <file>                 every call is appended to it (typed texts never are)
//   screenshot = <file.png>      the window is drawn and saved before the answer is given
// Without a script the window asks the user; without a display Show answers kNoDisplay, and
// CanShow says so beforehand, so that callers ask their next password source instead.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "keyboard_window.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"
#include "platform/winbase.h"
#include "zrvk/zrvk.h"

namespace zrvk {
namespace {

struct Form {
  KeyboardTexts texts;
  std::u16string fieldName;  // the input field named by the prompt
  std::u16string value;
  bool shown = false;
  ~Form() {
    if (!value.empty()) plat::SecureWipe(value.data(), value.size() * sizeof(char16_t));
  }
};

std::mutex gMutex;
std::set<Form*> gForms;

struct Script {
  bool present = false;
  std::vector<std::pair<int32_t, std::string>> answers;
  std::string log, screenshot;
};

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

Script ReadScript() {
  Script sc;
  const char* path = std::getenv("ZRS_ZRVK_SCRIPT");
  if (!path || !*path) return sc;
  std::ifstream in(path);
  sc.present = true;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq));
    std::string v = line.substr(eq + 1);
    if (!v.empty() && v[0] == ' ') v.erase(0, 1);
    if (key == "answer") {
      size_t sp = v.find(' ');
      const int32_t status = static_cast<int32_t>(std::strtol(v.substr(0, sp).c_str(), nullptr, 10));
      std::string text = sp == std::string::npos ? std::string() : v.substr(sp + 1);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      sc.answers.emplace_back(status, text);
    } else if (key == "log") {
      sc.log = Trim(v);
    } else if (key == "screenshot") {
      sc.screenshot = Trim(v);
    }
  }
  return sc;
}

void LogCall(const std::string& line) {
  const Script sc = ReadScript();
  if (sc.log.empty()) return;
  if (FILE* f = std::fopen(sc.log.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// The number of Show calls the log holds: which answer of the script comes next.
size_t ShowsSoFar(const Script& sc) {
  std::ifstream in(sc.log);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line))
    if (line.rfind("Show", 0) == 0) ++n;
  return n;
}

std::string Text(const char16_t* s) { return s ? "\"" + plat::Utf16ToUtf8(plat::FromPtr16(s)) + "\"" : "(nil)"; }

Form* Find(TZrVKForm handle) {
  auto* f = static_cast<Form*>(handle);
  return gForms.count(f) ? f : nullptr;
}

}  // namespace
}  // namespace zrvk

using namespace zrvk;

ZRS_EXPORT TZrVKForm ZRS_STDCALL NewForm() {
  try {
    std::lock_guard<std::mutex> lock(gMutex);
    auto* f = new Form;
    gForms.insert(f);
    LogCall("NewForm");
    return f;
  } catch (...) {
    return nullptr;
  }
}

ZRS_EXPORT int32_t ZRS_STDCALL SetParamData(TZrVKForm form, int32_t paramId, int32_t value, const char16_t* text,
                                            const char16_t* fieldName) {
  try {
    std::lock_guard<std::mutex> lock(gMutex);
    LogCall("SetParamData " + std::to_string(paramId) + " " + std::to_string(value) + " " + Text(text) + " " +
            Text(fieldName));
    Form* f = Find(form);
    if (!f) return kBadForm;
    const std::u16string t = text ? plat::FromPtr16(text) : std::u16string();
    switch (paramId) {
      case kParamPrompt:
        if (!text || !fieldName) return kBadParameter;
        f->texts.prompt = t;
        f->fieldName = plat::FromPtr16(fieldName);
        return kOk;
      case kParamMaxLength:
        if (value <= 0) return kBadParameter;
        f->texts.maxLength = value;
        return kOk;
      case kParamSystemKeyboard:
        if (!text) return kBadParameter;
        f->texts.systemKeyboard = plat::SameText16(t, u"TRUE");
        return kOk;
      case kParamCaption:
        f->texts.caption = t;
        return kOk;
      case kParamHint:
        f->texts.hint = t;
        return kOk;
      default:
        return kBadParameter;
    }
  } catch (...) {
    return kBadParameter;
  }
}

// Not logged: callers ask it before every request, and the call log is the request's sequence.
ZRS_EXPORT int32_t ZRS_STDCALL CanShow() {
  try {
    return ReadScript().present || CanShowWindow() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

ZRS_EXPORT int32_t ZRS_STDCALL Show(TZrVKForm form) {
  try {
    std::unique_lock<std::mutex> lock(gMutex);
    Form* f = Find(form);
    if (!f) {
      LogCall("Show -> " + std::to_string(kBadForm));
      return kBadForm;
    }
    const Script sc = ReadScript();
    int32_t status = kNoDisplay;
    if (!sc.screenshot.empty() && CanShowWindow()) SaveKeyboardPicture(f->texts, sc.screenshot);
    if (sc.present) {
      const size_t i = ShowsSoFar(sc);
      status = kCancelled;
      if (!sc.answers.empty()) {
        const auto& [st, text] = sc.answers[std::min(i, sc.answers.size() - 1)];
        status = st;
        if (st == kOk) {
          f->value = plat::Utf8ToUtf16(text);
          if (f->value.size() > static_cast<size_t>(f->texts.maxLength)) f->value.resize(f->texts.maxLength);
        }
      }
    } else if (CanShowWindow()) {
      // The window runs without the lock: other forms stay usable while the user types.
      KeyboardTexts texts = f->texts;
      lock.unlock();
      std::u16string typed;
      status = RunKeyboardWindow(texts, typed);
      lock.lock();
      if ((f = Find(form)) != nullptr && status == kOk) f->value.swap(typed);
      if (!typed.empty()) plat::SecureWipe(typed.data(), typed.size() * sizeof(char16_t));
    }
    if (f) f->shown = status == kOk;
    LogCall("Show -> " + std::to_string(status));
    return status;
  } catch (...) {
    return kCancelled;
  }
}

ZRS_EXPORT int32_t ZRS_STDCALL GetInputValue(TZrVKForm form, const char16_t* fieldName, char16_t* buffer,
                                             int32_t* length) {
  try {
    std::lock_guard<std::mutex> lock(gMutex);
    LogCall(std::string("GetInputValue ") + Text(fieldName) + (buffer ? " buffer " : " (nil) ") +
            (length ? std::to_string(*length) : std::string("(nil)")));
    Form* f = Find(form);
    if (!f) return kBadForm;
    if (!fieldName || !length || f->fieldName != plat::FromPtr16(fieldName)) return kBadParameter;
    if (!f->shown) return kCancelled;
    const int32_t n = static_cast<int32_t>(f->value.size());
    if (!buffer) {
      *length = n;
      return kOk;
    }
    if (*length < n) {
      *length = n;
      return kBufferTooSmall;
    }
    if (n > 0) std::memcpy(buffer, f->value.data(), static_cast<size_t>(n) * sizeof(char16_t));
    *length = n;
    return kOk;
  } catch (...) {
    return kBadParameter;
  }
}

ZRS_EXPORT void ZRS_STDCALL Close(TZrVKForm form) {
  try {
    std::lock_guard<std::mutex> lock(gMutex);
    LogCall("Close");
    if (Form* f = Find(form)) {
      gForms.erase(f);
      delete f;
    }
  } catch (...) {
  }
}
