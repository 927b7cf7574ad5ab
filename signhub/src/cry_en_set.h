#pragma once
// The handle that signhub's callers hold: the engine type it was created for and the engine
// object that the engine library gave for it; and the registry of the handles given out.
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace zrs {

class TCryptoEngineWithName {
 public:
  TCryptoEngineWithName() = default;
  // Lets the engine library free the engine object, looking the type up again.
  ~TCryptoEngineWithName();
  TCryptoEngineWithName(const TCryptoEngineWithName&) = delete;
  TCryptoEngineWithName& operator=(const TCryptoEngineWithName&) = delete;

  std::u16string EngineType;
  void* EngineHandle = nullptr;
};

// The handles signhub gave out and has not released. A caller's handle is a number that is
// never given out twice, so a released handle, or one signhub never gave, finds nothing and is
// answered as a null handle. A call in flight keeps its engine object until it returns, even
// when another thread releases the handle meanwhile.
class THandleRegistry {
 public:
  THandleRegistry() = default;
  THandleRegistry(const THandleRegistry&) = delete;
  THandleRegistry& operator=(const THandleRegistry&) = delete;
  void* Add(std::unique_ptr<TCryptoEngineWithName> handle);
  std::shared_ptr<TCryptoEngineWithName> Find(void* aEngine) const noexcept;
  // Takes the handle out; the engine object is freed once no call holds it.
  std::shared_ptr<TCryptoEngineWithName> Remove(void* aEngine);

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<uintptr_t, std::shared_ptr<TCryptoEngineWithName>> handles_;
  uintptr_t next_ = 1;
};

THandleRegistry& Handles();

}  // namespace zrs
