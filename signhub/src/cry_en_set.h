#pragma once
// The handle that signhub's callers hold: the engine type it was created for and the engine
// object that the engine library gave for it.
#include <string>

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

}  // namespace zrs
