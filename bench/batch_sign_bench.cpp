// A registry of payment documents signed on all cores: for every engine type, N documents of 500
// bytes signed through signhub's exports with 1 thread and with 8 threads, (a) one engine object
// per thread and (b) one object shared by the 8, beside OpenSSL's own 1- and 8-thread signing with
// the same key type in the same run. At the end, each engine type's scaling (8 threads against 1)
// and its ratio to OpenSSL's scaling.
//
// Each engine type runs in a child process of its own: the stand-ins read their homes from the
// environment once per process, as the engine kits set them.
//
//   ZRS_BATCH_DOCS  documents per run (2000)
//   ZRS_BATCH_RUNS  runs of each case; the summary takes their median (3)
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/library.h"
#include "platform/text.h"
#include "testsupport/engine_kits.h"
#include "testsupport/signhub_host.h"
#include "testsupport/temp_folder.h"

namespace {

using zrs::testsupport::TEngineKit;

constexpr int kThreads = 8;
constexpr size_t kDocumentSize = 500;

int EnvNumber(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}
int Documents() { return EnvNumber("ZRS_BATCH_DOCS", 2000); }
int Runs() { return EnvNumber("ZRS_BATCH_RUNS", 3); }

std::string Sanitized(const std::u16string& type) {
  std::string s = plat::Utf16ToUtf8(type);
  for (char& c : s)
    if (c == ' ' || c == '/') c = '_';
  return s;
}

// Documents that differ in their number, as the payments of a registry do.
std::vector<std::string> MakeDocuments(int n) {
  std::vector<std::string> docs;
  docs.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string d = "Payment order " + std::to_string(i) + ";";
    while (d.size() < kDocumentSize) d += static_cast<char>('A' + (d.size() * 7 + static_cast<size_t>(i)) % 26);
    docs.push_back(std::move(d));
  }
  return docs;
}

// Runs sign(thread, document) for every document over `threads` threads, document i on thread
// i % threads, and gives the seconds from the start signal to the last signature (the threads
// start before it, so a cheap signature is not drowned by thread start-up); false when any
// signature failed (the first failure's text in `why`).
bool SignAll(const std::vector<std::string>& docs, int threads,
             const std::function<std::string(int, const std::string&)>& sign, double& seconds, std::string& why) {
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::string> whys(static_cast<size_t>(threads));
  auto work = [&](int t) {
    ++ready;
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    for (size_t i = static_cast<size_t>(t); i < docs.size() && !failed; i += static_cast<size_t>(threads)) {
      std::string err = sign(t, docs[i]);
      if (!err.empty()) {
        whys[static_cast<size_t>(t)] = std::move(err);
        failed = true;
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work, t);
  while (ready.load() < threads - 1) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  work(0);
  for (auto& th : pool) th.join();
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& w : whys)
    if (!w.empty()) why = w;
  return !failed;
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// ---- OpenSSL's own signatures on the key type of an engine ----------------------------------------

ENGINE* GostEngine() {
  static ENGINE* e = [] {
    ENGINE* g = ENGINE_by_id("gost");
    if (g && ENGINE_init(g)) {
      ENGINE_register_pkey_asn1_meths(g);
      ENGINE_register_pkey_meths(g);
      ENGINE_register_digests(g);
    }
    return g;
  }();
  return e;
}

X509* SelfSigned(EVP_PKEY* key, const EVP_MD* md) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 0x77);
  X509_gmtime_adj(X509_getm_notBefore(c), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 30);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Batch"), -1, -1, 0);
  X509_set_issuer_name(c, name);
  X509_sign(c, key, md);
  return c;
}

// One signature of OpenSSL's; "" when made, else what failed. Safe from many threads at once.
class TReference {
 public:
  virtual ~TReference() = default;
  virtual std::string Sign(const std::string& doc) = 0;
  virtual bool Ready() const = 0;
};

