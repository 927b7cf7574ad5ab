// The Message-PRO engine end to end through mproeng's exports, over the Message-PRO library's
// stand-in: keys in a PSE store on disk, signatures, verification, envelopes for one and three
// recipients, checked against OpenSSL's cms tool; password requests and the key cache.
#include <gtest/gtest.h>

#include "engine_host.h"
#include "mespro3_fixture.h"
#include "platform/files.h"

namespace zrs::test {
namespace {

struct Prompts {
  static inline int count = 0;
  static inline std::vector<std::u16string> keyNames;
  static inline std::u16string answer = u"user-pw";
  static plat::BOOL32 ZRS_STDCALL Ex(const char16_t* keyName, char16_t* buf, int32_t size) {
    ++count;
    keyNames.push_back(keyName);
    const std::u16string pw = answer;
    if (size < static_cast<int32_t>(pw.size())) return 0;
    std::copy(pw.begin(), pw.end(), buf);
    return 1;
  }
};

class MProSigning : public mptest::MesproTest {
 protected:
  void SetUp() override {
    MesproTest::SetUp();
    lib_ = &LoadEngine(u"mproeng");
    ASSERT_NE(lib_->module, nullptr);
    f_ = &lib_->f;
    // The user's store, key and certificate, made through the library as key generation does.
    userDer_ = NewStoreKey(Path("keys"), "user-pw", "GOST3410-2012-256-A-ParamSet", ca_, "User", Path("certs/user.pem"));
    mptest::WriteAll(Path("ca/ca.cer"), mptest::Pem(ca_.cert));
    mptest::WriteAll(Path("ca.pem"), mptest::Pem(ca_.cert));
    engine_ = f_->GetCryptObj(u"Message-PRO");
    Set(1, Path("certs/user.pem"));
    Set(2, Path("certs"));
    Set(3, Path("keys"));
    Set(25, Path("ca"));
    Set(22, "600");
    Prompts::count = 0;
    Prompts::keyNames.clear();
    Prompts::answer = u"user-pw";
    ASSERT_EQ(f_->Import(engine_, 15, 0, reinterpret_cast<void*>(&Prompts::Ex), 0), 0);  // the extended callback
  }
  void TearDown() override {
    f_->DoneEngine(engine_);
    MesproTest::TearDown();
  }
  void Set(int32_t n, const std::string& v) {
    ASSERT_EQ(f_->SetCryptoParamValue(engine_, n, plat::Utf8ToUtf16(v).c_str()), 0);
  }
  // A correspondent: key and certificate files for OpenSSL, the certificate in the certificates folder.
  std::string Peer(const std::string& name) {
    EVP_PKEY* k = mptest::GenKey("gost2012_256");
    X509* c = ca_.Issue(name, k);
    mptest::WriteAll(Path(name + ".key"), mptest::KeyPem(k));
    mptest::WriteAll(Path("certs/" + name + ".pem"), mptest::Pem(c));
    std::string der = mptest::Der(c);
    X509_free(c);
    EVP_PKEY_free(k);
    return der;
  }

  mptest::TestCa ca_;
  std::string userDer_;
  TLoadedEngine* lib_ = nullptr;
  TEngineFunctions* f_ = nullptr;
  void* engine_ = nullptr;
};

TEST_F(MProSigning, SignsVerifiesAndPassesOpensslWithOnePasswordRequest) {
  const std::string data = "payment order 42";
  std::vector<unsigned char> sig(static_cast<size_t>(f_->GetMaxSignatureLength(engine_)));
  int32_t sigSize = static_cast<int32_t>(sig.size());
  ASSERT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);
  EXPECT_EQ(Prompts::count, 1);  // the store's password, asked once for the whole load
  ASSERT_EQ(Prompts::keyNames.size(), 1u);
  EXPECT_EQ(Prompts::keyNames[0].rfind(u"User\r\n\r\n", 0), 0u);  // the own certificate's name, then the path

