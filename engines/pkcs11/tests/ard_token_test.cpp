// The token wrapper over the soft GOST token: PIN entry, login reuse and time-outs, key
// generation with its request, raw and PKCS#7 signatures checked with OpenSSL's tools.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "altok_token.h"
#include "framework/debug_log.h"
#include "ard_fixture.h"
#include "pkcs11_helpers.h"
#include "platform/text.h"

namespace zrs::ard {
namespace {

using namespace ardtest;

constexpr const char* kUserPin = "12345678";
constexpr const char* kSerial1 = "0000A1B2C3D4";
constexpr const char* kSerial2 = "00000000012AB";

// PIN answers of the extended callback: the next PIN and how often it was asked.
std::atomic<int> gPrompts{0};
std::string gPin = kUserPin;
plat::BOOL32 ZRS_STDCALL AnswerPin(const char16_t*, char16_t* buf, int32_t size) {
  ++gPrompts;
  const std::u16string p = plat::Utf8ToUtf16(gPin);
  if (static_cast<int32_t>((p.size() + 1) * 2) > size) return 0;
  std::copy(p.begin(), p.end(), buf);
  buf[p.size()] = 0;
  return 1;
}
plat::BOOL32 ZRS_STDCALL RefusePin(const char16_t*, char16_t*, int32_t) {
  ++gPrompts;
  return 0;
}

// One soft-token home for the program (the library reads it once): two initialised tokens.
class TokenHome : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zrs-ardeng-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    gDir = tmpl;
    const std::string home = gDir + "/home";
    std::filesystem::create_directories(home);
    setenv("ZRS_PKCS11_HOME", home.c_str(), 1);
    setenv("ZRS_PKCS11_LOG", (gDir + "/token.log").c_str(), 1);
    WriteFile(home + "/slots.conf", std::string("[slot]\nreader = SAFETECH SAFETOUCH 0\nserial = ") + kSerial1 +
                                        "\nlabel = Rutoken ECP\npin-tries = 5\nkdf-iterations = 1000\n"
                                        "[slot]\nreader = Zr Reader 1\nserial = " + kSerial2 +
                                        "\npin-tries = 5\nkdf-iterations = 1000\n");
    InitTokens(std::string(ZRS_BIN_DIR) + "/rtPKCS11ECP.so", {0, 1});
    // Left initialised: the engine finds the library initialised and never finalises it.
  }
  // The libraries are released by the engine's shutdown at exit, after its wrappers.
  void TearDown() override { std::filesystem::remove_all(gDir); }
};
[[maybe_unused]] auto* const gHome = ::testing::AddGlobalTestEnvironment(new TokenHome);

TTokenCall Call(const char* serial = kSerial1) {
  TTokenCall c;
  c.Params.SerialNo = serial;
  c.Params.DeviceName = kDeviceRutoken;
  c.Params.HashAlg = u"GOST2012(256)";
  c.Params.SignAlg = u"GOST2001";
  c.PassReqEx = AnswerPin;
  return c;
}

TEST(ArdTexts, RecordTextsAndNames) {
  char label[32];
  std::memset(label, ' ', sizeof label);
  EXPECT_EQ(PaddedText(label, 32), u"");
  std::memcpy(label, "Rutoken ECP", 11);
  EXPECT_EQ(PaddedText(label, 32), u"Rutoken ECP");
  CK_TOKEN_INFO ti{};
  ti.flags = 0x40D;
  const std::u16string text = TokenInfoText(ti);
  EXPECT_NE(text.find(u"Flags: CKF_RNG, CKF_LOGIN_REQUIRED, CKF_USER_PIN_INITIALIZED, CKF_TOKEN_INITIALIZED\r\n"),
            std::u16string::npos);
  EXPECT_EQ(text.find(u"Timer #"), std::u16string::npos);
  ti.flags = 0x10;
  EXPECT_NE(TokenInfoText(ti).find(u"Flags: none\r\n"), std::u16string::npos);
  ti.flags = 0x40;
  EXPECT_NE(TokenInfoText(ti).find(u"\r\nTimer #: "), std::u16string::npos);
  EXPECT_EQ(SessionStateText(7), u"CKS_UNKNOWN (7)");
  EXPECT_EQ(SessionStateText(3), u"CKS_RW_USER_FUNCTIONS");
}