// A GOST key of the GOST engine (parameter set A); null when the engine is missing.
EVP_PKEY* GostKey(int keyNid) {
  ENGINE* e = GostEngine();
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* gen = e ? EVP_PKEY_CTX_new_id(keyNid, e) : nullptr;
  if (gen && EVP_PKEY_keygen_init(gen) > 0 && EVP_PKEY_CTX_ctrl_str(gen, "paramset", "A") > 0)
    EVP_PKEY_keygen(gen, &key);
  EVP_PKEY_CTX_free(gen);
  return key;
}

// A detached CMS signature (CMS_sign with the engine's digest) by a key of its own.
class TCmsSign : public TReference {
 public:
  TCmsSign(EVP_PKEY* key, const EVP_MD* md) : md_(md), key_(key) {
    if (key_ && md_) cert_ = SelfSigned(key_, md_);
  }
  ~TCmsSign() override {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  bool Ready() const override { return cert_ != nullptr; }
  std::string Sign(const std::string& doc) override {
    const unsigned flags = CMS_DETACHED | CMS_BINARY;
    BIO* in = BIO_new_mem_buf(doc.data(), static_cast<int>(doc.size()));
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL);
    bool ok = cms && CMS_add1_signer(cms, cert_, key_, md_, flags) && CMS_final(cms, in, nullptr, flags);
    unsigned char* der = nullptr;
    ok = ok && i2d_CMS_ContentInfo(cms, &der) > 0;
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return ok ? "" : "CMS_sign failed";
  }

 private:
  const EVP_MD* md_;
  EVP_PKEY* key_;
  X509* cert_ = nullptr;
};

// A GOST signature of the document's digest through the GOST engine (EVP_DigestSign).
class TGostSign : public TReference {
 public:
  TGostSign(int keyNid, int mdNid) : key_(GostKey(keyNid)) {
    if (ENGINE* e = GostEngine()) md_ = ENGINE_get_digest(e, mdNid);
  }
  ~TGostSign() override { EVP_PKEY_free(key_); }
  bool Ready() const override { return key_ && md_; }
  std::string Sign(const std::string& doc) override {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[256];
    size_t len = sizeof sig;
    const bool ok = EVP_DigestSignInit(ctx, nullptr, md_, GostEngine(), key_) > 0 &&
                    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(doc.data()), doc.size()) > 0;
    EVP_MD_CTX_free(ctx);
    return ok ? "" : "EVP_DigestSign failed";
  }

 private:
  const EVP_MD* md_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

// The one-time-password signature's work: a GOST R 34.11-94 digest and a power modulo a 511-bit
// prime-sized modulus with a 256-bit exponent (BN_mod_exp).
class TOtpPower : public TReference {
 public:
  TOtpPower() {
    ENGINE* e = GostEngine();
    md_ = e ? ENGINE_get_digest(e, NID_id_GostR3411_94) : nullptr;
    BN_rand(p_, 511, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_rand_range(g_, p_);
  }
  ~TOtpPower() override {
    BN_free(p_);
    BN_free(g_);
  }
  bool Ready() const override { return md_ != nullptr; }
  std::string Sign(const std::string& doc) override {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!EVP_Digest(doc.data(), doc.size(), digest, &n, md_, GostEngine())) return "EVP_Digest failed";
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *k = BN_new(), *r = BN_new();
    const bool ok = BN_bin2bn(digest, static_cast<int>(n), k) && BN_set_bit(k, 255) && BN_mod_exp(r, g_, k, p_, ctx);
    BN_free(k);
    BN_free(r);
    BN_CTX_free(ctx);
    return ok ? "" : "BN_mod_exp failed";
  }

 private:
  const EVP_MD* md_ = nullptr;
  BIGNUM* p_ = BN_new();
  BIGNUM* g_ = BN_new();
};

struct TReferenceKind {
  const char* label;
  std::function<std::unique_ptr<TReference>()> make;
};

