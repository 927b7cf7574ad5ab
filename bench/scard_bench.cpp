// The reader list of FillReadersList beside `opensc-tool -l` and `pcsc_scan -r` on the same
// private PC/SC stack (four virtual readers with tokens); the ratios are printed at the end.
// The tools' times include starting their process, which is what a caller of them pays.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "framework/scard_info.h"
#include "framework/zr_ansi_strings.h"
#include "pcsc_stack.h"

namespace {

std::map<std::string, double> secondsPerList;

// Runs one listing per iteration and keeps its mean time under `name`.
template <typename F>
void Measure(benchmark::State& st, const char* name, F&& list) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : st) list();
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  if (st.iterations() > 0) secondsPerList[name] = spent.count() / static_cast<double>(st.iterations());
}

void BM_FillReadersList(benchmark::State& st) {
  Measure(st, "ours", [] {
    zrs::TSCardContext context = 0;
    zrs::SCardEstablishUserContext(context);
    zrs::TZrANSIStringList list;
    zrs::FillReadersList(context, list);
    zrs::SCardReleaseUserContext(context);
    if (list.Count() != 8) std::fprintf(stderr, "unexpected reader count %d\n", list.Count());
  });
}

void BM_OpenscToolList(benchmark::State& st) {
  Measure(st, "opensc-tool", [] { benchmark::DoNotOptimize(zrs::test::RunTool({"opensc-tool", "-l"})); });
}

void BM_PcscScanList(benchmark::State& st) {
  Measure(st, "pcsc_scan", [] { benchmark::DoNotOptimize(zrs::test::RunTool({"pcsc_scan", "-r"})); });
}

BENCHMARK(BM_FillReadersList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenscToolList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PcscScanList)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  zrs::test::PcscStack stack({{"eToken GOST", true, {0, "1122334455667788", "ok"}},
                              {"eToken Java", true, {1, "a1b2c3d4", "ok"}},
                              {"eToken PKI", true, {2, "0a0b0c0d0e0f1011", "ok"}},
                              {"Zr Rutoken ECP", true, {-1, "", "ok"}}});
  if (!stack.Ok()) {
    std::fprintf(stderr, "PC/SC stack: %s\n", stack.Error().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nRatios (below 1: ours is faster)\n");
  for (const char* tool : {"opensc-tool", "pcsc_scan"}) {
    if (secondsPerList.count("ours") && secondsPerList.count(tool))
      std::printf("FillReadersList, 4 readers with tokens, vs %-12s ours/theirs time = %.4f\n", tool,
                  secondsPerList["ours"] / secondsPerList[tool]);
  }
  benchmark::Shutdown();
  return 0;
}