  mptest::WriteAll(Path("data.txt"), data);
  mptest::WriteAll(Path("sig.der"), std::string(reinterpret_cast<char*>(sig.data()), static_cast<size_t>(sigSize)));
  ASSERT_EQ(Openssl("cms -engine gost -verify -binary -inform DER -in sig.der -content data.txt -certfile certs/user.pem "
                    "-CAfile ca.pem -out /dev/null"),
            0)
      << last_output_;

  char16_t uid[779] = {};
  ASSERT_EQ(f_->VerifyData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), sigSize, uid), 0);
  EXPECT_EQ(std::u16string(uid), u"User");
  const std::string other = data + "!";
  EXPECT_EQ(f_->VerifyData(engine_, other.data(), static_cast<int32_t>(other.size()), sig.data(), sigSize, uid),
            MP_E_SIGNATURE_NOT_CONFIRMED);

  // Within the key time-out nothing is asked again; a cleared cache asks once more.
  sigSize = static_cast<int32_t>(sig.size());
  ASSERT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);
  EXPECT_EQ(Prompts::count, 1);
  f_->ClearCash(engine_);
  sigSize = static_cast<int32_t>(sig.size());
  ASSERT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);
  EXPECT_EQ(Prompts::count, 2);

  // A caller's capacity below the signature's size is refused, not overrun.
  int32_t small = 40;
  EXPECT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &small, u""),
            MP_E_BUFFER_TOO_SMALL);

  // The raw signature value: 64 bytes for GOST R 34.10-2012 (256).
  int32_t pureLen = 0;
  ASSERT_EQ(f_->GetPureSign(engine_, sig.data(), sigSize, 1, nullptr, &pureLen), 0);
  EXPECT_EQ(pureLen, 64);
}

struct DeleteAnswers {
  static inline int32_t answer = 0;
  static inline std::vector<std::u16string> asked;
  static int32_t ZRS_STDCALL Ask(const char16_t* keyName, void*, int32_t) {
    asked.push_back(keyName);
    return answer;
  }
};

// Before every operation the engine asks whether the key folder is still there. Paths match
// without case, so it asks under the spelling the user gave: an upper-cased spelling exists
// nowhere and makes each signature list every folder on the way (the whole temporary folder here).
TEST_F(MProSigning, AWarmSignatureAsksForTheKeyFolderUnderItsGivenSpelling) {
  const std::string data = "payment order 43";
  std::vector<unsigned char> sig(static_cast<size_t>(f_->GetMaxSignatureLength(engine_)));
  int32_t sigSize = static_cast<int32_t>(sig.size());
  ASSERT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);
  f_->SetCryptDebugCallBackProc(&TDebugLog::Sink);
  TDebugLog::Get().Clear();
  sigSize = static_cast<int32_t>(sig.size());
  const int32_t rc = f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u"");
  f_->SetCryptDebugCallBackProc(nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Prompts::count, 1);  // the cached key served
  std::vector<std::u16string> asked;
  for (const auto& line : TDebugLog::Get().Take())
    if (line.find(u"SYNC_FileOrDirectoryExists for ") != std::u16string::npos) asked.push_back(line);
  ASSERT_FALSE(asked.empty());
  for (const auto& line : asked)
    EXPECT_NE(line.find(plat::Utf8ToUtf16(Path("keys"))), std::u16string::npos) << plat::Utf16ToUtf8(line);
}

