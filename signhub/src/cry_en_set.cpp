#include "cry_en_set.h"

#include <new>

#include "crypt_set.h"

namespace zrs {

TCryptoEngineWithName::~TCryptoEngineWithName() {
  if (EngineHandle) CryptoCollections().DoneCryptoEngine(EngineHandle, EngineType);
}

namespace {
// Handles are spaced and offset so that none is zero and none looks like a small integer.
constexpr uintptr_t kHandleStep = 16;
constexpr uintptr_t kHandleBase = 0x5A000;
}  // namespace

void* THandleRegistry::Add(std::unique_ptr<TCryptoEngineWithName> handle) {
  std::unique_lock<std::shared_mutex> g(lock_);
  const uintptr_t id = kHandleBase + next_++ * kHandleStep;
  handles_.emplace(id, std::move(handle));
  return reinterpret_cast<void*>(id);
}

std::shared_ptr<TCryptoEngineWithName> THandleRegistry::Find(void* aEngine) const noexcept {
  if (!aEngine) return nullptr;
  try {
    std::shared_lock<std::shared_mutex> g(lock_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(aEngine));
    return it == handles_.end() ? nullptr : it->second;
  } catch (...) {
    return nullptr;  // a lock that cannot be taken finds nothing
  }
}

std::shared_ptr<TCryptoEngineWithName> THandleRegistry::Remove(void* aEngine) {
  if (!aEngine) return nullptr;
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = handles_.find(reinterpret_cast<uintptr_t>(aEngine));
  if (it == handles_.end()) return nullptr;
  std::shared_ptr<TCryptoEngineWithName> h = std::move(it->second);
  handles_.erase(it);
  if (handles_.empty()) decltype(handles_)().swap(handles_);  // the bucket array too
  return h;
}

THandleRegistry& Handles() {
  // Never destroyed: an engine object a caller leaves open stays reachable, and is not ended
  // (its library may be past its own end at process exit), as it never was. An empty registry
  // holds no memory, so unloading signhub after every handle ended leaves nothing behind.
  alignas(THandleRegistry) static unsigned char storage[sizeof(THandleRegistry)];
  static THandleRegistry* registry = new (storage) THandleRegistry;
  return *registry;
}

}  // namespace zrs
