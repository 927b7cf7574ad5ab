#pragma once
// A bank user's RSA certificate made by OpenSSL for the report benchmarks: Cyrillic names and the
// extensions given as an OpenSSL extension section.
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

}  // namespace zrs::bench
