#pragma once
// Outside libraries loaded at run time: one loaded module shared by all its users with a
// reference count, lists of exported names bound to the callers' function-pointer variables,
// and those variables cleared before the module is freed, so that no caller keeps an address
// into an unloaded module. Libraries are told apart by the module actually loaded (its full
// path), never by file name alone.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/winbase.h"

namespace portgate {

using TProcNames = std::vector<std::string>;
// Addresses of the caller's function-pointer variables, in the order of the names.
using TProcPoints = std::vector<void**>;
using TPathList = std::vector<std::u16string>;
class TZrLibManager;
// (sender, message, detail)
using TLibEvent = std::function<void(const TZrLibManager*, const std::string&, const std::string&)>;

class TZrDynLibrary {
 public:
  TZrDynLibrary(std::u16string name, const TPathList& paths);
  ~TZrDynLibrary();
  TZrDynLibrary(const TZrDynLibrary&) = delete;
  TZrDynLibrary& operator=(const TZrDynLibrary&) = delete;

  bool IsLoaded() const { return handle_ != nullptr; }
  plat::HMODULE Handle() const { return handle_; }
  const std::u16string& FullPath() const { return fullPath_; }
  const std::u16string& Name() const { return name_; }
  std::string FileName() const;

  int32_t RefCount = 0;
  std::vector<TProcPoints> PointsList;

 private:
  void LoadModule(const TPathList& paths);
  plat::HMODULE handle_ = nullptr;
  std::u16string fullPath_;
  std::u16string name_;
};

class TZrLibManager {
 public:
  TZrLibManager() = default;
  ~TZrLibManager();  // unloads every library still listed
  TZrLibManager(const TZrLibManager&) = delete;
  TZrLibManager& operator=(const TZrLibManager&) = delete;

  // Loads or shares the library and binds the names. False when it cannot be loaded, when the
  // arrays differ in length, or when a name is missing (the library then stays loaded and
  // counted, with the names that were found bound).
  bool LoadLibraryProcs(const std::u16string& name, const TPathList* paths, const TProcNames& names,
                        const TProcPoints& points);
  // Releases one use; at the last one clears every bound variable and frees the module.
  bool UnloadLibraryByName(const std::u16string& name);

  void SetEvents(TLibEvent onError, TLibEvent onMessage);
  void SetPaths(TPathList paths);

  // Queries by the name given at load time or by full path.
  bool IsLoaded(const std::u16string& name);
  std::u16string GetFullPath(const std::u16string& name);
  int32_t GetRefCount(const std::u16string& name);

 private:
  TZrDynLibrary* Find(const std::u16string& name);
  TZrDynLibrary* FindByHandle(plat::HMODULE h);
  void UnloadLib(TZrDynLibrary* lib);
  void DoError(const std::string& msg, const std::string& detail);
  void DoMessage(const std::string& msg, const std::string& detail);

  std::recursive_mutex lock_;
  TPathList paths_;
  std::vector<std::unique_ptr<TZrDynLibrary>> libs_;
  TLibEvent onError_, onMessage_;
};

// The process-wide manager.
TZrLibManager& LibManager();
// "(" + code + ") " + the system's text for it; code 0: the last error.
std::string LastOSErrorText(uint32_t code = 0);

}  // namespace portgate
