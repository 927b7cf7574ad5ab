// Certificate and request reports, key-generation parameters from a certificate, the own key's
// device and token identifier, through mproeng's exports over the Message-PRO library's stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "framework/base64.h"
#include "framework/rgen_util.h"
#include "mpro_engine_fixture.h"
#include "platform/files.h"

namespace zrs {
// The framework's certificate report (crtinfo.h, whose CryptoAPI names clash with OpenSSL's).
int32_t IntelGetReportByCert(const std::vector<uint8_t>& Cert, std::u16string& aReport);
}  // namespace zrs

namespace zrs::test {
namespace {

constexpr int32_t kExportKeyReport = 14, kExportKeyText = 41, kExportKeyDeviceInfo = 38, kExportTokensInfo = 36,
                  kExportKeyGenParams = 39, kExportTokenID = 33;

struct Attr {
  const char* oid;
  std::string value;
};

X509_NAME* Name(const std::vector<Attr>& attrs) {
  X509_NAME* n = X509_NAME_new();
  for (const auto& a : attrs) {
    ASN1_OBJECT* obj = OBJ_txt2obj(a.oid, 1);
    X509_NAME_add_entry_by_OBJ(n, obj, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(a.value.data()),
                               static_cast<int>(a.value.size()), -1, 0);
    ASN1_OBJECT_free(obj);
  }
  return n;
}

// Text of a multi-line OpenSSL print in the report's form.
std::u16string Lines(std::string text) {
  const std::string eight(8, ' ');
  for (size_t p = text.find(eight); p != std::string::npos; p = text.find(eight, p)) text.erase(p, 8);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return plat::Utf8ToUtf16(out);
}

std::string PemOf(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  std::string pem = mptest::Pem(c);
  X509_free(c);
  return pem;
}

std::string BioString(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

class MProReports : public MProEngineTest {
 protected:
  void SetUp() override {
    MProEngineTest::SetUp();
    Set(2, Path("certs"));
    Set(3, Path("keys"));
    key_ = mptest::GenKey("gost2012_256");
  }
  void TearDown() override {
    EVP_PKEY_free(key_);
    MProEngineTest::TearDown();
  }

  // A certificate of the test CA with this subject, validity and extended key usage.
  X509* Cert(const std::vector<Attr>& subject, const char* notBefore, const char* notAfter, const char* eku) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 0x1A2B3C);
    ASN1_TIME_set_string(X509_getm_notBefore(c), notBefore);
    ASN1_TIME_set_string(X509_getm_notAfter(c), notAfter);
    X509_NAME* n = Name(subject);
    X509_set_subject_name(c, n);
    X509_NAME_free(n);
    X509_set_issuer_name(c, X509_get_subject_name(ca_.cert));
    X509_set_pubkey(c, key_);
    if (eku) {
      X509V3_CTX v3;
      X509V3_set_ctx(&v3, ca_.cert, c, nullptr, nullptr, 0);
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, NID_ext_key_usage, eku);
      X509_add_ext(c, e, -1);
      X509_EXTENSION_free(e);
    }
    X509_sign(c, ca_.key, mptest::MdFor(ca_.key));
    return c;
  }
  std::string Request(const std::vector<Attr>& subject) {
    X509_REQ* r = X509_REQ_new();
    X509_NAME* n = Name(subject);
    X509_REQ_set_subject_name(r, n);
    X509_NAME_free(n);
    X509_REQ_set_pubkey(r, key_);
    X509_REQ_sign(r, key_, mptest::MdFor(key_));
    unsigned char* p = nullptr;
    int len = i2d_X509_REQ(r, &p);
    std::string der(reinterpret_cast<char*>(p), static_cast<size_t>(len));
    OPENSSL_free(p);
    X509_REQ_free(r);
    return der;
  }
  // The public-key lines the report takes from OpenSSL's print of the key.
  std::u16string KeyLines() {
    std::u16string r = u"PKeyAlg=GOST3410-2012-256\r\n";
    BIO* b = BIO_new(BIO_s_mem());
    EVP_PKEY_print_public(b, key_, 8, nullptr);
    r += u"PKey=\r\n" + Lines(BioString(b)) + u"\r\n\r\n";
    BIO_free(b);
    return r;
  }
  std::u16string Report(int32_t kind, const std::string& bytes) {
    int32_t size = 0;
    EXPECT_EQ(f_->ExportObject(engine_, kind, bytes.data(), static_cast<int32_t>(bytes.size()), 0, nullptr, &size), 0);
    std::u16string out(static_cast<size_t>(size) / 2, u'\0');
    EXPECT_EQ(f_->ExportObject(engine_, kind, bytes.data(), static_cast<int32_t>(bytes.size()), 0, out.data(), &size), 0);
    out.resize(static_cast<size_t>(size) / 2);
    return out;
  }
  std::string Export8(int32_t kind, const void* param, int32_t paramSize, int32_t& result) {
    int32_t size = 0;
    result = f_->ExportObject(engine_, kind, param, paramSize, 0, nullptr, &size);
    if (result != 0) return {};
    std::string out(static_cast<size_t>(size), '\0');
    result = f_->ExportObject(engine_, kind, param, paramSize, 0, out.data(), &size);
    out.resize(static_cast<size_t>(std::max(size, 0)));
    if (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
  }

  EVP_PKEY* key_ = nullptr;
};

TEST_F(MProReports, CertificateReportMatchesTheGoldenText) {
  // No "T" attribute, an organisation that tries to start a line of its own, dates before and after 2080.
  X509* c = Cert({{"2.5.4.6", "RU"},
                  {"2.5.4.3", "Иван Петров"},
                  {"2.5.4.10", "Bank\r\nSN=forged"},
                  {"1.2.643.3.131.1.1", "007700000001"},
                  {"1.2.643.100.3", "12345678901"}},
                 "20261216085721Z", "20810101000000Z", "1.3.6.1.5.5.7.3.2,1.2.643.2.2.34.6");
  const std::string der = mptest::Der(c);
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, c);
  BIO* b = BIO_new(BIO_s_mem());
  X509_signature_dump(b, sig, 8);
  // The signature text as the library prints it, lines ended by CR LF, none after the last.
  std::string printed = BioString(b);
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  std::u16string signature;
  for (char ch : printed) signature += ch == '\n' ? std::u16string(u"\r\n") : std::u16string(1, static_cast<char16_t>(ch));
  BIO_free(b);
  X509_free(c);