// The token list gives one line per token: a serial number field holding a line break or a
// zero pad gives the text before it, as the list and the search by serial both read it.
TEST(ArdTexts, SerialNumberEndsAtAControlCharacter) {
  const struct {
    std::string field;
    std::u16string serial;
  } cases[] = {
      {"0A1B2C3D", u"0A1B2C3D"},
      {"  0A1B2C3D  ", u"0A1B2C3D"},
      {"0A1B\r\n2C3D", u"0A1B"},
      {"0A1B\n2C3D", u"0A1B"},
      {std::string("0A1B\0\0\0\0", 8), u"0A1B"},
      {std::string("\0" "0A1B", 5), u"0A1B"},
      {"\r\n", u""},
  };
  for (const auto& c : cases) {
    TToken t;
    std::memset(t.FTokenInfo.serialNumber, ' ', sizeof t.FTokenInfo.serialNumber);
    std::memcpy(t.FTokenInfo.serialNumber, c.field.data(), c.field.size());
    EXPECT_EQ(TokenSerialText(t.FTokenInfo), c.serial) << c.field;
    EXPECT_EQ(t.SerialNo(), c.serial) << c.field;
  }
}

TEST(ArdLibrary, DeviceNamesAndSharedLibraries) {
  EXPECT_EQ(DllNameForDevice(u""), u"jcPKCS11.dll");
  EXPECT_EQ(DllNameForDevice(u"eToken GOST / JaCarta GOST"), u"jcPKCS11.dll");
  EXPECT_EQ(DllNameForDevice(u"jacarta-2 gost"), u"jcPKCS11-2.dll");
  EXPECT_EQ(DllNameForDevice(u"RuToken ECP"), u"rtPKCS11ECP.dll");
  EXPECT_EQ(DllNameForDevice(u"JaCarta-2 GOST "), u"rtPKCS11ECP.dll");
  EXPECT_EQ(DllNameForDevice(u"anything"), u"rtPKCS11ECP.dll");
  int64_t code = -1;
  TDllPKCS11* a = LoadDLLForDevice(u"RuToken ECP", code);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(a->IsAllFunctionInited());
  EXPECT_TRUE(a->IsRutoken());
  EXPECT_EQ(a->C_pkcs7Verify, nullptr);
  EXPECT_EQ(LoadDLLForDevice(u"other", code), a);
  TDllPKCS11* jc = LoadDLLForDevice(u"", code);
  ASSERT_NE(jc, nullptr);
  EXPECT_NE(jc->C_useHardwareHash, nullptr);
  EXPECT_NE(jc, a);
}

