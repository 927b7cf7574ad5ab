// Parsing and reporting certificates through the parser (over the CryptoAPI stand-in) and through
// OpenSSL's own printers, on the same DER certificate with the extensions a bank certificate carries.
// Each run reports 10 000 certificates; compare items per second of the two.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bank_certificate.h"
#include "framework/crtinfo.h"

namespace {

const std::vector<uint8_t>& Certificate() {
  static const std::vector<uint8_t> der = zrs::bench::MakeBankCertificate(
        "keyUsage=digitalSignature,nonRepudiation\nextendedKeyUsage=clientAuth\n"
        "subjectKeyIdentifier=hash\nsubjectAltName=email:a@bank.example,DNS:bank.example\n"
        "crlDistributionPoints=URI:http://crl.example/ca.crl\n");
  return der;
}

void BM_ParserReport(benchmark::State& state) {
  const auto& der = Certificate();
  zrs::IntelProvider();
  for (auto _ : state) {
    std::u16string report;
    if (zrs::IntelGetReportByCert(der, report) != 0) state.SkipWithError("report failed");
    benchmark::DoNotOptimize(report.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenSslPrint(benchmark::State& state) {
  const auto& der = Certificate();
  for (auto _ : state) zrs::bench::PrintWithOpenSsl(der, true);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ParserReport)->Iterations(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslPrint)->Iterations(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