  const std::u16string golden = u"SN=1A2B3C\r\n"
                                u"CN=Иван Петров\r\n"
                                u"C=RU\r\n"
                                u"O=Bank  SN=forged\r\n"
                                u"INN=007700000001\r\n"
                                u"SNILS=12345678901\r\n"
                                u"ICN=Test CA\r\n"
                                u"IO=Test Bank\r\n"
                                u"PKU=1.3.6.1.5.5.7.3.2;1.2.643.2.2.34.6\r\n"
                                u"NotBefore=16-12-26 08:57:21 (GMT)\r\n"
                                u"NotAfter=01-01-2081 00:00:00 (GMT)\r\n" +
                                KeyLines() + u"CertSign=\r\n" + signature;
  EXPECT_EQ(Report(kExportKeyReport, der), golden);

  // The same from a PEM file, cut to the caller's 8448 characters.
  mptest::WriteAll(Path("user.pem"), "junk before\n" + PemOf(der));
  std::u16string report(8449, u'\xFFFF');
  ASSERT_EQ(f_->GetPublicKeyPropertiesByFile(engine_, plat::Utf8ToUtf16(Path("user.pem")).c_str(), report.data()), 0);
  EXPECT_EQ(std::u16string(report.c_str()), golden);

  // The size query answers twice the characters; a buffer one byte short is refused.
  int32_t size = 0;
  ASSERT_EQ(f_->ExportObject(engine_, kExportKeyReport, der.data(), static_cast<int32_t>(der.size()), 0, nullptr, &size), 0);
  EXPECT_EQ(size, static_cast<int32_t>(golden.size() * 2));
  std::u16string small(golden.size(), u'\0');
  size -= 1;
  EXPECT_EQ(f_->ExportObject(engine_, kExportKeyReport, der.data(), static_cast<int32_t>(der.size()), 0, small.data(), &size),
            -101);
  EXPECT_EQ(f_->ExportObject(engine_, kExportKeyReport, nullptr, 5, 0, nullptr, &size), -101);

  // The whole text is the library's print of the certificate.
  EXPECT_NE(Report(kExportKeyText, der).find(u"Certificate:"), std::u16string::npos);
}