TEST(ArdRawFormat, ParsingAndMechanismNames) {
  TZr1Header h;
  auto parse = [&](const std::string& s) { return ParseSignZr1(s.data(), static_cast<int32_t>(s.size()), h); };
  EXPECT_EQ(parse("ZrSIGN:1;HA:GOST2012(256);SA:GOST2001;KT:$30;UID:0A1B\r\nSIG"), 0);
  EXPECT_EQ(h.UID, u"0A1B");
  EXPECT_EQ(h.KeyType, 0x30u);
  EXPECT_EQ(h.SigStart, 55u);
  EXPECT_EQ(h.SigLen, 3u);
  EXPECT_EQ(parse("ZrSIGN:1;HA:GOST;SA:GOST2001;KT:$30\r\nSIG"), kArdBadSignFormat);
  EXPECT_EQ(parse("ZrSIGN:1;HA:GOST;SA:GOST2001;KT:$30;UID:1 SIG"), kArdBadSignFormat);
  EXPECT_EQ(parse("ZrSIGN:1;HA:GOST;SA:GOST2001;KT:$3Z;UID:1\r\nSIG"), kArdBadSignFormat);
  EXPECT_EQ(parse("\r\nZrSIGN:1;"), kArdBadSignFormat);
  EXPECT_FALSE(IsSignZr1("ZrSIGN:1;", 9));
  EXPECT_TRUE(IsSignZr1("ZrSIGN:1;\r", 10));
  CK_MECHANISM_TYPE m = 0;
  std::string param;
  EXPECT_EQ(HashMechanismByName(u"gost2012(256)", m, param), 0);
  EXPECT_EQ(m, CKM_GOSTR3411_12_256);
  EXPECT_EQ(param.size(), 10u);
  EXPECT_EQ(HashMechanismByName(u"$220", m, param), 0);
  EXPECT_EQ(m, 0x220u);
  EXPECT_EQ(HashMechanismByName(u"", m, param), kArdBadHashAlg);
  EXPECT_EQ(SignMechanismByName(u"4609", m), 0);
  EXPECT_EQ(m, CKM_GOSTR3410);
  EXPECT_EQ(SignMechanismByName(u"GOST", m), kArdBadSignAlg);
}

// Serial matching, the serial list and the mechanism query need no login.
TEST(ArdToken, SerialsAndMechanisms) {
  int64_t code = 0;
  TTokenCall c = Call();
  TARDToken_DLL w(c.Params, code);
  ASSERT_TRUE(w.IsAllFunctionInited());
  std::u16string list;
  ASSERT_EQ(w.GetTokenSerialList(list), 0);
  EXPECT_EQ(list, plat::Utf8ToUtf16(std::string(kSerial1) + "\r\n" + kSerial2));
  CK_MECHANISM_INFO info{};
  EXPECT_EQ(w.GetMechanismInfo(CKM_GOSTR3410_KEY_PAIR_GEN, "00012ab", info), 0);
  EXPECT_NE(info.flags & CKF_GENERATE_KEY_PAIR, 0u);
  EXPECT_EQ(w.GetMechanismInfo(CKM_GOSTR3410_KEY_PAIR_GEN, "", info), kArdManyDevices);
  EXPECT_EQ(w.GetMechanismInfo(CKM_GOSTR3410_KEY_PAIR_GEN, "FFFF", info), kArdTokenNotFound);
}

// Key pair and request on the token; the request passes openssl req -verify; OpenSSL issues
// the certificate. Then raw and PKCS#7 signatures, login reuse and PIN prompts.
class ArdSigning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int64_t code = 0;
    TTokenCall c = Call();
    TARDToken_DLL w(c.Params, code);
    TKeyGenParam kg;
    kg.SerialNo = kSerial1;
    kg.KeyAlg = 1;
    kg.Subject[0] = u"Иван Петров";
    kg.Subject[6] = u"RU";
    std::string req(10240, '\0');
    kg.DeviceScanDepth = 0;
    int32_t size = 10240;
    ASSERT_EQ(w.GenerateNewKeyBuffer(kg, c, req.data(), size), kArdNoKeyId) << "no identifier without a try";
    kg.DeviceScanDepth = 32;
    size = 100;
    ASSERT_EQ(w.GenerateNewKeyBuffer(kg, c, req.data(), size), kArdBufferSmall);
    ASSERT_EQ(size, 10240);
    ASSERT_EQ(w.GenerateNewKeyBuffer(kg, c, req.data(), size), 0);
    req.resize(static_cast<size_t>(size));
    ASSERT_EQ(req.rfind("-----BEGIN CERTIFICATE REQUEST-----\r\n", 0), 0u);
    WriteFile(gDir + "/req.pem", req);
    std::string out;
    ASSERT_EQ(Shell("openssl req -engine gost -in req.pem -verify -noout", &out), 0) << out;
    ASSERT_EQ(Shell("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key && "
                  "openssl req -engine gost -new -x509 -key ca.key -subj /CN=Test-CA -days 2 -out ca.pem && "
                  "openssl x509 -engine gost -req -in req.pem -CA ca.pem -CAkey ca.key -set_serial 0x1A2B3C "
                  "-days 2 -outform DER -out cert.der && "
                  "openssl x509 -engine gost -inform DER -in cert.der -pubkey -noout > pub.pem",
                  &out),
              0)
        << out;
    cert_ = ReadFile(gDir + "/cert.der");
  }
  // A call in the raw format, and a wrapper told the own certificate.
  static TTokenCall RawCall() {
    TTokenCall c = Call();
    c.Params.SignMode = 1;
    return c;
  }
  static void KnowOwnCertificate(TARDToken_DLL& w) {
    ASSERT_EQ(w.LoadSelfPubKeyBuffer(cert_.data(), static_cast<int32_t>(cert_.size())), 0);
  }
  static std::string cert_;
};
std::string ArdSigning::cert_;

