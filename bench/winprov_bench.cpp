// The CryptoAPI engine through signhub against the CryptoAPI stand-in in the same run: a warm
// PKCS#7 signature with the signer's certificate (RSA-2048 and GOST R 34.10-2012-256, key in a
// provider container, cached by the engine) against CryptSignMessage on the same key,
// certificate and data. Beside them, checks of a signed message under 150 CAs with one CRL and
// with 150 CRLs (more CRLs must not make every check slower by much) against OpenSSL's CMS_verify
// on the same material, and the memory a 50 MB document's signature takes.
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "capi/cryptoapi.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_binding.h"

namespace {

namespace fs = std::filesystem;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const std::string kData(4096, 'd');

#define BIND(lib, name) PFN_##name name = reinterpret_cast<PFN_##name>(plat::GetProcAddress(lib, #name))

fs::path& Home() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("zrs_bench_winprov_" + std::to_string(::getpid()));
    fs::create_directories(d / "abon");
    fs::create_directories(d / "ca");
    fs::create_directories(d / "capi");
    setenv("ZRS_CAPI_HOME", (d / "capi").c_str(), 1);
    // The signers' self-signed certificates are roots the user trusts, as a bank's CA would be:
    // signing checks the signer's chain.
    std::ofstream(d / "capi" / "capi.ini") << "[Consent]\nRoot=yes\n";
    return d;
  }();
  return dir;
}

struct Api {
  plat::HMODULE adv = (Home(), plat::LoadLibrary(u"advapi32"));
  plat::HMODULE c32 = plat::LoadLibrary(u"crypt32");
  BIND(adv, CryptAcquireContextW);
  BIND(adv, CryptGenKey);
  BIND(adv, CryptDestroyKey);
  BIND(c32, CryptExportPublicKeyInfo);
  BIND(c32, CryptSignAndEncodeCertificate);
  BIND(c32, CertStrToNameW);
  BIND(c32, CertCreateCertificateContext);
  BIND(c32, CertSetCertificateContextProperty);
  BIND(c32, CryptSignMessage);
};

Api& A() {
  static Api a;
  return a;
}

struct TKind {
  const char16_t* provider;
  DWORD type;
  const char* sigOid;
  const char* hashOid;
  const char16_t* name;
};
const TKind kRsa{u"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES, szOID_RSA_SHA256RSA,
                 szOID_NIST_sha256, u"bench-rsa"};
const TKind kGost{u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", PROV_GOST_2012_256,
                  szOID_CP_GOST_R3411_12_256_R3410, szOID_CP_GOST_R3411_12_256, u"bench-gost"};
// The key of "CryptoPro CSP/1.1": GOST R 34.10-2001 with GOST R 34.11-94.
const TKind kGost2001{u"Crypto-Pro Cryptographic Service Provider", PROV_GOST_2001_DH, szOID_CP_GOST_R3411_R3410EL,
                      szOID_CP_GOST_R3411, u"bench-gost2001"};

// A container key and its self-signed certificate, on the stand-in and as the engine's
// current user.
struct Signer {
  PCCERT_CONTEXT cert = nullptr;
  zrs::TSignhubApi api;
  void* engine = nullptr;
};

