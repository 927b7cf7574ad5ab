// The certificate, CA and CRL stores: verification against the same material as
// `openssl verify -CAfile -crl_check`, the files the stores write, and UIDs as file names.
#include "unit_ossl_test_util.h"

namespace ossltest {
namespace {

class Stores : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    caKey = NewRsa();
    ca = MakeCert({"Test CA", 1, -10, 365, true}, caKey, nullptr, nullptr);
    WriteFile(tmp.path / "ca" / "ca.cer", CertPem(ca));
    WriteFile(tmp.path / "ca.pem", CertPem(ca));
    userKey = NewRsa();
    own = Issue({"Own", 0x0A1B, -1, 30});
    WriteFile(tmp.path / "self.cer", CertPem(own));
  }
  void TearDown() override {
    X509_free(own);
    X509_free(ca);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(userKey);
  }
  X509* Issue(TCertSpec s) { return MakeCert(s, userKey, ca, caKey); }
  std::u16string U(const std::string& s) { return plat::Utf8ToUtf16(s); }

  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* userKey = nullptr;
  X509* own = nullptr;
};

TEST_F(Stores, VerificationAgreesWithOpenSSLVerify) {
  EVP_PKEY* otherCaKey = NewRsa();
  X509* otherCa = MakeCert({"Other CA", 9, -10, 365, true}, otherCaKey, nullptr, nullptr);
  X509_CRL* crl = MakeCrl(ca, caKey, {{0x30, -1}, {0x31, +5}, {0x32, -1, CRL_REASON_REMOVE_FROM_CRL}});
  WriteFile(tmp.path / "crl" / "c1.crl", CrlDer(crl));
  WriteFile(tmp.path / "crl.pem", CrlPem(crl));

  struct Case {
    const char* name;
    X509* cert;
    int32_t expected;
    bool compareWithTool;
  } cases[] = {
      {"valid", Issue({"Valid", 0x20, -1, 30}), 0, true},
      {"expired", Issue({"Expired", 0x21, -30, -1}), -210, true},
      {"not yet valid", Issue({"Later", 0x22, 2, 30}), -209, true},
      {"revoked", Issue({"Revoked", 0x30, -1, 30}), -56, true},
      {"unknown CA", MakeCert({"Stranger", 0x23, -1, 30}, userKey, otherCa, otherCaKey), -220, true},
      // Revocation dated in the future does not revoke yet (the tool ignores the date).
      {"revoked later", Issue({"RevokedLater", 0x31, -1, 30}), 0, false},
      // An entry whose reason is removeFromCRL lifts a hold: the certificate is valid.
      {"hold lifted", Issue({"HoldLifted", 0x32, -1, 30}), 0, true},
  };
  zrs::TOpenSSL_DLL& api = Api();
  ASSERT_EQ(api.LoadCertificateStores(Param()), 0);
  for (const Case& c : cases) {
    int32_t rc = api.VerifyCertificate(c.cert);
    EXPECT_EQ(rc, c.expected) << c.name;
    if (c.compareWithTool) {
      WriteFile(tmp.path / "cert.pem", CertPem(c.cert));
      int tool = RunQuiet("openssl verify -CAfile " + tmp.str() + "/ca.pem -crl_check -CRLfile " + tmp.str() +
                     "/crl.pem " + tmp.str() + "/cert.pem");
      EXPECT_EQ(tool == 0, rc == 0) << c.name;
    }
    X509_free(c.cert);
  }
  X509_CRL_free(crl);
  X509_free(otherCa);
  EVP_PKEY_free(otherCaKey);
}

TEST_F(Stores, AListOutOfDateFailsLikeTheTool) {
  X509_CRL* crl = MakeCrl(ca, caKey, {}, -10, -1);
  WriteFile(tmp.path / "crl" / "c1.crl", CrlPem(crl));
  WriteFile(tmp.path / "crl.pem", CrlPem(crl));
  X509* cert = Issue({"Valid", 0x40, -1, 30});
  WriteFile(tmp.path / "cert.pem", CertPem(cert));
  zrs::TOpenSSL_DLL& api = Api();
  ASSERT_EQ(api.LoadCertificateStores(Param()), 0);
  EXPECT_EQ(api.VerifyCertificate(cert), -212);
  EXPECT_NE(RunQuiet("openssl verify -CAfile " + tmp.str() + "/ca.pem -crl_check -CRLfile " + tmp.str() + "/crl.pem " +
                tmp.str() + "/cert.pem"),
            0);
  X509_free(cert);
  X509_CRL_free(crl);
}

