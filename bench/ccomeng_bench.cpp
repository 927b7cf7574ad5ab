// Warm SignData of "CryptoCom 32x" through signhub against signing 1 KiB straight through the ccom
// library with a key of its own container, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ccom/ccom.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_binding.h"

namespace {

const std::string kData(1024, 'd');

std::string TempDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/ccomeng-bench-XXXXXX";
    std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
    setenv("ZRS_CCOM_HOME", (d + "/home").c_str(), 1);
    return d;
  }();
  return dir;
}

void BM_SignhubSignData(benchmark::State& state) {
  zrs::TSignhubApi api;
  if (!api.Load(plat::GetExeDir() + u"signhub.so")) return state.SkipWithError("signhub.so missing");
  std::string dir = TempDir();
  std::filesystem::create_directories(dir + "/abonents");
  void* e = api.InitCryptoEngine(u"CryptoCom 32x");
  api.SetRootPath(e, plat::Utf8ToUtf16(dir).c_str());
  for (auto [i, v] : {std::pair{1, u"%ZrsRoot%self.pub"}, {2, u"%ZrsRoot%keys"}, {4, u"%ZrsRoot%abonents"},
                      {9, u"bench"}, {18, u"%ZrsRoot%self.pub"}, {19, u"%ZrsRoot%keys"}, {8, u"3600"},
                      {7, u"3600"}})
    api.SetCryptoParamValue(e, i, v);
  if (api.GenerateNewSSK(e) != 0) return state.SkipWithError("key generation failed");
  std::vector<uint8_t> sig(512);
  int32_t size = int32_t(sig.size());
  api.SignData(e, kData.data(), int32_t(kData.size()), sig.data(), &size, u"");  // warms the key cache
  for (auto _ : state) {
    size = int32_t(sig.size());
    if (api.SignData(e, kData.data(), int32_t(kData.size()), sig.data(), &size, u"") != 0)
      return state.SkipWithError("SignData failed");
  }
  api.DoneCryptoEngine(e);
}
BENCHMARK(BM_SignhubSignData)->Unit(benchmark::kMicrosecond);

template <class F>
F Bind(void* m, const char* name) {
  return reinterpret_cast<F>(plat::GetProcAddress(m, name));
}

void BM_CcomSignStraight(benchmark::State& state) {
  TempDir();
  void* m = plat::LoadLibrary(plat::GetExeDir() + u"ccom.so");
  if (!m) return state.SkipWithError("ccom.so missing");
  auto ctxNew = Bind<PFN_PSE_CTX_new>(m, "PSE_CTX_new");
  auto ctxFree = Bind<PFN_PSE_CTX_free>(m, "PSE_CTX_free");
  auto setPath = Bind<PFN_PSE_CTX_set_path>(m, "PSE_CTX_set_path");
  auto generate = Bind<PFN_PSE_CTX_op>(m, "PSE_CTX_generate");
  auto getPse = Bind<PFN_PSE_CTX_get_pse>(m, "PSE_CTX_get_pse");
  auto genKey = Bind<PFN_ECGOST_generate_key>(m, "ECGOST_generate_key");
  auto signNew = Bind<PFN_ECGOST_SIGN_new>(m, "ECGOST_SIGN_new");
  auto signFree = Bind<PFN_ECGOST_SIGN_free>(m, "ECGOST_SIGN_free");
  auto signInit = Bind<PFN_ECGOST_sign_init>(m, "ECGOST_sign_init");
  auto update = Bind<PFN_ECGOST_update>(m, "ECGOST_update");
  auto signFinal = Bind<PFN_ECGOST_sign_final>(m, "ECGOST_sign_final");
  PSE_CTX* ctx = ctxNew();
  std::string path = TempDir() + "/straight";
  setPath(ctx, path.c_str(), -1);
  generate(ctx);
  CCOM_OPAQUE_PRIV_KEY key{};
  unsigned char pub[65];
  int len = 65;
  genKey(getPse(ctx), CCOM_PARAMS_GOST2001_CPA, &key, pub, &len, 0);
  unsigned char sig[64];
  for (auto _ : state) {
    ECGOST_SIGN* s = signNew();
    signInit(s, getPse(ctx), CCOM_PARAMS_GOST2001_CPA, &key, CCOM_SBOX_HASH_CRYPTOPRO, nullptr, 0);
    update(s, kData.data(), int(kData.size()));
    int n = 64;
    if (signFinal(s, sig, &n) != 1) return state.SkipWithError("signing failed");
    signFree(s);
  }
  ctxFree(ctx);
}
BENCHMARK(BM_CcomSignStraight)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