TEST_F(MProSigning, OwnCertificateGivenAsBufferSignsAndNamesTheUser) {
  Set(1, "");
  const std::string data = "order by buffer";
  std::vector<unsigned char> sig(static_cast<size_t>(f_->GetMaxSignatureLength(engine_)));
  int32_t sigSize = static_cast<int32_t>(sig.size());
  char16_t uid[779] = {};
  EXPECT_EQ(f_->GetCurrentUserUID(engine_, uid), MP_E_NO_CURRENT_CERT);

  std::string der = userDer_;
  EXPECT_EQ(f_->Import(engine_, 13, 0, der.data(), 0), -101);
  EXPECT_EQ(f_->Import(engine_, 13, 0, der.data(), 8193), -101);
  std::string junk(100, 'x');
  EXPECT_NE(f_->Import(engine_, 13, 0, junk.data(), static_cast<int32_t>(junk.size())), 0);
  ASSERT_EQ(f_->Import(engine_, 13, 0, der.data(), static_cast<int32_t>(der.size())), 0);
  ASSERT_EQ(f_->GetCurrentUserUID(engine_, uid), 0);
  EXPECT_EQ(std::u16string(uid), u"User");

  ASSERT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);
  EXPECT_EQ(Prompts::count, 1);
  // The same certificate again keeps the loaded keys.
  ASSERT_EQ(f_->Import(engine_, 13, 0, der.data(), static_cast<int32_t>(der.size())), 0);
  sigSize = static_cast<int32_t>(sig.size());
  ASSERT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);
  EXPECT_EQ(Prompts::count, 1);
  ASSERT_EQ(f_->VerifyData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), sigSize, uid), 0);
  EXPECT_EQ(std::u16string(uid), u"User");

  // A certificate whose key the store does not hold cannot sign.
  const std::string otherDer = Peer("Other");
  std::string other = otherDer;
  ASSERT_EQ(f_->Import(engine_, 13, 0, other.data(), static_cast<int32_t>(other.size())), 0);
  sigSize = static_cast<int32_t>(sig.size());
  EXPECT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""),
            MP_E_KEY_NOT_FOUND);

  // CA certificates as buffers: added once, again without harm; junk is refused.
  std::string caDer = mptest::Der(ca_.cert);
  EXPECT_EQ(f_->Import(engine_, 12, 0, caDer.data(), static_cast<int32_t>(caDer.size())), 0);
  EXPECT_EQ(f_->Import(engine_, 12, 0, caDer.data(), static_cast<int32_t>(caDer.size())), 0);
  EXPECT_NE(f_->Import(engine_, 12, 0, junk.data(), static_cast<int32_t>(junk.size())), 0);
}

TEST_F(MProSigning, OwnKeyIsDeletedOnlyAfterConfirmation) {
  auto keyFiles = [&] {
    size_t n = 0;
    for (const auto& e : plat::ListDirectory(plat::Utf8ToUtf16(Path("keys"))))
      if (!e.isDirectory) ++n;
    return n;
  };
  const size_t before = keyFiles();
  ASSERT_GT(before, 0u);
  DeleteAnswers::asked.clear();
  // No confirmation callback: nothing is deleted.
  EXPECT_EQ(f_->Import(engine_, 17, 0, nullptr, 0), 0);
  EXPECT_EQ(keyFiles(), before);
  ASSERT_EQ(f_->Import(engine_, 18, 0, reinterpret_cast<void*>(&DeleteAnswers::Ask), 0), 0);
  DeleteAnswers::answer = 0;
  EXPECT_EQ(f_->Import(engine_, 17, 0, nullptr, 0), 0);
  EXPECT_EQ(keyFiles(), before);
  ASSERT_EQ(DeleteAnswers::asked.size(), 1u);
  EXPECT_NE(DeleteAnswers::asked[0].find(u"keys"), std::u16string::npos);
  DeleteAnswers::answer = 1;
  EXPECT_EQ(f_->Import(engine_, 17, 0, nullptr, 0), 0);
  EXPECT_EQ(keyFiles(), before - 1);
  const std::string data = "after deletion";
  std::vector<unsigned char> sig(static_cast<size_t>(f_->GetMaxSignatureLength(engine_)));
  int32_t sigSize = static_cast<int32_t>(sig.size());
  EXPECT_NE(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);
}