Signer* MakeSigner(const TKind& k) {
  auto* s = new Signer;
  HCRYPTPROV p = 0;
  if (!A().CryptAcquireContextW(&p, k.name, k.provider, k.type, CRYPT_NEWKEYSET)) return s;
  HCRYPTKEY key = 0;
  A().CryptGenKey(p, AT_KEYEXCHANGE, k.type == PROV_RSA_AES ? (2048u << 16) : 0, &key);
  A().CryptDestroyKey(key);
  DWORD n = 0;
  A().CryptExportPublicKeyInfo(p, AT_KEYEXCHANGE, kEnc, nullptr, &n);
  std::vector<uint64_t> spki(n / 8 + 1);
  A().CryptExportPublicKeyInfo(p, AT_KEYEXCHANGE, kEnc, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki.data()), &n);
  std::u16string subject = u"CN=" + std::u16string(k.name) + u", O=Bank";
  A().CertStrToNameW(kEnc, subject.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr);
  std::vector<BYTE> name(n);
  A().CertStrToNameW(kEnc, subject.c_str(), CERT_X500_NAME_STR, nullptr, name.data(), &n, nullptr);
  CERT_INFO ci{};
  ci.dwVersion = CERT_V3;
  BYTE serial[] = {0x21, 0x43};
  ci.SerialNumber = {2, serial};
  CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(k.sigOid), {}};
  ci.SignatureAlgorithm = alg;
  ci.Issuer = ci.Subject = {n, name.data()};
  ci.NotBefore = {0xD53E8000, 0x01D6B1D6};  // 2021
  ci.NotAfter = {0xD53E8000, 0x01E6B1D6};   // 2048
  ci.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki.data());
  A().CryptSignAndEncodeCertificate(p, AT_KEYEXCHANGE, kEnc, X509_CERT_TO_BE_SIGNED, &ci, &alg, nullptr, nullptr, &n);
  std::vector<BYTE> der(n);
  A().CryptSignAndEncodeCertificate(p, AT_KEYEXCHANGE, kEnc, X509_CERT_TO_BE_SIGNED, &ci, &alg, nullptr, der.data(), &n);
  der.resize(n);
  s->cert = A().CertCreateCertificateContext(kEnc, der.data(), n);
  CERT_KEY_CONTEXT kc{sizeof kc, p, AT_KEYEXCHANGE};
  A().CertSetCertificateContextProperty(s->cert, CERT_KEY_CONTEXT_PROP_ID, 0, &kc);

  fs::path file = Home() / (plat::Utf16ToUtf8(k.name) + ".cer");
  for (const fs::path& f : {file, Home() / "ca" / file.filename()})
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), std::streamsize(der.size()));
  if (!s->api.Load(plat::GetExeDir() + u"signhub.so")) return s;
  s->engine = s->api.InitCryptoEngine(u"Ms Crypto API 2.0");
  if (!s->engine) return s;
  std::u16string hash = u"(" + plat::Utf8ToUtf16(k.hashOid) + u")";
  const std::pair<int, std::u16string> params[] = {
      {1, k.provider},  {3, plat::Utf8ToUtf16(file.string())}, {4, plat::Utf8ToUtf16((Home() / "ca").string())},
      {5, plat::Utf8ToUtf16((Home() / "abon").string())},
      {6, hash},        {9, u"3600"},                           {10, u"3600"},
      {23, u"FIXED_NAME:" + std::u16string(k.name)}};
  for (const auto& [i, v] : params) s->api.SetCryptoParamValue(s->engine, i, v.c_str());
  return s;
}

Signer& S(const TKind& k) {
  static std::map<DWORD, Signer*> all;
  if (!all.count(k.type)) all[k.type] = MakeSigner(k);
  return *all[k.type];
}

void EngineSign(benchmark::State& st, const TKind& k) {
  Signer& s = S(k);
  if (!s.engine) return st.SkipWithError("signhub.so or winprov.so missing");
  std::vector<char> sig(8192);
  for (auto _ : st) {
    int32_t size = int32_t(sig.size());
    if (int32_t rc = s.api.SignData(s.engine, kData.data(), int32_t(kData.size()), sig.data(), &size, u""); rc != 0)
      return st.SkipWithError(("SignData failed: " + std::to_string(rc)).c_str());
    benchmark::DoNotOptimize(size);
  }
}