// The key type and algorithm each engine type signs with.
TReferenceKind ReferenceOf(const std::u16string& type) {
  using TMake = std::function<std::unique_ptr<TReference>()>;
  auto rsaCms = [](const char* md) -> TMake {
    return [md] { return std::make_unique<TCmsSign>(EVP_RSA_gen(1024), EVP_get_digestbyname(md)); };
  };
  auto gostCms = [](int key, int md) -> TMake {
    return [key, md] {
      ENGINE* e = GostEngine();
      return std::make_unique<TCmsSign>(GostKey(key), e ? ENGINE_get_digest(e, md) : nullptr);
    };
  };
  // PKCS#7 and CMS signatures against CMS_sign; CryptoCom's own raw signature against the bare one.
  if (type == u"OpenSSL") return {"RSA-1024 CMS_sign SHA-1", rsaCms("SHA1")};
  if (type == u"Ms Crypto API 2.0" || type == u"myDSS") return {"RSA-1024 CMS_sign SHA-256", rsaCms("SHA256")};
  if (type == u"CryptoPro CSP/1.1") return {"GOST 2001 CMS_sign", gostCms(NID_id_GostR3410_2001, NID_id_GostR3411_94)};
  if (type == u"CryptoCom 32x")
    return {"GOST 2001 EVP_DigestSign", [] { return std::make_unique<TGostSign>(NID_id_GostR3410_2001, NID_id_GostR3411_94); }};
  if (type == u"ARD Token GOST" || type == u"Message-PRO" || type == u"M-Pro v2.x")
    return {"GOST 2012-256 CMS_sign", gostCms(NID_id_GostR3410_2012_256, NID_id_GostR3411_2012_256)};
  return {"GOST 94 digest + BN_mod_exp 511-bit", [] { return std::make_unique<TOtpPower>(); }};
}

// ---- One engine type in its own process -----------------------------------------------------------

// The kit's key material and eight warm engine objects; made when the first case runs.
struct TEngineSetup {
  zrs::testsupport::TTempFolder tmp{"zrs_batch"};
  std::unique_ptr<zrs::testsupport::TSignhubHost> api;
  std::unique_ptr<TEngineKit> kit;
  std::vector<void*> objects;
  std::vector<int32_t> maxSize;
  std::string error;

  explicit TEngineSetup(const std::u16string& type) {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "ZRS_ZRVK_SCRIPT"}) unsetenv(v);
    setenv("XDG_DATA_HOME", tmp.Unix("data").c_str(), 1);
    // As in every Windows process, CryptoAPI stays loaded for the life of the host.
    if (!plat::LoadLibrary(u"advapi32") || !plat::LoadLibrary(u"crypt32")) {
      error = "CryptoAPI stand-ins missing";
      return;
    }
    api = std::make_unique<zrs::testsupport::TSignhubHost>(zrs::testsupport::TSignhubHost::KeepLoaded);
    if (!api->h) {
      error = "signhub.so missing";
      return;
    }
    kit = zrs::testsupport::MakeEngineKit(type, *api, tmp.Path());
    kit->HoldLibraries();
    kit->Environment();
    for (auto& slot : zrs::testsupport::gPasswordSlots) slot.Reset(kit->Password());
    kit->Prepare();
    if (::testing::Test::HasFailure()) {
      error = "key material could not be made";
      return;
    }
    for (int t = 0; t < kThreads; ++t) {
      void* e = kit->Open(0);
      if (!e) {
        error = "InitCryptoEngine failed";
        return;
      }
      objects.push_back(e);
      maxSize.push_back(std::max(api->GetMaxSignatureLength(e), 0));
    }
    // Every object registered its own password certificate; the dialog accepts any of them.
    for (auto& slot : zrs::testsupport::gPasswordSlots) slot.registeredCert.clear();
    // Warm: keys read, passwords asked, tokens logged in.
    for (int t = 0; t < kThreads && error.empty(); ++t) error = Sign(t, "warm-up document");
  }

  // One signature by object `which`; "" when made.
  std::string Sign(int which, const std::string& doc) {
    void* e = objects[static_cast<size_t>(which)];
    thread_local std::vector<char> sig;
    sig.resize(static_cast<size_t>(maxSize[static_cast<size_t>(which)]) + 1);
    int32_t size = static_cast<int32_t>(sig.size());
    const int32_t rc = api->SignData(e, doc.data(), static_cast<int32_t>(doc.size()), sig.data(), &size, u"");
    if (rc == 0) return "";
    return "SignData " + std::to_string(rc) + ": " + plat::Utf16ToUtf8(kit->ErrorText(e, rc));
  }
};