TEST_F(Stores, UidsThatAreNoHexNumberAreRefused) {
  for (const char16_t* uid : {u"..\\x", u"../x", u"0A/1B", u"", u"C:\\0A", u"0A 1B"}) {
    EXPECT_EQ(engine.RemoveCertificate(uid), -31) << plat::Utf16ToUtf8(uid);
    EXPECT_EQ(engine.UpdateCertificateCash(uid), -31) << plat::Utf16ToUtf8(uid);
  }
}

TEST_F(Stores, CorrespondentReplacedByIssuerAndSerial) {
  X509* first = Issue({"Peer", 0x80, -1, 30});  // DER content 00 80: the text is "80"
  X509* second = Issue({"Peer again", 0x80, -1, 60});
  WriteFile(tmp.path / "peer1.cer", CertDer(first));
  WriteFile(tmp.path / "peer2.cer", CertPem(second));

  EXPECT_EQ(engine.IncludePublicKey(tmp.u16("peer1.cer").c_str()), 0);
  EXPECT_TRUE(fs::exists(tmp.path / "abon" / "80.cer"));
  EXPECT_EQ(engine.IncludePublicKey(tmp.u16("peer2.cer").c_str()), 0);
  // One file for the certificate, now holding the second one.
  EXPECT_EQ(ReadFile(tmp.path / "abon" / "80.cer"), CertPem(second));
  size_t files = 0;
  for (auto& e : fs::directory_iterator(tmp.path / "abon")) files += e.path().extension() == ".cer";
  EXPECT_EQ(files, 1u);

  // The same serial from another issuer is another certificate: both stay.
  EVP_PKEY* otherKey = NewRsa();
  X509* otherCa = MakeCert({"Other CA", 5, -1, 30, true}, otherKey, nullptr, nullptr);
  X509* foreign = MakeCert({"Foreign", 0x80, -1, 30}, userKey, otherCa, otherKey);
  WriteFile(tmp.path / "foreign.cer", CertPem(foreign));
  EXPECT_EQ(engine.IncludePublicKey(tmp.u16("foreign.cer").c_str()), 0);
  EXPECT_TRUE(fs::exists(tmp.path / "abon" / "80.cer"));
  EXPECT_TRUE(fs::exists(tmp.path / "abon" / "c1.cer"));

  // A lower-case UID finds the entry stored in upper case.
  zrs::TX509Ptr found(nullptr, {&Api()});
  EXPECT_EQ(Api().GetCertificateByUID(Param(), "0a1b", found, false), 0);
  EXPECT_EQ(Api().GetCertificateByUID(Param(), "77", found, false), -32);

  // The own certificate is not taken in as a correspondent, and nothing is written.
  WriteFile(tmp.path / "own.cer", CertPem(own));
  EXPECT_EQ(engine.IncludePublicKey(tmp.u16("own.cer").c_str()), 0);
  EXPECT_FALSE(fs::exists(tmp.path / "abon" / "0A1B.cer"));
  EXPECT_EQ(engine.RemoveCertificate(u"0A1B"), -44);
  EXPECT_EQ(engine.RemoveCertificate(u"99"), 0);  // not in the store: nothing happens
  EXPECT_EQ(engine.RemoveCertificate(u"80"), 0);
  EXPECT_FALSE(fs::exists(tmp.path / "abon" / "80.cer"));

  // Missing correspondents' folder and unreadable files.
  EXPECT_EQ(engine.IncludePublicKey(tmp.u16("missing.cer").c_str()), -40);
  X509_free(foreign);
  X509_free(otherCa);
  EVP_PKEY_free(otherKey);
  X509_free(first);
  X509_free(second);
}

