#pragma once
// What the CryptoAPI stand-in's fuzz targets share: the libraries loaded by name as a caller
// loads them, a private state folder, and the check of the size-query protocol with guard bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capi/cryptoapi.h"
#include "platform/library.h"
#include "testsupport/fuzz_checks.h"
#include "testsupport/fuzz_files.h"

namespace capifuzz {

#define CAPI_FUZZ_BIND(lib, name) PFN_##name name = reinterpret_cast<PFN_##name>(plat::GetProcAddress(lib, #name))

struct Api {
  plat::HMODULE advapi = plat::LoadLibrary(u"advapi32");
  plat::HMODULE crypt32 = plat::LoadLibrary(u"crypt32");
  CAPI_FUZZ_BIND(advapi, CryptAcquireContextW);
  CAPI_FUZZ_BIND(advapi, CryptReleaseContext);
  CAPI_FUZZ_BIND(advapi, CryptGetProvParam);
  CAPI_FUZZ_BIND(advapi, CryptGetUserKey);
  CAPI_FUZZ_BIND(advapi, CryptGenKey);
  CAPI_FUZZ_BIND(advapi, CryptGetKeyParam);
  CAPI_FUZZ_BIND(advapi, CryptExportKey);
  CAPI_FUZZ_BIND(advapi, CryptDestroyKey);
  CAPI_FUZZ_BIND(crypt32, CryptDecodeObject);
  CAPI_FUZZ_BIND(crypt32, CryptEncodeObject);
  CAPI_FUZZ_BIND(crypt32, CryptMsgOpenToDecode);
  CAPI_FUZZ_BIND(crypt32, CryptMsgUpdate);
  CAPI_FUZZ_BIND(crypt32, CryptMsgGetParam);
  CAPI_FUZZ_BIND(crypt32, CryptMsgControl);
  CAPI_FUZZ_BIND(crypt32, CryptMsgClose);
  CAPI_FUZZ_BIND(crypt32, CertCreateCertificateContext);
  CAPI_FUZZ_BIND(crypt32, CertFreeCertificateContext);
  CAPI_FUZZ_BIND(crypt32, CertGetCertificateContextProperty);
  CAPI_FUZZ_BIND(crypt32, CertCreateCRLContext);
  CAPI_FUZZ_BIND(crypt32, CertFreeCRLContext);
  CAPI_FUZZ_BIND(crypt32, CertOpenStore);
  CAPI_FUZZ_BIND(crypt32, CertCloseStore);
  CAPI_FUZZ_BIND(crypt32, CertEnumCertificatesInStore);
  CAPI_FUZZ_BIND(crypt32, CertEnumCRLsInStore);
  CAPI_FUZZ_BIND(crypt32, PFXIsPFXBlob);
  CAPI_FUZZ_BIND(crypt32, PFXImportCertStore);
};

// The state folder of this process, made once and reused by every input: the stand-in's state
// and the data-protection key that seals its containers, both the target's own (never the
// user's), with no Secret Service to keep that key elsewhere.
inline std::string StateFolder() {
  static const std::string dir = [] {
    std::string d = fuzzsupport::TempDir("fuzz-capi");
    setenv("ZRS_CAPI_HOME", d.c_str(), 1);
    setenv("ZRS_PROTECT_HOME", (d + "/protect").c_str(), 1);
    setenv("XDG_DATA_HOME", (d + "/data").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return d;
  }();
  return dir;
}

#define Require ZRS_FUZZ_REQUIRE
using zrsfuzz::GuardedBuffer;

// What a call wrote: its buffer (which decoded structures point into) and the size.
struct Output {
  std::unique_ptr<GuardedBuffer> buf;
  DWORD size = 0;
  explicit operator bool() const { return buf != nullptr; }
  const void* Data() const { return buf->Data(); }
  template <class T>
  const T* As() const {
    return static_cast<const T*>(buf->Data());
  }
  std::vector<uint8_t> Bytes() const {
    if (!buf) return {};
    const auto* p = static_cast<const uint8_t*>(buf->Data());
    return std::vector<uint8_t>(p, p + size);
  }
};

// The size-query protocol of a CryptoAPI call `call(buffer, DWORD* size)`: the size answered is
// enough, a buffer one byte short fails with ERROR_MORE_DATA and the size needed, and no write
// passes the stated size. An empty output when the query fails.
template <class Call>
Output SizeQuery(Call call) {
  DWORD needed = 0;
  if (!call(nullptr, &needed)) return {};
  if (needed > 0) {
    GuardedBuffer shortBuf(needed - 1);
    DWORD size = needed - 1;
    Require(!call(shortBuf.Data(), &size));
    Require(plat::GetLastError() == CAPI_ERROR_MORE_DATA && size == needed);
    Require(shortBuf.GuardsIntact());
  }
  Output out;
  out.buf = std::make_unique<GuardedBuffer>(needed);
  out.size = needed;
  Require(call(out.buf->Data(), &out.size));
  Require(out.size <= needed && out.buf->GuardsIntact());
  return out;
}

}  // namespace capifuzz
