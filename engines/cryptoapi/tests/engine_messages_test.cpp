// SignData, EncodeData, DecodeData and VerifyData of the engine with RSA and GOST keys in
// provider containers and in password-protected disk-key files, checked against OpenSSL's cms
// tool; the wrapper's attached and raw signatures; the signing-key cache.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "capi_identities.h"
#include "ce_capi2.h"
#include "message_ops.h"
#include "operation_callbacks.h"
#include "platform/library.h"
#include "param_readers.h"
#include "signing_key_cache.h"

namespace zrs {
namespace {

using namespace capitest;

// Sends one fixed text through signing, encryption and their inverses, and lets the openssl
// command confirm the results. EngineMessages prepares a folder, a CA and identities for a whole
// suite; EngineFor turns an identity into an engine, and GetCryptoAPI hands out the wrapper behind
// it for tests that look at the cached key. Prompts arrive at AskPassword, which is steered and
// counted through globals, so a test that counts prompts must reset them first. The derived
// fixtures add direct wrapper calls, the key cache and the partners' folder.
const std::string kData = "Платёжное поручение № 17 на сумму 1000.00";
const std::string kPassword = "Secret-1";

// The cache tests read this as the number of times a protected disk key was opened, since a cached
// key asks for nothing.
std::atomic<int> gPrompts{0};
std::atomic<bool> gGivePassword{true};
std::u16string gPasswordGiven = u"Secret-1";

// Returns 0 to decline and a nonzero value to accept. The copy stops at the shorter of the buffer
// and the password, so nothing is written past size.
plat::BOOL32 ZRS_STDCALL AskPassword(const char16_t*, char16_t* buf, int32_t size) {
  ++gPrompts;
  if (!gGivePassword) return 0;
  for (int32_t i = 0; i < size && i < int32_t(gPasswordGiven.size()); ++i) buf[i] = gPasswordGiven[size_t(i)];
  return -1;
}

class EngineMessages : public ::testing::Test {
 protected:
  // gtest runs this once for each suite, including those of derived fixtures, so every suite works
  // in a folder of its own. The environment variable and the consent file are in place before
  // crypt32 is loaded.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/winprov-msg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZRS_CAPI_HOME", (dir_ + "/capi").c_str(), 1);
    // The user consents to the CA becoming a trusted root.
    std::filesystem::create_directories(dir_ + "/capi");
    // The stream is a temporary object, so the file is closed and complete at the end of this
    // statement.
    std::ofstream(dir_ + "/capi/capi.ini") << "[Consent]\nRoot=yes\n";
    // The extra reference keeps the library loaded while engines come and go.
    kept_ = plat::LoadLibrary(plat::GetSelfModuleDir() + u"crypt32.dll");
    ASSERT_NE(kept_, nullptr);
    std::filesystem::create_directories(Abonents());
    maker_ = new TIdentityMaker(dir_);
  }
  // Cached wrappers are dropped first, while the files behind their keys still exist. The identity
  // slots are then emptied because they are static and outlive the suite: a slot left filled would
  // make Made return paths into the deleted folder to the next suite.
  static void TearDownTestSuite() {
    FreeCryptoAPICache();
    for (TIdentity* id : {&rsa_, &gost_, &partner1_, &partner2_, &rsaDisk_, &gostDisk_, &plainDisk_, &victim_, &attacker_})
      *id = TIdentity{};
    delete maker_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string Abonents() { return dir_ + "/abonents"; }

  // Key material is made on first use: each test makes only what it needs. Certificates of
  // partners join the partners' folder as they are made.
  static TIdentity& Made(TIdentity& slot, TIdentity (*make)(), bool partner) {
    // An empty certDer marks a slot not yet made. make is a plain function pointer, so the lambdas
    // passed in capture nothing and reach maker_ and dir_ as static members.
    if (slot.certDer.empty()) {
      slot = make();
      if (partner) std::filesystem::copy_file(slot.certDer, Abonents() + "/" + plat::Utf16ToUtf8(slot.cn) + ".cer");
    }
    return slot;
  }
  static TIdentity& Rsa() { return Made(rsa_, [] { return maker_->Make(kRsa, u"RSA User", u"RSA User", "0x1001"); }, true); }
  static TIdentity& Gost() {
    return Made(gost_, [] { return maker_->Make(kGost, u"GOST User", u"GOST User", "0x1002"); }, true);
  }
  static TIdentity& Partner1() {
    return Made(partner1_, [] { return maker_->Make(kRsa, u"Partner One", u"Partner One", "0x2001"); }, true);
  }
  static TIdentity& Partner2() {
    return Made(partner2_, [] { return maker_->Make(kRsa, u"Partner Two", u"Partner Two", "0x2002"); }, true);
  }
  static TIdentity& RsaDisk() {
    return Made(rsaDisk_, [] { return maker_->MakeDiskKey(kRsa, dir_ + "/keys", u"Disk RSA", "0x3001", kPassword); },
                true);
  }
  static TIdentity& GostDisk() {
    return Made(gostDisk_,
                [] { return maker_->MakeDiskKey(kGost, dir_ + "/keys", u"Disk GOST", "0x3002", kPassword); }, true);
  }
  static TIdentity& PlainDisk() {
    // The empty password makes a key file that opens without a prompt. The certificate stays out
    // of the partners' folder, so a check of this signer relies on the certificate inside the
    // message.
    return Made(plainDisk_, [] { return maker_->MakeDiskKey(kRsa, dir_ + "/plain", u"Disk Plain", "0x3003", ""); },
                false);
  }
  static TIdentity& Victim() { return Made(victim_, [] { return maker_->Make(kRsa, u"Victim", u"Victim", "0x77"); }, true); }
  // The attacker's key under a certificate with the victim's issuer and serial number.
  static TIdentity& Attacker() {
    return Made(attacker_, [] { return maker_->Make(kRsa, u"Attacker", u"Victim", "0x77"); }, false);
  }

  // An engine whose current user is `id`, its key found by the container-name location.
  std::unique_ptr<TCryptoAPI20Engine> EngineFor(const TKind& k, const TIdentity& id, const std::u16string& location) {
    // Engines with equal parameters share one wrapper and its cached key, whereas the password
    // callback belongs to the engine object.
    auto e = std::make_unique<TCryptoAPI20Engine>();
    Set(*e, cpProvider, k.provider);
    Set(*e, cpUserCertFile, plat::Utf8ToUtf16(id.certDer));
    Set(*e, cpAbonentDir, plat::Utf8ToUtf16(Abonents()));
    Set(*e, cpCADir, plat::Utf8ToUtf16(dir_));
    Set(*e, cpHashAlg, k.hashAlg);
    Set(*e, cpEncryptAlg, k.cipher);
    Set(*e, cpContainerNameLocation, location);
    e->SetPasswordRequestEx(AskPassword);
    // The partners' folder may have grown since engines of these parameters last built stores.
    e->ResetAllKeys();
    return e;
  }
  static void Set(TCryptoEngine& e, int32_t n, std::u16string_view v) {
    ASSERT_EQ(e.SetCryptoParamValue(n + 1, std::u16string(v).c_str()), 0) << n;
  }
  // Makes a detached signature and checks the result code. The buffer has the full maximum length
  // because SignData refuses anything shorter. When a failure is expected the returned vector is
  // empty.
  Bytes Sign(TCryptoAPI20Engine& e, const std::string& data, int32_t expect = 0) {
    Bytes sig(size_t(e.GetMaxSignatureLength()));
    int32_t n = int32_t(sig.size());
    EXPECT_EQ(e.SignData(data.data(), int32_t(data.size()), sig.data(), n, u""), expect);
    sig.resize(expect == 0 ? size_t(n) : 0);
    return sig;
  }
  // A later call with the same name replaces the earlier file, so a path is good only until that
  // name is used again.
  std::string File(const std::string& name, const void* p, size_t n) {
    std::string path = dir_ + "/" + name;
    WriteBytes(path, p, n);
    return path;
  }
  // -noverify skips the check of the signer's certificate chain, so a 0 here speaks only for the
  // signature over kData. extra can supply a certificate that the message lacks.
  int OpenSslVerify(const TKind& k, const Bytes& sig, const std::string& extra = "") {
    std::string s = File("sig.p7s", sig.data(), sig.size()), d = File("data.bin", kData.data(), kData.size());
    return Shell(std::string("openssl cms ") + k.engine + "-verify -binary -noverify -inform DER -in " + s +
                 " -content " + d + " " + extra + " -out /dev/null");
  }
  // Files under the folder, the certificate stores left out: roots the user consented to are
  // stored there when a chain is first checked.
  static size_t FilesUnder(const std::string& dir) {
    // With an error code passed in, a folder that cannot be opened gives an end iterator, so a
    // missing folder counts as 0 files.
    size_t n = 0;
    std::error_code ec;
    for (auto& f : std::filesystem::recursive_directory_iterator(dir, ec))
      if (f.is_regular_file() && f.path().string().find("/stores/") == std::string::npos) ++n;
    return n;
  }

  static inline std::string dir_;
  static inline plat::HMODULE kept_ = nullptr;
  static inline TIdentityMaker* maker_ = nullptr;
  static inline TIdentity rsa_, gost_, partner1_, partner2_, rsaDisk_, gostDisk_, plainDisk_, victim_, attacker_;
};

struct TSigner {
  const char* what;
  const TKind* kind;
  TIdentity* id;
  std::u16string location;  // "" names the container by the CN
};

TEST_F(EngineMessages, DetachedSignaturesVerifyWithOpenSslAndTheEngine) {
  std::u16string keys = u"DISK:" + plat::Utf8ToUtf16(dir_ + "/keys");
  // Filling the table already makes the identities, so the partners' certificates are in the
  // folder before the first engine builds its stores.
  const TSigner signers[] = {{"RSA container", &kRsa, &Rsa(), u""},
                             {"GOST container", &kGost, &Gost(), u""},
                             {"RSA disk key", &kRsa, &RsaDisk(), keys},
                             {"GOST disk key", &kGost, &GostDisk(), keys},
                             {"RSA disk key without password", &kRsa, &PlainDisk(),
                              u"DISK:" + plat::Utf8ToUtf16(dir_ + "/plain")}};
  for (const TSigner& s : signers) {
    SCOPED_TRACE(s.what);
    auto e = EngineFor(*s.kind, *s.id, s.location);
    Bytes sig = Sign(*e, kData);
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(OpenSslVerify(*s.kind, sig), 0);
    char16_t uid[256] = {};
    EXPECT_EQ(e->VerifyData(kData.data(), int32_t(kData.size()), sig.data(), int32_t(sig.size()), uid), 0);
    EXPECT_EQ(std::u16string(uid), s.id->cn);
    // One added character must be enough to break the signature.
    std::string other = kData + ".";
    EXPECT_NE(e->VerifyData(other.data(), int32_t(other.size()), sig.data(), int32_t(sig.size()), uid), 0);
  }
}

TEST_F(EngineMessages, SignatureWithoutCertificateNeedsTheSignersCertificate) {
  auto e = EngineFor(kRsa, Rsa(), u"");
  Set(*e, cpIncludeSignerCert, u"no");
  Bytes sig = Sign(*e, kData);
  // Without the signer's certificate in the message OpenSSL has nothing to check with. Naming it
  // through -certfile makes the same bytes verify, so only the certificate was left out.
  EXPECT_NE(OpenSslVerify(kRsa, sig), 0);
  EXPECT_EQ(OpenSslVerify(kRsa, sig, "-certfile " + Rsa().certPem), 0);
}

TEST_F(EngineMessages, EnvelopesOpenWithOpenSslAndTheEngine) {
  struct TCase {
    const char* what;
    const TKind* kind;
    TIdentity* self;
    std::u16string recipients;
    // In the rows with several recipients this is not the engine's own user, so OpenSSL's success
    // shows that the envelope opens for another recipient too.
    TIdentity* opener;  // a recipient whose key OpenSSL uses
    std::u16string location;
  } cases[] = {
      {"RSA, one recipient", &kRsa, &Rsa(), u"RSA User", &Rsa(), u""},
      {"RSA, three recipients", &kRsa, &Rsa(), u"Partner One;RSA User;Partner Two", &Partner2(), u""},
      {"GOST, one recipient", &kGost, &Gost(), u"GOST User", &Gost(), u""},
      {"RSA disk key", &kRsa, &RsaDisk(), u"Disk RSA;Partner One", &Partner1(),
       u"DISK:" + plat::Utf8ToUtf16(dir_ + "/keys")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = EngineFor(*c.kind, *c.self, c.location);
    // EncodeData works in place: the buffer must hold the text plus the largest addition, and n
    // goes in as the text length and comes out as the envelope length.
    Bytes buf(kData.size() + size_t(e->GetMaxEncodeAddition()));
    std::copy(kData.begin(), kData.end(), buf.begin());
    int32_t n = int32_t(kData.size());
    ASSERT_EQ(e->EncodeData(buf.data(), n, c.recipients.c_str()), 0);
    ASSERT_GT(n, int32_t(kData.size()));
    std::string env = File("env.p7m", buf.data(), size_t(n));
    std::string out = dir_ + "/opened.bin";
    EXPECT_EQ(Shell(std::string("openssl cms ") + c.kind->engine + "-decrypt -binary -inform DER -in " + env +
                    " -recip " + c.opener->certPem + " -inkey " + c.opener->keyPem + " -out " + out),
              0);
    Bytes opened = ReadBytes(out);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), kData);

    // Decoding also works in place and shrinks n back to the text length; a null UID argument is
    // accepted.
    ASSERT_EQ(e->DecodeData(buf.data(), n, nullptr), 0);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), kData);
  }
}