void StandInSign(benchmark::State& st, const TKind& k) {
  Signer& s = S(k);
  if (!s.cert) return st.SkipWithError("no certificate");
  CRYPT_SIGN_MESSAGE_PARA p{};
  p.cbSize = sizeof p;
  p.dwMsgEncodingType = kEnc;
  p.pSigningCert = s.cert;
  p.HashAlgorithm.pszObjId = const_cast<LPSTR>(k.hashOid);
  p.cMsgCert = 1;
  p.rgpMsgCert = &s.cert;
  const BYTE* parts[] = {reinterpret_cast<const BYTE*>(kData.data())};
  DWORD sizes[] = {DWORD(kData.size())};
  std::vector<BYTE> sig(8192);
  for (auto _ : st) {
    DWORD n = 0;
    // As the engine does: the length first, then the signature.
    if (!A().CryptSignMessage(&p, 1, 1, parts, sizes, nullptr, &n)) return st.SkipWithError("CryptSignMessage");
    n = DWORD(sig.size());
    if (!A().CryptSignMessage(&p, 1, 1, parts, sizes, sig.data(), &n)) return st.SkipWithError("CryptSignMessage");
    benchmark::DoNotOptimize(n);
  }
}

// Checks of a partner's signed message (VerifyData, with the CRL folder's revocation check)
// under a CA folder of 150 GOST R 34.10-2012 CAs (their signatures are the slow ones to
// check), with the CRL of the signer's CA alone or with the CRLs of all 150: the chain engine's
// stores hold every CRL, and each chain looks at each of them.
constexpr int kCrlCAs = 150;

// The CAs (one key for all), their CRLs and a signer under the first CA, made by openssl once.
bool MakeCrlMaterial(const fs::path& d) {
  static const bool made = [&] {
    const char* script = R"(set -e
mkdir -p vca crl1 crl150 db
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=$ENV::DB/index.txt\ncrlnumber=$ENV::DB/crlnumber\ndefault_md=md_gost12_256\ndefault_crl_days=30\n' > ca.cnf
openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key 2>/dev/null
openssl genrsa -out leaf.key 2048 2>/dev/null
for i in $(seq 1 "$1"); do
  openssl req -x509 -new -engine gost -key ca.key -md_gost12_256 -subj "/CN=Bench CA $i/O=Bank" -days 30 \
    -set_serial "$i" -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign \
    -out "db/ca$i.pem" 2>/dev/null
  openssl x509 -in "db/ca$i.pem" -outform DER -out "vca/ca$i.cer"
  mkdir -p "db/$i"; : > "db/$i/index.txt"; echo 01 > "db/$i/crlnumber"
  DB="db/$i" openssl ca -engine gost -config ca.cnf -md md_gost12_256 -gencrl -cert "db/ca$i.pem" -keyfile ca.key \
    -out "crl150/ca$i.crl" 2>/dev/null
done
cp crl150/ca1.crl crl1/
openssl req -new -key leaf.key -subj "/CN=Bench Leaf/O=Bank" -out leaf.csr
openssl x509 -req -engine gost -in leaf.csr -CA db/ca1.pem -CAkey ca.key -md_gost12_256 -set_serial 77 -days 30 \
  -outform DER -out leaf.cer 2>/dev/null
head -c 4096 /dev/zero | tr '\0' d > data.bin
openssl x509 -inform DER -in leaf.cer -out leaf.pem
openssl cms -sign -binary -in data.bin -signer leaf.pem -inkey leaf.key -md sha256 -outform DER -out data.p7s
)";
    fs::create_directories(d);
    std::ofstream(d / "make.sh") << script;
    const std::string cmd = "cd '" + d.string() + "' && bash make.sh " + std::to_string(kCrlCAs) + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }();
  return made;
}

