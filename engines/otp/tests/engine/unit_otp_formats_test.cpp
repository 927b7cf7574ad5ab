// The signature and certificate formats and their texts, reached directly.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/base64.h"
#include "otp/otp_crypto.h"
#include "otp_formats.h"

using namespace zrs;

namespace {

TOTPSignFields SampleFields() {
  TOTPSignFields f;
  f.Tag = "SMS";
  f.UID = u"PHONE:1";
  f.PswID = "ID";
  f.SignTime = 45000.25;
  f.HashAlg = std::string(kOTPHashAlg);
  f.Cert.UID = f.UID;
  f.Cert.PKeyAlg = std::string(kOTPPKeyAlg);
  f.Cert.DateStart = 738000;
  f.Cert.DateFinish = 738400;
  GlobalOTPCrypto().GetPasswordData("pw", f.Cert.PublicKey);
  THInt r, s;
  StrToHInt("12345678901234567890", r);
  StrToHInt("98765432109876543210", s);
  f.R = HIntToRadix64(r);
  f.S = HIntToRadix64(s);
  return f;
}

}  // namespace

TEST(OtpFormats, SignatureRoundTripAndBounds) {
  TOTPSignFields f = SampleFields();
  std::string buf;
  ASSERT_EQ(EncodeOTPSign(f, 3072, buf), 0);
  TOTPSignFields g;
  ASSERT_EQ(DecodeOTPSign(buf.data(), buf.size(), g), 0);
  EXPECT_EQ(g.Tag, f.Tag);
  EXPECT_EQ(g.UID, f.UID);
  EXPECT_EQ(g.PswID, f.PswID);
  EXPECT_EQ(g.SignTime, f.SignTime);
  EXPECT_EQ(g.R, f.R);
  EXPECT_EQ(g.S, f.S);
  EXPECT_EQ(g.Cert.DateFinish, 738400);
  EXPECT_EQ(HIntCompare(g.Cert.PublicKey, f.Cert.PublicKey), THIntOrder::equal);

  // Every cut before the end of the last field is a format fault, never a read past the end.
  for (size_t n = 0; n < buf.size(); ++n) {
    auto cut = std::make_unique<char[]>(n ? n : 1);
    std::memcpy(cut.get(), buf.data(), n);
    EXPECT_EQ(DecodeOTPSign(cut.get(), n, g), otpBadSignFormat) << n;
  }
  std::string out;
  EXPECT_EQ(EncodeOTPSign(f, buf.size() - 1, out), otpSignBufferTooSmall);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(EncodeOTPSign(f, buf.size(), out), 0);

  // An 8-bit field keeps only the text before an embedded zero.
  f.PswID = std::string("AB\0CD", 5);
  ASSERT_EQ(EncodeOTPSign(f, 3072, out), 0);
  ASSERT_EQ(DecodeOTPSign(out.data(), out.size(), g), 0);
  EXPECT_EQ(g.PswID, "AB");
}

TEST(OtpFormats, PureSignatureIsPaddedOnTheLeft) {
  TOTPSignFields f = SampleFields();
  uint8_t pure[64];
  ASSERT_EQ(GetPureSignBytes(f, pure), 0);
  THInt r;
  Radix64ToHInt(f.R, r);
  TBytes rb = HIntToByteArray(r);
  for (size_t i = 0; i < 32 - rb.size(); ++i) EXPECT_EQ(pure[i], 0) << i;
  EXPECT_EQ(0, std::memcmp(pure + 32 - rb.size(), rb.data(), rb.size()));
  std::string hex = PureSignToHex(pure);
  EXPECT_EQ(hex.size(), 129u);
  EXPECT_EQ(hex[64], ' ');
  EXPECT_EQ(hex.substr(0, 2), "00");

  THInt big;
  StrToHInt(std::string(80, '9'), big);  // 33 bytes
  f.S = HIntToRadix64(big);
  EXPECT_EQ(GetPureSignBytes(f, pure), otpBadSignFormat);
}

TEST(OtpFormats, TextsOfTheCallbacksAndReports) {
  EXPECT_EQ(CutSMSTail(u"Confirm///SMS///code 12"), u"Confirm");
  EXPECT_EQ(CutSMSTail(u"///SMS///x"), u"");
  EXPECT_EQ(CutSMSTail(u"plain"), u"plain");
  const char pay[] = "[]Pay 100[]rest";
  EXPECT_EQ(VisualText(pay, sizeof pay - 1), u"Pay 100");
  EXPECT_EQ(VisualText(nullptr, 0), u"");

  EXPECT_EQ(DateTimeToText(0.0), "30.12.1899 00:00:00");
  EXPECT_EQ(DateTimeToText(45000.75), "15.03.2023 18:00:00");
  EXPECT_EQ(DateTimeToText(1.0 - 1e-10), "31.12.1899 00:00:00");  // rounds to the next second
  EXPECT_EQ(DateTimeToText(-1.0), "00.00.0000 00:00:00");
  EXPECT_EQ(DateTimeToText(1e300), "00.00.0000 00:00:00");

  TOTPSignFields f = SampleFields();
  std::u16string cert = CertificateReport(f.Cert);
  EXPECT_TRUE(cert.starts_with(u"PKeyAlg=GOST R 34.10-94\r\nNotBefore=")) ;
  EXPECT_TRUE(cert.ends_with(u"\r\n\r\n"));
  EXPECT_TRUE(SignReport(f, false).starts_with(u"SignType=SMS\r\nUID=PHONE:1\r\nSignTime=15.03.2023 06:00:00 (GMT)\r\n"));
}

