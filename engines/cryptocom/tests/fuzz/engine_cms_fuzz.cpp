// The engines' own readers of signatures and envelopes over any bytes: the CryptoAPI engine's
// CMS side (verification, opening, the signature report, the signer's certificate and UID, the
// content) and the Message-PRO engine's verification and opening. The first byte picks the
// engine and the operation. An output is asked by the size-query protocol:
// the size answered then succeeds, and one byte less is refused with nothing written past it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine_cms.h"
#include "testsupport/fuzz_checks.h"
#include "testsupport/fuzz_files.h"

namespace {

zrs::TCryptoEngine* gCapi = nullptr;
zrs::TCryptoEngine* gMpro = nullptr;
const std::string kData = "data the signature covers";

template <class Call>
void SizeQuery(Call call) {
  int32_t need = 0;
  call(nullptr, need);
  if (need <= 0 || need > (1 << 24)) return;
  zrsfuzz::GuardedBuffer exact{size_t(need)};
  int32_t size = need;
  if (call(exact.Data(), size) != 0) return;  // some outputs are made afresh (a new random key)
  ZRS_FUZZ_REQUIRE(size <= need && exact.GuardsIntact());
  zrsfuzz::GuardedBuffer shortBuf{size_t(need) - 1};
  size = need - 1;
  ZRS_FUZZ_REQUIRE(call(shortBuf.Data(), size) != 0 && shortBuf.GuardsIntact());
}

void Verify(zrs::TCryptoEngine& e, std::string_view sig) {
  std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 17, 0xA5A5);
  e.VerifyData(kData.data(), int32_t(kData.size()), sig.data(), int32_t(sig.size()), uid.data());
  for (size_t i = size_t(e.GetMaxUIDLength()) + 1; i < uid.size(); ++i) ZRS_FUZZ_REQUIRE(uid[i] == 0xA5A5);
}

void Decode(zrs::TCryptoEngine& e, std::string_view env) {
  std::string buf(env);
  int32_t size = int32_t(env.size());
  if (e.DecodeData(buf.data(), size, u"") == 0) ZRS_FUZZ_REQUIRE(size >= 0 && size_t(size) <= env.size());
}

void CapiExports(std::string_view cms) {
  const void* p = cms.data();
  const int32_t n = int32_t(cms.size());
  SizeQuery([&](void* out, int32_t& size) { return gCapi->ExportSignReportByBuffer(0, p, n, out, size); });
  SizeQuery([&](void* out, int32_t& size) { return gCapi->ExportCertUIDBySign(0, p, n, out, size); });
  SizeQuery([&](void* out, int32_t& size) { return gCapi->ExportCertificateFromSign(p, n, 0, out, size); });
  SizeQuery([&](void* out, int32_t& size) { return gCapi->ExportPKCS7Content(0, p, n, out, size); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = fuzzsupport::TempDir("fuzz-engine-cms");
  gCapi = enginecms::MakeCapiEngine(dir);
  gMpro = enginecms::MakeMproEngine(dir);
  return 0;
}

// The CryptoAPI stand-in keeps its provider for the life of the process (see crl_reports).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:zrs::TCryptoAPI20Engine::GetCryptoAPI\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: Verify(*gCapi, input); break;
    case 1: Decode(*gCapi, input); break;
    case 2: CapiExports(input); break;
    case 3: Verify(*gMpro, input); break;
    case 4: Decode(*gMpro, input); break;
  }
  return 0;
}