TEST_F(EngineMessages, RecipientsComeFromTheArgumentOrTheParameter) {
  // Called for its side effect: the partner's certificate must be in the folder before the engine
  // is built.
  Partner1();
  auto e = EngineFor(kRsa, Rsa(), u"");
  Set(*e, cpEncryptForUID, u"");
  Bytes buf(kData.size() + 5120);
  std::copy(kData.begin(), kData.end(), buf.begin());
  int32_t n = int32_t(kData.size());
  // Neither null nor an empty argument finds a recipient while the parameter is empty, giving 29;
  // a name without a certificate gives 11. buf and n are not refilled between the calls, so the
  // encryption below relies on refusals leaving them alone.
  EXPECT_EQ(e->EncodeData(buf.data(), n, nullptr), 29);
  EXPECT_EQ(e->EncodeData(buf.data(), n, u""), 29);
  EXPECT_EQ(e->EncodeData(buf.data(), n, u"Nobody"), 11);
  Set(*e, cpEncryptForUID, u"Partner One");
  // The empty argument now falls back to the parameter.
  ASSERT_EQ(e->EncodeData(buf.data(), n, u""), 0);
  // Encrypted for the partner only: the current user cannot open it.
  EXPECT_NE(e->DecodeData(buf.data(), n, nullptr), 0);
}

