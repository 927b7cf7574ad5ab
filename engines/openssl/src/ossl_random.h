#pragma once
// Random seeding of the OpenSSL engine: once per process 1024 bytes from the CryptoAPI random
// source (TMSProvider, over advapi32), and a clock seed before every key generation and
// envelope (TOpenSSLRandomGenerator, over the library's RAND functions).
#include <cstdint>
#include <mutex>
#include <string>

#include <memory>

#include "ossl_bind.h"
#include "platform/outside_library.h"
#include "platform/winbase.h"

namespace zrs {

class TLibeay32Dll;

class TMSProvider : public TBindState {
 public:
  // The CryptoAPI signatures, as the platform declares them: the engine finds advapi32 at run
  // time and does not build against the CryptoAPI headers.
  using HCRYPTPROV = uintptr_t;
  using TCryptAcquireContextW = plat::BOOL32(ZRS_STDCALL*)(HCRYPTPROV* phProv, const char16_t* pszContainer,
                                                          const char16_t* pszProvider, uint32_t dwProvType,
                                                          uint32_t dwFlags);
  using TCryptReleaseContext = plat::BOOL32(ZRS_STDCALL*)(HCRYPTPROV hProv, uint32_t dwFlags);
  using TCryptGenRandom = plat::BOOL32(ZRS_STDCALL*)(HCRYPTPROV hProv, uint32_t dwLen, uint8_t* pbBuffer);

  TMSProvider();
  ~TMSProvider();
  TMSProvider(const TMSProvider&) = delete;
  TMSProvider& operator=(const TMSProvider&) = delete;
  bool GetRandomFromMsDRV(void* Buffer, uint32_t BufLen);
  bool Initialized() const { return FInitialize; }

 private:
  bool FInitialize = false;
  HCRYPTPROV FCrypto = 0;
  std::unique_ptr<plat::TOutsideLibrary> FDLL;  // "advapi32.dll"
  TCryptAcquireContextW FCryptAcquireContext = nullptr;
  TCryptReleaseContext FCryptReleaseContext = nullptr;
  TCryptGenRandom FCryptGenRandom = nullptr;
};

class TOpenSSLRandomGenerator : public TBindState {
 public:
  explicit TOpenSSLRandomGenerator(TMSProvider& provider) : provider_(provider) {}
  ~TOpenSSLRandomGenerator();
  TOpenSSLRandomGenerator(const TOpenSSLRandomGenerator&) = delete;
  TOpenSSLRandomGenerator& operator=(const TOpenSSLRandomGenerator&) = delete;

  bool InitRand();
  bool ClockSeed();
  bool GetRandomInBuf(void* Buffer, int32_t BufSize);
  bool ExternalSeed(const void* Buffer, int32_t BufSize);
  bool InitRandByFile(const std::u16string& aFilename);
  bool InitRandBySeed(const std::u16string& aRNDFilename, const void* Buffer, int32_t BufSize);
  // Whether the CryptoAPI seed has been given.
  bool Seeded();

 private:
  // Binds the library when it is not bound yet; the caller holds the process lock.
  bool Bind();

  TMSProvider& provider_;
  std::u16string RandomFilename;
  std::shared_ptr<TLibeay32Dll> FLib;  // the process's "libeay32.dll" (ossl_library_state.h)
  bool InitFlag = false;
};

// The process-wide generator (created at library load, after its CryptoAPI source).
TOpenSSLRandomGenerator& RandomGenerator();
// 0 when the CryptoAPI seed (once per process) and a clock seed were given; otherwise -63 (no
// library), -64 (RAND functions missing) or -10.
int32_t InitRandomGenerator();

}  // namespace zrs
