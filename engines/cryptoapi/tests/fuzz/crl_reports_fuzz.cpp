// The CryptoAPI engine's CRL readers over any bytes (DER or base64), the first byte picking the
// reader and the second its flags (the revoked list, hexadecimal serials):
//   0  the report of a CRL buffer (ExportObject 56, by the engine under the size-query
//      protocol, and by its wrapper);
//   1  the CRL as a file: its report by file name (kind 5), and the report of the CRL folder
//      that holds it (kind 4);
//   2  the CRL issued and signed again by the target's own authority (made at start), so that
//      what lies behind the signature is read: included into the cache (ImportObject 9 and 23),
//      reported, and the revocation check of the authority's user certificate against it, whose
//      answer must be OpenSSL's (revoked exactly when OpenSSL finds the certificate listed, but
//      for an entry that lifts a hold).
// Every reader ends in a report or an error result.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "capi2_h.h"
#include "capi_common.h"
#include "ce_capi2.h"
#include "chain_engines.h"
#include "crls.h"
#include "platform/text.h"
#include "pubkey_identifiers.h"
#include "testsupport/fuzz_checks.h"
#include "testsupport/fuzz_pki.h"
#include "testsupport/fuzz_files.h"

namespace {

zrs::TCryptoAPI20_DLL* gDll = nullptr;
zrs::TCryptoAPI20Engine* gEngine = nullptr;
constexpr int kMaxIncluded = 256;
std::string gDir;
PCCERT_CONTEXT gCa = nullptr;
PCCERT_CONTEXT gUser = nullptr;

zrs::TPubKeyIdentifiers Ident() {
  zrs::TPubKeyIdentifiers id;
  id.aUIDLocation = u"SN";
  id.aContainerNameLocation = u"2.5.4.3";
  id.aCACertificate = plat::Utf8ToUtf16(gDir + "/ca");
  id.aAbonentCertPath = plat::Utf8ToUtf16(gDir + "/abonents");
  id.aCRLPath = plat::Utf8ToUtf16(gDir + "/crl");
  return id;
}

// The engine's report of a CRL buffer under the size-query protocol: the size answered is the
// size that then succeeds, and a buffer one byte short is refused with nothing written past it.
void EngineReport(uint8_t flags, std::string_view crl) {
  const int32_t n = int32_t(crl.size());
  int32_t need = 0;
  gEngine->ExportCrlReportByBuffer(flags & 3, crl.data(), n, nullptr, need);
  if (need <= 0 || need > (1 << 24)) return;
  zrsfuzz::GuardedBuffer exact{size_t(need)};
  int32_t size = need;
  ZRS_FUZZ_REQUIRE(gEngine->ExportCrlReportByBuffer(flags & 3, crl.data(), n, exact.Data(), size) == 0);
  ZRS_FUZZ_REQUIRE(size <= need && exact.GuardsIntact());
  zrsfuzz::GuardedBuffer shortBuf(size_t(need) - 1);
  size = need - 1;
  ZRS_FUZZ_REQUIRE(gEngine->ExportCrlReportByBuffer(flags & 3, crl.data(), n, shortBuf.Data(), size) != 0);
  ZRS_FUZZ_REQUIRE(shortBuf.GuardsIntact());
}

void ReportOfBuffer(uint8_t flags, std::string_view crl) {
  std::u16string report;
  zrs::GetCRLReportByBuffer(*gDll, Ident(), crl.data(), crl.size(), flags & 1, flags & 2, report);
  EngineReport(flags, crl);
}

void ReportOfFile(uint8_t flags, std::string_view crl) {
  const std::string file = gDir + "/crl/input.crl";
  fuzzsupport::WriteFile(file, crl);
  std::u16string report;
  zrs::GetCRLReportByFile(*gDll, Ident(), plat::Utf8ToUtf16(file), flags & 1, flags & 2, report);
  report.clear();
  zrs::GetCRLsReport(*gDll, Ident(), flags & 1, flags & 2, report);
}

void SignedByOwnAuthority(uint8_t flags, std::string_view input) {
  const std::string crl = fuzzpki::ResignCrl(input);
  if (crl.empty()) return;
  std::u16string report;
  zrs::GetCRLReportByBuffer(*gDll, Ident(), crl.data(), crl.size(), flags & 1, flags & 2, report);
  // The caches keep every CRL of an issuer that differs from those they hold (the stand-in's
  // stores replace no older list of the same issuer), and every check walks them all: a run
  // includes its first lists only, so that it keeps its speed.
  static int included = 0;
  if (++included <= kMaxIncluded) {
    zrs::IncludeCRLBuffer(*gDll, crl.data(), crl.size(), Ident());
    std::string copy = crl;
    gEngine->IncludeCRLBuffer(0, copy.data(), int32_t(copy.size()));
    gEngine->IncludeCRLCaсheOnly(0, copy.data(), int32_t(copy.size()));
  }
  EngineReport(flags, crl);
  zrs::TCapiCrypt32& c = *gDll->Crypt();
  PCCRL_CONTEXT context = c.CertCreateCRLContext(zrs::kCapiEncoding, reinterpret_cast<const BYTE*>(crl.data()),
                                                 DWORD(crl.size()));
  if (!context) return;
  HCERTSTORE store = c.CertOpenStore(CERT_STORE_PROV_MEMORY, zrs::kCapiEncoding, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  c.CertAddCRLContextToStore(store, context, CERT_STORE_ADD_ALWAYS, nullptr);
  c.CertFreeCRLContext(context);
  int32_t status = -1;
  try {
    status = zrs::CheckCertRevokeStatus(*gDll, gUser, gCa, false, store);
  } catch (const std::exception&) {
    status = -1;
  }
  c.CertCloseStore(store, 0);
  // Listed is revoked, unless the entry lifts a hold.
  const fuzzpki::TCrlEntry entry = fuzzpki::UserEntry(crl);
  const bool revoked = entry.listed && entry.reason != fuzzpki::kRemoveFromCrl;
  if ((status == zrs::kCapiChainRevoked && !revoked) || (status == 0 && revoked)) std::abort();
}

PCCERT_CONTEXT Cert(const std::string& der) {
  return gDll->Crypt()->CertCreateCertificateContext(zrs::kCapiEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                                     DWORD(der.size()));
}

}  // namespace

// The engine keeps its wrapper, and the wrapper its provider context, for the life of the
// process (a handle the stand-in hands out does not point at its object, so the leak check
// sees the context as lost at exit).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:zrs::TCryptoAPI20Engine::GetCryptoAPI\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = fuzzsupport::TempDir("fuzz-crl-reports");
  setenv("ZRS_CAPI_HOME", (gDir + "/capi").c_str(), 1);
  setenv("ZRS_PROTECT_HOME", (gDir + "/protect").c_str(), 1);
  setenv("XDG_DATA_HOME", (gDir + "/data").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  for (const char* d : {"/capi", "/ca", "/abonents", "/crl"}) fuzzsupport::MakeDirs(gDir + d);
  const fuzzpki::TPki& m = fuzzpki::Pki();
  fuzzsupport::WriteFile(gDir + "/ca/root.cer", m.caDer);
  gDll = new zrs::TCryptoAPI20_DLL(u"");
  gEngine = new zrs::TCryptoAPI20Engine();
  if (gDll->FIsAllFunctionInited) {
    gCa = Cert(m.caDer);
    gUser = Cert(m.userDer);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gCa || !gUser || size < 2 || size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 3) {
    case 0: ReportOfBuffer(data[1], input); break;
    case 1: ReportOfFile(data[1], input); break;
    case 2: SignedByOwnAuthority(data[1], input); break;
  }
  return 0;
}
