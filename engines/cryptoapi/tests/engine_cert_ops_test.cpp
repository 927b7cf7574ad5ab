// The engine's raw-signature check against `openssl dgst -sign`, its signed-data file, the
// certificate folders it prepares, and OID names it registers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ce_capi2.h"
#include "chain_engines.h"
#include "framework/debug_log.h"
#include "pki_fixture.h"
#include "platform/text.h"
#include "testsupport/debug_log.h"

namespace zrs {
namespace {

using pkitest::PkiTest;
using pkitest::ReadAll;
using pkitest::Shell;

class EngineCertOps : public PkiTest {
 protected:
  void SetUp() override {
    PkiTest::SetUp();
    Set(cpUserCertFile, u"");
    Set(cpCADir, Folder("ca", {"root.cer"}));
    Set(cpAbonentDir, Folder("ab", {}));
    Set(cpContainerNameLocation, u"CN");
  }
  void Set(TCapiParam p, const std::u16string& v) { ASSERT_EQ(engine_.SetCryptoParamValue(p + 1, v.c_str()), 0); }
  // A raw signature of the partners' key over data.bin, made by openssl.
  std::string PartnerSignature() {
    EXPECT_EQ(Shell("openssl dgst -sha256 -sign " + Pki("partner.key") + " -out " + home_ + "/rsa.sig " +
                    Pki("data.bin")),
              0);
    return ReadAll(home_ + "/rsa.sig");
  }
  TCryptoAPI20Engine engine_;
};

TEST_F(EngineCertOps, RawSignaturesOfOpensslInItsByteOrder) {
  std::string data = ReadAll(Pki("data.bin"));
  ASSERT_EQ(Shell("openssl dgst -sha256 -sign " + Pki("partner.key") + " -out " + home_ + "/rsa.sig " + Pki("data.bin")), 0);
  ASSERT_EQ(Shell("openssl dgst -engine gost -md_gost12_256 -sign " + Pki("gost.key") + " -out " + home_ + "/gost.sig " +
                  Pki("data.bin")),
            0);
  const struct {
    const char* cert;
    const char* sig;
    const char16_t* hash;
    const char16_t* uid;
  } kCases[] = {{"valid.cer", "rsa.sig", u"32780", u"Valid User"},  // CALG_SHA_256 by number
                {"gost.cer", "gost.sig", u"GOST_R3411", u"Gost User"}};  // by the key: GOST R 34.11-2012
  for (const auto& c : kCases) {
    Set(cpHashAlg, c.hash);
    std::string cert = ReadAll(Pki(c.cert)), sig = ReadAll(home_ + "/" + c.sig);
    char16_t uid[256] = {};
    EXPECT_EQ(engine_.InternalVerifyPureSign(cert.data(), int32_t(cert.size()), data.data(), int32_t(data.size()),
                                             sig.data(), int32_t(sig.size()), uid, 0),
              0)
        << c.cert;
    EXPECT_EQ(std::u16string(uid), c.uid);
    std::string reversed(sig.rbegin(), sig.rend());
    EXPECT_NE(engine_.InternalVerifyPureSign(cert.data(), int32_t(cert.size()), data.data(), int32_t(data.size()),
                                             reversed.data(), int32_t(reversed.size()), uid, 0),
              0)
        << c.cert;
    // Checked against the CA folder when the caller asks for certificate checks.
    std::string foreign = ReadAll(Pki("foreign.cer"));
    EXPECT_NE(engine_.InternalVerifyPureSign(foreign.data(), int32_t(foreign.size()), data.data(),
                                             int32_t(data.size()), sig.data(), int32_t(sig.size()), uid, 1),
              0);
  }
  char16_t uid[256];
  EXPECT_EQ(engine_.InternalVerifyPureSign(nullptr, 0, data.data(), 1, data.data(), 1, uid, 0), kCapiNullPointer);
}

// With the certificate check on, a raw signature is checked against the CA folder alone, from
// the first call on: a root that another program put into the user's ROOT store is no CA here.
TEST_F(EngineCertOps, RawSignatureCheckTrustsTheCaFolderNotTheRootStore) {
  TCryptoAPI20_DLL other(u"");
  HCERTSTORE root = other.Crypt()->CertOpenSystemStore(0, u"ROOT");
  ASSERT_NE(root, nullptr);
  std::string rootDer = ReadAll(Pki("root.cer"));
  PCCERT_CONTEXT rc = other.Crypt()->CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(rootDer.data()),
                                                                  DWORD(rootDer.size()));
  ASSERT_NE(rc, nullptr);
  ASSERT_TRUE(other.Crypt()->CertAddCertificateContextToStore(root, rc, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  other.Crypt()->CertFreeCertificateContext(rc);
  other.Crypt()->CertCloseStore(root, 0);

  Set(cpCADir, Folder("otherca", {"other.cer"}));
  Set(cpHashAlg, u"32780");
  const std::string data = ReadAll(Pki("data.bin")), sig = PartnerSignature(), cert = ReadAll(Pki("valid.cer"));
  for (int call = 0; call < 2; ++call) {
    char16_t uid[256] = {};
    EXPECT_EQ(engine_.InternalVerifyPureSign(cert.data(), int32_t(cert.size()), data.data(), int32_t(data.size()),
                                             sig.data(), int32_t(sig.size()), uid, 1),
              kCapiChainPartial)
        << "call " << call;
  }
}

// CA certificates given to the engine reach its CA list and the call says so: a root is kept in
// the CA folder, a subordinate CA in the partners' folder, and both chain the partners under them.
TEST_F(EngineCertOps, IncludedCaCertificatesAreTrustedAndTheResultSaysSo) {
  const std::u16string ca = Folder("newca", {}), ab = Folder("newab", {});
  Set(cpCADir, ca);
  Set(cpAbonentDir, ab);
  Set(cpHashAlg, u"32780");
  const std::string data = ReadAll(Pki("data.bin")), sig = PartnerSignature();
  auto check = [&](const char* file) {
    const std::string cert = ReadAll(Pki(file));
    char16_t uid[256] = {};
    return engine_.InternalVerifyPureSign(cert.data(), int32_t(cert.size()), data.data(), int32_t(data.size()),
                                          sig.data(), int32_t(sig.size()), uid, 1);
  };
  EXPECT_EQ(check("valid.cer"), kCapiChainPartial);  // no CA yet
  std::string rootDer = ReadAll(Pki("root.cer")), codeDer = ReadAll(Pki("codeca.cer"));
  EXPECT_EQ(engine_.IncludeCABuffer(0, rootDer.data(), int32_t(rootDer.size())), 0);
  EXPECT_EQ(check("valid.cer"), 0);
  size_t files = 0;
  for (auto& f : std::filesystem::directory_iterator(plat::Utf16ToUtf8(ca))) files += f.path().extension() == ".cer";
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(engine_.IncludeCAKeyBufferCashOnly(0, codeDer.data(), int32_t(codeDer.size())), 0);
  EXPECT_NE(check("client.cer"), kCapiChainPartial);  // the subordinate CA links the client to the root
  std::string junk = "not a certificate";
  EXPECT_NE(engine_.IncludeCABuffer(0, junk.data(), int32_t(junk.size())), 0);
}

// A root the user refuses to trust: the import answers 0 (the CA list took it) and the caller's
// log says that the root is not trusted, for Import kinds 5, 6 and 12 alike.
TEST_F(EngineCertOps, ARefusedRootIsNamedInTheLog) {
  using Log = testsupport::TDebugLogCollector<57>;
  const std::string rootDer = ReadAll(Pki("root.cer"));
  std::u16string rootName;
  const struct {
    const char* kind;
    std::function<int32_t()> import;
  } kinds[] = {
      {"5", [&] { return engine_.IncludeCABuffer(0, const_cast<char*>(rootDer.data()), int32_t(rootDer.size())); }},
      {"6", [&] { return engine_.IncludeCAFile(0, const_cast<char16_t*>(rootName.c_str())); }},
      {"12", [&] {
         return engine_.IncludeCAKeyBufferCashOnly(0, const_cast<char*>(rootDer.data()), int32_t(rootDer.size()));
       }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(std::string("Import kind ") + k.kind);
    // A fresh home whose user refuses every new root.
    TearDown();
    NewHome(false);
    rootName = plat::Utf8ToUtf16(home_ + "/refused-root.cer");
    std::filesystem::copy_file(Pki("root.cer"), home_ + "/refused-root.cer");
    Set(cpCADir, Folder("refusedca", {}));
    Set(cpAbonentDir, Folder("ab", {}));
    Set(cpHashAlg, u"32780");
    // The wrapper's stores are built (a check before any CA), so the root meets the user now.
    const std::string data = ReadAll(Pki("data.bin")), sig = PartnerSignature(), cert = ReadAll(Pki("valid.cer"));
    char16_t uid[256] = {};
    ASSERT_NE(engine_.InternalVerifyPureSign(cert.data(), int32_t(cert.size()), data.data(), int32_t(data.size()),
                                             sig.data(), int32_t(sig.size()), uid, 1),
              0);
    SetCryptDebugCallBackProc(Log::Sink);
    Log::Clear();
    EXPECT_EQ(k.import(), 0);
    SetCryptDebugCallBackProc(nullptr);
    EXPECT_TRUE(Log::Contains(u"the root certificate is not trusted")) << "no line names the refused root";
  }
}

TEST_F(EngineCertOps, SignedDataFileHoldsTheLengthTheDataAndTheSignature) {
  std::string file = home_ + "/signed.bin";
  std::u16string name = plat::Utf8ToUtf16(file);
  ASSERT_EQ(engine_.SaveSignedDataToFile("abcdef", 6, nullptr, 0, name.c_str()), 0);
  EXPECT_EQ(ReadAll(file), std::string("\x06\x00\x00\x00" "abcdef", 10));
  ASSERT_EQ(engine_.SaveSignedDataToFile("abc", 3, "SIG", 3, name.c_str()), 0);
  EXPECT_EQ(ReadAll(file), std::string("\x03\x00\x00\x00" "abcSIG", 10));
  EXPECT_EQ(engine_.SaveSignedDataToFile("abc", 0, "SIG", 3, name.c_str()), 0);  // nothing written
  EXPECT_EQ(ReadAll(file), std::string("\x03\x00\x00\x00" "abcSIG", 10));
  EXPECT_EQ(engine_.SaveSignedDataToFile("abc", 3, "SIG", 3, u"/nonexistent/dir/x.bin"), 6);
  EXPECT_EQ(engine_.GetMaxSignAddition(), 9216);
  EXPECT_EQ(engine_.TransPrivateKeyFromFileToTM(), 3);
  EXPECT_EQ(engine_.TransSignatureFromFileToTM(), 3);
}

TEST_F(EngineCertOps, DirStructureCopiesTheOwnAndCaCertificates) {
  std::string base = home_ + "/tree";
  Set(cpUserCertFile, plat::Utf8ToUtf16(base + "/own/self.cer"));
  Set(cpCADir, plat::Utf8ToUtf16(base + "/ca"));
  Set(cpAbonentDir, plat::Utf8ToUtf16(base + "/ab"));
  std::u16string own = plat::Utf8ToUtf16(Pki("valid.cer"));
  std::u16string cas = plat::Utf8ToUtf16(Pki("root.cer") + ";" + Pki("codeca.cer"));
  ASSERT_EQ(engine_.CreateDirStructure(own.c_str(), cas.c_str()), 0);
  EXPECT_EQ(ReadAll(base + "/own/self.cer"), ReadAll(Pki("valid.cer")));
  EXPECT_EQ(ReadAll(base + "/ca/ca1.cer"), ReadAll(Pki("root.cer")));
  EXPECT_EQ(ReadAll(base + "/ca/ca2.cer"), ReadAll(Pki("codeca.cer")));
  EXPECT_TRUE(std::filesystem::is_directory(base + "/ab"));
  // The store keywords create no folder and copy no CA certificate.
  Set(cpCADir, u"root");
  Set(cpAbonentDir, u"MY");
  std::filesystem::remove_all(base + "/ca");
  ASSERT_EQ(engine_.CreateDirStructure(own.c_str(), cas.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(base + "/ca"));
  std::u16string missing = plat::Utf8ToUtf16(home_ + "/none.cer");
  EXPECT_EQ(engine_.CreateDirStructure(missing.c_str(), cas.c_str()), 6);
}

TEST_F(EngineCertOps, RegisteredOidNamesAreFoundAgain) {
  ASSERT_EQ(engine_.RegisterOIDInfo(u"1.2.643.3.999.1", u"Платёжный документ"), 0);
  TCryptoAPI20_DLL dll(u"");
  PCCRYPT_OID_INFO info = dll.Crypt()->CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.643.3.999.1", 7);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::u16string(info->pwszName), u"Платёжный документ");
}

}  // namespace
}  // namespace zrs