TEST_F(EngineMessages, SignatureUnderALookAlikeCertificateDoesNotVerify) {
  Victim();  // the genuine certificate is the partners'
  // Signed with the attacker's key; the message carries the attacker's certificate, which has
  // the issuer and serial number of the victim's certificate in the local store.
  auto attacker = EngineFor(kRsa, Attacker(), u"FIXED_NAME:Attacker");
  // The signing engine gets an empty partners' folder, so the genuine certificate with the same
  // issuer and serial number is not there while it signs.
  std::filesystem::create_directories(dir_ + "/attacker");
  Set(*attacker, cpAbonentDir, plat::Utf8ToUtf16(dir_ + "/attacker"));
  Bytes forged = Sign(*attacker, kData);
  ASSERT_FALSE(forged.empty());
  EXPECT_EQ(OpenSslVerify(kRsa, forged), 0) << "the signature itself is sound";

  auto checker = EngineFor(kRsa, Rsa(), u"");
  char16_t uid[256] = {};
  // OpenSSL accepts the same bytes because the embedded certificate matches the key. The engine
  // must not let that certificate stand in for the local one, and it reports no signer name along
  // with code 7.
  EXPECT_EQ(checker->VerifyData(kData.data(), int32_t(kData.size()), forged.data(), int32_t(forged.size()), uid), 7);
  EXPECT_EQ(std::u16string(uid), u"");

  auto victim = EngineFor(kRsa, Victim(), u"");
  Bytes genuine = Sign(*victim, kData);
  // The control case: the same checker accepts the real key's signature, so the refusal is not
  // caused by a broken partner entry.
  EXPECT_EQ(checker->VerifyData(kData.data(), int32_t(kData.size()), genuine.data(), int32_t(genuine.size()), uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Victim");
}

TEST_F(EngineMessages, ContainerWithAnotherKeyIsRefused) {
  Rsa();  // its container holds another key than the partner's certificate
  auto e = EngineFor(kRsa, Partner1(), u"FIXED_NAME:RSA User");
  // 87 reports that the key in the container does not belong to the user's certificate, so no
  // signature is produced.
  Sign(*e, kData, 87);
}

// Calls the wrapper functions without the engine's methods around them. Ident fills the
// identifiers from the engine's parameters, so both levels work for the same user and folders.
class WrapperMessages : public EngineMessages {
 protected:
  TPubKeyIdentifiers Ident(TCryptoAPI20Engine& e) {
    TPubKeyIdentifiers id;
    FillPubKeyIdentifiers(e, id, true, 0);
    return id;
  }
};

TEST_F(WrapperMessages, AttachedSignatureIsMadeInPlaceAndRemovedAfterVerification) {
  for (const TSigner& s : {TSigner{"RSA", &kRsa, &Rsa(), u""}, TSigner{"GOST", &kGost, &Gost(), u""}}) {
    SCOPED_TRACE(s.what);
    auto e = EngineFor(*s.kind, *s.id, s.location);
    // The pointer is borrowed: the wrapper belongs to the engine's cache and is not deleted here.
    TCryptoAPI20_DLL* dll = nullptr;
    ASSERT_EQ(e->GetCryptoAPI(true, dll, false), 0);
    TPubKeyIdentifiers id = Ident(*e);
    // The OIDs of SHA-256 for the RSA key and of the 256-bit GOST R 34.11-2012 hash for the GOST
    // key.
    std::string hash = s.kind == &kRsa ? "2.16.840.1.101.3.4.2.1" : "1.2.643.7.1.1.2.2";
    Bytes buf(kData.begin(), kData.end());
    buf.resize(kData.size() + 8192);
    uint32_t size = uint32_t(kData.size());
    // Too little room: 5 with the size needed, the data untouched.
    ASSERT_EQ(AddSign(*dll, buf.data(), size, 100, id, hash, 5, 60, true, false, false, 0), 5);
    EXPECT_GT(size, 100u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + kData.size()), kData);
    // size is the data length on the way in and the result or needed length on the way out, so it
    // must be set again after the refused call.
    size = uint32_t(kData.size());
    ASSERT_EQ(AddSign(*dll, buf.data(), size, uint32_t(buf.size()), id, hash, 5, 60, true, false, false, 0), 0);
    std::string signedFile = File("attached.p7s", buf.data(), size);
    EXPECT_EQ(Shell(std::string("openssl cms ") + s.kind->engine + "-verify -noverify -binary -inform DER -in " +
                    signedFile + " -out " + dir_ + "/content.bin"),
              0);
    Bytes content = ReadBytes(dir_ + "/content.bin");
    EXPECT_EQ(std::string(content.begin(), content.end()), kData);

    std::u16string signer;
    // Checks and strips in one call: size falls back to the text length, and the signer is
    // returned by name.
    ASSERT_EQ(RemoveSign(*dll, buf.data(), size, id, signer), 0);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), kData);
    EXPECT_EQ(signer, s.id->cn);
  }
}