std::string ReadText(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CrlCase {
  zrs::TSignhubApi api;
  void* engine = nullptr;
  std::string data, sig;
};

CrlCase* MakeCrlCase(const char* crlFolder) {
  auto* c = new CrlCase;
  const fs::path d = Home() / "crls";
  if (!MakeCrlMaterial(d) || !c->api.Load(plat::GetExeDir() + u"signhub.so")) return c;
  c->engine = c->api.InitCryptoEngine(u"Ms Crypto API 2.0");
  if (!c->engine) return c;
  // The signer is a known partner, as the check of a signed message asks.
  fs::create_directories(d / (std::string("abon_") + crlFolder));
  fs::copy_file(d / "leaf.cer", d / (std::string("abon_") + crlFolder) / "leaf.cer", fs::copy_options::overwrite_existing);
  const std::pair<int, std::u16string> params[] = {
      {1, kRsa.provider},
      {3, u""},
      {4, plat::Utf8ToUtf16((d / "vca").string())},
      {5, plat::Utf8ToUtf16((d / (std::string("abon_") + crlFolder)).string())},
      {6, u"32780"},  // CALG_SHA_256
      {24, plat::Utf8ToUtf16((d / crlFolder).string())}};
  for (const auto& [i, v] : params) c->api.SetCryptoParamValue(c->engine, i, v.c_str());
  c->data = ReadText(d / "data.bin");
  c->sig = ReadText(d / "data.p7s");
  return c;
}

void EngineVerify(benchmark::State& st, const char* crlFolder) {
  static std::map<std::string, CrlCase*> all;
  if (!all.count(crlFolder)) all[crlFolder] = MakeCrlCase(crlFolder);
  CrlCase& c = *all[crlFolder];
  if (!c.engine) return st.SkipWithError("signhub.so, winprov.so or the openssl material missing");
  std::u16string uid(size_t(c.api.GetMaxUIDLength(c.engine)) + 1, u'\0');
  // The first check reads the CA and CRL folders; the runs measure the checks that follow.
  c.api.VerifyData(c.engine, c.data.data(), int32_t(c.data.size()), c.sig.data(), int32_t(c.sig.size()), uid.data());
  for (auto _ : st) {
    if (int32_t rc = c.api.VerifyData(c.engine, c.data.data(), int32_t(c.data.size()), c.sig.data(),
                                      int32_t(c.sig.size()), uid.data());
        rc != 0)
      return st.SkipWithError(("VerifyData failed: " + std::to_string(rc)).c_str());
    benchmark::DoNotOptimize(uid.data());
  }
}

// OpenSSL's own check of the same message on the same material: CMS_verify with the CA folder's
// certificates and the CRL folder's lists in one store, the signer's chain and its revocation
// checked on every call as the engine's VerifyData does.
struct CmsReference {
  X509_STORE* store = nullptr;
  std::string data, sig;
  std::string error;
};

CmsReference* MakeCmsReference(const char* crlFolder) {
  auto* r = new CmsReference;
  const fs::path d = Home() / "crls";
  if (!MakeCrlMaterial(d)) {
    r->error = "the openssl material missing";
    return r;
  }
  // GOST R 34.10-2012 certificates and CRLs are checked by the GOST engine.
  ENGINE_load_builtin_engines();
  if (ENGINE* gost = ENGINE_by_id("gost")) {
    ENGINE_init(gost);
    ENGINE_set_default(gost, ENGINE_METHOD_ALL);
    ENGINE_free(gost);
  }
  r->store = X509_STORE_new();
  for (const auto& f : fs::directory_iterator(d / "vca")) {
    const std::string der = ReadText(f.path());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* x = d2i_X509(nullptr, &p, long(der.size()))) {
      X509_STORE_add_cert(r->store, x);
      X509_free(x);
    }
  }
  for (const auto& f : fs::directory_iterator(d / crlFolder)) {
    const std::string pem = ReadText(f.path());
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (X509_CRL* crl = PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr)) {
      X509_STORE_add_crl(r->store, crl);
      X509_CRL_free(crl);
    }
    BIO_free(b);
  }
  X509_STORE_set_flags(r->store, X509_V_FLAG_CRL_CHECK);
  r->data = ReadText(d / "data.bin");
  r->sig = ReadText(d / "data.p7s");
  return r;
}

