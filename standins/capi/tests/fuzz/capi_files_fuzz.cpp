// The CryptoAPI stand-in's state files over any bytes: the first byte picks a key container file
// (read by acquiring the container) or a certificate store's files (a certificate with its
// properties, or a CRL, read by opening the store). Beyond ending in a result: every size query
// answers the size then written and no write passes the stated size. The files lie in one state
// folder of the process, rewritten by each input.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <string>

#include "capi_fuzz.h"

using namespace capifuzz;

namespace {

Api* gApi = nullptr;
std::string gContainerFile, gStoreDir;

void Write(const std::string& path, const uint8_t* p, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

void Container(uint8_t pick, const uint8_t* p, size_t n) {
  Write(gContainerFile, p, n);
  const DWORD type = (pick & 1) ? PROV_GOST_2012_256 : PROV_RSA_FULL;
  HCRYPTPROV h = 0;
  if (!gApi->CryptAcquireContextW(&h, u"A", nullptr, type, 0)) return;
  for (DWORD param : {PP_CONTAINER, PP_UNIQUE_CONTAINER, PP_NAME})
    SizeQuery([&](void* out, DWORD* size) { return gApi->CryptGetProvParam(h, param, static_cast<BYTE*>(out), size, 0); });
  for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    HCRYPTKEY key = 0;
    if (!gApi->CryptGetUserKey(h, spec, &key)) continue;
    for (DWORD param : {KP_ALGID, KP_KEYLEN, KP_CERTIFICATE})
      SizeQuery([&](void* out, DWORD* size) { return gApi->CryptGetKeyParam(key, param, static_cast<BYTE*>(out), size, 0); });
    SizeQuery([&](void* out, DWORD* size) {
      return gApi->CryptExportKey(key, 0, PUBLICKEYBLOB, 0, static_cast<BYTE*>(out), size);
    });
    gApi->CryptDestroyKey(key);
  }
  gApi->CryptReleaseContext(h, 0);
}

// A certificate file with its property file: two bytes give the certificate's length, the
// properties follow it. Or a CRL file.
void Store(uint8_t pick, const uint8_t* p, size_t n) {
  const std::string base = gStoreDir + "/0000000000000000000000000000000000000000";
  std::remove((base + ".cer").c_str());
  std::remove((base + ".prop").c_str());
  std::remove((base + ".crl").c_str());
  if (pick & 1) {
    Write(base + ".crl", p, n);
  } else {
    if (n < 2) return;
    const size_t certSize = std::min<size_t>(n - 2, static_cast<size_t>(p[0]) << 8 | p[1]);
    Write(base + ".cer", p + 2, certSize);
    Write(base + ".prop", p + 2 + certSize, n - 2 - certSize);
  }
  HCERTSTORE store = gApi->CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"FUZZ");
  Require(store != nullptr);
  for (PCCERT_CONTEXT c = gApi->CertEnumCertificatesInStore(store, nullptr); c;
       c = gApi->CertEnumCertificatesInStore(store, c)) {
    for (DWORD prop : {CERT_KEY_PROV_INFO_PROP_ID, CERT_FRIENDLY_NAME_PROP_ID, CERT_ENHKEY_USAGE_PROP_ID,
                       CERT_KEY_IDENTIFIER_PROP_ID, CERT_SHA1_HASH_PROP_ID, CERT_KEY_SPEC_PROP_ID, DWORD{1000}})
      SizeQuery([&](void* out, DWORD* size) { return gApi->CertGetCertificateContextProperty(c, prop, out, size); });
  }
  for (PCCRL_CONTEXT c = gApi->CertEnumCRLsInStore(store, nullptr); c; c = gApi->CertEnumCRLsInStore(store, c))
    Require(c->pCrlInfo != nullptr);
  // The last handle closed lets the next input read the files afresh.
  Require(gApi->CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string home = StateFolder();
  gApi = new Api();
  for (const char* sub : {"/user", "/user/local", "/stores", "/stores/user", "/stores/user/46555A5A"})
    mkdir((home + sub).c_str(), 0700);
  gContainerFile = home + "/user/local/41.key";
  gStoreDir = home + "/stores/user/46555A5A";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gApi->CryptAcquireContextW || !gApi->CertOpenStore || size < 2 || size > 65536) return 0;
  if (data[0] % 2 == 0)
    Container(data[1], data + 2, size - 2);
  else
    Store(data[1], data + 2, size - 2);
  return 0;
}