TEST_F(WrapperMessages, RawSignatureIsTheKeysSignatureOfTheHash) {
  auto e = EngineFor(kRsa, Rsa(), u"");
  TCryptoAPI20_DLL* dll = nullptr;
  ASSERT_EQ(e->GetCryptoAPI(true, dll, false), 0);
  TPubKeyIdentifiers id = Ident(*e);
  Bytes sig(512);
  // Ten bytes cannot hold the signature, so the answer is 5. n is both capacity and result, which
  // is why it is set again before the real call.
  int32_t n = 10;
  EXPECT_EQ(PureSignBuffer(*dll, kData.data(), uint32_t(kData.size()), sig.data(), n, id, true, 5, 60, "", false), 5);
  n = int32_t(sig.size());
  // The flag after id asks for the reversed byte order. The empty hash name selects SHA-1 for this
  // provider, as the -sha1 check below confirms.
  ASSERT_EQ(PureSignBuffer(*dll, kData.data(), uint32_t(kData.size()), sig.data(), n, id, true, 5, 60, "", false), 0);
  // Byte-reversed, the CryptoAPI signature is the PKCS#1 signature OpenSSL checks.
  std::string s = File("raw.sig", sig.data(), size_t(n)), d = File("data.bin", kData.data(), kData.size());
  EXPECT_EQ(Shell("openssl x509 -in " + Rsa().certPem + " -pubkey -noout > " + dir_ + "/pub.pem && openssl dgst -sha1 "
                  "-verify " + dir_ + "/pub.pem -signature " + s + " " + d),
            0);

  auto g = EngineFor(kGost, Gost(), u"");
  ASSERT_EQ(g->GetCryptoAPI(true, dll, false), 0);
  // dll now points to the GOST wrapper, so the identifiers must be filled again from the GOST
  // engine.
  id = Ident(*g);
  n = int32_t(sig.size());
  ASSERT_EQ(PureSignBuffer(*dll, kData.data(), uint32_t(kData.size()), sig.data(), n, id, false, 5, 60, "", false), 0);
  // A GOST signature with a 256-bit key is two numbers of 32 bytes each.
  EXPECT_EQ(n, 64);
}

TEST_F(WrapperMessages, TooSmallSignatureBufferReportsTheSizeNeeded) {
  auto e = EngineFor(kRsa, Rsa(), u"");
  TCryptoAPI20_DLL* dll = nullptr;
  ASSERT_EQ(e->GetCryptoAPI(true, dll, false), 0);
  TPubKeyIdentifiers id = Ident(*e);
  Bytes sig(8192);
  int32_t n = 100;
  EXPECT_EQ(SignBuffer(*dll, kData.data(), uint32_t(kData.size()), sig.data(), n, id, "2.16.840.1.101.3.4.2.1", 5, 60,
                       "", true, false),
            5);
  EXPECT_GT(n, 100);
  // Unlike PureSignBuffer, this function does not accept an empty hash name and answers 10.
  EXPECT_EQ(SignBuffer(*dll, kData.data(), uint32_t(kData.size()), sig.data(), n, id, "", 5, 60, "", true, false), 10);
}

class SigningKeyCache : public EngineMessages {
 protected:
  // The prompt globals outlive a test, so a wrong password or a refusal set by one must not reach
  // the next.
  void SetUp() override {
    gPrompts = 0;
    gGivePassword = true;
    gPasswordGiven = u"Secret-1";
  }
  // The engine uses the password-protected disk key and starts with nothing cached, so its first
  // signature has to prompt.
  std::unique_ptr<TCryptoAPI20Engine> DiskEngine() {
    auto e = EngineFor(kRsa, RsaDisk(), u"DISK:" + plat::Utf8ToUtf16(dir_ + "/keys"));
    e->ResetAllKeys();
    return e;
  }
};

