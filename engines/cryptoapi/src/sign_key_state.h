#pragma once
// sign_key_state: the signing-key cache fields that every CryptoAPI wrapper carries (the key
// last opened for signing, its reference counts and its two time stamps).
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "capi/cryptoapi.h"

namespace zrs {

using TKeyClock = std::chrono::steady_clock;

struct TSignKeyCacheState {
  HCRYPTPROV FSignCryptoProv = 0;  // 0: no key cached
  DWORD FdwKeySpec = 0;
  std::u16string FSignKeyContainerName;
  std::string FSignDeviceName;
  std::string FSignReaderName;
  bool FKeysOnDisk = false;
  // References held on cached contexts: one for the cache entry, one per operation using it.
  int32_t FCacheContextCount = 0;
  // Reference counts per context where advapi32 has no CryptContextAddRef.
  std::map<HCRYPTPROV, int32_t> FSignCryptoProvReferenseList;
  TKeyClock::time_point LastKeyRequestTime = TKeyClock::now();
  int32_t PreviousKeyRequestTimeOut = 0;
  TKeyClock::time_point LastLoadKeyTime = TKeyClock::now();
  int32_t PreviousLoadKeyTimeOut = 0;
};

}  // namespace zrs