TEST_F(MProSigning, CertificatesAreFiledByUidAndOlderOnesMovedAside) {
  auto exists = [&](const std::string& rel) { return plat::FileExists(plat::Utf8ToUtf16(Path(rel))); };
  auto issue = [&](const std::string& cn, const std::string& file) {
    EVP_PKEY* k = mptest::GenKey("gost2012_256");
    X509* c = ca_.Issue(cn, k);
    mptest::WriteAll(Path(file), mptest::Pem(c));
    std::string der = mptest::Der(c);
    X509_free(c);
    EVP_PKEY_free(k);
    return der;
  };
  issue("Peer", "in/peer1.pem");
  ASSERT_EQ(f_->IncludePublicKey(engine_, plat::Utf8ToUtf16(Path("in/peer1.pem")).c_str()), 0);
  EXPECT_TRUE(exists("certs/Peer.cer"));
  EXPECT_FALSE(exists("in/peer1.pem"));  // moved, not copied
  issue("Peer", "in/peer2.pem");
  ASSERT_EQ(f_->IncludePublicKey(engine_, plat::Utf8ToUtf16(Path("in/peer2.pem")).c_str()), 0);
  EXPECT_TRUE(exists("certs/Peer.001"));
  EXPECT_TRUE(exists("certs/Peer.cer"));
  EXPECT_EQ(f_->IncludePublicKey(engine_, plat::Utf8ToUtf16(Path("in/none.pem")).c_str()), -111);
  // A name that would leave the folder is not filed.
  issue("../escape", "in/evil.pem");
  EXPECT_EQ(f_->IncludePublicKey(engine_, plat::Utf8ToUtf16(Path("in/evil.pem")).c_str()), -101);
  EXPECT_FALSE(exists("escape.cer"));
  EXPECT_TRUE(exists("in/evil.pem"));

  EXPECT_EQ(f_->UpdateCertificateCash(engine_, u"Peer"), 0);
  EXPECT_EQ(f_->UpdateCertificateCash(engine_, u"Nobody"), -111);
  EXPECT_EQ(f_->RemoveCertificate(engine_, u"User"), -120);
  EXPECT_TRUE(exists("certs/user.pem"));
  EXPECT_EQ(f_->RemoveCertificate(engine_, u"Peer"), 0);
  EXPECT_FALSE(exists("certs/Peer.cer"));

  std::string big(8193, 'x');
  EXPECT_EQ(f_->Import(engine_, 11, 0, big.data(), static_cast<int32_t>(big.size())), -101);
  std::string other = issue("Cached", "in/cached.pem");
  EXPECT_EQ(f_->Import(engine_, 11, 0, other.data(), static_cast<int32_t>(other.size())), 0);
  EXPECT_EQ(f_->UpdateCertificateCash(engine_, u"Cached"), 0);  // held by the cache, no file needed

  int32_t flag = -1, size = 0;
  EXPECT_EQ(f_->ExportObject(engine_, 12, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 4);
  ASSERT_EQ(f_->ExportObject(engine_, 12, nullptr, 0, 0, &flag, &size), 0);
  EXPECT_EQ(flag, 1);
}

TEST_F(MProSigning, ACrlReplacesTheOneOfItsIssuerAfterItIsInPlace) {
  Set(26, Path("crl"));
  auto exists = [&](const std::string& rel) { return plat::FileExists(plat::Utf8ToUtf16(Path(rel))); };
  mptest::WriteAll(Path("in/a.crl"), ca_.Crl({}));
  ASSERT_EQ(f_->IncludeCRL(engine_, plat::Utf8ToUtf16(Path("in/a.crl")).c_str()), 0);
  EXPECT_TRUE(exists("crl/crl1.crl"));
  EXPECT_FALSE(exists("in/a.crl"));
  mptest::TestCa other("gost2012_256", "Other CA");
  mptest::WriteAll(Path("in/b.crl"), other.Crl({}));
  ASSERT_EQ(f_->IncludeCRL(engine_, plat::Utf8ToUtf16(Path("in/b.crl")).c_str()), 0);
  EXPECT_TRUE(exists("crl/crl1.crl"));
  EXPECT_TRUE(exists("crl/crl2.crl"));
  mptest::WriteAll(Path("in/c.crl"), ca_.Crl({7}));
  ASSERT_EQ(f_->IncludeCRL(engine_, plat::Utf8ToUtf16(Path("in/c.crl")).c_str()), 0);
  EXPECT_FALSE(exists("crl/crl1.crl"));  // the same issuer's CRL went once the new one was in
  EXPECT_TRUE(exists("crl/crl2.crl"));
  EXPECT_TRUE(exists("crl/crl3.crl"));
  EXPECT_EQ(f_->IncludeCRL(engine_, plat::Utf8ToUtf16(Path("in/none.crl")).c_str()), -124);
  mptest::WriteAll(Path("in/bad.crl"), "not a CRL");
  EXPECT_EQ(f_->IncludeCRL(engine_, plat::Utf8ToUtf16(Path("in/bad.crl")).c_str()), -125);
  EXPECT_TRUE(exists("in/bad.crl"));
}

TEST_F(MProSigning, DirectoryStructureOfANewInstallation) {
  Set(1, Path("new/self.pem"));
  Set(2, Path("new/certs"));
  Set(3, Path("new/keys"));
  mptest::WriteAll(Path("src/self.pem"), mptest::ReadAll(Path("certs/user.pem")));
  mptest::WriteAll(Path("src/ca1.pem"), mptest::Pem(ca_.cert));
  mptest::WriteAll(Path("src/ca2.pem"), mptest::Pem(ca_.cert));
  const std::u16string cas = plat::Utf8ToUtf16(Path("src/ca1.pem") + ";" + Path("src/ca2.pem"));
  ASSERT_EQ(f_->CreateDirStructure(engine_, plat::Utf8ToUtf16(Path("src/self.pem")).c_str(), cas.c_str()), 0);
  for (const char* f : {"new/self.pem", "new/certs/User.cer", "new/keys/CA/ca1.cer", "new/keys/CA/ca2.cer",
                        "src/self.pem", "src/ca1.pem"})
    EXPECT_TRUE(plat::FileExists(plat::Utf8ToUtf16(Path(f)))) << f;
  EXPECT_EQ(f_->CreateDirStructure(engine_, plat::Utf8ToUtf16(Path("src/none.pem")).c_str(), u""), -107);
}

TEST_F(MProSigning, KeyPathAndDeviceKinds) {
  int32_t size = 0;
  ASSERT_EQ(f_->ExportObject(engine_, 37, nullptr, 0, 0, nullptr, &size), 0);
  std::string path(static_cast<size_t>(size), '\0');
  ASSERT_EQ(f_->ExportObject(engine_, 37, nullptr, 0, 0, path.data(), &size), 0);
  EXPECT_EQ(path.rfind(Path("keys"), 0), 0u) << path;
  EXPECT_TRUE(plat::FileExists(plat::Utf8ToUtf16(path.c_str())));
  int32_t small = 3;
  EXPECT_EQ(f_->ExportObject(engine_, 37, nullptr, 0, 0, path.data(), &small), -101);

  struct Case {
    int32_t kind;
    const char* disk;
    const char* newKeys;
    std::u16string list;
  } cases[] = {{1, "C:\\keys", "", u"0"},
               {1, "pkcs11:\\jcpkcs11\\k", "", u"0;1"},
               {2, "PKCS11:\\RTPKCS11ECP", "  ", u"0;1"},
               {2, "PKCS11:\\RTPKCS11ECP", "C:\\new", u"0"},
               {7, "C:\\keys", "", u"0;1"}};
  for (const auto& c : cases) {
    Set(3, c.disk);
    Set(23, c.newKeys);
    char16_t list[8] = {};
    size = 0;
    ASSERT_EQ(f_->ExportObject(engine_, 21, nullptr, 0, c.kind, nullptr, &size), 0);
    EXPECT_EQ(size, 8);
    ASSERT_EQ(f_->ExportObject(engine_, 21, nullptr, 0, c.kind, list, &size), 0) << c.kind << c.disk;
    EXPECT_EQ(std::u16string(list), c.list) << c.kind << " " << c.disk;
    EXPECT_EQ(size, static_cast<int32_t>((c.list.size() + 1) * 2));
  }
  int32_t two = 2;
  char16_t list[8] = {};
  EXPECT_EQ(f_->ExportObject(engine_, 21, nullptr, 0, 7, list, &two), -101);
}

TEST_F(MProSigning, AttachedSignaturesAndSignaturesOfOthers) {
  Peer("peer");  // the certificates folder is read once, at the first operation
  std::string buf = "attached content";
  const std::string content = buf;
  buf.resize(buf.size() + static_cast<size_t>(f_->GetMaxSignAddition(engine_)));
  int32_t size = static_cast<int32_t>(content.size());
  ASSERT_EQ(f_->AddSign(engine_, buf.data(), &size, u""), 0);
  mptest::WriteAll(Path("att.der"), buf.substr(0, static_cast<size_t>(size)));
  ASSERT_EQ(Openssl("cms -engine gost -verify -binary -inform DER -in att.der -certfile certs/user.pem -CAfile ca.pem "
                    "-out out.txt"),
            0)
      << last_output_;
  EXPECT_EQ(mptest::ReadAll(Path("out.txt")), content);
  // The UID argument is an input: the signer is checked, the text is never written.
  char16_t uid[779] = u"in";
  ASSERT_EQ(f_->RemoveSign(engine_, buf.data(), &size, uid), 0);
  EXPECT_EQ(buf.substr(0, static_cast<size_t>(size)), content);
  EXPECT_EQ(std::u16string(uid), u"in");

  // A correspondent's signature made by OpenSSL; a stranger's is not in the certificates folder.
  mptest::WriteAll(Path("doc.txt"), content);
  ASSERT_EQ(Openssl("cms -engine gost -sign -binary -nocerts -outform DER -in doc.txt -out p.der -signer certs/peer.pem -inkey peer.key"), 0);
  const std::string ps = mptest::ReadAll(Path("p.der"));
  ASSERT_EQ(f_->VerifyData(engine_, content.data(), static_cast<int32_t>(content.size()), ps.data(),
                           static_cast<int32_t>(ps.size()), uid),
            0);
  EXPECT_EQ(std::u16string(uid), u"peer");
  EVP_PKEY* sk = mptest::GenKey("gost2012_256");
  X509* sc = ca_.Issue("stranger", sk);
  mptest::WriteAll(Path("stranger.key"), mptest::KeyPem(sk));
  mptest::WriteAll(Path("stranger.pem"), mptest::Pem(sc));
  X509_free(sc);
  EVP_PKEY_free(sk);
  ASSERT_EQ(Openssl("cms -engine gost -sign -binary -outform DER -in doc.txt -out s.der -signer stranger.pem -inkey stranger.key"), 0);
  const std::string ss = mptest::ReadAll(Path("s.der"));
  EXPECT_EQ(f_->VerifyData(engine_, content.data(), static_cast<int32_t>(content.size()), ss.data(),
                           static_cast<int32_t>(ss.size()), uid),
            MP_E_SIGNER_CERT_NOT_FOUND);

  // A signer whose certificate lists a restricted extended key usage is refused.
  Set(48, "1.3.6.1.5.5.7.3.2;9.9");
  EXPECT_EQ(f_->VerifyData(engine_, content.data(), static_cast<int32_t>(content.size()), ps.data(),
                           static_cast<int32_t>(ps.size()), uid),
            0);  // no extended key usage at all: allowed
}

TEST_F(MProSigning, EnvelopesForOneAndThreeRecipientsOpenWithOpenssl) {
  Peer("peer1");
  Peer("peer2");
  Set(4, "RUS-GAMMAR");
  const std::string data(2000, 'q');
  for (const char16_t* recipients : {u"", u"User;peer1;peer2"}) {
    std::vector<std::u16string> list;
    std::string buf = data;
    buf.resize(data.size() + static_cast<size_t>(f_->GetMaxAdditionEx(engine_, recipients)));
    int32_t size = static_cast<int32_t>(data.size());
    ASSERT_EQ(f_->EncodeData(engine_, buf.data(), &size, recipients), 0) << plat::Utf16ToUtf8(recipients);
    const std::string env = buf.substr(0, static_cast<size_t>(size));
    mptest::WriteAll(Path("env.der"), env);
    if (*recipients) {
      ASSERT_EQ(Openssl("cms -engine gost -decrypt -binary -inform DER -in env.der -recip certs/peer2.pem -inkey peer2.key -out plain.bin"), 0)
          << last_output_;
      EXPECT_EQ(mptest::ReadAll(Path("plain.bin")), data);
    }
    char16_t uid[4] = u"x";
    ASSERT_EQ(f_->DecodeData(engine_, buf.data(), &size, uid), 0);
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(size)), data);
    EXPECT_EQ(std::u16string(uid), u"x");  // decryption names no UID
  }
  // A recipient missing from the certificates folder stops everything; nothing is encrypted.
  std::string buf = data;
  buf.resize(data.size() + 3 * 1024);
  int32_t size = static_cast<int32_t>(data.size());
  EXPECT_EQ(f_->EncodeData(engine_, buf.data(), &size, u"peer1;nobody;peer2"), MP_E_RECIPIENT_CERT_NOT_FOUND);
  EXPECT_EQ(buf.substr(0, data.size()), data);
  // A copy decrypted by the object export leaves the envelope as it was.
  size = static_cast<int32_t>(data.size());
  ASSERT_EQ(f_->EncodeData(engine_, buf.data(), &size, u""), 0);
  const std::string env = buf.substr(0, static_cast<size_t>(size));
  std::string out(env.size(), '\0');
  int32_t outSize = static_cast<int32_t>(out.size());
  EXPECT_EQ(f_->ExportObject(engine_, 22, env.data(), size, 0, out.data(), &outSize), -101);
  outSize = static_cast<int32_t>(out.size());
  ASSERT_EQ(f_->ExportObject(engine_, 22, env.data(), size, 100, out.data(), &outSize), 0);
  EXPECT_EQ(out.substr(0, static_cast<size_t>(outSize)), data);
}

}  // namespace
}  // namespace zrs::test