TEST_F(SigningKeyCache, KeyIsReusedWithinItsTimeOutsAndAskedForAgainAfter) {
  auto e = DiskEngine();
  Set(*e, cpKeyRequestTimeOut, u"60");
  // The load time-out of 60 seconds is far off, so the 1.3 second sleep below can exceed only this
  // last-use limit of 1 second.
  Set(*e, cpLastOperationTimeOut, u"1");
  Sign(*e, kData);
  Sign(*e, kData);
  EXPECT_EQ(gPrompts, 1) << "the second signature reuses the key";
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  Sign(*e, kData);
  EXPECT_EQ(gPrompts, 2) << "past the last-use time-out the key is opened again";

  Set(*e, cpLastOperationTimeOut, u"0");
  Sign(*e, kData);
  Sign(*e, kData);
  // Two more prompts for two signatures bring the count from 2 to 4.
  EXPECT_EQ(gPrompts, 4) << "a time-out of 0 opens the key for every signature";

  Set(*e, cpLastOperationTimeOut, u"30");
  Sign(*e, kData);
  e->ResetAllKeys();
  Sign(*e, kData);
  // Nothing was cached under the time-out of 0, so the first signature prompts, and the reset
  // makes the second one prompt too: 4 plus 2.
  EXPECT_EQ(gPrompts, 6) << "ClearCash drops the key";
}

// A prompt that outlasts the sweep interval and calls the engine meanwhile: the sweep runs
// while the prompt holds the wrapper's key lock, then the prompt asks the engine for the
// current UID (a wrapper lookup). The sweep skips the busy wrapper and holds no cache lock.
TCryptoAPI20Engine* gReentrant = nullptr;
std::u16string gReentrantUID;

plat::BOOL32 ZRS_STDCALL SlowReentrantPrompt(const char16_t* text, char16_t* buf, int32_t size) {
  // The sweep runs on a second thread because the prompting thread holds the key lock. Joining it
  // here turns a sweep that waits for that lock into a visible hang.
  std::thread sweep([] { SweepCachedKeys(); });
  sweep.join();
  char16_t uid[512] = {};
  // The name is recorded only when the lookup succeeds, so the test can tell a refused lookup from
  // a completed one.
  if (gReentrant && gReentrant->GetCurrentUID(uid) == 0) gReentrantUID = uid;
  return AskPassword(text, buf, size);
}

TEST_F(SigningKeyCache, SweepDuringAPromptThatCallsTheEngineSkipsTheBusyWrapper) {
  auto e = DiskEngine();
  Set(*e, cpLastOperationTimeOut, u"30");
  e->SetPasswordRequestEx(SlowReentrantPrompt);
  gReentrant = e.get();
  gReentrantUID.clear();
  Sign(*e, kData);
  // Cleared before the engine goes away, so a later prompt cannot follow a dangling pointer.
  gReentrant = nullptr;
  EXPECT_EQ(gPrompts, 1);
  EXPECT_EQ(gReentrantUID, u"Disk RSA");
  // The key opened during the prompt stays cached: the sweep left the busy wrapper alone.
  TCryptoAPI20_DLL* dll = nullptr;
  ASSERT_EQ(e->GetCryptoAPI(true, dll, false), 0);
  // A nonzero FSignCryptoProv is the open provider context of the cached key.
  EXPECT_NE(dll->FSignCryptoProv, 0u);
  SweepCachedKeys();
  EXPECT_NE(dll->FSignCryptoProv, 0u) << "not expired";
  e->SetPasswordRequestEx(AskPassword);
}

