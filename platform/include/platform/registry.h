#pragma once
// The current user's registry, kept in files: one folder per key under RegistryFolder()
// (HKEY_CURRENT_USER only), the key's values in a ".values" text file inside it, replaced
// atomically on every write. Key names compare without case. Values of type REG_DWORD and
// REG_SZ. Changes are watched with inotify, the way RegNotifyChangeKeyValue signals an event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Predefined roots, numbered as Windows numbers them.
constexpr uint32_t HKEY_CLASSES_ROOT = 0x80000000u;
constexpr uint32_t HKEY_CURRENT_USER = 0x80000001u;
constexpr uint32_t HKEY_LOCAL_MACHINE = 0x80000002u;
constexpr uint32_t HKEY_USERS = 0x80000003u;
constexpr uint32_t HKEY_PERFORMANCE_DATA = 0x80000004u;
constexpr uint32_t HKEY_CURRENT_CONFIG = 0x80000005u;
constexpr uint32_t HKEY_DYN_DATA = 0x80000006u;

constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_DWORD = 4;

constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 1;        // subkeys added or removed
constexpr uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 2;  // not tracked here
constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 4;    // values written or deleted
constexpr uint32_t REG_NOTIFY_CHANGE_SECURITY = 8;    // not tracked here

// $ZRS_REGISTRY_DIR when set, else GetConfigDir()/zrs/registry.
std::u16string RegistryFolder();

struct RegValue {
  uint32_t type = 0;
  uint32_t dword = 0;      // REG_DWORD
  std::u16string text;     // REG_SZ
};

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() = default;

  // Opens the key "A\B\C" (empty parts are ignored, so a trailing "\" is fine). With create the
  // missing keys are made. False for a root other than HKEY_CURRENT_USER, a bad name ("."/".."
  // or "/" in a part), a missing key without create, or a file-system failure.
  bool Open(uint32_t root, std::u16string_view path, bool create);
  void Close();
  bool IsOpen() const { return !folder_.empty(); }
  // The key's folder (UTF-8), empty when closed.
  const std::string& Folder() const { return folder_; }

  std::optional<RegValue> GetValue(std::u16string_view name) const;
  bool ValueExists(std::u16string_view name) const { return GetValue(name).has_value(); }
  bool SetDWord(std::u16string_view name, uint32_t value);
  bool SetString(std::u16string_view name, std::u16string_view value);
  bool DeleteValue(std::u16string_view name);  // false when it was not there
  std::vector<std::u16string> ValueNames() const;
  std::vector<std::u16string> SubKeyNames() const;

 private:
  bool Store(std::u16string_view name, const RegValue* value);
  std::string folder_;
};

// A manual-reset event that a waiting thread can be woken with (an eventfd).
class WaitEvent {
 public:
  WaitEvent();
  ~WaitEvent();
  WaitEvent(const WaitEvent&) = delete;
  WaitEvent& operator=(const WaitEvent&) = delete;
  void Set();
  void Reset();
  bool IsSet() const;
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class RegWaitResult { Changed, Stopped, Timeout, Failed };

// A change notification attached to an open key.
class RegChangeNotify {
 public:
  RegChangeNotify() = default;
  ~RegChangeNotify() { Detach(); }
  RegChangeNotify(const RegChangeNotify&) = delete;
  RegChangeNotify& operator=(const RegChangeNotify&) = delete;

  // Starts watching the key (and its subkeys with watchSubTree) for the changes that filter
  // names. False when the key is not open or inotify fails.
  bool Attach(const RegKey& key, bool watchSubTree, uint32_t filter);
  void Detach();
  bool IsAttached() const { return fd_ >= 0; }
  // Waits until a watched change happens (Changed), stop is set (Stopped, checked first), the
  // time-out passes (Timeout; a negative time-out waits without limit) or the watch fails.
  RegWaitResult Wait(int timeoutMs, const WaitEvent* stop = nullptr);

 private:
  bool AddWatches(const std::string& folder, bool recurse);
  bool IsWatchedChange(const void* event) const;
  int fd_ = -1;
  uint32_t filter_ = 0;
  bool subTree_ = false;
};

}  // namespace plat
