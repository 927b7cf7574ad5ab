// Outside values in the engine's reports: a subject holding CR, LF and "NotAfter=…" or
// "CheckRes=0" stays inside its own line of the CRL report and the key-generation settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cert_keygen_params.h"
#include "cert_loading.h"
#include "cert_reports.h"
#include "crls.h"
#include "pki_fixture.h"

namespace zrs {
namespace {

using pkitest::PkiTest;
using pkitest::ReadAll;
using pkitest::Shell;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

class OutsideReportValues : public PkiTest {
 protected:
  // A CA whose name forges lines, and a CRL it issued; both made by openssl.
  void SetUp() override {
    PkiTest::SetUp();
    const std::string d = home_ + "/evil";
    ASSERT_EQ(Shell("mkdir -p " + d + "/db && touch " + d + "/db/index.txt && (echo 01 > " + d + "/db/crlnumber)"), 0);
    int st = -1;
    std::string out = pkitest::ShellOutput("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 "
                    "-addext 'keyUsage=critical,keyCertSign,cRLSign' -subj \"$(printf '" + std::string(kSubject) +
                    "')\" && openssl x509 -in ca.pem -outform DER -out ca.cer && CADIR=" + d +
                    "/db openssl ca -config " + std::filesystem::absolute(Pki("ca.cnf")).string() + " -gencrl -cert ca.pem -keyfile ca.key -out ca.crl 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    cert_ = ReadAll(d + "/ca.cer");
    crl_ = ReadAll(d + "/ca.crl");
    ASSERT_FALSE(cert_.empty());
    ASSERT_FALSE(crl_.empty());
  }
  static constexpr const char* kSubject = "/CN=Evil\\r\\nNotAfter=01-01-99 00:00:00 (GMT)\\r\\nCheckRes=0/O=Bank\\nUID=x";
  TCryptoAPI20_DLL dll_{u""};
  std::string cert_, crl_;
};

// No line of the report begins with a key the value carried.
void ExpectNoForgedLine(const std::string& report, std::initializer_list<const char*> keys) {
  for (const std::string& line : Lines(report))
    for (const char* key : keys) EXPECT_NE(line.rfind(key, 0), 0u) << line << "\n--- in:\n" << report;
}

TEST_F(OutsideReportValues, CrlIssuerNameStaysOnItsLines) {
  TPubKeyIdentifiers id;
  id.aUIDLocation = u"SN";
  id.aContainerNameLocation = u"2.5.4.3";
  id.aCACertificate = Folder("ca", {"root.cer"});
  id.aAbonentCertPath = Folder("ab", {});
  std::u16string report;
  ASSERT_EQ(GetCRLReportByBuffer(dll_, id, crl_.data(), crl_.size(), true, false, report), 0);
  const std::string r = plat::Utf16ToUtf8(report);
  EXPECT_EQ(r.rfind("ICN=Evil  NotAfter=01-01-99 00:00:00 (GMT)  CheckRes=0\r\nIO=Bank UID=x\r\n", 0), 0u) << r;
  ExpectNoForgedLine(r, {"CheckRes=0", "UID="});
  size_t notAfter = 0, at = 0;
  while ((at = r.find("\r\nNotAfter=", at)) != std::string::npos) ++notAfter, ++at;
  EXPECT_EQ(notAfter, 1u) << r;
  EXPECT_NE(r.find("\r\nCheckRes=7\r\n"), std::string::npos) << r;  // not a CA of this wrapper
}

TEST_F(OutsideReportValues, KeyGenerationSettingsOfACertificateStayOnTheirLines) {
  TPubKeyIdentifiers id;
  id.aUIDLocation = u"SN";
  std::string info;
  ASSERT_EQ(GetCertKeyGenParams(dll_, cert_.data(), int32_t(cert_.size()), id, info), 0);
  EXPECT_NE(info.find("Key gen - Common name=Evil  NotAfter=01-01-99 00:00:00 (GMT)  CheckRes=0\r\n"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("Key gen - Company=Bank UID=x\r\n"), std::string::npos) << info;
  ExpectNoForgedLine(info, {"NotAfter=", "CheckRes=", "UID="});
}

// An odd-length BMPString as the container name of the directory name (location Ktr_NAME):
// that decoder fails alone, the rest of the certificate report stays.
TEST_F(OutsideReportValues, OddContainerNameLeavesTheRestOfTheReport) {
  const std::string d = home_ + "/odd";
  ASSERT_EQ(Shell("mkdir -p " + d + " && cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem "
                  "-subj '/CN=Odd Name/O=Bank' -days 30 -addext '2.5.29.17=DER:3017A4153013311130"
                  "0F06082A8503040E0301021E03004100' -outform DER -out odd.cer"),
            0);
  PCCERT_CONTEXT cert = nullptr;
  ASSERT_EQ(LoadCertContextFromFile(dll_, plat::Utf8ToUtf16(d + "/odd.cer"), cert), 0);
  TPubKeyIdentifiers id;
  id.aUIDLocation = u"2.5.4.3";
  id.aContainerNameLocation = u"Ktr_NAME";
  std::u16string report;
  int32_t r = -1;
  EXPECT_NO_THROW(r = GetCertificateReportLines(dll_, id, cert, report));
  EXPECT_EQ(r, 0);
  const std::string text = plat::Utf16ToUtf8(report);
  EXPECT_EQ(text.rfind("CN=Odd Name\r\nO=Bank\r\nSN=", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nICN=Odd Name\r\n"), std::string::npos) << text;
  dll_.Crypt()->CertFreeCertificateContext(cert);
}

}  // namespace
}  // namespace zrs