// The caller's stated capacity is the limit of the signature's write: guard bytes after it stay
// untouched; a buffer below the longest signature gets 5 and that size, and asks for no password.
TEST_F(SigningKeyCache, SignatureBufferIsNeverWrittenPastItsCapacity) {
  auto e = DiskEngine();
  Set(*e, cpLastOperationTimeOut, u"30");
  const Bytes full = Sign(*e, kData);
  ASSERT_FALSE(full.empty());
  const int32_t exact = int32_t(full.size());
  const int32_t longest = e->GetMaxSignatureLength();
  ASSERT_LT(exact, longest);
  // With the cached key dropped, any attempt to open it would show up as a prompt.
  e->ResetAllKeys();
  gPrompts = 0;
  // Zero and negative capacities are refused alike; the single byte shows that nothing is written
  // even there.
  for (int32_t capacity : {0, -1}) {
    int32_t n = capacity;
    uint8_t one = 0x5A;
    EXPECT_EQ(e->SignData(kData.data(), int32_t(kData.size()), &one, n, u""), 5) << capacity;
    EXPECT_EQ(n, e->GetMaxSignatureLength());
    EXPECT_EQ(one, 0x5A);
  }
  EXPECT_EQ(gPrompts, 0) << "no key is opened for a buffer without room";
  const size_t kGuard = 64;
  // The check compares the capacity with the longest possible signature, not the actual one. A
  // buffer of exactly the right size is therefore still refused with 5 and the longest size, while
  // one of the longest size succeeds and n drops to the exact length. longest must stay last,
  // because it is the one case that prompts.
  for (int32_t capacity : {16, exact - 1, exact, longest - 1, longest}) {
    Bytes buf(size_t(capacity) + kGuard, 0xA5);
    int32_t n = capacity;
    const int32_t r = e->SignData(kData.data(), int32_t(kData.size()), buf.data(), n, u"");
    EXPECT_EQ(r, capacity < longest ? 5 : 0) << capacity;
    EXPECT_EQ(n, capacity < longest ? longest : exact) << capacity;
    for (size_t i = size_t(capacity); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << capacity << " at " << i;
    if (capacity < longest) {
      for (int32_t i = 0; i < capacity; ++i) ASSERT_EQ(buf[size_t(i)], 0xA5) << "nothing written";
      EXPECT_EQ(gPrompts, 0) << "no password for a buffer that may be too small: " << capacity;
    }
  }
}

// The container name a provider context names.
std::string ContextContainer(TCryptoAPI20_DLL& dll, HCRYPTPROV prov) {
  // The first call asks for the length and the second fetches the name. That length includes the
  // closing zero, so the string is cut at it; a failed call gives an empty name.
  DWORD n = 0;
  if (!dll.Advapi()->CryptGetProvParam(prov, PP_CONTAINER, nullptr, &n, 0)) return {};
  std::string name(n, '\0');
  if (!dll.Advapi()->CryptGetProvParam(prov, PP_CONTAINER, reinterpret_cast<BYTE*>(name.data()), &n, 0)) return {};
  name.resize(std::strlen(name.c_str()));
  return name;
}

// "VERIFY_CONTEXT": the cached key is a copy in a context of its own, which signs as the
// container's key does.
TEST_F(SigningKeyCache, VerifyContextMethodCachesACopyOfTheKey) {
  // The empty method caches the container's own context. The keyword is given in lower case here,
  // so its case does not matter.
  for (const char16_t* method : {u"", u"verify_context"}) {
    auto e = EngineFor(kRsa, Rsa(), u"");
    Set(*e, cpLastOperationTimeOut, u"30");
    Set(*e, cpCashMethod, method);
    e->ResetAllKeys();
    const Bytes sig = Sign(*e, kData);
    EXPECT_EQ(OpenSslVerify(kRsa, sig, "-certfile " + Rsa().certPem), 0);
    TCryptoAPI20_DLL* dll = nullptr;
    ASSERT_EQ(e->GetCryptoAPI(true, dll, false), 0);
    ASSERT_NE(dll->FSignCryptoProv, 0u);
    const std::string cached = ContextContainer(*dll, dll->FSignCryptoProv);
    // The copy lives in a container whose name begins with the original name but is longer, while
    // the default method must show the original name itself.
    if (*method)
      EXPECT_TRUE(cached != "RSA User" && cached.rfind("RSA User", 0) == 0) << cached;
    else
      EXPECT_EQ(cached, "RSA User");
    e->ResetAllKeys();
    Set(*e, cpCashMethod, u"");
  }
}

TEST_F(SigningKeyCache, DiskKeyFailuresAreReportedAndCacheNothing) {
  auto e = DiskEngine();
  gPasswordGiven = u"wrong";
  // A wrong password gives 99 and a declined prompt 92.
  Sign(*e, kData, 99);
  gGivePassword = false;
  Sign(*e, kData, 92);
  gGivePassword = true;
  gPasswordGiven = u"Secret-1";
  Sign(*e, kData);
  // One prompt for each of the three signatures: a wrong password is not asked for again within
  // the same call, and neither failure leaves a key behind.
  EXPECT_EQ(gPrompts, 3);
  Set(*e, cpLastOperationTimeOut, u"30");
}

TEST_F(SigningKeyCache, DecryptedDiskKeyNeverReachesTheDisk) {
  std::string home = dir_ + "/capi";
  // Only the number of files is compared, so a key file written at any point and left there would
  // raise it.
  size_t before = FilesUnder(home);
  {
    auto e = DiskEngine();
    Set(*e, cpLastOperationTimeOut, u"30");
    Sign(*e, kData);  // the key stays cached
    EXPECT_EQ(FilesUnder(home), before);
    gPasswordGiven = u"wrong";
    e->ResetAllKeys();
    Sign(*e, kData, 99);
    EXPECT_EQ(FilesUnder(home), before);
  }
  // A process that dies while it holds the decrypted key leaves nothing behind either.
  gPasswordGiven = u"Secret-1";
  // No other thread may hold a lock across the fork.
  StopKeyCacheManagerThread();
  // The child gets a copy of the calling thread alone, so a lock held by any other thread would
  // stay locked in it for good. That is why the cache thread is stopped before and restarted in
  // the parent.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto e = DiskEngine();
    Set(*e, cpLastOperationTimeOut, u"30");
    Bytes sig(8192);
    int32_t n = int32_t(sig.size());
    int32_t r = e->SignData(kData.data(), int32_t(kData.size()), sig.data(), n, u"");
    // The child runs no gtest assertions and reports through its exit code; 42 is unlikely to come
    // from an ordinary failure.
    _exit(r == 0 ? 42 : 1);  // no clean-up of any kind
  }
  StartKeyCacheManagerThread();
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(FilesUnder(home), before);
}

TEST_F(SigningKeyCache, TimeOutRules) {
  TCryptoAPI20_DLL c(u"");
  // One fixed time serves every case, so the ages of 10 seconds since loading and 3 since last use
  // are exact and no sleeping is needed.
  auto now = TCryptoAPI20_DLL::TKeyClock::now();
  c.LastLoadKeyTime = now - std::chrono::seconds(10);
  c.LastKeyRequestTime = now - std::chrono::seconds(3);
  c.PreviousLoadKeyTimeOut = 60;
  c.PreviousKeyRequestTimeOut = 5;
  struct {
    // The shorter of the current and the earlier time-out decides. With req 5 and prevReq 2, a
    // last use 3 seconds ago is already too old. With load 60 and prevLoad 9, a key loaded 10
    // seconds ago has expired.
    int32_t req, load, prevReq, prevLoad;
    bool expired;
  } cases[] = {
      {5, 60, 5, 60, false},  // within both
      {0, 60, 5, 60, true},   // caching off
      {5, 0, 5, 60, true},
      {2, 60, 5, 60, true},   // last use 3 s ago
      {5, 9, 5, 60, true},    // loaded 10 s ago
      {5, 60, 2, 60, true},   // the shorter time-out in force when last used
      {5, 60, 5, 9, true},    // ... or when loaded
      {5, 60, 0, 60, true},
  };
  for (const auto& k : cases) {
    c.PreviousKeyRequestTimeOut = k.prevReq;
    c.PreviousLoadKeyTimeOut = k.prevLoad;
    EXPECT_EQ(IsKeyTimeOut(c, now, k.req, k.load), k.expired) << k.req << " " << k.load << " " << k.prevReq << " "
                                                               << k.prevLoad;
  }
}