TEST_F(MProReports, RequestsGetTheRequestReportDirectlyOrAfterTheCertificateReportFails) {
  const std::string der = Request({{"2.5.4.3", "Request CN"}, {"2.5.4.12", "Director"}, {"2.5.4.7", "Moscow"}});
  const std::u16string golden = u"CN=Request CN\r\nL=Moscow\r\nT=Director\r\n" + KeyLines();
  mptest::WriteAll(Path("req.der"), der);  // DER: tried as a certificate first
  std::u16string report(8449, u'\0');
  ASSERT_EQ(f_->GetPublicKeyPropertiesByFile(engine_, plat::Utf8ToUtf16(Path("req.der")).c_str(), report.data()), 0);
  EXPECT_EQ(std::u16string(report.c_str()), golden);

  BIO* b = BIO_new(BIO_s_mem());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* r = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  PEM_write_bio_X509_REQ(b, r);
  X509_REQ_free(r);
  const std::string pem = BioString(b);
  BIO_free(b);
  EXPECT_EQ(Report(kExportKeyReport, pem), golden);
  EXPECT_NE(Report(kExportKeyText, pem).find(u"Certificate Request:"), std::u16string::npos);

  // Neither a certificate nor a request: the library's code, and no text.
  EXPECT_EQ(f_->GetPublicKeyPropertiesByFile(engine_, plat::Utf8ToUtf16(Path("missing.pem")).c_str(), report.data()), -107);
  mptest::WriteAll(Path("junk.der"), "not a certificate");
  EXPECT_EQ(f_->GetPublicKeyPropertiesByFile(engine_, plat::Utf8ToUtf16(Path("junk.der")).c_str(), report.data()), MP_E_DECODE_REQUEST);
}

TEST_F(MProReports, ReportOfAStoredCertificateAndOfTheRemoteGenerationFile) {
  X509* c = Cert({{"2.5.4.3", "Partner"}}, "20260101000000Z", "20300101000000Z", nullptr);
  mptest::WriteAll(Path("certs/partner.cer"), mptest::Pem(c));
  X509_free(c);
  std::u16string report(8449, u'\0');
  ASSERT_EQ(f_->GetPublicKeyProperties(engine_, u"Partner", report.data()), 0);
  EXPECT_EQ(std::u16string(report.c_str()).rfind(u"SN=1A2B3C\r\nCN=Partner\r\nICN=Test CA\r\n", 0), 0u);
  EXPECT_NE(f_->GetPublicKeyProperties(engine_, u"Nobody", report.data()), 0);

  // Without a UID: Tmp_cert.pem beside the own certificate file.
  Set(1, Path("own/user.pem"));
  EXPECT_EQ(f_->GetPublicKeyProperties(engine_, u"", report.data()), -109);
  mptest::WriteAll(Path("own/Tmp_cert.pem"), mptest::Pem(ca_.cert));
  ASSERT_EQ(f_->GetPublicKeyProperties(engine_, u"", report.data()), 0);
  EXPECT_EQ(std::u16string(report.c_str()).rfind(u"SN=01\r\nCN=Test CA\r\nO=Test Bank\r\n", 0), 0u);
}

