// The certificate and request reports over any bytes: every decoder must end in a report or an
// error result, never a fault. The stand-in crypt32 beside the binary does the decoding.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "cert_reports.h"
#include "pubkey_identifiers.h"
#include "testsupport/fuzz_files.h"

namespace {
zrs::TCryptoAPI20_DLL* gDll = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("ZRS_CAPI_HOME", fuzzsupport::TempDir("fuzz-cert-report").c_str(), 1);
  gDll = new zrs::TCryptoAPI20_DLL(u"");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gDll || !gDll->FIsAllFunctionInited) return 0;
  zrs::TPubKeyIdentifiers ident;
  ident.aUIDLocation = u"2.5.4.3";
  std::u16string text;
  bool is = false;
  const auto n = static_cast<uint32_t>(size);
  zrs::GetPublicKeyReportByCertBuffer(*gDll, data, n, is, text);
  zrs::GetPublicKeyReportHeaderByCertBuffer(*gDll, ident, data, n, text);
  zrs::GetPublicKeyReportByRequestBuffer(*gDll, data, n, is, text);
  zrs::GetPublicKeyReportHeaderByRequestBuffer(*gDll, data, n, text);
  return 0;
}
