// The OpenSSL engine through signhub against OpenSSL's CMS in the same run: a warm PKCS#7
// signature (RSA-2048) against CMS_sign, and an envelope of 1 MiB for 1 and 10 recipients
// against CMS_encrypt.
#include <benchmark/benchmark.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_binding.h"

namespace {

namespace fs = std::filesystem;

X509* MakeCert(EVP_PKEY* key, long serial, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 30);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  std::string cn = ca ? "Bench CA" : "Bench " + std::to_string(serial);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  if (ca) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

std::string Der(X509* c) {
  unsigned char* p = nullptr;
  int n = i2d_X509(c, &p);
  std::string s(reinterpret_cast<char*>(p), n);
  OPENSSL_free(p);
  return s;
}

std::string KeyBase64(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(k, &der);
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, n);
  out.resize(m);
  OPENSSL_free(der);
  return out;
}

void Write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

struct Setup {
  fs::path dir = fs::temp_directory_path() / ("zrs_bench_ossl_" + std::to_string(::getpid()));
  zrs::TSignhubApi api;
  void* h = nullptr;
  EVP_PKEY* caKey = EVP_RSA_gen(2048);
  X509* ca = MakeCert(caKey, 1, nullptr, nullptr, true);
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = MakeCert(key, 0x100, ca, caKey, false);
  std::vector<EVP_PKEY*> peerKeys;
  std::vector<X509*> peers;
  std::u16string tenUIDs;
  std::string data = std::string(4096, 'd');
  std::string mib = std::string(1 << 20, 'm');

  Setup() {
    Write(dir / "ca" / "ca.cer", Der(ca));
    Write(dir / "self.cer", Der(cert));
    Write(dir / "keys" / "0100.key", KeyBase64(key));
    for (int i = 0; i < 10; ++i) {
      peerKeys.push_back(EVP_RSA_gen(2048));
      peers.push_back(MakeCert(peerKeys.back(), 0x200 + i, ca, caKey, false));
      Write(dir / "abon" / ("p" + std::to_string(i) + ".cer"), Der(peers.back()));
      char uid[8];
      std::snprintf(uid, sizeof uid, "%04X", 0x200 + i);  // the serial's hexadecimal text
      tenUIDs += (i ? u";" : u"") + plat::Utf8ToUtf16(uid);
    }
    fs::create_directories(dir / "crl");
    if (!api.Load(plat::GetExeDir() + u"signhub.so")) return;
    h = api.InitCryptoEngine(u"OpenSSL");
    if (!h) return;
    auto u = [&](const std::string& rel) { return plat::Utf8ToUtf16((dir / rel).string()); };
    const std::pair<int, std::u16string> params[] = {
        {1, u("keys") + u"\\"}, {2, u("self.cer")}, {3, u("abon")}, {4, u("ca")}, {5, u("crl")},
        {8, u"RC4"},            {10, u"3600"},      {11, u"3600"},  {22, u"4"}};
    for (const auto& [i, v] : params) api.SetCryptoParamValue(h, i, v.c_str());
  }
  ~Setup() {
    if (h) api.DoneCryptoEngine(h);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_SignData_Signhub_PKCS7(benchmark::State& state) {
  Setup& s = S();
  if (!s.h) return state.SkipWithError("signhub.so or libcryptoeng.so missing");
  std::string sig(3072, '\0');
  for (auto _ : state) {
    int32_t size = 0;
    if (s.api.SignData(s.h, s.data.data(), static_cast<int32_t>(s.data.size()), sig.data(), &size, u"") != 0)
      return state.SkipWithError("SignData failed");
    benchmark::DoNotOptimize(size);
  }
}

void BM_SignData_CMS_sign(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    BIO* in = BIO_new_mem_buf(s.data.data(), static_cast<int>(s.data.size()));
    CMS_ContentInfo* cms = CMS_sign(s.cert, s.key, nullptr, in, CMS_DETACHED | CMS_BINARY);
    unsigned char* der = nullptr;
    int n = i2d_CMS_ContentInfo(cms, &der);
    benchmark::DoNotOptimize(n);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
  }
}

std::u16string Recipients(int n) {
  std::u16string all = S().tenUIDs, out;
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    size_t next = all.find(u';', pos);
    out += (i ? u";" : u"") + all.substr(pos, next - pos);
    pos = next + 1;
  }
  return out;
}

void BM_Envelope_Signhub_RC4(benchmark::State& state) {
  Setup& s = S();
  if (!s.h) return state.SkipWithError("signhub.so or libcryptoeng.so missing");
  std::u16string uids = Recipients(static_cast<int>(state.range(0)));
  std::vector<char> buf(s.mib.size() + s.api.GetMaxAdditionEx(s.h, uids.c_str()));
  for (auto _ : state) {
    std::copy(s.mib.begin(), s.mib.end(), buf.begin());
    int32_t size = static_cast<int32_t>(s.mib.size());
    if (int32_t rc = s.api.EncodeData(s.h, buf.data(), &size, uids.c_str()); rc != 0)
      return state.SkipWithError(("EncodeData failed: " + std::to_string(rc)).c_str());
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.mib.size()));
}

void BM_Envelope_CMS_encrypt(benchmark::State& state) {
  Setup& s = S();
  STACK_OF(X509)* certs = sk_X509_new_null();
  for (int i = 0; i < state.range(0); ++i) sk_X509_push(certs, s.peers[i]);
  for (auto _ : state) {
    BIO* in = BIO_new_mem_buf(s.mib.data(), static_cast<int>(s.mib.size()));
    CMS_ContentInfo* cms = CMS_encrypt(certs, in, EVP_aes_128_cbc(), CMS_BINARY);
    unsigned char* der = nullptr;
    int n = i2d_CMS_ContentInfo(cms, &der);
    benchmark::DoNotOptimize(n);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
  }
  sk_X509_free(certs);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.mib.size()));
}

BENCHMARK(BM_SignData_CMS_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignData_Signhub_PKCS7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Envelope_CMS_encrypt)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Envelope_Signhub_RC4)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
