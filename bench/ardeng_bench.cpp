// Warm SignData of "ARD Token GOST" (raw format) through signhub against the same digest and
// signature made straight with C_Digest and C_Sign on the soft token, in the same run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pkcs11/pkcs11_consts.h"
#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_binding.h"

namespace {

// Sets up one soft token per process, then times the same 1024-byte signature over two paths. The
// first benchmark drives the signhub engine through key generation, a certificate request, issue
// by a throwaway CA and one untimed signature before its loop starts. The second finds the private
// key left on that token and calls PKCS#11 itself. Both share the token through Setup(), so the
// signhub case has to run first: without it there is no key to find.
const std::string kData(1024, 'd');

// The size is compared in bytes: eight characters and the terminator make 9 UTF-16 units, 18
// bytes. A smaller buffer gets 0 and is left untouched. The digits must equal the user PIN that
// TSetup gives to C_InitPIN.
int32_t ZRS_STDCALL AnswerPin(const char16_t*, char16_t* buf, int32_t size) {
  if (size < 18) return 0;
  std::memcpy(buf, u"12345678", 18);
  return 1;
}

// PKCS#11 declares its input strings as non-const pointers, hence the cast. Use it only for
// arguments that the callee reads, since the literals must not be written.
CK_UTF8CHAR_PTR U(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

// One token with a key pair made by the engine and a certificate that OpenSSL issued for it.
struct TSetup {
  std::string dir;
  CK_FUNCTION_LIST* p11 = nullptr;
  bool ok = false;
  TSetup() {
    char tmpl[] = "/tmp/ardeng-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    std::filesystem::create_directories(dir + "/home");
    // The variable and slots.conf are in place before the library is loaded and initialised, so it
    // can find them whenever it first looks.
    setenv("ZRS_PKCS11_HOME", (dir + "/home").c_str(), 1);
    FILE* f = std::fopen((dir + "/home/slots.conf").c_str(), "w");
    if (!f) return;
    std::fputs("[slot]\nreader = Zr Rutoken ECP 0\nserial = 00B1\nkdf-iterations = 1000\n", f);
    std::fclose(f);
    // The handle is never closed, because p11 points into the library and both benchmarks call
    // through it.
    void* lib = dlopen(plat::Utf16ToUtf8(plat::GetExeDir() + u"rtPKCS11ECP.so").c_str(), RTLD_NOW);
    auto get = lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    if (!get || get(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK) return;
    // PKCS#11 wants a token label of exactly 32 characters, padded with blanks and without a
    // terminator.
    char label[32];
    std::memset(label, ' ', sizeof label);
    CK_SESSION_HANDLE h = 0;
    // The order matters: C_InitToken sets the security officer's PIN, and only a read/write
    // session logged in as that officer may set the user PIN with C_InitPIN. The || chain stops at
    // the first failure and leaves ok false.
    if (p11->C_InitToken(0, U("87654321"), 8, reinterpret_cast<CK_UTF8CHAR_PTR>(label)) != CKR_OK ||
        p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK ||
        p11->C_Login(h, CKU_SO, U("87654321"), 8) != CKR_OK || p11->C_InitPIN(h, U("12345678"), 8) != CKR_OK)
      return;
    // Closing the token's last session also logs the officer out; a user login would be refused
    // while the officer was still logged in.
    p11->C_CloseSession(h);
    ok = true;
  }
};
// The static is built on the first call, and a failed set-up is remembered too, so later callers
// see ok == false instead of trying again.
TSetup& Setup() {
  static TSetup s;
  return s;
}

void BM_SignhubSignData(benchmark::State& state) {
  TSetup& s = Setup();
  if (!s.ok) return state.SkipWithError("token set-up failed");
  zrs::TSignhubApi api;
  if (!api.Load(plat::GetExeDir() + u"signhub.so")) return state.SkipWithError("signhub.so missing");
  void* e = api.InitCryptoEngine(u"ARD Token GOST");
  api.SetRootPath(e, plat::Utf8ToUtf16(s.dir).c_str());
  // Entry 2 names the self.cer that the openssl commands below write into the root folder, and
  // 00B1 is the serial in slots.conf. The first entry spells out std::pair so that the type of the
  // braced ones after it can be deduced.
  for (auto [i, v] : {std::pair{1, u"00B1"}, {2, u"%ZrsRoot%/self.cer"}, {8, u"00B1"}, {10, u"bench"},
                      {24, u"RuToken ECP"}, {25, u"1"}, {27, u"1"}, {28, u"GOST2012(256)"}, {29, u"GOST2001"},
                      {6, u"3600"}, {7, u"3600"}})
    api.SetCryptoParamValue(e, i, v);
  api.Import(e, 15, 0, reinterpret_cast<void*>(&AnswerPin), 0);
  std::string req(10240, '\0');
  // Goes in as the buffer's capacity and comes back as the request's length, to which req is then
  // cut.
  int32_t size = int32_t(req.size());
  if (api.ExportObject(e, 11, nullptr, 0, 0, req.data(), &size) != 0) return state.SkipWithError("key generation");
  req.resize(size_t(size));
  FILE* f = std::fopen((s.dir + "/req.pem").c_str(), "w");
  std::fwrite(req.data(), 1, req.size(), f);
  std::fclose(f);
  // Makes a CA key and its certificate, then has the CA issue self.cer in DER from the engine's
  // request. The && links stop at the first failing command, so the exit status covers all three.
  const std::string cmd = "cd '" + s.dir +
                          "' && openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key"
                          " && openssl req -engine gost -new -x509 -key ca.key -subj /CN=CA -days 2 -out ca.pem"
                          " && openssl x509 -engine gost -req -in req.pem -CA ca.pem -CAkey ca.key -set_serial 5"
                          " -days 2 -outform DER -out self.cer >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return state.SkipWithError("certificate");
  std::vector<uint8_t> sig(size_t(api.GetMaxSignatureLength(e)));
  size = int32_t(sig.size());
  if (api.SignData(e, kData.data(), int32_t(kData.size()), sig.data(), &size, u"") != 0)  // logs in
    return state.SkipWithError("SignData failed");
  for (auto _ : state) {
    // SignData overwrites size with the signature's length, so the full capacity is restored
    // before each call.
    size = int32_t(sig.size());
    if (api.SignData(e, kData.data(), int32_t(kData.size()), sig.data(), &size, u"") != 0)
      return state.SkipWithError("SignData failed");
  }
  api.DoneCryptoEngine(e);
}
BENCHMARK(BM_SignhubSignData)->Unit(benchmark::kMicrosecond);

void BM_TokenSignStraight(benchmark::State& state) {
  TSetup& s = Setup();
  if (!s.ok) return state.SkipWithError("token set-up failed");
  CK_FUNCTION_LIST* p = s.p11;
  CK_SESSION_HANDLE h = 0;
  p->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
  // PKCS#11 keeps the login state per token for the whole process, so an earlier login by another
  // session counts as success here.
  const CK_RV login = p->C_Login(h, CKU_USER, U("12345678"), 8);
  if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) return state.SkipWithError("login");
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  // Matches on the object class alone and takes the first private key returned.
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG n = 0;
  p->C_FindObjectsInit(h, &t, 1);
  p->C_FindObjects(h, &key, 1, &n);
  p->C_FindObjectsFinal(h);
  if (n == 0) return state.SkipWithError("no key (run the signhub case first)");
  const std::string param("\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x02", 10);
  // hm only points into param, which therefore has to outlive the loop.
  CK_MECHANISM hm{CKM_GOSTR3411_12_256, const_cast<char*>(param.data()), param.size()};
  CK_MECHANISM sm{CKM_GOSTR3410, nullptr, 0};
  auto* data = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(kData.data()));
  for (auto _ : state) {
    CK_BYTE hash[32], sig[64];
    // Both lengths are capacities on entry and results on return, so they start afresh in each
    // pass. The digest and sign operations end with C_Digest and C_Sign, which is why both Init
    // calls are repeated as well.
    CK_ULONG hl = sizeof hash, sl = sizeof sig;
    if (p->C_DigestInit(h, &hm) != CKR_OK || p->C_Digest(h, data, kData.size(), hash, &hl) != CKR_OK ||
        p->C_SignInit(h, &sm, key) != CKR_OK || p->C_Sign(h, hash, hl, sig, &sl) != CKR_OK)
      return state.SkipWithError("signing failed");
  }
  p->C_CloseSession(h);
}
// Registered second, as benchmarks run in registration order and this one needs the other's key.
BENCHMARK(BM_TokenSignStraight)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