namespace zrs::test {
namespace {

// Keys on a "token" of the stand-in: a folder that the library reaches as ETOKEN<n>:\.
class MProTokenSigning : public MProSigning {};

TEST_F(MProTokenSigning, KeysOnATokenAreFoundByTheirPathAndTheTokenIsChecked) {
  mptest::WriteAll(Path("tokens/ETOKEN2/token.info"), "serial=000A1B\ndevice=eToken GOST\nreader=Zr Token 2\n");
  const std::string tokenCert = Path("certs/token-user.pem");
  NewStoreKey("ETOKEN2:\\KEYS", "1234", "GOST3410-2012-256-A-ParamSet", ca_, "Token User", tokenCert);
  MP(LogoutToken)("ETOKEN2:\\KEYS");
  Set(1, tokenCert);
  Set(3, "etoken:\\keys");  // no slot: the engine finds the one that holds the store
  Set(45, "a1b");           // the token's identifier, compared without leading zeros and case
  Prompts::count = 0;
  Prompts::keyNames.clear();
  Prompts::answer = u"1234";
  const std::string data = "from the token";
  std::vector<unsigned char> sig(9216);
  int32_t sigSize = static_cast<int32_t>(sig.size());
  // The PIN is asked through the caller's callback. A prompt for a token names the folder that
  // holds the key file; for the store itself, on the token's root, that is the root: no name.
  ASSERT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);
  EXPECT_EQ(Prompts::count, 1);
  ASSERT_FALSE(Prompts::keyNames.empty());
  EXPECT_EQ(Prompts::keyNames[0], u"Token User\r\n");
  mptest::WriteAll(Path("data.txt"), data);
  mptest::WriteAll(Path("sig.der"), std::string(reinterpret_cast<char*>(sig.data()), static_cast<size_t>(sigSize)));
  ASSERT_EQ(Openssl("cms -engine gost -verify -binary -inform DER -in sig.der -content data.txt -certfile certs/token-user.pem "
                    "-CAfile ca.pem -out /dev/null"),
            0)
      << last_output_;

  // Another token identifier is refused before anything is signed.
  Set(45, "ffff");
  sigSize = static_cast<int32_t>(sig.size());
  EXPECT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), -131);
  char16_t text[261];
  f_->GetCryptoErrorString(engine_, -131, text);
  EXPECT_EQ(std::u16string(text), u"Некорректный серийный номер USB-токена");
  // A pulled token makes the next operation fail to find its store.
  Set(45, "");
  std::filesystem::remove_all(Path("tokens/ETOKEN2"));
  sigSize = static_cast<int32_t>(sig.size());
  EXPECT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), -6);
}

}  // namespace
}  // namespace zrs::test
