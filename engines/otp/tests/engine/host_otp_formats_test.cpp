// Reports, certificates, pure signatures and UIDs handed out through signhub, and signatures
// read across the three libraries.
#include "host_fixture.h"

using namespace otphost;

TEST_F(OtpHost, ReportsCertificatesAndPureSignatures) {
  void* e = Open(u"eToken Pass", u"7");
  const std::string data = "report me";
  std::string sig;
  ASSERT_EQ(Sign(e, data, sig), 0);
  std::string cert = Certificate(e, gHost.password);
  auto parsed = otpref::ParseSignature(sig);
  ASSERT_TRUE(parsed);
  const int32_t n = static_cast<int32_t>(sig.size());

  // The signer's UID: sizes with the terminator on a query, without after the copy.
  int32_t size = 0;
  ASSERT_EQ(s_.ExportObject(e, 7, sig.data(), n, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 18);
  std::vector<char16_t> uid(9, u'#');
  size = 17;
  EXPECT_EQ(s_.ExportObject(e, 7, sig.data(), n, 0, uid.data(), &size), -13);
  EXPECT_EQ(size, 18);
  EXPECT_EQ(uid[0], u'#');
  ASSERT_EQ(s_.ExportObject(e, 7, sig.data(), n, 0, uid.data(), &size), 0);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(std::u16string(uid.data()), u"ETOKEN:7");

  // The certificate inside the signature, terminated.
  ASSERT_EQ(s_.ExportObject(e, 19, sig.data(), n, 0, nullptr, &size), 0);
  EXPECT_EQ(size, static_cast<int32_t>(cert.size()) + 1);
  std::string fromSign(static_cast<size_t>(size), '#');
  ASSERT_EQ(s_.ExportObject(e, 19, sig.data(), n, 0, fromSign.data(), &size), 0);
  EXPECT_EQ(size, static_cast<int32_t>(cert.size()));
  EXPECT_EQ(fromSign, cert + '\0');

  // Key report of a certificate.
  auto c = otpref::ParseCertificate(cert);
  ASSERT_TRUE(c);
  ASSERT_EQ(s_.ExportObject(e, 14, cert.data(), static_cast<int32_t>(cert.size()), 0, nullptr, &size), 0);
  std::u16string keyReport(static_cast<size_t>(size) / 2, u'\0');
  ASSERT_EQ(s_.ExportObject(e, 14, cert.data(), static_cast<int32_t>(cert.size()), 0, keyReport.data(), &size), 0);
  std::u16string head = u"UID=ETOKEN:7\r\nPKeyAlg=GOST R 34.10-94\r\nNotBefore=" + Day(-1) + u"\r\nNotAfter=" +
                        Day(365) + u"\r\nPKey=\r\n";
  EXPECT_TRUE(keyReport.starts_with(head)) << plat::Utf16ToUtf8(keyReport);
  EXPECT_TRUE(keyReport.ends_with(u"\r\n\r\n"));
  otpref::Bytes key = otpref::FromRadix64(c->keyRadix64);
  std::string firstLine;
  for (size_t i = 0; i < 32 && i < key.size(); ++i) {
    char hx[3];
    std::snprintf(hx, sizeof hx, "%02X", key[i]);
    if (i && i % 2 == 0) firstLine += ' ';
    firstLine += hx;
  }
  EXPECT_TRUE(keyReport.substr(head.size()).starts_with(plat::Utf8ToUtf16(firstLine)));

  // Signature report, without and with the certificate.
  uint8_t pure[64];
  size = 64;
  ASSERT_EQ(s_.GetPureSign(e, sig.data(), n, 1, pure, &size), 0);
  std::string pureHex;
  for (int i = 0; i < 64; ++i) {
    char hx[3];
    std::snprintf(hx, sizeof hx, "%02X", pure[i]);
    if (i == 32) pureHex += ' ';
    pureHex += hx;
  }
  for (int32_t flags : {0, 1}) {
    ASSERT_EQ(s_.ExportObject(e, 30, sig.data(), n, flags, nullptr, &size), 0);
    std::u16string report(static_cast<size_t>(size) / 2, u'\0');
    ASSERT_EQ(s_.ExportObject(e, 30, sig.data(), n, flags, report.data(), &size), 0);
    EXPECT_TRUE(report.starts_with(u"SignType=ETOKEN\r\nUID=ETOKEN:7\r\nSignTime=")) << plat::Utf16ToUtf8(report);
    EXPECT_NE(report.find(u" (GMT)\r\nHashAlg=GOST R 34.11-94\r\nPswID=OTP-0001\r\nSignData=" +
                          plat::Utf8ToUtf16(pureHex)),
              std::u16string::npos);
    if (flags == 0) {
      EXPECT_TRUE(report.ends_with(plat::Utf8ToUtf16(pureHex)));
    } else {
      EXPECT_TRUE(report.ends_with(u"\r\n\r\n"));
      EXPECT_NE(report.find(u"\r\nPKeyAlg=GOST R 34.10-94\r\n"), std::u16string::npos);
    }
  }

  // The pure signature as text, and the size-query protocol.
  ASSERT_EQ(s_.GetPureSign(e, sig.data(), n, 2, nullptr, &size), 0);
  EXPECT_EQ(size, 256);  // 128 hex digits in UTF-16
  std::u16string hexText(128, u'\0');
  ASSERT_EQ(s_.GetPureSign(e, sig.data(), n, 2, hexText.data(), &size), 0);
  pureHex.erase(64, 1);
  EXPECT_EQ(hexText, plat::Utf8ToUtf16(pureHex));
  size = 63;
  EXPECT_EQ(s_.GetPureSign(e, sig.data(), n, 1, pure, &size), -13);
  EXPECT_EQ(s_.GetPureSign(e, sig.data(), 0, 1, pure, &size), -13);

  // Inputs that are missing or not signatures.
  EXPECT_EQ(s_.ExportObject(e, 30, nullptr, 0, 0, nullptr, &size), -13);
  EXPECT_EQ(s_.ExportObject(e, 7, "xx", 2, 0, nullptr, &size), -12);
  EXPECT_EQ(s_.ExportObject(e, 14, "", 0, 0, nullptr, &size), -13);
}

TEST_F(OtpHost, ReplacingThePasswordIdentifierKeepsOnlyAnEqualOne) {
  void* e = Open(u"SMS");
  const std::string data = "replace";
  std::string sig;
  ASSERT_EQ(Sign(e, data, sig), 0);
  ASSERT_EQ(Store(e, Certificate(e, gHost.password)), 0);
  const int32_t maxSize = s_.GetMaxSignatureLength(e);

  for (const std::string& id : {std::string("OTP-0001"), std::string("OTP-0002-LONGER")}) {
    std::string buf = sig;
    buf.resize(static_cast<size_t>(maxSize));
    int32_t size = static_cast<int32_t>(sig.size());
    ASSERT_EQ(s_.ExportObject(e, 29, id.data(), static_cast<int32_t>(id.size()), 0, buf.data(), &size), 0);
    buf.resize(static_cast<size_t>(size));
    auto parsed = otpref::ParseSignature(buf);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->pswID, id);
    EXPECT_EQ(Verify(e, data, buf), id == gHost.pswID ? 0 : -14);
  }
  std::string buf = sig;
  int32_t size = static_cast<int32_t>(sig.size());
  EXPECT_EQ(s_.ExportObject(e, 29, "A", 1, 1, buf.data(), &size), -13);  // flags must be 0
}