void OpensslVerify(benchmark::State& st, const char* crlFolder) {
  static std::map<std::string, CmsReference*> all;
  if (!all.count(crlFolder)) all[crlFolder] = MakeCmsReference(crlFolder);
  CmsReference& r = *all[crlFolder];
  if (!r.error.empty()) return st.SkipWithError(r.error.c_str());
  for (auto _ : st) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(r.sig.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(r.sig.size()));
    BIO* content = BIO_new_mem_buf(r.data.data(), int(r.data.size()));
    const int ok = cms ? CMS_verify(cms, nullptr, r.store, content, nullptr, CMS_BINARY) : 0;
    BIO_free(content);
    CMS_ContentInfo_free(cms);
    if (ok != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return st.SkipWithError((std::string("CMS_verify failed: ") + text).c_str());
    }
  }
}

// The resident set (VmRSS) or its peak (VmHWM) in bytes; 0 when /proc does not tell.
size_t StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return size_t(std::strtoull(line.c_str() + std::strlen(field), nullptr, 10)) * 1024;
  return 0;
}

// A 50 MB document signed through signhub: "peak/doc" is the most the process held at once
// during the call, the document included, over the document's size.
void SignLarge(benchmark::State& st, const TKind& k) {
  Signer& s = S(k);
  if (!s.engine) return st.SkipWithError("signhub.so or winprov.so missing");
  constexpr size_t kSize = size_t(50) << 20;
  std::vector<char> sig(8192);
  double worst = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // The peak starts again from what the process holds now (Linux: clear_refs 5).
    bool reset = bool(std::ofstream("/proc/self/clear_refs") << "5");
    const size_t before = StatusBytes("VmRSS:");
    std::string doc(kSize, 'p');
    st.ResumeTiming();
    int32_t size = int32_t(sig.size());
    if (int32_t rc = s.api.SignData(s.engine, doc.data(), int32_t(doc.size()), sig.data(), &size, u""); rc != 0)
      return st.SkipWithError(("SignData failed: " + std::to_string(rc)).c_str());
    st.PauseTiming();
    const size_t peak = StatusBytes("VmHWM:");
    if (!reset || !before || !peak) return st.SkipWithError("no peak memory from /proc");
    worst = std::max(worst, double(peak - before) / double(kSize));
    st.ResumeTiming();
  }
  st.counters["peak/doc"] = worst;
}
void BM_SignData_Signhub_50MB_Gost2012_256(benchmark::State& st) { SignLarge(st, kGost); }
void BM_SignData_Signhub_50MB_Gost2001(benchmark::State& st) { SignLarge(st, kGost2001); }

void BM_VerifyData_Signhub_Crl1(benchmark::State& st) { EngineVerify(st, "crl1"); }
void BM_CMS_verify_Crl1(benchmark::State& st) { OpensslVerify(st, "crl1"); }
void BM_VerifyData_Signhub_Crl150(benchmark::State& st) { EngineVerify(st, "crl150"); }

void BM_SignData_Signhub_Rsa2048(benchmark::State& st) { EngineSign(st, kRsa); }
void BM_CryptSignMessage_Rsa2048(benchmark::State& st) { StandInSign(st, kRsa); }
void BM_SignData_Signhub_Gost2012_256(benchmark::State& st) { EngineSign(st, kGost); }
void BM_CryptSignMessage_Gost2012_256(benchmark::State& st) { StandInSign(st, kGost); }

BENCHMARK(BM_CryptSignMessage_Rsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignData_Signhub_Rsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CryptSignMessage_Gost2012_256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignData_Signhub_Gost2012_256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyData_Signhub_Crl1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CMS_verify_Crl1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyData_Signhub_Crl150)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignData_Signhub_50MB_Gost2012_256)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SignData_Signhub_50MB_Gost2001)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
