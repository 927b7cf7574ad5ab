#include "platform/library.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

extern "C" uint32_t* zrs_thread_last_error();
extern "C" char* zrs_thread_last_error_text(uint32_t* capacity);

namespace plat {

namespace {

// The error slot is shared by every module of the process (see last_error_slot.cpp).
uint32_t& LastErrorCode() { return *zrs_thread_last_error(); }
char* LastErrorText(uint32_t& capacity) { return zrs_thread_last_error_text(&capacity); }


struct SystemLibrary {
  const char* winName;  // lower case, without ".dll"
  const char* soName;
};

// Windows names whose Linux counterpart is a system library.
constexpr SystemLibrary kSystemLibraries[] = {
    {"winscard", "libpcsclite.so.1"},
    {"ssleay32", "libssl.so.3"},
    {"libssl", "libssl.so.3"},
    {"libssl-1_1", "libssl.so.3"},
    {"libssl-3", "libssl.so.3"},
    {"libcrypto", "libcrypto.so.3"},
    {"libcrypto-1_1", "libcrypto.so.3"},
    {"libcrypto-3", "libcrypto.so.3"},
    {"sqlite3", "libsqlite3.so.0"},
};

std::string StripDll(std::u16string_view winName) {
  std::string file = Utf16ToUtf8(ExtractFileName(winName));
  if (file.size() > 4 && SameTextCp1251(std::string_view(file).substr(file.size() - 4), ".dll"))
    file.resize(file.size() - 4);
  return file;
}

const SystemLibrary* FindSystemLibrary(std::u16string_view winName) {
  std::string base = Cp1251LowerStr(StripDll(winName));
  for (const auto& s : kSystemLibraries)
    if (base == s.winName) return &s;
  return nullptr;
}

bool HasDirPart(std::u16string_view name) {
  return name.find_first_of(u"\\/") != std::u16string_view::npos;
}

HMODULE OpenPath(const std::string& path) {
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    SetLastError(kErrorModNotFound, e ? e : "The specified module could not be found.");
  }
  return h;
}

// Loads dir + file when the (case-insensitively matched) file exists there: the module, or null
// when it exists but cannot be loaded; nothing when there is no such file.
std::optional<HMODULE> TryDir(std::u16string_view dir, const std::string& file) {
  if (dir.empty()) return std::nullopt;
  std::u16string full = IncludeTrailingBackslash(dir) + Utf8ToUtf16(file);
  if (!FileExists(full)) return std::nullopt;
  return OpenPath(MapPath(full));
}

int SelfAnchor;  // an address inside the library that holds this copy of the layer

}  // namespace

std::string MapLibraryFileName(std::u16string_view winName) {
  if (const SystemLibrary* s = FindSystemLibrary(winName)) return s->soName;
  std::string file = Utf16ToUtf8(ExtractFileName(winName));
  if (file.find(".so") != std::string::npos) return file;
  return StripDll(winName) + ".so";
}

bool IsSystemLibraryName(std::u16string_view winName) { return FindSystemLibrary(winName) != nullptr; }

HMODULE LoadLibrary(std::u16string_view name) {
  if (name.empty()) {
    SetLastError(kErrorModNotFound, "The specified module could not be found.");
    return nullptr;
  }
  std::string file = MapLibraryFileName(name);
  if (IsSystemLibraryName(name)) return OpenPath(file);
  if (HasDirPart(name)) {
    std::u16string full = IncludeTrailingBackslash(ExtractFileDir(name)) + Utf8ToUtf16(file);
    return OpenPath(MapPath(full));
  }
  // As on Windows, the first file found is the one loaded: a file that is there but cannot be
  // loaded ends the search with an error instead of letting a library further on stand in.
  std::vector<std::u16string> dirs{GetSelfModuleDir()};
  for (const auto& dir : SplitEnvPath(GetEnvPath())) dirs.push_back(dir);
  dirs.push_back(GetExeDir());
  for (const auto& dir : dirs)
    if (std::optional<HMODULE> h = TryDir(dir, file)) return *h;
  return OpenPath(file);
}