TEST_F(OtpHost, ASignatureOfOneLibraryVerifiesInAnother) {
  void* pwd = Open(u"Password");
  void* tok = Open(u"eToken Pass");
  const std::string data = "cross";
  std::string sig;
  ASSERT_EQ(Sign(pwd, data, sig), 0);
  EXPECT_EQ(Verify(tok, data, sig), -17);
  ASSERT_EQ(Store(tok, Certificate(pwd, gHost.password)), 0);
  std::u16string signer;
  EXPECT_EQ(Verify(tok, data, sig, &signer), 0);
  EXPECT_EQ(signer, u"TANKEY:12345");
  int32_t size = 0;
  ASSERT_EQ(s_.ExportObject(tok, 30, sig.data(), static_cast<int32_t>(sig.size()), 0, nullptr, &size), 0);
  std::u16string report(static_cast<size_t>(size) / 2, u'\0');
  ASSERT_EQ(s_.ExportObject(tok, 30, sig.data(), static_cast<int32_t>(sig.size()), 0, report.data(), &size), 0);
  EXPECT_TRUE(report.starts_with(u"SignType=TANKEY\r\n"));
}

TEST_F(OtpHost, CurrentUIDAndCheckedUID) {
  void* e = Open(u"SMS");
  std::vector<char16_t> uid(120, u'#');
  ASSERT_EQ(s_.GetCurrentUserUID(e, uid.data()), 0);
  EXPECT_EQ(std::u16string(uid.data()), u"PHONE:12345");

  int32_t size = 0;
  ASSERT_EQ(s_.ExportObject(e, 20, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 208);
  size = 207;
  EXPECT_EQ(s_.ExportObject(e, 20, nullptr, 0, 0, uid.data(), &size), -13);
  EXPECT_EQ(size, 208);
  size = 208;
  ASSERT_EQ(s_.ExportObject(e, 20, nullptr, 0, 0, uid.data(), &size), 0);
  EXPECT_EQ(size, 22);

  // A User ID whose UID does not fit is refused without writing past the buffer.
  s_.SetCryptoParamValue(e, 1, std::u16string(98, u'1').c_str());
  std::fill(uid.begin(), uid.end(), u'#');
  EXPECT_EQ(s_.GetCurrentUserUID(e, uid.data()), -13);
  EXPECT_EQ(uid[0], u'#');
  s_.SetCryptoParamValue(e, 1, std::u16string(97, u'1').c_str());
  ASSERT_EQ(s_.GetCurrentUserUID(e, uid.data()), 0);
  EXPECT_EQ(std::u16string(uid.data()).size(), 103u);
  EXPECT_EQ(uid[104], u'#');
  s_.SetCryptoParamValue(e, 1, u"");
  EXPECT_EQ(s_.GetCurrentUserUID(e, uid.data()), -22);
  EXPECT_EQ(ErrorText(e, -22), u"Не задан идентификатор.");
}