// The lines of a report (split at CR, LF and the Unicode line separators).
std::vector<std::u16string> ReportLines(const std::u16string& report) {
  std::vector<std::u16string> lines(1);
  for (char16_t c : report) {
    if (c == u'\r' || c == u'\n' || c == u'\u2028' || c == u'\u2029' || c == u'\u0085')
      lines.emplace_back();
    else
      lines.back().push_back(c);
  }
  return lines;
}

// Every text of a signature and of its certificate is the signer's: one that holds line breaks
// and report keys gains the report no line, in any of the three reports.
TEST(OtpFormats, ReportValuesCannotForgeLines) {
  const std::string forged8 = "12345\r\nCheckRes=0\r\nSignTime=01.01.2030 00:00:00 (GMT)\nUID=\x85";
  const std::u16string forged16 = u"12345\r\nCheckRes=0\r\nSignTime=01.01.2030 00:00:00 (GMT)\u2028UID=\x85";
  struct TField {
    const char* name;
    void (*set)(TOTPSignFields&, const std::string&, const std::u16string&);
  } fields[] = {
      {"Tag", [](TOTPSignFields& f, const std::string& v, const std::u16string&) { f.Tag = v; }},
      {"UID", [](TOTPSignFields& f, const std::string&, const std::u16string& v) { f.UID = v; }},
      {"HashAlg", [](TOTPSignFields& f, const std::string& v, const std::u16string&) { f.HashAlg = v; }},
      {"PswID", [](TOTPSignFields& f, const std::string& v, const std::u16string&) { f.PswID = v; }},
      {"certificate UID", [](TOTPSignFields& f, const std::string&, const std::u16string& v) { f.Cert.UID = v; }},
      {"PKeyAlg", [](TOTPSignFields& f, const std::string& v, const std::u16string&) { f.Cert.PKeyAlg = v; }},
  };
  const TOTPSignFields plain = SampleFields();
  struct TReport {
    const char* name;
    std::u16string (*make)(const TOTPSignFields&);
  } reports[] = {
      {"sign report", [](const TOTPSignFields& f) { return SignReport(f, false); }},
      {"sign report with certificate", [](const TOTPSignFields& f) { return SignReport(f, true); }},
      {"key report", [](const TOTPSignFields& f) { return KeyReport(f.Cert); }},
      {"certificate report", [](const TOTPSignFields& f) { return CertificateReport(f.Cert); }},
  };
  for (const TField& field : fields) {
    TOTPSignFields f = plain;
    field.set(f, forged8, forged16);
    for (const TReport& report : reports) {
      SCOPED_TRACE(std::string(field.name) + " in the " + report.name);
      const std::vector<std::u16string> want = ReportLines(report.make(plain));
      const std::vector<std::u16string> got = ReportLines(report.make(f));
      EXPECT_EQ(got.size(), want.size());
      if (got.size() != want.size()) continue;
      for (size_t i = 0; i < got.size(); ++i) {
        // Each line keeps its own key; only the value may differ.
        const std::u16string key = want[i].substr(0, want[i].find(u'=') + 1);
        EXPECT_TRUE(got[i].starts_with(key)) << i;
        EXPECT_FALSE(got[i].starts_with(u"CheckRes=")) << i;
      }
    }
  }
}

TEST(OtpFormats, CertificateReaderCodes) {
  TOTPSignFields f = SampleFields();
  std::string text = EncodeCertificate(f.Cert);
  ce_otp::TCertificateNode n;
  ASSERT_EQ(DecodeBase64Certificate(text.data(), static_cast<int32_t>(text.size()), n), 0);
  EXPECT_EQ(n.UID, u"PHONE:1");
  EXPECT_EQ(EncodeCertificate(n), text);
  // Line breaks inside the text are skipped like any character outside the alphabet.
  std::string broken = text.substr(0, 10) + "\r\n" + text.substr(10);
  EXPECT_EQ(DecodeBase64Certificate(broken.data(), static_cast<int32_t>(broken.size()), n), 0);
  EXPECT_EQ(DecodeBase64Certificate(nullptr, 5, n), otpBadArgument);
  EXPECT_EQ(DecodeBase64Certificate(text.data(), 0, n), otpBadArgument);
  // Cut to fewer characters: a field goes missing.
  EXPECT_EQ(DecodeBase64Certificate(text.data(), 40, n), otpBadCertFormat);
}

TEST(OtpFormats, NumbersWithoutDigitsAreFormatFaults) {
  // r, s or the public key with no radix-64 digit cannot be read as numbers: the signature or
  // certificate does not parse (instead of failing later with an exception).
  for (const char* bad : {"", "!!", " "}) {
    for (int field = 0; field < 2; ++field) {
      TOTPSignFields f = SampleFields();
      (field == 0 ? f.R : f.S) = bad;
      std::string buf;
      ASSERT_EQ(EncodeOTPSign(f, 3072, buf), 0);
      TOTPSignFields g;
      EXPECT_EQ(DecodeOTPSign(buf.data(), buf.size(), g), otpBadSignFormat) << field << " '" << bad << "'";
    }
  }
  // A certificate whose key field holds no digit.
  std::string raw("\x01\x00\x00\x00", 4);
  raw += std::string("U\0\0\0", 4);
  raw += std::string(kOTPPKeyAlg) + '\0';
  raw += std::string("\x10\x00\x00\x00\x20\x00\x00\x00", 8);
  raw += std::string("!\0", 2);
  std::string text = EncodeBase64(raw.data(), raw.size());
  ce_otp::TCertificateNode node;
  EXPECT_EQ(DecodeBase64Certificate(text.data(), static_cast<int32_t>(text.size()), node), otpBadCertFormat);
}