TEST_F(ArdSigning, RawSignatureVerifiesWithOpenSslAndOnTheToken) {
  int64_t code = 0;
  TTokenCall c = RawCall();
  TARDToken_DLL w(c.Params, code);
  ASSERT_NO_FATAL_FAILURE(KnowOwnCertificate(w));
  const std::string data = "payment order 42";
  std::string sig(6144, '\0');
  int32_t size = static_cast<int32_t>(sig.size());
  gPrompts = 0;
  ASSERT_EQ(w.SignData(c, data.data(), static_cast<int32_t>(data.size()), sig.data(), size), 0);
  sig.resize(static_cast<size_t>(size));
  const std::string header = "ZrSIGN:1;HA:GOST2012(256);SA:GOST2001;KT:$30;UID:1A2B3C\r\n";
  ASSERT_EQ(sig.substr(0, header.size()), header);
  ASSERT_EQ(sig.size(), header.size() + 64);
  EXPECT_EQ(gPrompts, 1);

  WriteFile(gDir + "/data.bin", data);
  WriteFile(gDir + "/sig.bin", sig.substr(header.size()));
  std::string out;
  EXPECT_EQ(Shell("openssl dgst -engine gost -md_gost12_256 -binary data.bin > hash.bin && "
                "openssl pkeyutl -engine gost -verify -pubin -inkey pub.pem -in hash.bin -sigfile sig.bin",
                &out),
            0)
      << out;

  // One byte short: the exact need, nothing written.
  std::string small(sig.size() - 1, '\0');
  int32_t smallSize = static_cast<int32_t>(small.size());
  EXPECT_EQ(w.SignData(c, data.data(), static_cast<int32_t>(data.size()), small.data(), smallSize), kArdBufferSmall);
  EXPECT_EQ(smallSize, static_cast<int32_t>(sig.size()));

  std::u16string uid;
  EXPECT_EQ(w.VerifyData(c, data.data(), static_cast<int32_t>(data.size()), sig.data(), size, uid), 0);
  EXPECT_EQ(uid, u"1A2B3C");
  const std::string other = data + ".";
  EXPECT_EQ(w.VerifyData(c, other.data(), static_cast<int32_t>(other.size()), sig.data(), size, uid),
            static_cast<int32_t>(CKR_SIGNATURE_INVALID));
  std::string stranger = sig;
  stranger.replace(stranger.find("1A2B3C"), 6, "777777");
  EXPECT_EQ(w.VerifyData(c, data.data(), static_cast<int32_t>(data.size()), stranger.data(), size, uid),
            kArdSignerNotFound);
  EXPECT_EQ(gPrompts, 1) << "the signing login served the verifications";
}

// The records of a signature are made only while a debug callback listens; with one, every
// token call, the session check and the mechanisms read are there, and none without it.
std::vector<std::u16string> gDebugLines;
void ZRS_STDCALL CollectDebugLine(const char16_t* text) { gDebugLines.emplace_back(text); }

