#pragma once
// A bank user's RSA certificate made by OpenSSL for the report benchmarks: Cyrillic names and the
// extensions given as an OpenSSL extension section.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zrs::bench {

// DER of the certificate, empty when OpenSSL fails. The CryptoAPI stand-in's home is set into the
// scratch folder, so that nothing it writes outlives the run.
inline std::vector<uint8_t> MakeBankCertificate(const std::string& extensions) {
  char tmpl[] = "/tmp/zrs_bench_cert_XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) return {};
  const std::string dir = made;
  setenv("ZRS_CAPI_HOME", (dir + "/capi").c_str(), 1);
  std::ofstream(dir + "/e.cnf") << "[e]\n" << extensions;
  const std::string cmd = "cd " + dir +
                          " && openssl req -new -newkey rsa:2048 -nodes -keyout k.pem -utf8 -subj "
                          "'/CN=Иванов Иван/O=Банк/C=RU/L=Москва/emailAddress=a@bank.example' -out r.pem 2>/dev/null"
                          " && openssl x509 -req -in r.pem -key k.pem -days 365 -extfile e.cnf -extensions e"
                          " -outform DER -out c.der 2>/dev/null";
  std::vector<uint8_t> bytes;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(dir + "/c.der", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::system(("rm -rf " + dir).c_str());
  return bytes;
}

// The outside reference of the report benchmarks: OpenSSL parses the certificate and prints it
// as text (the subject line first when asked).
inline void PrintWithOpenSsl(const std::vector<uint8_t>& der, bool subjectLine) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  BIO* out = BIO_new(BIO_s_mem());
  if (subjectLine) X509_NAME_print_ex(out, X509_get_subject_name(x), 0, XN_FLAG_RFC2253);
  X509_print_ex(out, x, XN_FLAG_RFC2253, 0);
  char* text = nullptr;
  benchmark::DoNotOptimize(BIO_get_mem_data(out, &text));
  BIO_free(out);
  X509_free(x);
}

}  // namespace zrs::bench