struct TEngineCase {
  std::u16string type;
  std::unique_ptr<TEngineSetup> setup;
  TReferenceKind refKind;
  std::unique_ptr<TReference> ref;
  std::vector<std::string> docs;

  TEngineSetup* Setup() {
    if (!setup) setup = std::make_unique<TEngineSetup>(type);
    return setup.get();
  }
  TReference* Ref() {
    if (!ref) ref = refKind.make();
    return ref.get();
  }
};

enum TMode { kPerObject, kShared, kOpenSsl };

void RunCase(benchmark::State& state, TEngineCase* c, TMode mode, int threads) {
  std::function<std::string(int, const std::string&)> sign;
  if (mode == kOpenSsl) {
    TReference* ref = c->Ref();
    if (!ref->Ready()) return state.SkipWithError("OpenSSL key could not be made");
    sign = [ref](int, const std::string& doc) { return ref->Sign(doc); };
  } else {
    TEngineSetup* s = c->Setup();
    if (!s->error.empty()) return state.SkipWithError(s->error.c_str());
    if (mode == kShared)
      sign = [s](int, const std::string& doc) { return s->Sign(0, doc); };
    else
      sign = [s](int t, const std::string& doc) { return s->Sign(t, doc); };
  }
  std::string why;
  double cpu = 0;
  for (auto _ : state) {
    const double cpuBefore = ProcessCpuSeconds();
    double seconds = 0;
    if (!SignAll(c->docs, threads, sign, seconds, why)) return state.SkipWithError(why.c_str());
    state.SetIterationTime(seconds);
    cpu += ProcessCpuSeconds() - cpuBefore;
  }
  // CPU time of all threads per document: it grows with the threads where they contend.
  state.counters["cpu_us/doc"] = cpu * 1e6 / (static_cast<double>(c->docs.size()) * static_cast<double>(state.iterations()));
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(c->docs.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// Keeps every run's time per iteration, so that the median of the runs goes to the parent.
class TMedianReporter : public benchmark::ConsoleReporter {
 public:
  TMedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  std::map<std::string, std::vector<double>> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
        times[r.run_name.function_name].push_back(r.real_accumulated_time / static_cast<double>(r.iterations));
    ConsoleReporter::ReportRuns(runs);
  }
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
};

std::string CaseName(const std::u16string& type, const char* what, int threads) {
  return "batch_sign/" + Sanitized(type) + "/" + what + "/threads:" + std::to_string(threads);
}

// The child's work: register this engine type's cases, run them, send "name\tmedian" lines.
void RunEngineType(const std::u16string& type, int out) {
  TEngineCase c;
  c.type = type;
  c.refKind = ReferenceOf(type);
  c.docs = MakeDocuments(Documents());
  auto add = [&](const std::string& name, TMode mode, int threads) {
    benchmark::RegisterBenchmark(name.c_str(), RunCase, &c, mode, threads)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  // The runs take turns, so that a change of the machine's load meets the engine and OpenSSL
  // alike; the reporter gathers the runs of one case by its name.
  for (int run = 0; run < Runs(); ++run) {
    add(CaseName(type, "engine", 1), kPerObject, 1);
    add(CaseName(type, "openssl", 1), kOpenSsl, 1);
    add(CaseName(type, "engine_per_object", kThreads), kPerObject, kThreads);
    add(CaseName(type, "engine_shared", kThreads), kShared, kThreads);
    add(CaseName(type, "openssl", kThreads), kOpenSsl, kThreads);
  }
  TMedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::string lines;
  for (const auto& [name, v] : rep.times) lines += name + "\t" + std::to_string(TMedianReporter::Median(v)) + "\n";
  for (size_t done = 0; done < lines.size();) {
    const ssize_t n = write(out, lines.data() + done, lines.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (c.setup && c.setup->kit) c.setup->kit->CloseAll();
}

// ---- The parent: one child per engine type, then the summary ----------------------------------------

std::map<std::string, double> RunChild(const std::u16string& type) {
  std::map<std::string, double> medians;
  int fds[2];
  if (pipe(fds) != 0) return medians;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return medians;
  if (pid == 0) {
    close(fds[0]);
    RunEngineType(type, fds[1]);
    close(fds[1]);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::printf("%s: the child process failed (status %d)\n", plat::Utf16ToUtf8(type).c_str(), status);
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) medians[line.substr(0, tab)] = std::atof(line.c_str() + tab + 1);
    pos = nl + 1;
  }
  return medians;
}

void PrintSummary(const std::vector<std::pair<std::u16string, std::map<std::string, double>>>& all) {
  constexpr double kShortRun = 0.01;  // seconds
  bool shortOnes = false;
  std::printf("\nRegistry of %d documents of %zu bytes, %d vs 1 thread, median of %d runs\n", Documents(),
              kDocumentSize, kThreads, Runs());
  std::printf("%-18s %9s %8s %8s | %-36s %9s %8s | %10s %10s\n", "engine type", "1 thr/s", "objects", "shared",
              "OpenSSL on the same key type", "1 thr/s", "scaling", "ratio obj", "ratio shr");
  for (const auto& entry : all) {
    const std::u16string& type = entry.first;
    const std::map<std::string, double>& m = entry.second;
    auto get = [&](const char* what, int threads) {
      auto it = m.find(CaseName(type, what, threads));
      return it == m.end() ? 0.0 : it->second;
    };
    const double e1 = get("engine", 1), eo = get("engine_per_object", kThreads), es = get("engine_shared", kThreads);
    const double o1 = get("openssl", 1), o8 = get("openssl", kThreads);
    const double docs = Documents();
    auto div = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
    const double so = div(e1, eo), ss = div(e1, es), ref = div(o1, o8);
    // A registry signed in a few milliseconds by one thread measures the threads' start, not the engine.
    const bool tooShort = e1 > 0 && e1 < kShortRun;
    shortOnes = shortOnes || tooShort;
    std::printf("%-18s %9.0f %7.2fx %7.2fx | %-36s %9.0f %7.2fx | %9.2fx %9.2fx%s\n", plat::Utf16ToUtf8(type).c_str(),
                div(docs, e1), so, ss, ReferenceOf(type).label, div(docs, o1), ref, div(so, ref), div(ss, ref),
                tooShort ? " *" : "");
  }
  if (shortOnes)
    std::printf("*: one thread signs the registry in under %.0f ms; 8 threads then wait mostly for their turn on a "
                "core, so the scaling says little.\n",
                kShortRun * 1e3);
  std::printf("objects: one engine object per thread; shared: one object for all threads; scaling is the time "
              "of 1 thread over that of %d; ratio: the engine's scaling over OpenSSL's.\n",
              kThreads);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<std::pair<std::u16string, std::map<std::string, double>>> all;
  for (const std::u16string& type : zrs::testsupport::EngineKitTypes()) {
    auto medians = RunChild(type);
    if (!medians.empty()) all.emplace_back(type, std::move(medians));
  }
  PrintSummary(all);
  benchmark::Shutdown();
  return 0;
}