TEST_F(SigningKeyCache, SweepDropsExpiredKeysAndTheThreadStopsWithTheCache) {
  auto e = EngineFor(kRsa, Rsa(), u"");
  Set(*e, cpLastOperationTimeOut, u"1");
  Sign(*e, kData);
  TCryptoAPI20_DLL* dll = nullptr;
  ASSERT_EQ(e->GetCryptoAPI(true, dll, false), 0);
  EXPECT_TRUE(KeyCacheManagerThreadRunning());
  EXPECT_NE(dll->FSignCryptoProv, 0u);
  ResetCacheKeyOnTimeOut(*dll, TCryptoAPI20_DLL::TKeyClock::now(), dll->LastReq, dll->LastLoad);
  EXPECT_NE(dll->FSignCryptoProv, 0u) << "not expired yet";
  // Passing a time 2 seconds ahead exceeds the 1 second limit without waiting. The sweep logic
  // takes the time as an argument for this reason.
  ResetCacheKeyOnTimeOut(*dll, TCryptoAPI20_DLL::TKeyClock::now() + std::chrono::seconds(2), dll->LastReq, dll->LastLoad);
  EXPECT_EQ(dll->FSignCryptoProv, 0u);
  EXPECT_EQ(dll->FCacheContextCount, 0);
  StopKeyCacheManagerThread();
  EXPECT_FALSE(KeyCacheManagerThreadRunning());
  // The thread is started again so that later tests find the cache as it was.
  StartKeyCacheManagerThread();
  EXPECT_TRUE(KeyCacheManagerThreadRunning());
}

TEST_F(SigningKeyCache, CachedKeyOutlivesOperationsWithoutContextReferences) {
  // advapi32 without CryptContextAddRef: the engine counts references itself, and giving an
  // operation's reference back must not close the context the cache still holds.
  TCryptoAPI20_DLL dll(kRsa.provider);
  // Only this wrapper's function pointer is cleared. The test builds its own object so that the
  // shared wrapper of other engines keeps the real function.
  dll.Advapi()->CryptContextAddRef = nullptr;
  auto e = EngineFor(kRsa, Rsa(), u"");
  TPubKeyIdentifiers id;
  FillPubKeyIdentifiers(*e, id, true, 0);
  Bytes sig(8192);
  for (int i = 0; i < 3; ++i) {
    int32_t n = int32_t(sig.size());
    ASSERT_EQ(SignBuffer(dll, kData.data(), uint32_t(kData.size()), sig.data(), n, id, "2.16.840.1.101.3.4.2.1", 30, 60,
                         "", true, false),
              0)
        << i;
    // Three signatures leave the count at 1, the cache's own reference, so each operation gives
    // back exactly what it took.
    EXPECT_EQ(dll.FCacheContextCount, 1);
  }
  ReleaseCachedSignKey(dll);
  EXPECT_EQ(dll.FCacheContextCount, 0);
  EXPECT_TRUE(dll.FSignCryptoProvReferenseList.empty());
}

TEST_F(SigningKeyCache, EngineObjectsAnswerOnlyTheirOwnPasswordQuestions) {
  // Two engines share one wrapper; the one without a callback never reaches the other's.
  auto asking = DiskEngine();
  // Both engines have the same parameters and so the same wrapper, yet the callback must stay with
  // the object it was set on.
  auto silent = DiskEngine();
  silent->SetPasswordRequestEx(nullptr);
  // The on-screen keyboard, where it is present, declines.
  std::string script = File("keyboard.txt", "answer = 1\n", 11);
  setenv("ZRS_ZRVK_SCRIPT", script.c_str(), 1);
  Bytes sig(8192);
  int32_t n = int32_t(sig.size());
  int32_t r = silent->SignData(kData.data(), int32_t(kData.size()), sig.data(), n, u"");
  unsetenv("ZRS_ZRVK_SCRIPT");
  EXPECT_EQ(gPrompts, 0);
  // With no callback and the keyboard declining, the result is the same 92 as for a refused
  // prompt.
  EXPECT_EQ(r, 92);
  Sign(*asking, kData);
  EXPECT_EQ(gPrompts, 1);
}

}  // namespace
}  // namespace zrs

