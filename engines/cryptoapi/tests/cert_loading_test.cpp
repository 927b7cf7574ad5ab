// Certificates from DER, PEM and base64 buffers and files, and the UIDs read from them; the
// certificate is made at run time by openssl with a serial whose top bit is set.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cert_loading.h"
#include "ce_capi2.h"
#include "platform/library.h"
#include "platform/text.h"
#include "testsupport/temp_folder.h"

namespace zrs {
namespace {

using testsupport::ReadAll;


class CertLoading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/winprov-cert-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZRS_CAPI_HOME", (dir_ + "/capi").c_str(), 1);
    std::string cmd = "cd " + dir_ +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30"
                      " -subj '/CN=Test User/O=Bank' -set_serial 0x80019A3F 2>/dev/null"
                      " && openssl x509 -in cert.pem -outform DER -out cert.der"
                      " && sed 's/$/\\r/' cert.pem > cert_crlf.pem"
                      " && grep -v -- ----- cert.pem > cert.b64";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The stand-in stays loaded for the whole program, as it does beside a loaded winprov: its
    // objects made on first use are not unloaded with each wrapper of a test.
    kept_ = plat::LoadLibrary(plat::GetSelfModuleDir() + u"crypt32.dll");
    ASSERT_NE(kept_, nullptr);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string Path(const char* name) { return dir_ + "/" + name; }
  static inline std::string dir_;
  static inline plat::HMODULE kept_ = nullptr;
  TCryptoAPI20_DLL dll_{u""};
};

TEST_F(CertLoading, EveryFormGivesTheSameCertificate) {
  std::string der = ReadAll(Path("cert.der"));
  for (const char* name : {"cert.der", "cert.pem", "cert_crlf.pem", "cert.b64"}) {
    PCCERT_CONTEXT cert = nullptr;
    std::string bytes = ReadAll(Path(name));
    ASSERT_EQ(FCreateCertContextByBuffer(dll_, bytes.data(), bytes.size(), cert), 0) << name;
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded), der) << name;
    dll_.Crypt()->CertFreeCertificateContext(cert);
    ASSERT_EQ(LoadCertContextFromFile(dll_, plat::Utf8ToUtf16(Path(name)), cert), 0) << name;
    dll_.Crypt()->CertFreeCertificateContext(cert);
  }
}

TEST_F(CertLoading, BadInputGives15) {
  PCCERT_CONTEXT cert = nullptr;
  for (std::string bad : {std::string("not base64 at all!"), std::string("\x30\x03\x02\x01", 4), std::string("QUJ")})
    EXPECT_EQ(FCreateCertContextByBuffer(dll_, bad.data(), bad.size(), cert), 15) << bad;
  EXPECT_EQ(cert, nullptr);
  // Base64 of bytes that are no certificate: CryptoAPI's own error.
  std::string abc = "QUJD";
  int32_t r = FCreateCertContextByBuffer(dll_, abc.data(), abc.size(), cert);
  EXPECT_NE(r, 0);
  EXPECT_NE(r, 15);
  EXPECT_EQ(cert, nullptr);
  EXPECT_EQ(LoadCertContextFromFile(dll_, plat::Utf8ToUtf16(Path("missing.cer")), cert), 15);
}

TEST_F(CertLoading, UIDsAtTheirLocations) {
  PCCERT_CONTEXT cert = nullptr;
  ASSERT_EQ(LoadCertContextFromFile(dll_, plat::Utf8ToUtf16(Path("cert.der")), cert), 0);
  // CryptoAPI keeps the serial's DER sign byte: openssl's 80019A3F is 0080019A3F here.
  EXPECT_EQ(GetUIDFromCertContext(dll_, cert, u"SN"), u"0080019A3F");
  EXPECT_EQ(GetUIDFromCertContext(dll_, cert, u"Ovl_SN"), u"0080019A3F");
  EXPECT_EQ(GetUIDFromCertContext(dll_, cert, u"2.5.4.3"), u"Test User");
  EXPECT_EQ(GetUIDFromCertContext(dll_, cert, u"2.5.4.10"), u"Bank");
  EXPECT_EQ(GetUIDFromCertContext(dll_, cert, u"2.5.4.11"), u"");
  dll_.Crypt()->CertFreeCertificateContext(cert);
}

TEST_F(CertLoading, EngineCurrentUIDFromTheCertificateFile) {
  TCryptoAPI20Engine e;
  e.SetRootPath(plat::Utf8ToUtf16(dir_));
  ASSERT_EQ(e.SetCryptoParamValue(3, u"%ZrsRoot%cert_crlf.pem"), 0);
  std::u16string uid(size_t(e.GetMaxUIDLength()), u'\0');
  ASSERT_EQ(e.GetCurrentUID(uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"Test User");
  ASSERT_EQ(e.SetCryptoParamValue(22, u"SN"), 0);
  ASSERT_EQ(e.GetCurrentUID(uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"0080019A3F");
  ASSERT_EQ(e.SetCryptoParamValue(22, u"OU"), 0);
  EXPECT_EQ(e.GetCurrentUID(uid.data()), kCapiUIDNotRead);
  ASSERT_EQ(e.SetCryptoParamValue(22, u" "), 0);
  EXPECT_EQ(e.GetCurrentUID(uid.data()), kCapiNoUIDLocation);
  ASSERT_EQ(e.SetCryptoParamValue(22, u"CN"), 0);
  ASSERT_EQ(e.SetCryptoParamValue(3, u"%ZrsRoot%missing.cer"), 0);
  EXPECT_EQ(e.GetCurrentUID(uid.data()), 15);
  ASSERT_EQ(e.SetCryptoParamValue(3, u""), 0);
  EXPECT_EQ(e.GetCurrentUID(uid.data()), 24);
}

}  // namespace
}  // namespace zrs
