// Base64 throughput of our coders and of OpenSSL's block coders on the same data, at 1 MiB and
// 64 MiB, with the ratio of the two printed after the run (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "framework/base64.h"

namespace {

// Times encoding and decoding of the same pseudo-random bytes by two coders, then compares their
// rates. Data() builds each size once, seeded by the size itself, so both coders get equal input;
// its references stay valid because map nodes do not move. The benchmarks report bytes through
// Record(), RatioReporter keeps the resulting rates by benchmark name, and main prints the ratios
// once all runs are over.
const std::string& Data(size_t n) {
  static std::map<size_t, std::string> cache;
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  auto& s = cache[n];
  if (s.empty()) {
    std::mt19937_64 rng(n);
    s.resize(n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = rng();
      std::memcpy(&s[i], &v, 8);
    }
  }
  return s;
}

// Encoders pass the raw size and decoders the Base64 text size, so decode rates count text: 1 MiB
// of raw data is 1398104 characters.
void Record(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_EncodeOurs(benchmark::State& state) {
  const std::string& in = Data(static_cast<size_t>(state.range(0)));
  std::string out(zrs::Base64EncodedLength(in.size()), '\0');
  for (auto _ : state) {
    zrs::Base64EncodeTo(in.data(), in.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  Record(state, in.size());
}

void BM_EncodeOpenSSL(benchmark::State& state) {
  const std::string& in = Data(static_cast<size_t>(state.range(0)));
  // EVP_EncodeBlock writes a terminating zero after the text, hence the extra byte.
  std::string out(zrs::Base64EncodedLength(in.size()) + 1, '\0');
  for (auto _ : state) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                    static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  Record(state, in.size());
}

void BM_DecodeOurs(benchmark::State& state) {
  const std::string& raw = Data(static_cast<size_t>(state.range(0)));
  std::string text = zrs::EncodeBase64(raw.data(), raw.size());
  std::vector<uint8_t> out(text.size() / 4 * 3 + 8);
  for (auto _ : state) {
    // The decoder carries state between calls, so each pass starts a new one. Finish writes its
    // remaining output right behind the n bytes from Update.
    zrs::Base64Decoder dec;
    size_t n = dec.Update(text.data(), text.size(), out.data());
    n += dec.Finish(out.data() + n);
    benchmark::DoNotOptimize(n);
  }
  Record(state, text.size());
}

void BM_DecodeOpenSSL(benchmark::State& state) {
  const std::string& raw = Data(static_cast<size_t>(state.range(0)));
  std::string text = zrs::EncodeBase64(raw.data(), raw.size());
  std::vector<uint8_t> out(text.size() / 4 * 3 + 8);
  for (auto _ : state) {
    // EVP_DecodeBlock counts padding as zero bytes: for 1 MiB of raw data it returns 1048578, two
    // more than went in, and out has room for them.
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(n);
  }
  Record(state, text.size());
}

constexpr int64_t kMiB = 1 << 20;
BENCHMARK(BM_EncodeOurs)->Arg(kMiB)->Arg(64 * kMiB);
BENCHMARK(BM_EncodeOpenSSL)->Arg(kMiB)->Arg(64 * kMiB);
BENCHMARK(BM_DecodeOurs)->Arg(kMiB)->Arg(64 * kMiB);
BENCHMARK(BM_DecodeOpenSSL)->Arg(kMiB)->Arg(64 * kMiB);

// Collects each run's bytes per second so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Aggregates such as means, and failed runs, are left out. When a benchmark is repeated, the
      // last repetition's rate stays.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
  }
  void PrintRatios() const {
    for (const char* op : {"Encode", "Decode"})
      for (int64_t size : {kMiB, 64 * kMiB}) {
        // Rebuilds the name the library gives a run with one argument, such as
        // BM_EncodeOurs/1048576. Renaming a benchmark or adding an argument would make the lookup
        // miss and drop the line silently.
        std::string arg = "/" + std::to_string(size);
        auto ours = rates_.find(std::string("BM_") + op + "Ours" + arg);
        auto ssl = rates_.find(std::string("BM_") + op + "OpenSSL" + arg);
        // A command-line filter can leave out either side; no ratio is printed then.
        if (ours == rates_.end() || ssl == rates_.end() || ssl->second <= 0) continue;
        std::printf("%s %3lld MiB: ours %.0f MB/s, OpenSSL %.0f MB/s, ratio %.2f\n", op,
                    static_cast<long long>(size / kMiB), ours->second / 1e6, ssl->second / 1e6,
                    ours->second / ssl->second);
      }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Passing the reporter replaces the default console one, so its base class still has to print
  // the usual table.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
