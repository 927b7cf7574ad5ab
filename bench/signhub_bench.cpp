// The cost of one routed call: GetMaxSignatureLength through signhub against the same export
// of the engine library called directly, single-threaded and from 8 threads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "framework/engine_entry_points.h"
#include "platform/library.h"
#include "platform/process.h"

namespace {

using InitFn = void*(ZRS_STDCALL*)(const char16_t*);
using DoneFn = void(ZRS_STDCALL*)(void*);
using MaxFn = int32_t(ZRS_STDCALL*)(void*);

// Both libraries load through the member initializers, which run in declaration order before the
// constructor body. If either load fails, the body returns early and the four pointers stay null,
// which is what ok() tests.
struct Setup {
  plat::HMODULE hub = plat::LoadLibrary(plat::GetExeDir() + u"signhub.so");
  plat::HMODULE lib = plat::LoadLibrary(plat::GetExeDir() + u"mproeng.so");
  void* handle = nullptr;
  void* engine = nullptr;
  MaxFn routed = nullptr;
  MaxFn direct = nullptr;
  Setup() {
    if (!hub || !lib) return;
    // The two objects are not interchangeable: the hub's handle goes only to routed and the engine
    // library's object only to direct.
    handle = reinterpret_cast<InitFn>(plat::GetProcAddress(hub, "InitCryptoEngine"))(u"Message-PRO");
    engine = reinterpret_cast<zrs::engine_entry::GetCryptObj>(plat::GetProcAddress(lib, "GetCryptObj"))(u"Message-PRO");
    routed = reinterpret_cast<MaxFn>(plat::GetProcAddress(hub, "GetMaxSignatureLength"));
    direct = reinterpret_cast<MaxFn>(plat::GetProcAddress(lib, "GetMaxSignatureLength"));
  }
  bool ok() const { return handle && engine && routed && direct; }
};

Setup& S() {
  // Initialization of a function-local static is thread-safe, so with 8 threads one builds the
  // Setup while the others wait, and all share it. Each benchmark calls ok() before its loop,
  // which keeps the loading out of the timing.
  static Setup s;
  return s;
}

void BM_Routed(benchmark::State& state) {
  if (!S().ok()) return state.SkipWithError("signhub.so or mproeng.so missing");
  for (auto _ : state) benchmark::DoNotOptimize(S().routed(S().handle));
}

void BM_Direct(benchmark::State& state) {
  if (!S().ok()) return state.SkipWithError("signhub.so or mproeng.so missing");
  for (auto _ : state) benchmark::DoNotOptimize(S().direct(S().engine));
}

// UseRealTime and Threads also shape the reported name, as in "BM_Direct/real_time/threads:8".
// RatioReporter looks its results up by that text, so change both together.
BENCHMARK(BM_Direct)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Routed)->Threads(1)->Threads(8)->UseRealTime();

// Prints the ratio routed / direct for each thread count after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // A later run with the same name replaces the earlier time.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* t : {"threads:1", "threads:8"}) {
      auto d = times_.find(std::string("BM_Direct/real_time/") + t);
      auto r = times_.find(std::string("BM_Routed/real_time/") + t);
      // A filter can leave one side out, and then no ratio is printed. With 20 ns direct and 30 ns
      // routed the line shows 1.5x.
      if (d != times_.end() && r != times_.end() && d->second > 0)
        std::printf("routed / direct (%s): %.1fx (%.1f ns vs %.1f ns per call)\n", t, r->second / d->second,
                    r->second, d->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