TEST_F(Stores, RevocationListsReplaceTheirIssuersLists) {
  X509_CRL* older = MakeCrl(ca, caKey, {});
  X509_CRL* newer = MakeCrl(ca, caKey, {{0x50, -1}});
  WriteFile(tmp.path / "crl" / "c1.crl", CrlDer(older));
  WriteFile(tmp.path / "crl" / "c1.old", "stale");
  WriteFile(tmp.path / "in" / "new.crl", CrlPem(newer));
  X509* cert = Issue({"Soon revoked", 0x50, -1, 30});
  zrs::TOpenSSL_DLL& api = Api();
  ASSERT_EQ(api.LoadCertificateStores(Param()), 0);
  EXPECT_EQ(api.VerifyCertificate(cert), 0);

  EXPECT_EQ(engine.IncludeCRL(tmp.u16("in/new.crl").c_str()), 0);
  EXPECT_FALSE(fs::exists(tmp.path / "in" / "new.crl"));
  EXPECT_EQ(ReadFile(tmp.path / "crl" / "c2.crl"), CrlPem(newer));
  EXPECT_EQ(ReadFile(tmp.path / "crl" / "c1.old"), CrlDer(older));  // the older .old is replaced
  EXPECT_FALSE(fs::exists(tmp.path / "crl" / "c1.crl"));
  EXPECT_EQ(api.CRLCount(), 1u);
  EXPECT_EQ(api.VerifyCertificate(cert), -56);

  // A list no authority of the store signed is refused and stays where it was.
  EVP_PKEY* strangerKey = NewRsa();
  X509* stranger = MakeCert({"Test CA", 1, -10, 365, true}, strangerKey, nullptr, nullptr);  // same name, other key
  X509_CRL* forged = MakeCrl(stranger, strangerKey, {});
  WriteFile(tmp.path / "in" / "forged.crl", CrlDer(forged));
  EXPECT_EQ(engine.IncludeCRL(tmp.u16("in/forged.crl").c_str()), -57);
  EXPECT_TRUE(fs::exists(tmp.path / "in" / "forged.crl"));
  EXPECT_TRUE(fs::exists(tmp.path / "crl" / "c2.crl"));

  // PEM with text in front of it is not a list.
  WriteFile(tmp.path / "in" / "prefixed.crl", "note\n" + CrlPem(newer));
  EXPECT_EQ(engine.IncludeCRL(tmp.u16("in/prefixed.crl").c_str()), -52);
  EXPECT_EQ(engine.IncludeCRL(tmp.u16("in/none.crl").c_str()), -53);
  X509_free(stranger);
  X509_CRL_free(forged);
  EVP_PKEY_free(strangerKey);
  X509_free(cert);
  X509_CRL_free(older);
  X509_CRL_free(newer);
}

TEST_F(Stores, CertificateTextsAndTypes) {
  WriteFile(tmp.path / "self.cer", CertDer(own));
  zrs::TOpenSSL_DLL& api = Api();
  std::string pem;
  ASSERT_EQ(api.WriteCertificateInBufferBySN(Param(), "0A1B", pem), 0);
  zrs::TX509Ptr back(nullptr, {&api});
  ASSERT_EQ(api.ReadCertificateBuffer(pem.data(), static_cast<int32_t>(pem.size()), back), 0);
  EXPECT_EQ(X509_cmp(back.get(), own), 0);
  EXPECT_EQ(pem.find("\r\n"), 27u);

  // A PEM certificate preceded by text, bare base64, and garbage.
  std::string prefixed = "some words\r\n" + CertPem(own);
  EXPECT_EQ(api.ReadCertificateBuffer(prefixed.data(), static_cast<int32_t>(prefixed.size()), back), 0);
  std::string der = CertDer(own);
  std::string bare = zrs::TOpenSSL_DLL::EncodeBase64Lines(der.data(), der.size());
  EXPECT_EQ(api.ReadCertificateBuffer(bare.data(), static_cast<int32_t>(bare.size()), back), 0);
  EXPECT_EQ(api.ReadCertificateBuffer("xyz", 3, back), -13);

  std::string caDer = CertDer(ca);
  EXPECT_EQ(api.GetOSSLCertOrRequestTypeByBuffer(caDer.data(), static_cast<int32_t>(caDer.size())), zrs::osslCACertificate);
  EXPECT_EQ(api.GetOSSLCertOrRequestTypeByBuffer(der.data(), static_cast<int32_t>(der.size())), zrs::osslUserCertificate);
  EXPECT_EQ(api.GetOSSLCertOrRequestTypeByBuffer("abc", 3), zrs::osslIncorrectFormat);
  std::string sn;
  EXPECT_EQ(api.GetCertSNByBuffer(der.data(), static_cast<int32_t>(der.size()), sn), 0);
  EXPECT_EQ(sn, "0A1B");

  char16_t uid[51] = {};
  EXPECT_EQ(engine.GetCurrentUID(uid), 0);
  EXPECT_EQ(plat::FromPtr16(uid), u"0A1B");
  SetParam(zrs::opSignMode, u"5");
  uid[0] = u'X';
  EXPECT_EQ(engine.GetCurrentUID(uid), 0);
  EXPECT_EQ(uid[0], 0);
}

}  // namespace
}  // namespace ossltest
