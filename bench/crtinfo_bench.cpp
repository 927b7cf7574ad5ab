// Parsing and reporting certificates through the parser (over the CryptoAPI stand-in) and through
// OpenSSL's own printers, on the same DER certificate with the extensions a bank certificate carries.
// Each run reports 10 000 certificates; compare items per second of the two.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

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
  for (auto _ : state) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO* out = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(out, X509_get_subject_name(x), 0, XN_FLAG_RFC2253);
    X509_print_ex(out, x, XN_FLAG_RFC2253, 0);
    char* text = nullptr;
    benchmark::DoNotOptimize(BIO_get_mem_data(out, &text));
    BIO_free(out);
    X509_free(x);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ParserReport)->Iterations(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslPrint)->Iterations(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