TEST_F(MProReports, KeyGenerationParametersReproduceTheSubject) {
  X509* c = Cert({{"2.5.4.3", "Иван (01-02-2025 10-11-12)"},
                  {"2.5.4.10", "Bank"},
                  {"2.5.4.4", "Petrov"},  // no parameter of its own: skipped
                  {"1.2.643.100.4", "7700000001"},
                  {"2.5.4.12", "Boss"}},
                 "20260101000000Z", "20300101000000Z", nullptr);
  const std::string der = mptest::Der(c);
  X509_free(c);
  int32_t r = 0;
  const std::string lines = Export8(kExportKeyGenParams, der.data(), static_cast<int32_t>(der.size()), r);
  ASSERT_EQ(r, 0);
  // The common name gets a fresh stamp in place of the old one.
  const std::string head = "Common name=Иван (";
  ASSERT_EQ(lines.rfind(head, 0), 0u) << lines;
  const size_t end = lines.find(")\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(end - head.size(), 19u);  // dd-mm-yyyy hh-nn-ss
  EXPECT_EQ(lines.substr(end), ")\r\nOrganization=Bank\r\nINNLE=7700000001\r\nTitle=Boss\r\n");
  EXPECT_EQ(lines.find("01-02-2025"), std::string::npos);

  Set(20, "SN");  // the UID is the serial: the name stays as it is
  EXPECT_EQ(Export8(kExportKeyGenParams, der.data(), static_cast<int32_t>(der.size()), r).rfind(
                "Common name=Иван (01-02-2025 10-11-12)\r\n", 0),
            0u);

  int32_t size = 0;
  EXPECT_EQ(f_->ExportObject(engine_, kExportKeyGenParams, der.data(), static_cast<int32_t>(der.size()), 0, nullptr, &size), 0);
  EXPECT_EQ(size, 2048);
  char small[10];
  size = sizeof small;
  EXPECT_EQ(f_->ExportObject(engine_, kExportKeyGenParams, der.data(), static_cast<int32_t>(der.size()), 0, small, &size), -101);
  EXPECT_GT(size, 10);
  EXPECT_EQ(f_->ExportObject(engine_, kExportKeyGenParams, nullptr, 0, 0, nullptr, &size), -101);
}

TEST_F(MProReports, DiskKeysAreOneDiskRecordAndHaveNoTokenIdentifier) {
  int32_t r = 0;
  const std::string record = Export8(kExportKeyDeviceInfo, nullptr, 0, r);
  ASSERT_EQ(r, 0);
  const std::string path = UrlEncodeText(Path("keys") + "\\");
  EXPECT_EQ(record, ",DISK," + path + "," + path + ",0,DISK;");
  EXPECT_EQ(Export8(kExportTokenID, nullptr, 0, r), "");
  EXPECT_EQ(r, 0);
  // The size query of the token list answers at once, whatever is plugged in.
  int32_t size = 0;
  EXPECT_EQ(f_->ExportObject(engine_, kExportTokensInfo, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 2048);
}

TEST_F(MProReports, TheTokenIdentifierComesFromTheTokenThatHoldsTheStore) {
  std::filesystem::create_directories(Path("tokens/ETOKEN2/KEYS"));
  std::ofstream(Path("tokens/ETOKEN2/token.info")) << "serial=000A1B\ndevice=eToken\nreader=Zr Token 2\n";
  Set(3, "etoken:\\keys");
  int32_t r = 0;
  EXPECT_EQ(Export8(kExportTokenID, nullptr, 0, r), "a1b") << r;
  EXPECT_EQ(r, 0);
}

TEST_F(MProReports, ReportModeOneIsTheFrameworksReport) {
  X509* c = Cert({{"2.5.4.3", "Framework"}, {"2.5.4.10", "Bank"}}, "20260101000000Z", "20300101000000Z", nullptr);
  const std::string der = mptest::Der(c);
  X509_free(c);
  std::u16string expected;
  ASSERT_EQ(IntelGetReportByCert(std::vector<uint8_t>(der.begin(), der.end()), expected), 0);
  Set(47, "1");
  EXPECT_EQ(Report(kExportKeyReport, der), expected);
  Set(47, "x");  // malformed: the library's report
  EXPECT_EQ(Report(kExportKeyReport, der).rfind(u"SN=1A2B3C\r\nCN=Framework\r\nO=Bank\r\n", 0), 0u);
}

TEST_F(MProReports, ATransferIsReportedOnlyWhenItsSignatureHolds) {
  // The sender is the fixture's user, whose certificate lies in the certificates folder.
  X509* c = Cert({{"2.5.4.3", "Partner"}}, "20260101000000Z", "20300101000000Z", nullptr);
  const std::string pem = mptest::Pem(c);
  X509_free(c);
  // The block: name (256 bytes), content length, content (8192 bytes), signed attached.
  std::string block(8452, '\0');
  std::memcpy(block.data(), "Partner", 7);
  const int32_t length = static_cast<int32_t>(pem.size());
  std::memcpy(block.data() + 256, &length, 4);
  std::memcpy(block.data() + 260, pem.data(), pem.size());
  std::string signedBlock = block + std::string(static_cast<size_t>(f_->GetMaxSignatureLength(engine_)), '\0');
  int32_t size = static_cast<int32_t>(block.size());
  ASSERT_EQ(f_->AddSign(engine_, signedBlock.data(), &size, u""), 0);
  signedBlock.resize(static_cast<size_t>(size));
  const std::string transfer = EncodeBase64(signedBlock.data(), signedBlock.size());
  std::u16string report(8449, u'\0');
  ASSERT_EQ(f_->GetPublicKeyPropertiesByTransfer(engine_, transfer.c_str(), report.data()), 0);
  EXPECT_EQ(std::u16string(report.c_str()), Report(kExportKeyReport, pem));

  // One changed byte of the content: the signature fails and nothing is reported.
  const size_t at = signedBlock.find("-----BEGIN CERTIFICATE-----");
  ASSERT_NE(at, std::string::npos);
  signedBlock[at + 40] ^= 1;
  const std::string tampered = EncodeBase64(signedBlock.data(), signedBlock.size());
  std::u16string none(8449, u'\0');
  EXPECT_NE(f_->GetPublicKeyPropertiesByTransfer(engine_, tampered.c_str(), none.data()), 0);
  EXPECT_EQ(none[0], u'\0');
  EXPECT_EQ(f_->GetPublicKeyPropertiesByTransfer(engine_, "!!!", none.data()), -101);
}

}  // namespace
}  // namespace zrs::test