TEST_F(ArdSigning, RawSigningLogsEveryTokenCallOnlyWhileDebugging) {
  int64_t code = 0;
  TTokenCall c = RawCall();
  TARDToken_DLL w(c.Params, code);
  ASSERT_NO_FATAL_FAILURE(KnowOwnCertificate(w));
  const std::string data = "payment order 43";
  std::string sig(6144, '\0');
  int32_t size = static_cast<int32_t>(sig.size());
  ASSERT_EQ(w.SignData(c, data.data(), static_cast<int32_t>(data.size()), sig.data(), size), 0);

  gDebugLines.clear();
  SetCryptDebugCallBackProc(&CollectDebugLine);
  size = static_cast<int32_t>(sig.size());
  const int32_t r = w.SignData(c, data.data(), static_cast<int32_t>(data.size()), sig.data(), size);
  SetCryptDebugCallBackProc(nullptr);
  ASSERT_EQ(r, 0);
  const std::vector<std::u16string> lines = std::move(gDebugLines);
  gDebugLines.clear();
  auto has = [&](std::u16string_view piece) {
    for (const auto& l : lines)
      if (l.find(piece) != std::u16string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has(u"[CheckSession] Session ")) << "the cached session's state";
  EXPECT_TRUE(has(u" state is CKS_RW_USER_FUNCTIONS"));
  EXPECT_TRUE(has(u"[ISignDataZr1] Read HashAlg=GOST2012(256)($"));
  EXPECT_TRUE(has(u"[ISignDataZr1] Read SignAlg=GOST2001($"));
  for (const char16_t* call : {u"[Digest][C_DigestInit] Result=True, Error=0", u"[Digest][C_Digest] Result=True, Error=0",
                               u"[ISignDataZr1][C_SignInit] Result=True, Error=0",
                               u"[ISignDataZr1][C_Sign] Result=True, Error=0"})
    EXPECT_TRUE(has(call)) << plat::Utf16ToUtf8(call);

  size = static_cast<int32_t>(sig.size());
  ASSERT_EQ(w.SignData(c, data.data(), static_cast<int32_t>(data.size()), sig.data(), size), 0);
  EXPECT_TRUE(gDebugLines.empty()) << "nothing reaches a callback that was removed";
}

// Any certificate can be imported, among them one of another issuer with the user's serial
// number. The raw header names the serial only: the own certificate answers for it, and a
// wrapper without one names no signer for a serial that two certificates bear (-38), in both
// orders of import. The forger's signature never verifies as the user.
TEST_F(ArdSigning, RawSignatureOfASerialThatAnotherIssuerShares) {
  std::string out;
  ASSERT_EQ(Shell("openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout forger.key "
                  "-subj /CN=Forger -set_serial 0x1A2B3C -days 2 -md_gost12_256 -outform DER -out forger.der && "
                  "printf 'payment order 45' > data45.bin && "
                  "openssl dgst -engine gost -md_gost12_256 -binary data45.bin > hash45.bin && "
                  "openssl pkeyutl -engine gost -sign -inkey forger.key -in hash45.bin -out forged.bin",
                  &out),
            0)
      << out;
  const std::string forgerCert = ReadFile(gDir + "/forger.der");
  const std::string data = "payment order 45";
  const std::string header = "ZrSIGN:1;HA:GOST2012(256);SA:GOST2001;KT:$30;UID:1A2B3C\r\n";
  const std::string forged = header + ReadFile(gDir + "/forged.bin");
  auto load = [](TARDToken_DLL& w, const std::string& cert) {
    return w.LoadPubKeyBuffer(cert.data(), static_cast<int32_t>(cert.size()));
  };
  auto verify = [&](TARDToken_DLL& w, const TTokenCall& c, const std::string& sig, std::u16string& uid) {
    return w.VerifyData(c, data.data(), static_cast<int32_t>(data.size()), sig.data(),
                        static_cast<int32_t>(sig.size()), uid);
  };
  for (bool forgerFirst : {true, false}) {
    SCOPED_TRACE(forgerFirst ? "forger's certificate first" : "forger's certificate last");
    int64_t code = 0;
    TTokenCall c = Call();
    c.Params.SignMode = 1;
    c.Params.CacheID = forgerFirst ? u"forger-first" : u"forger-last";
    TARDToken_DLL w(c.Params, code);
    ASSERT_EQ(w.LoadSelfPubKeyBuffer(cert_.data(), static_cast<int32_t>(cert_.size())), 0);
    if (forgerFirst) {
      ASSERT_EQ(load(w, forgerCert), 0);
    }
    std::string sig(6144, '\0');
    int32_t size = static_cast<int32_t>(sig.size());
    ASSERT_EQ(w.SignData(c, data.data(), static_cast<int32_t>(data.size()), sig.data(), size), 0);
    sig.resize(static_cast<size_t>(size));
    if (!forgerFirst) {
      ASSERT_EQ(load(w, forgerCert), 0);
    }
    std::u16string uid;
    EXPECT_EQ(verify(w, c, sig, uid), 0);
    EXPECT_EQ(uid, u"1A2B3C");
    EXPECT_EQ(verify(w, c, forged, uid), static_cast<int32_t>(CKR_SIGNATURE_INVALID));

    // A wrapper of a correspondent: both certificates imported, no own one.
    TTokenCall v = Call();
    v.Params.CacheID = forgerFirst ? u"peer-forger-first" : u"peer-forger-last";
    TARDToken_DLL peer(v.Params, code);
    ASSERT_EQ(load(peer, forgerFirst ? forgerCert : cert_), 0);
    ASSERT_EQ(load(peer, forgerFirst ? cert_ : forgerCert), 0);
    EXPECT_EQ(verify(peer, v, sig, uid), kArdSignerNotFound);
    EXPECT_EQ(verify(peer, v, forged, uid), kArdSignerNotFound);
    // GetReport's certificate of the UID follows the same rule: the own one, never the one of
    // that serial that was imported first.
    TBytes reported;
    EXPECT_EQ(w.FindCertInStore(u"1A2B3C", reported), 0);
    EXPECT_EQ(std::string(reported.begin(), reported.end()), cert_);
    EXPECT_EQ(peer.FindCertInStore(u"1A2B3C", reported), kArdSignerNotFound);
    // With the user's certificate alone the user's signature verifies and the forger's does not.
    v.Params.CacheID += u"-user-only";
    TARDToken_DLL userOnly(v.Params, code);
    ASSERT_EQ(load(userOnly, cert_), 0);
    EXPECT_EQ(verify(userOnly, v, sig, uid), 0);
    EXPECT_EQ(verify(userOnly, v, forged, uid), static_cast<int32_t>(CKR_SIGNATURE_INVALID));
  }
}

TEST_F(ArdSigning, Pkcs7SignatureVerifiesWithOpenSslCms) {
  int64_t code = 0;
  TTokenCall c = Call();
  c.Params.CacheID = u"pkcs7";
  TARDToken_DLL w(c.Params, code);
  ASSERT_EQ(w.LoadSelfPubKeyBuffer(cert_.data(), static_cast<int32_t>(cert_.size())), 0);
  const std::string data = "payment order 43";
  std::string sig(6144, '\0');
  int32_t size = static_cast<int32_t>(sig.size());
  ASSERT_EQ(w.SignData(c, data.data(), static_cast<int32_t>(data.size()), sig.data(), size), 0);
  sig.resize(static_cast<size_t>(size));
  WriteFile(gDir + "/data7.bin", data);
  WriteFile(gDir + "/sig.p7", sig);
  std::string out;
  EXPECT_EQ(Shell("openssl cms -verify -engine gost -binary -inform DER -in sig.p7 -content data7.bin -CAfile ca.pem "
                "-out /dev/null",
                &out),
            0)
      << out;
  ASSERT_EQ(Shell("openssl cms -cmsout -print -inform DER -in sig.p7", &out), 0);
  EXPECT_NE(out.find("serialNumber"), std::string::npos) << out;
  EXPECT_NE(out.find("ETOUCH 0]:"), std::string::npos) << out;  // "[SAFETECH SAFETOUCH 0]:" in the dump

  std::u16string uid;
  EXPECT_EQ(w.VerifyData(c, data.data(), static_cast<int32_t>(data.size()), sig.data(), size, uid), 0);
  EXPECT_EQ(uid, u"1A2B3C");

  // A wrapper that knows neither the certificate nor its CA does not trust the signer.
  TTokenCall v = Call();
  v.Params.CacheID = u"stranger";
  TARDToken_DLL w2(v.Params, code);
  EXPECT_EQ(w2.VerifyData(v, data.data(), static_cast<int32_t>(data.size()), sig.data(), size, uid),
            kArdSignerNotFound);
  // Its CA folder makes the signer trusted.
  std::filesystem::create_directories(gDir + "/ca");
  std::filesystem::copy_file(gDir + "/ca.pem", gDir + "/ca/root.cer");
  v.Params.CADir = plat::Utf8ToUtf16(gDir + "/ca/");
  v.Params.CacheID = u"with-ca";
  TARDToken_DLL w3(v.Params, code);
  EXPECT_EQ(w3.VerifyData(v, data.data(), static_cast<int32_t>(data.size()), sig.data(), size, uid), 0);
}

TEST_F(ArdSigning, PinPromptsTimeOutsAndCancel) {
  int64_t code = 0;
  TTokenCall c = Call();
  c.Params.SignMode = 1;
  c.Params.LRK_TO = 60;
  c.Params.LOK_TO = 1;
  TARDToken_DLL w(c.Params, code);
  ASSERT_EQ(w.LoadSelfPubKeyBuffer(cert_.data(), static_cast<int32_t>(cert_.size())), 0);
  std::string sig(6144, '\0');
  auto sign = [&] {
    int32_t size = static_cast<int32_t>(sig.size());
    return w.SignData(c, "x", 1, sig.data(), size);
  };
  gPrompts = 0;
  ASSERT_EQ(sign(), 0);
  ASSERT_EQ(sign(), 0);
  EXPECT_EQ(gPrompts, 1) << "a second signature at once reuses the login";
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_EQ(sign(), 0);
  EXPECT_EQ(gPrompts, 2) << "an idle login past the time-out asks again";

  // A cancelled prompt and an empty PIN both give -9, and neither spends a try.
  TTokenCall refuse = c;
  refuse.Params.LOK_TO = 0;
  refuse.PassReqEx = RefusePin;
  int32_t size = static_cast<int32_t>(sig.size());
  EXPECT_EQ(w.SignData(refuse, "x", 1, sig.data(), size), kArdPinCancelled);
  auto userFlags = [&] {
    CK_TOKEN_INFO ti{};
    EXPECT_EQ(w.Library()->C_GetTokenInfo(0, &ti), CKR_OK);
    return ti.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  };
  gPin = "";
  TTokenCall empty = c;
  empty.Params.LOK_TO = 0;
  size = static_cast<int32_t>(sig.size());
  EXPECT_EQ(w.SignData(empty, "x", 1, sig.data(), size), kArdPinCancelled);
  EXPECT_EQ(userFlags(), 0u) << "no try was spent";
  gPin = "00000000";
  size = static_cast<int32_t>(sig.size());
  EXPECT_EQ(w.SignData(empty, "x", 1, sig.data(), size), static_cast<int32_t>(CKR_PIN_INCORRECT));
  EXPECT_NE(userFlags(), 0u) << "a wrong PIN is counted";
  gPin = kUserPin;
  size = static_cast<int32_t>(sig.size());
  EXPECT_EQ(w.SignData(empty, "x", 1, sig.data(), size), 0);
}

}  // namespace
}  // namespace zrs::ard