bool FreeLibrary(HMODULE module) {
  if (!module) {
    SetLastError(kErrorInvalidHandle, "The handle is invalid.");
    return false;
  }
  dlerror();
  if (dlclose(module) != 0) {
    const char* e = dlerror();
    SetLastError(kErrorInvalidHandle, e ? e : "The handle is invalid.");
    return false;
  }
  SetLastError(0);
  return true;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (!module || !name) return nullptr;
  dlerror();
  void* p = dlsym(module, name);
  if (!p) SetLastError(kErrorProcNotFound, "The specified procedure could not be found.");
  return p;
}

namespace {

// Runs f over the loader's module list while the loader's own lock keeps another thread from
// adding or unloading a module: dl_iterate_phdr holds that lock during its callback. Nothing
// that loads or unloads may be called inside f.
template <class F>
void WithModuleList(F&& f) {
  struct Ctx {
    F* f;
    bool done;
  } ctx{&f, false};
  dl_iterate_phdr(
      [](dl_phdr_info*, size_t, void* p) -> int {
        auto* c = static_cast<Ctx*>(p);
        if (!c->done) {
          c->done = true;
          (*c->f)(static_cast<const link_map*>(_r_debug.r_map));
        }
        return 1;
      },
      &ctx);
}

// The loader's name of the loaded module with that file name (without case), or empty.
std::string LoadedPathOf(std::u16string_view fileName) {
  std::u16string want = Utf8ToUtf16(MapLibraryFileName(fileName));
  std::string found;
  WithModuleList([&](const link_map* first) {
    for (const link_map* m = first; m && found.empty(); m = m->l_next)
      if (m->l_name && *m->l_name && SameText16(ExtractFileName(Utf8ToUtf16(m->l_name)), want)) found = m->l_name;
  });
  return found;
}

}  // namespace

HMODULE GetModuleHandle(std::u16string_view fileName) {
  HMODULE h = ReferenceLoadedModule(fileName);
  if (h) dlclose(h);  // the module stays loaded: its own references keep it
  return h;
}

HMODULE ReferenceLoadedModule(std::u16string_view fileName) {
  std::string path = LoadedPathOf(fileName);
  if (path.empty()) return nullptr;
  // Unloaded since it was found: then it is not loaded, and NOLOAD says so.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

bool IsLoadedModule(HMODULE module) { return module && !GetModuleFileName(module).empty(); }

std::u16string GetModuleFileName(HMODULE module) {
  if (!module) return GetExePath();
  bool loaded = false;
  std::string name;
  WithModuleList([&](const link_map* first) {
    for (const link_map* m = first; m && !loaded; m = m->l_next)
      if (static_cast<const void*>(m) == module) {
        loaded = true;
        if (m->l_name) name = m->l_name;
      }
  });
  if (!loaded) return {};
  if (name.empty()) return GetExePath();
  return Utf8ToUtf16(name);
}

std::u16string GetSelfModuleFileName() {
  Dl_info info{};
  if (dladdr(&SelfAnchor, &info) && info.dli_fname && *info.dli_fname) {
    std::string f = info.dli_fname;
    if (f.find('/') == std::string::npos) return GetExePath();
    return Utf8ToUtf16(f);
  }
  return GetExePath();
}

std::u16string GetSelfModuleDir() {
  std::u16string f = GetSelfModuleFileName();
  return f.substr(0, f.rfind(u'/') + 1);
}

uint32_t GetLastError() { return LastErrorCode(); }

void SetLastError(uint32_t code, std::string text) {
  LastErrorCode() = code;
  uint32_t cap = 0;
  char* buf = LastErrorText(cap);
  size_t n = std::min<size_t>(text.size(), cap - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
}

std::u16string SysErrorMessage(uint32_t code) {
  uint32_t cap = 0;
  const char* text = LastErrorText(cap);
  if (code == LastErrorCode() && text[0]) return Utf8ToUtf16(text);
  switch (code) {
    case 0: return u"The operation completed successfully.";
    case kErrorFileNotFound: return u"The system cannot find the file specified.";
    case kErrorModNotFound: return u"The specified module could not be found.";
    case kErrorProcNotFound: return u"The specified procedure could not be found.";
    case kErrorInvalidHandle: return u"The handle is invalid.";
    default: return Utf8ToUtf16(std::strerror(static_cast<int>(code)));
  }
}

std::u16string GetLastErrorText() { return SysErrorMessage(LastErrorCode()); }

}  // namespace plat
