// A host that knows only signhub's exports opens "ARD Token GOST", generates a key pair and its
// request on the soft token, and signs and verifies in the raw format and as PKCS#7, each checked
// with OpenSSL's tools; pkcs11-tool lists what the engine created on the token.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "../ard_fixture.h"
#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_binding.h"

namespace {

using namespace zrs::ardtest;

// Drives the engine through signhub's function table against a soft token whose files live in a
// temporary folder, gDir. Both tests take the same path: slot file, token preparation, parameters,
// PIN callback, request, certificate from a throwaway CA, signature. The first stays in the test's
// process and checks each result; the second runs in a child process and is judged by its exit
// status. AnswerPin serves both and counts its calls here, in the process that makes them.
std::atomic<int> gPrompts{0};

int32_t ZRS_STDCALL AnswerPin(const char16_t*, char16_t* buf, int32_t size) {
  ++gPrompts;
  const std::u16string pin = u"12345678";
  if (size < 18) return 0;
  // Eight digits and the ending zero are nine UTF-16 units, 18 bytes; a smaller size is refused
  // with nothing written, though the call is still counted.
  std::memcpy(buf, pin.c_str(), 18);
  return 1;
}

TEST(ArdEngHost, KeyRequestAndSignaturesThroughSignhub) {
  char tmpl[] = "/tmp/ardeng-host-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  gDir = tmpl;
  std::filesystem::create_directories(gDir + "/home");
  // The token's home and slot file are in place before InitTokens and the engine first use the
  // token library.
  setenv("ZRS_PKCS11_HOME", (gDir + "/home").c_str(), 1);
  WriteFile(gDir + "/home/slots.conf", "[slot]\nreader = Zr Rutoken ECP 0\nserial = 00A1B2C3\nkdf-iterations = 1000\n");
  const std::string bin = plat::Utf16ToUtf8(plat::GetExeDir());
  InitTokens(bin + "rtPKCS11ECP.so", {0});

  zrs::TSignhubApi api;
  ASSERT_TRUE(api.Load(plat::GetExeDir() + u"signhub.so"));
  void* e = api.InitCryptoEngine(u"ARD Token GOST");
  ASSERT_NE(e, nullptr);
  api.SetRootPath(e, plat::Utf8ToUtf16(gDir).c_str());
  // The certificate file named by parameter 2 does not exist yet: it can be issued only from the
  // request made below. Parameters 28 and 29 are the names expected later in the raw header, and 8
  // is the serial from slots.conf.
  const std::pair<int, const char16_t*> params[] = {
      {1, u"A1B2C3"},  {2, u"%ZrsRoot%/self.cer"}, {8, u"00A1B2C3"},      {10, u"Host User"},
      {24, u"RuToken ECP"}, {25, u"1"},            {28, u"GOST2012(256)"}, {29, u"GOST2001"}, {27, u"1"}};
  for (const auto& [i, v] : params) ASSERT_EQ(api.SetCryptoParamValue(e, i, v), 0) << i;
  ASSERT_EQ(api.Import(e, 15, 0, reinterpret_cast<void*>(&AnswerPin), 0), 0);

  // Key pair and request on the token.
  std::string req(10240, '\0');
  int32_t size = int32_t(req.size());
  // The size goes in as the buffer's capacity and comes back as the request's length. The buffer
  // is made large at once, since each such call creates a new key pair and asking for the size
  // first would cost one.
  ASSERT_EQ(api.ExportObject(e, 11, nullptr, 0, 0, req.data(), &size), 0);
  req.resize(size_t(size));
  WriteFile(gDir + "/req.pem", req);
  std::string out;
  ASSERT_EQ(Shell("openssl req -engine gost -in req.pem -verify -noout", &out), 0) << out;
  // Signs the request with a throwaway CA and leaves self.cer where parameter 2 points. The serial
  // 0x77AA is what the signatures must later report as the UID 77AA.
  ASSERT_EQ(Shell("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key && "
                  "openssl req -engine gost -new -x509 -key ca.key -subj /CN=Host-CA -days 2 -out ca.pem && "
                  "openssl x509 -engine gost -req -in req.pem -CA ca.pem -CAkey ca.key -set_serial 0x77AA "
                  "-days 2 -outform DER -out self.cer && "
                  "openssl x509 -engine gost -inform DER -in self.cer -pubkey -noout > pub.pem",
                  &out),
            0)
      << out;

  // Raw format.
  const std::string data = "payment order through signhub";
  WriteFile(gDir + "/data.bin", data);
  std::vector<char> sig(size_t(api.GetMaxSignatureLength(e)));
  size = int32_t(sig.size());
  ASSERT_EQ(api.SignData(e, data.data(), int32_t(data.size()), sig.data(), &size, u""), 0);
  const std::string raw(sig.data(), size_t(size));
  const std::string header = "ZrSIGN:1;HA:GOST2012(256);SA:GOST2001;KT:$30;UID:77AA\r\n";
  ASSERT_EQ(raw.substr(0, header.size()), header);
  // The header is 55 bytes here, line end included; what follows it is the bare signature that
  // pkeyutl takes, over the hash and not over the data.
  WriteFile(gDir + "/sig.bin", raw.substr(header.size()));
  EXPECT_EQ(Shell("openssl dgst -engine gost -md_gost12_256 -binary data.bin > hash.bin && "
                  "openssl pkeyutl -engine gost -verify -pubin -inkey pub.pem -in hash.bin -sigfile sig.bin",
                  &out),
            0)
      << out;
  std::u16string uid(300, u'\0');
  EXPECT_EQ(api.VerifyData(e, data.data(), int32_t(data.size()), raw.data(), int32_t(raw.size()), uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"77AA");

  // PKCS#7 with the reader attribute.
  ASSERT_EQ(api.SetCryptoParamValue(e, 27, u"0"), 0);
  // The size still holds the raw signature's length, so it is set back to the full capacity before
  // the buffer is used again.
  size = int32_t(sig.size());
  ASSERT_EQ(api.SignData(e, data.data(), int32_t(data.size()), sig.data(), &size, u""), 0);
  WriteFile(gDir + "/sig.p7", std::string(sig.data(), size_t(size)));
  EXPECT_EQ(Shell("openssl cms -verify -engine gost -binary -inform DER -in sig.p7 -content data.bin -CAfile ca.pem "
                  "-out /dev/null",
                  &out),
            0)
      << out;
  EXPECT_EQ(Shell("openssl cms -cmsout -print -inform DER -in sig.p7 | grep -q 'serialNumber'"), 0);
  EXPECT_EQ(api.VerifyData(e, data.data(), int32_t(data.size()), sig.data(), size, uid.data()), 0);
  EXPECT_EQ(gPrompts, 2) << "key generation and the first signature ask for the PIN; the rest reuse the login";

  std::u16string err(1024, u'\0');
  api.GetCryptoErrorString(e, -9, err.data());
  EXPECT_EQ(plat::FromPtr16(err.data()), u"Ввод пароля отменен пользователем");
  // The error text is read before this, while the engine handle is still valid.
  api.DoneCryptoEngine(e);

  // The engine's objects on the token, listed by OpenSC's tool.
  if (Shell("command -v pkcs11-tool") == 0) {
    std::string env;
#ifdef ZRS_ASAN_RUNTIME
    // A tool built without AddressSanitizer can load an instrumented module only with the runtime
    // preloaded; leak detection is off so that leaks do not change the tool's exit status.
    env = "LD_PRELOAD=" ZRS_ASAN_RUNTIME " ASAN_OPTIONS=detect_leaks=0 ";
#endif
    ASSERT_EQ(Shell(env + "pkcs11-tool --module '" + bin + "rtPKCS11ECP.so' --login --pin 12345678 -O", &out), 0)
        << out;
    EXPECT_NE(out.find("Private Key Object"), std::string::npos) << out;
    EXPECT_NE(out.find("Certificate Object"), std::string::npos) << out;
    EXPECT_NE(out.find("label:      Public key {"), std::string::npos) << out;
  }
  std::error_code ec;
  // Reached only when no ASSERT has failed, since those return at once and leave the folder for
  // inspection.
  std::filesystem::remove_all(gDir, ec);
}

// Everything a user does once — a key pair and its request on the token, the certificate, a
// signature — in a process of its own that then ends as main's return ends it: the engine
// initialised the token library itself, so its shutdown finalises it, and the process exits
// with status 0.
void SignThenExit() {
  char tmpl[] = "/tmp/ardeng-exit-XXXXXX";
  // Each failing step has its own exit code, 10 to 18, and _Exit skips the exit handlers, so the
  // code shows where it stopped.
  if (!mkdtemp(tmpl)) std::_Exit(10);
  gDir = tmpl;
  std::filesystem::create_directories(gDir + "/home");
  setenv("ZRS_PKCS11_HOME", (gDir + "/home").c_str(), 1);
  WriteFile(gDir + "/home/slots.conf", "[slot]\nreader = Zr Rutoken ECP 0\nserial = 00A1B2C4\nkdf-iterations = 1000\n");
  const std::string bin = plat::Utf16ToUtf8(plat::GetExeDir());
  // The token is prepared by another process: in this one the engine is the first to load the
  // token library and OpenSSL, as in a user's process.
  const pid_t admin = fork();
  if (admin == 0) {
    InitTokens(bin + "rtPKCS11ECP.so", {0}, true);
    // Test failures recorded in the forked child do not reach the parent, so they are turned into
    // an exit status; _Exit keeps the child from running the handlers it inherited.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  // Waiting here also makes sure that the token is fully prepared before signhub is loaded.
  if (admin < 0 || waitpid(admin, &status, 0) != admin || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::_Exit(18);
  zrs::TSignhubApi api;
  if (!api.Load(plat::GetExeDir() + u"signhub.so")) std::_Exit(11);
  void* e = api.InitCryptoEngine(u"ARD Token GOST");
  if (!e) std::_Exit(12);
  api.SetRootPath(e, plat::Utf8ToUtf16(gDir).c_str());
  const std::pair<int, const char16_t*> params[] = {
      {1, u"A1B2C4"},       {2, u"%ZrsRoot%/self.cer"}, {8, u"00A1B2C4"},      {10, u"Exit User"},
      {24, u"RuToken ECP"}, {25, u"1"},                 {28, u"GOST2012(256)"}, {29, u"GOST2001"}, {27, u"1"}};
  for (const auto& [i, v] : params)
    if (api.SetCryptoParamValue(e, i, v) != 0) std::_Exit(13);
  if (api.Import(e, 15, 0, reinterpret_cast<void*>(&AnswerPin), 0) != 0) std::_Exit(14);
  std::string req(10240, '\0');
  int32_t size = int32_t(req.size());
  if (api.ExportObject(e, 11, nullptr, 0, 0, req.data(), &size) != 0) std::_Exit(15);
  req.resize(size_t(size));
  WriteFile(gDir + "/req.pem", req);
  if (Shell("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key && "
            "openssl req -engine gost -new -x509 -key ca.key -subj /CN=Exit-CA -days 2 -out ca.pem && "
            "openssl x509 -engine gost -req -in req.pem -CA ca.pem -CAkey ca.key -set_serial 0x77AB "
            "-days 2 -outform DER -out self.cer") != 0)
    std::_Exit(16);
  const std::string data = "signed before exit";
  std::vector<char> sig(size_t(api.GetMaxSignatureLength(e)));
  size = int32_t(sig.size());
  if (api.SignData(e, data.data(), int32_t(data.size()), sig.data(), &size, u"") != 0) std::_Exit(17);
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
  // Unlike _Exit, this runs the exit handlers and static destructors, with the engine still open;
  // a crash in them changes the status and fails the test.
  std::exit(0);
}

TEST(ArdEngHost, ProcessThatSignedExitsCleanly) {
  // The threadsafe style runs the test program anew for the child, so it does not inherit the
  // libraries that the first test loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SignThenExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
