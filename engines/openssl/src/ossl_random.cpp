#include "ossl_random.h"

#include <ctime>
#include <sys/time.h>
#include <vector>

#include "framework/debug_log.h"
#include "framework/engine_loader.h"
#include "ossl_errors.h"
#include "ossl_libeay.h"
#include "ossl_library_state.h"
#include "platform/library.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"

namespace zrs {

namespace {

constexpr uint32_t kSeedSize = 1024;
constexpr uint32_t kProvRsaFull = 1;
constexpr uint32_t kCryptVerifyContext = 0xF0000000;

// Seeding and drawing never overlap between threads.
std::recursive_mutex& ProcessLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace

TMSProvider::TMSProvider() {
  FDLL = std::make_unique<plat::TOutsideLibrary>(u"advapi32.dll");
  if (!FDLL->IsLibraryLoaded()) {
    CryptDebugOut(u"TMSProvider - advapi32.dll not loaded: " + FDLL->LoadError());
    return;
  }
  FIsLibraryLoaded = true;
  FIsAllFunctionInited = true;
  Bind(FDLL->Module(), "CryptAcquireContextW", FCryptAcquireContext);
  Bind(FDLL->Module(), "CryptReleaseContext", FCryptReleaseContext);
  Bind(FDLL->Module(), "CryptGenRandom", FCryptGenRandom);
  FInitialize = FIsAllFunctionInited;
}

TMSProvider::~TMSProvider() {
  try {
    if (FCrypto && FCryptReleaseContext) FCryptReleaseContext(FCrypto, 0);
  } catch (...) {
  }
}

bool TMSProvider::GetRandomFromMsDRV(void* Buffer, uint32_t BufLen) {
  if (!FInitialize) return false;
  try {
    if (!FCrypto) {
      HCRYPTPROV prov = 0;
      if (!FCryptAcquireContext(&prov, nullptr, u"Microsoft Base Cryptographic Provider v1.0", kProvRsaFull,
                                kCryptVerifyContext))
        return false;
      FCrypto = prov;
    }
    return FCryptGenRandom(FCrypto, BufLen, static_cast<uint8_t*>(Buffer)) != 0;
  } catch (...) {
    return false;
  }
}

TOpenSSLRandomGenerator::~TOpenSSLRandomGenerator() {
  try {
    std::lock_guard<std::recursive_mutex> g(ProcessLock());
    if (!RandomFilename.empty() && FLib && FLib->RAND_write_file)
      FLib->RAND_write_file(plat::Utf16ToCp1251(RandomFilename).c_str());
  } catch (...) {
  }
}

bool TOpenSSLRandomGenerator::Bind() {
  if (!FLib) {
    std::shared_ptr<TLibeay32Dll> lib = LibeayLibrary();
    if (!lib->IsLibraryLoaded()) return false;
    FLib = lib;
    FIsLibraryLoaded = true;
    FIsAllFunctionInited = lib->RAND_bytes && lib->RAND_seed && lib->RAND_poll && lib->RAND_cleanup &&
                           lib->RAND_file_name && lib->RAND_load_file && lib->RAND_write_file;
  }
  return FIsAllFunctionInited;
}

bool TOpenSSLRandomGenerator::InitRand() {
  std::lock_guard<std::recursive_mutex> g(ProcessLock());
  try {
    if (!Bind()) return false;
    if (InitFlag) return true;
    // The seed is secret: whoever reads it can predict the keys that follow.
    std::vector<uint8_t, plat::TWipeAllocator<uint8_t>> seed(kSeedSize);
    if (provider_.GetRandomFromMsDRV(seed.data(), kSeedSize)) {
      FLib->RAND_seed(seed.data(), static_cast<int>(kSeedSize));
    } else {
      CryptDebugOut(u"InitRand - CryptoAPI random source failed, polling the system");
      if (FLib->RAND_poll() != 1) return false;
    }
    InitFlag = true;
    return true;
  } catch (...) {
    return false;
  }
}

bool TOpenSSLRandomGenerator::ClockSeed() {
  std::lock_guard<std::recursive_mutex> g(ProcessLock());
  try {
    if (!Bind()) return false;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm local{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    uint16_t parts[2] = {static_cast<uint16_t>(local.tm_sec), static_cast<uint16_t>(tv.tv_usec / 1000)};
    FLib->RAND_seed(parts, sizeof parts);
    return true;
  } catch (...) {
    return false;
  }
}

bool TOpenSSLRandomGenerator::GetRandomInBuf(void* Buffer, int32_t BufSize) {
  std::lock_guard<std::recursive_mutex> g(ProcessLock());
  try {
    if (!Bind() || !Buffer || BufSize < 0) return false;
    return FLib->RAND_bytes(static_cast<unsigned char*>(Buffer), BufSize) == 1;
  } catch (...) {
    return false;
  }
}

bool TOpenSSLRandomGenerator::ExternalSeed(const void* Buffer, int32_t BufSize) {
  std::lock_guard<std::recursive_mutex> g(ProcessLock());
  try {
    if (!Bind() || !Buffer || BufSize < 0) return false;
    FLib->RAND_seed(Buffer, BufSize);
    return true;
  } catch (...) {
    return false;
  }
}

bool TOpenSSLRandomGenerator::InitRandByFile(const std::u16string& aFilename) {
  std::lock_guard<std::recursive_mutex> g(ProcessLock());
  try {
    if (!Bind()) return false;
    if (!RandomFilename.empty()) return true;
    if (FLib->RAND_load_file(plat::Utf16ToCp1251(aFilename).c_str(), kSeedSize) != static_cast<int>(kSeedSize))
      return false;
    RandomFilename = aFilename;
    return true;
  } catch (...) {
    return false;
  }
}

bool TOpenSSLRandomGenerator::InitRandBySeed(const std::u16string& aRNDFilename, const void* Buffer,
                                             int32_t BufSize) {
  std::lock_guard<std::recursive_mutex> g(ProcessLock());
  try {
    if (!Bind() || !Buffer || BufSize < 0) return false;
    if (RandomFilename.empty()) {
      FLib->RAND_seed(Buffer, BufSize);
      RandomFilename = aRNDFilename;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool TOpenSSLRandomGenerator::Seeded() {
  std::lock_guard<std::recursive_mutex> g(ProcessLock());
  return InitFlag;
}

int32_t InitRandomGenerator() {
  TOpenSSLRandomGenerator& gen = RandomGenerator();
  if (gen.InitRand() && gen.ClockSeed()) return osslOk;
  if (!gen.IsLibraryLoaded()) return osslRandNoLibrary;
  if (!gen.IsAllFunctionInited()) return osslRandFuncsMissing;
  return osslRandomInit;
}

}  // namespace zrs
