// The full certificate report of the CryptoAPI engine (report lines, header and body, as the
// engine combines them for a buffer) against OpenSSL's X509_print_ex on the same DER certificate,
// one with the extensions a bank certificate carries. Each run reports 10 000 certificates.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bank_certificate.h"
#include "capi2_h.h"
#include "cert_reports.h"
#include "pubkey_identifiers.h"
#include "ratio_reporter.h"

namespace {

const std::vector<uint8_t>& Certificate() {
  // Built once, on the first call. Both benchmarks call this before their loops, so making the
  // certificate is never timed and both sides read the same bytes.
  static const std::vector<uint8_t> der = zrs::bench::MakeBankCertificate(
        "keyUsage=digitalSignature,nonRepudiation\nextendedKeyUsage=clientAuth\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
        "subjectAltName=email:a@bank.example,DNS:bank.example\n"
        "crlDistributionPoints=URI:http://crl.example/ca.crl\n"
        "certificatePolicies=1.2.643.100.113.1\n");
  return der;
}

void BM_WinprovReport(benchmark::State& state) {
  const auto& der = Certificate();
  // The library object and the identifiers are set up outside the loop, so only the report calls
  // and their strings are measured.
  zrs::TCryptoAPI20_DLL dll(u"");
  zrs::TPubKeyIdentifiers ident;
  ident.aUIDLocation = u"2.5.4.3";
  for (auto _ : state) {
    bool isCert = false;
    std::u16string body, header;
    if (zrs::GetPublicKeyReportByCertBuffer(dll, der.data(), uint32_t(der.size()), isCert, body) != 0 ||
        zrs::GetPublicKeyReportHeaderByCertBuffer(dll, ident, der.data(), uint32_t(der.size()), header) != 0)
      state.SkipWithError("report failed");
    // The body is produced first but printed last: it is appended to the header, so the joining is
    // part of the measured cost.
    benchmark::DoNotOptimize(header.append(body).data());
  }
  // One item is one certificate, so the items rate reads as certificates per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenSslPrint(benchmark::State& state) {
  const auto& der = Certificate();
  for (auto _ : state) zrs::bench::PrintWithOpenSsl(der, false);
  state.SetItemsProcessed(state.iterations());
}

// The fixed count becomes part of the reported name, "BM_WinprovReport/iterations:10000", and main
// looks the result up by it.
BENCHMARK(BM_WinprovReport)->Iterations(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslPrint)->Iterations(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zrs::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.perIteration["BM_WinprovReport/iterations:10000"];
  const double theirs = reporter.perIteration["BM_OpenSslPrint/iterations:10000"];
  // Speed is the inverse of time, hence theirs over ours: 40 us here against 20 us for OpenSSL
  // gives 0.50x. The test avoids a division by zero.
  if (ours > 0) std::printf("winprov report speed relative to X509_print_ex: %.2fx (aim >= 0.5x)\n", theirs / ours);
  benchmark::Shutdown();
  return 0;
}