namespace zrs {
namespace {

using namespace capitest;

// Reuses the identities and helpers under a suite name of its own, and with it a fresh folder. The
// prompt globals are not reset here, so a test that counts prompts sets them itself.
class PartnerCertificates : public EngineMessages {};

TEST_F(PartnerCertificates, IncludeCopiesUnderTheUIDAndRetiresOlderFiles) {
  // A separate folder keeps the renamed and removed files away from the partners' folder that
  // other tests share.
  std::string place = dir_ + "/partners";
  std::filesystem::create_directories(place);
  auto e = EngineFor(kRsa, Rsa(), u"");
  Set(*e, cpAbonentDir, plat::Utf8ToUtf16(place));
  std::u16string source = plat::Utf8ToUtf16(Partner1().certDer);
  ASSERT_EQ(e->IncludePublicKey(source.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(place + "/Partner One.cer"));
  ASSERT_EQ(e->IncludePublicKey(source.c_str()), 0);
  // The second copy takes the next free name; the first is retired.
  EXPECT_TRUE(std::filesystem::exists(place + "/Partner One0.cer"));
  EXPECT_TRUE(std::filesystem::exists(place + "/Partner One.old"));
  EXPECT_FALSE(std::filesystem::exists(place + "/Partner One.cer"));
  // A missing source file gives 15.
  EXPECT_EQ(e->IncludePublicKey(u"/no/such/file.cer"), 15);

  // Partners' certificates are encrypted for at once.
  Bytes buf(kData.size() + 5120);
  std::copy(kData.begin(), kData.end(), buf.begin());
  int32_t n = int32_t(kData.size());
  EXPECT_EQ(e->EncodeData(buf.data(), n, u"Partner One"), 0);

  EXPECT_EQ(e->RemoveCertificate(u"RSA User"), 33) << "the user's own certificate stays";
  EXPECT_EQ(e->RemoveCertificate(u"Partner One"), 0);
  EXPECT_FALSE(std::filesystem::exists(place + "/Partner One0.cer"));
  // The successful encryption replaced the text in buf and enlarged n, so both are restored before
  // the next call.
  n = int32_t(kData.size());
  std::copy(kData.begin(), kData.end(), buf.begin());
  // After the removal the partner is as unknown as a name that never existed, without any reload
  // by the caller.
  EXPECT_EQ(e->EncodeData(buf.data(), n, u"Partner One"), 11);
}

TEST_F(PartnerCertificates, UIDThatIsNoFileNameIsRefused) {
  std::string place = dir_ + "/partners2";
  std::filesystem::create_directories(place);
  // The escaped slashes stay part of the common name, which becomes ../../evil; used as a file
  // name it would lead out of the partners' folder.
  std::string cmd = "(cd " + dir_ + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout evil.key -out evil.pem -days 3"
                    " -subj '/CN=..\\/..\\/evil' && openssl x509 -in evil.pem -outform DER -out evil.cer) 2>/dev/null";
  ASSERT_EQ(Shell(cmd), 0);
  auto e = EngineFor(kRsa, Rsa(), u"");
  Set(*e, cpAbonentDir, plat::Utf8ToUtf16(place));
  std::u16string source = plat::Utf8ToUtf16(dir_ + "/evil.cer");
  // The name is refused with 14, and the folder must still be empty afterwards, so nothing is
  // copied before the check.
  EXPECT_EQ(e->IncludePublicKey(source.c_str()), 14);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/evil.cer.cer"));
  EXPECT_TRUE(std::filesystem::is_empty(place));
}

TEST_F(PartnerCertificates, UpdatingTheUsersOwnUIDClearsTheKeyCache) {
  Partner2();
  gPrompts = 0;
  gGivePassword = true;
  gPasswordGiven = u"Secret-1";
  auto e = EngineFor(kRsa, RsaDisk(), u"DISK:" + plat::Utf8ToUtf16(dir_ + "/keys"));
  Set(*e, cpLastOperationTimeOut, u"30");
  e->ResetAllKeys();
  Sign(*e, kData);
  // Refreshing the user's own certificate drops the cached key although its 30 seconds have not
  // passed, so the next signature prompts a second time.
  EXPECT_EQ(e->UpdateCertificateCash(u"Disk RSA"), 0);
  Sign(*e, kData);
  EXPECT_EQ(gPrompts, 2);
  EXPECT_EQ(e->UpdateCertificateCash(u"Partner Two"), 0);
  // An unknown name gives 11 and an empty one 20.
  EXPECT_EQ(e->UpdateCertificateCash(u"Nobody"), 11);
  EXPECT_EQ(e->UpdateCertificateCash(u""), 20);
}

TEST_F(EngineMessages, AttachedSignaturesMadeInPlaceOpenWithOpenSslAndComeOffAgain) {
  for (const auto& [kind, id] : {std::pair{&kRsa, &Rsa()}, std::pair{&kGost, &Gost()}}) {
    SCOPED_TRACE(kind->name);
    auto e = EngineFor(*kind, *id, u"");
    std::string buf = kData;
    int32_t n = int32_t(kData.size());
    // The signature is added in place, so the buffer needs the largest addition on top of the
    // text.
    buf.resize(kData.size() + size_t(e->GetMaxSignAddition()));
    // The UID argument is not the signer: the engine's own key signs.
    ASSERT_EQ(e->AddSign(buf.data(), n, u"Partner One"), 0);
    ASSERT_GT(size_t(n), kData.size());
    std::string msg = File("attached.p7m", buf.data(), size_t(n));
    ASSERT_EQ(Shell(std::string("openssl cms ") + kind->engine + "-verify -binary -noverify -inform DER -in " + msg +
                    " -out " + dir_ + "/content.bin"),
              0);
    Bytes content = ReadBytes(dir_ + "/content.bin");
    EXPECT_EQ(std::string(content.begin(), content.end()), kData);
    // The UID argument is an input: the signer is checked, never written into it.
    char16_t uid[256] = u"Z";
    ASSERT_EQ(e->RemoveSignature(buf.data(), n, uid), 0);
    EXPECT_EQ(buf.substr(0, size_t(n)), kData);
    EXPECT_EQ(std::u16string(uid), u"Z");
  }
  // Room for less than the message: 5 and the size it needs, the data untouched.
  auto e = EngineFor(kRsa, Rsa(), u"");
  std::string buf = kData;
  int32_t n = int32_t(kData.size());
  // The last argument is the real capacity. It equals the text length here, so there is no room
  // for a signature.
  EXPECT_EQ(e->InternalAddSign(buf.data(), n, 0, false, false, true, int32_t(buf.size())), 5);
  EXPECT_GT(size_t(n), kData.size());
  EXPECT_EQ(buf, kData);
}

// ExportObject kind 61: bit 1 installs the signer's certificate, linked to its key's container,
// when the certificate names no container yet.
TEST_F(EngineMessages, SigningInstallsTheCertificateWhenAsked) {
  // The identity is local and not in a shared slot, because installing its certificate changes the
  // store for good and would affect other tests that use it.
  TIdentity id = maker_->Make(kRsa, u"Installed User", u"Installed User", "0x5001");
  auto e = EngineFor(kRsa, id, u"SYS_REF");
  int32_t size = 0;
  // A null buffer asks only for the size, and works even though the key cannot be found yet.
  ASSERT_EQ(e->ExportSignData(0, kData.data(), int32_t(kData.size()), nullptr, size), 0);
  Bytes sig(static_cast<size_t>(size));
  int32_t n = size;
  // With SYS_REF the container is taken from the certificate's own link. There is none yet and bit
  // 1 is not set, so signing fails.
  EXPECT_NE(e->ExportSignData(0, kData.data(), int32_t(kData.size()), sig.data(), n), 0);
  n = size;
  // The value 2 is bit 1.
  ASSERT_EQ(e->ExportSignData(2, kData.data(), int32_t(kData.size()), sig.data(), n), 0);
  sig.resize(size_t(n));
  EXPECT_EQ(OpenSslVerify(kRsa, sig), 0);
  // Installed: the certificate now names its container without being asked to.
  auto again = EngineFor(kRsa, id, u"SYS_REF");
  n = size;
  // The vector was shortened to the first signature's length, so it is enlarged again before it
  // serves as a buffer of n bytes.
  sig.resize(size_t(size));
  EXPECT_EQ(again->ExportSignData(0, kData.data(), int32_t(kData.size()), sig.data(), n), 0);
}

}  // namespace
}  // namespace zrs
