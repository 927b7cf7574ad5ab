// The engines' own readers of signatures and envelopes over any bytes: the CryptoAPI engine's
// CMS side (verification, opening, the signature report, the signer's certificate and UID, the
// content) and the Message-PRO engine's verification and opening. The first byte picks the
// engine and the operation: 0-4 read the rest as a signature or envelope; 5 signs the rest with
// the target's own user key (testsupport/fuzz_pki.h) and hands both engines the detached
// signature over it, which both must accept, and the CryptoAPI engine's exports the signature
// with the content; the Message-PRO engine also verifies its own signature over the rest. 6
// envelopes the rest for the user's certificate (whose key the CryptoAPI engine holds) and for
// the Message-PRO engine's own key, and each engine must open its envelope, so that the readers
// behind the signature and the envelope's form are reached whatever the mutation. The user's
// envelope and the Message-PRO engine's own signature and envelope join the seeds when the run
// starts.
// An output is asked by the size-query protocol: the size answered then succeeds, and one byte
// less is refused with nothing written past it.
#include <stdlib.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine_cms.h"
#include "framework/debug_log.h"
#include "platform/text.h"
#include "testsupport/fuzz_checks.h"
#include "testsupport/fuzz_files.h"
#include "testsupport/fuzz_pki.h"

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

int32_t Verify(zrs::TCryptoEngine& e, std::string_view sig, std::string_view data = kData,
               std::u16string* signer = nullptr) {
  std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 17, 0xA5A5);
  uid[0] = 0;
  const int32_t r = e.VerifyData(data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid.data());
  for (size_t i = size_t(e.GetMaxUIDLength()) + 1; i < uid.size(); ++i) ZRS_FUZZ_REQUIRE(uid[i] == 0xA5A5);
  if (signer && r == 0) *signer = std::u16string(uid.data(), std::char_traits<char16_t>::length(uid.data()));
  return r;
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

// The Message-PRO engine's detached signature over the content; empty when it made none.
std::string MproSignature(std::string_view content) {
  std::string sig(size_t(gMpro->GetMaxSignatureLength()), '\0');
  int32_t size = int32_t(sig.size());
  if (gMpro->SignData(content.data(), int32_t(content.size()), sig.data(), size, u"") != 0) return {};
  ZRS_FUZZ_REQUIRE(size > 0 && size_t(size) <= sig.size());
  sig.resize(size_t(size));
  return sig;
}

// The Message-PRO engine's envelope of the content for its own key.
std::string MproEnvelope(std::string_view content) {
  std::string env(content);
  env.resize(content.size() + size_t(gMpro->GetMaxEncodeAddition()));
  int32_t size = int32_t(content.size());
  ZRS_FUZZ_REQUIRE(gMpro->EncodeData(env.data(), size, u"") == 0 && size > 0 && size_t(size) <= env.size());
  env.resize(size_t(size));
  return env;
}

void SignedByUser(std::string_view content) {
  if (content.empty()) return;
  const std::string detached = fuzzpki::SignCms(content, true);
  // Both engines trust the authority; the CryptoAPI engine names the signer by the CN of its
  // certificate, the Message-PRO engine finds it among its partners.
  std::u16string signer;
  ZRS_FUZZ_REQUIRE(Verify(*gCapi, detached, content, &signer) == 0 && signer == u"Fuzz User");
  ZRS_FUZZ_REQUIRE(Verify(*gMpro, detached, content) == 0);
  CapiExports(fuzzpki::SignCms(content, false));
  const std::string own = MproSignature(content);
  ZRS_FUZZ_REQUIRE(!own.empty() && Verify(*gMpro, own, content) == 0);
}

// The engine opens the envelope in place and gives the content back.
void RequireOpens(zrs::TCryptoEngine& e, std::string env, std::string_view content) {
  int32_t size = int32_t(env.size());
  ZRS_FUZZ_REQUIRE(e.DecodeData(env.data(), size, u"") == 0 && size_t(size) == content.size() &&
                   env.compare(0, content.size(), content) == 0);
}

void EnvelopedForUser(std::string_view content) {
  if (content.empty()) return;
  RequireOpens(*gCapi, fuzzpki::EnvelopeCms(content), content);
  RequireOpens(*gMpro, MproEnvelope(content), content);
}

void ZRS_STDCALL DebugToStderr(const char16_t* text) { std::fprintf(stderr, "%s\n", plat::Utf16ToUtf8(text).c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string dir = fuzzsupport::TempDir("fuzz-engine-cms");
  if (std::getenv("ZRS_FUZZ_DEBUG")) zrs::SetCryptDebugCallBackProc(DebugToStderr);
  gCapi = enginecms::MakeCapiEngine(dir);
  gMpro = enginecms::MakeMproEngine(dir);
  fuzzsupport::MakeDirs(dir + "/seeds");
  if (!fuzzsupport::WriteFile(dir + "/seeds/mpro-signature", "\x03" + MproSignature(kData)) ||
      !fuzzsupport::WriteFile(dir + "/seeds/mpro-envelope", "\x04" + MproEnvelope(kData)) ||
      !fuzzsupport::WriteFile(dir + "/seeds/user-envelope", "\x01" + fuzzpki::EnvelopeCms(kData)))
    std::abort();
  fuzzsupport::AddSeedFolder(argc, argv, dir + "/seeds");
  return 0;
}

// The CryptoAPI stand-in keeps its provider for the life of the process (see crl_reports), and
// with it what the wrapper holds: its own and the authority's certificates, the "MY" store it
// opens on first need (looking for the key of an envelope), and the user's key context in its
// key cache. Their amount does not grow with the inputs.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:zrs::TCryptoAPI20Engine::GetCryptoAPI\nleak:zrs::InitPublicKeyObjects\n"
         "leak:zrs::GetCertFrom_MY_Store\nleak:zrs::LoadSignKeyInCash\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: Verify(*gCapi, input); break;
    case 1: Decode(*gCapi, input); break;
    case 2: CapiExports(input); break;
    case 3: Verify(*gMpro, input); break;
    case 4: Decode(*gMpro, input); break;
    case 5: SignedByUser(input); break;
    case 6: EnvelopedForUser(input); break;
  }
  return 0;
}
