#include "portgate/lib_manager.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/text.h"

namespace portgate {
namespace {

bool HasDirPart(const std::u16string& name) { return name.find_first_of(u"\\/") != std::u16string::npos; }

std::string U8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

}  // namespace

std::string LastOSErrorText(uint32_t code) {
  if (code == 0) {
    code = plat::GetLastError();
    return "(" + std::to_string(code) + ") " + U8(plat::GetLastErrorText());
  }
  return "(" + std::to_string(code) + ") " + U8(plat::SysErrorMessage(code));
}

// ---- TZrDynLibrary ----

TZrDynLibrary::TZrDynLibrary(std::u16string name, const TPathList& paths) : name_(std::move(name)) {
  LoadModule(paths);
}

TZrDynLibrary::~TZrDynLibrary() {
  // Nobody may call into the module once it is gone.
  for (auto& points : PointsList)
    for (void** p : points)
      if (p) *p = nullptr;
  if (handle_) plat::FreeLibrary(handle_);
  handle_ = nullptr;
}

std::string TZrDynLibrary::FileName() const { return U8(plat::ExtractFileName(name_)); }

void TZrDynLibrary::LoadModule(const TPathList& paths) {
  handle_ = nullptr;
  fullPath_.clear();
  std::u16string file = plat::ExtractFileName(name_);
  if (file.empty()) {
    plat::SetLastError(plat::kErrorModNotFound, "Empty library name!");
    return;
  }
  if (HasDirPart(name_)) handle_ = plat::LoadLibrary(name_);
  for (size_t i = 0; !handle_ && i < paths.size(); ++i) {
    if (paths[i].empty()) continue;
    handle_ = plat::LoadLibrary(plat::IncludeTrailingBackslash(paths[i]) + file);
  }
  // Only a bare name is left to the system's search order: a library named with its folder
  // must not be replaced by a file of the same name found elsewhere.
  if (!handle_ && !HasDirPart(name_)) handle_ = plat::LoadLibrary(file);
  if (handle_) fullPath_ = plat::GetModuleFileName(handle_);
}

// ---- TZrLibManager ----

TZrLibManager::~TZrLibManager() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  libs_.clear();
}

void TZrLibManager::SetEvents(TLibEvent onError, TLibEvent onMessage) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  onError_ = std::move(onError);
  onMessage_ = std::move(onMessage);
}

void TZrLibManager::SetPaths(TPathList paths) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  paths_ = std::move(paths);
}

void TZrLibManager::DoError(const std::string& msg, const std::string& detail) {
  if (onError_) onError_(this, msg, detail);
}

void TZrLibManager::DoMessage(const std::string& msg, const std::string& detail) {
  if (onMessage_) onMessage_(this, msg, detail);
}

TZrDynLibrary* TZrLibManager::FindByHandle(plat::HMODULE h) {
  for (auto& l : libs_)
    if (l->Handle() == h) return l.get();
  return nullptr;
}

TZrDynLibrary* TZrLibManager::Find(const std::u16string& name) {
  for (auto& l : libs_)
    if (l->Name() == name || l->FullPath() == name) return l.get();
  if (HasDirPart(name)) {
    std::string mapped = plat::MapPath(name);
    std::string mappedSo = plat::MapPath(plat::IncludeTrailingBackslash(plat::ExtractFileDir(name)) +
                                         plat::Utf8ToUtf16(plat::MapLibraryFileName(name)));
    for (auto& l : libs_) {
      std::string full = U8(l->FullPath());
      if (full == mapped || full == mappedSo) return l.get();
    }
    return nullptr;
  }
  // A bare name stands for a listed library only when exactly one has that file name.
  std::string file = plat::MapLibraryFileName(name);
  TZrDynLibrary* found = nullptr;
  for (auto& l : libs_) {
    if (U8(plat::ExtractFileName(l->FullPath())) != file) continue;
    if (found) return nullptr;
    found = l.get();
  }
  return found;
}

bool TZrLibManager::LoadLibraryProcs(const std::u16string& name, const TPathList* paths, const TProcNames& names,
                                     const TProcPoints& points) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Load (or take one more system reference on) the module first: what it resolves to, not its
  // file name, decides whether it is a library already listed.
  auto fresh = std::make_unique<TZrDynLibrary>(name, paths ? *paths : paths_);
  if (fresh->FileName().empty()) {
    DoError("Empty library name!", {});
    return false;
  }
  if (!fresh->IsLoaded()) {
    DoError("Failed to load library " + U8(name), LastOSErrorText());
    return false;
  }
  TZrDynLibrary* lib = FindByHandle(fresh->Handle());
  if (lib) {
    fresh.reset();  // gives back the extra system reference; the module stays loaded
  } else {
    lib = fresh.get();
    libs_.push_back(std::move(fresh));
    DoMessage("Library loaded: " + lib->FileName(), U8(lib->FullPath()));
  }
  lib->RefCount++;

  if (names.size() != points.size()) {
    DoError(lib->FileName() + ": Names and procedures count do not match!", {});
    DoError("Failed to load procedures from " + lib->FileName(), {});
    return false;
  }
  if (names.empty()) return true;
  std::string missing;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!points[i]) continue;
    *points[i] = nullptr;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    void* p = plat::GetProcAddress(lib->Handle(), names[i].c_str());
    if (points[i]) *points[i] = p;
    if (!p || !points[i]) missing += (missing.empty() ? "" : ", ") + names[i];
  }
  lib->PointsList.push_back(points);
  if (!missing.empty()) {
    DoError("Failed to load procedures from " + lib->FileName(), missing);
    return false;
  }
  return true;
}

void TZrLibManager::UnloadLib(TZrDynLibrary* lib) {
  auto it = std::find_if(libs_.begin(), libs_.end(), [lib](const auto& p) { return p.get() == lib; });
  if (it == libs_.end()) {
    DoError("Failed to unload " + lib->FileName(), LastOSErrorText());
    return;
  }
  std::string file = lib->FileName();
  libs_.erase(it);  // clears the bound variables, then frees the module
  DoMessage("Unloaded library " + file, {});
}

bool TZrLibManager::UnloadLibraryByName(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  TZrDynLibrary* lib = Find(name);
  if (!lib) return false;
  if (--lib->RefCount > 0) return true;
  UnloadLib(lib);
  return true;
}

bool TZrLibManager::IsLoaded(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return Find(name) != nullptr;
}

std::u16string TZrLibManager::GetFullPath(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  TZrDynLibrary* l = Find(name);
  return l ? l->FullPath() : std::u16string();
}

int32_t TZrLibManager::GetRefCount(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  TZrDynLibrary* l = Find(name);
  return l ? l->RefCount : 0;
}

TZrLibManager& LibManager() {
  static TZrLibManager manager;
  return manager;
}

}  // namespace portgate
