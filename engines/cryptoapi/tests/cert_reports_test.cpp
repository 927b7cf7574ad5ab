// Certificate and request reports against golden texts. The certificates and requests are made at
// run time by openssl; the values that change with every key (key bits, signature, thumbprint,
// dates) are taken from OpenSSL's own reading of the same DER.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ce_capi2.h"
#include "cert_reports.h"
#include "extension_encoders.h"
#include "framework/rgen_util.h"
#include "platform/library.h"
#include "platform/text.h"
#include "pubkey_identifiers.h"
#include "report_fields.h"
#include "testsupport/temp_folder.h"

namespace zrs {
namespace {

using testsupport::ReadAll;


// Compares certificate and request reports with golden texts. The openssl tool makes a CA, a
// request and a certificate with many extensions; FactsOf reads the values that differ per key,
// the tests splice them into fixed text, and ExpectSameLines compares the result line by line. The
// CertReports tests share the generated folder, a GOST flag and a library handle, while each of
// them gets its own wrapper and identifiers. The last of them feeds damaged copies of the same
// inputs to the report functions.
std::u16string U(const std::string& s) { return plat::Utf8ToUtf16(s); }

// What OpenSSL reads from a DER certificate: the parts of a report that change with every key.
struct TOpenSslFacts {
  // Kept in the form the reports print them. All stay empty when the DER does not parse, and ski
  // also when the certificate has no subject key identifier.
  std::u16string pkey, sign, thumb, notAfter, notBefore, ski;
};

// Gives the last two decimal digits of a value that is not negative: 7 becomes 07 and 126 becomes
// 26.
std::u16string Two(int v) { return U(std::string(1, char('0' + v / 10 % 10)) + char('0' + v % 10)); }
std::u16string Date(const ASN1_TIME* t, bool fourDigits) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  int year = tm.tm_year + 1900;
  // tm_mon counts from 0, hence the + 1. The year 2080 is written as 20 and 80 with fourDigits,
  // and as 80 without.
  return Two(tm.tm_mday) + u"-" + Two(tm.tm_mon + 1) + u"-" + (fourDigits ? Two(year / 100) : u"") + Two(year % 100) +
         u" " + Two(tm.tm_hour) + u":" + Two(tm.tm_min) + u":" + Two(tm.tm_sec) + u" (GMT)";
}

TOpenSslFacts FactsOf(const std::string& der) {
  TOpenSslFacts f;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past the bytes it has read, so it gets a copy of the pointer and not the data
  // itself.
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x) return f;
  // The get0 functions return pointers into x, which the caller must not free. Their contents are
  // turned into text before X509_free below makes them invalid.
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x);
  f.pkey = BufferToHexStr(key->data, size_t(key->length), 2, 18);
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  // CryptoAPI hands signatures out least significant byte first.
  std::string reversed(reinterpret_cast<const char*>(sig->data), size_t(sig->length));
  std::reverse(reversed.begin(), reversed.end());
  f.sign = BufferToHexStr(reversed.data(), reversed.size(), 2, 16);
  // A SHA-1 digest is 20 bytes long.
  unsigned char md[20];
  unsigned int n = 0;
  X509_digest(x, EVP_sha1(), md, &n);
  f.thumb = BufferToHexStr(md, n, 0, 0);
  const ASN1_TIME* na = X509_get0_notAfter(x);
  struct tm tm {};
  ASN1_TIME_to_tm(na, &tm);
  f.notAfter = Date(na, tm.tm_year + 1900 >= 2080);
  f.notBefore = Date(X509_get0_notBefore(x), false);
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x)) f.ski = BufferToHexStr(ski->data, size_t(ski->length), 2, 200);
  X509_free(x);
  return f;
}

// Splits at CR LF pairs only; a lone CR or LF stays inside its line. Text that ends in CR LF gives
// a last empty element, so "a\r\nb\r\n" becomes a, b and an empty line, and a missing final line
// break is seen as a difference.
std::vector<std::u16string> Lines(const std::u16string& text) {
  std::vector<std::u16string> out;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find(u"\r\n", pos);
    out.push_back(text.substr(pos, end == std::u16string::npos ? std::u16string::npos : end - pos));
    if (end == std::u16string::npos) break;
    pos = end + 2;
  }
  return out;
}

void ExpectSameLines(const std::u16string& got, const std::u16string& want) {
  auto g = Lines(got), w = Lines(want);
  for (size_t i = 0; i < std::max(g.size(), w.size()); ++i) {
    // The shorter text is padded with a marker, so a missing or surplus line at the end is
    // reported too.
    std::u16string a = i < g.size() ? g[i] : u"<missing>", b = i < w.size() ? w[i] : u"<missing>";
    EXPECT_EQ(plat::Utf16ToUtf8(a), plat::Utf16ToUtf8(b)) << "line " << i + 1;
    // Stops at the first difference, because one inserted line would shift the rest and make them
    // all fail.
    if (a != b) break;
  }
}

class CertReports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/winprov-report-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZRS_CAPI_HOME", (dir_ + "/capi").c_str(), 1);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before openssl reads it. The extensions listed here come back as lines of the golden text,
    // and the two have to change together. Values after DER: are encoded by hand with their length
    // bytes, which must be adjusted when the content changes length.
    std::ofstream(dir_ + "/ext.cnf")
        << "[e]\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=clientAuth,1.2.643.2.2.34.6\n"
           "subjectKeyIdentifier=hash\n"
           "authorityKeyIdentifier=keyid:always,issuer:always\n"
           "subjectAltName=@san\n"
           "issuerAltName=email:ca@bank.example\n"
           "crlDistributionPoints=URI:http://crl.bank.example/ca.crl\n"
           "certificatePolicies=1.2.643.100.113.1,@pol\n"
           "2.5.29.16=DER:30:22:80:0F:32:30:32:36:30:31:30:32:30:33:30:34:30:35:5A:81:0F:32:30:32:37:30:31:30:32:"
           "30:33:30:34:30:35:5A\n"
           "1.2.643.100.111=DER:0C:0C:D0:A1:D0:9A:D0:97:D0:98:20:31:2E:30\n"
           "1.2.643.100.114=DER:02:01:03\n"
           "2.5.29.2=DER:30:08:04:02:AB:CD:03:02:00:84\n"
           "1.3.6.1.4.1.32473.1.4.15=DER:30:06:80:04:01:02:03:04\n"
           "1.3.6.1.4.1.32473.2.4.6=DER:30:05:82:03:01:00:FF\n"
           "[san]\n"
           "email.1=user@bank.example\n"
           "DNS.1=client.bank.example\n"
           "URI.1=https://bank.example/u\n"
           "IP.1=192.168.0.1\n"
           "RID.1=1.2.3.4\n"
           "otherName.1=2.5.4.12;UTF8:Chief Accountant\n"
           "[pol]\n"
           "policyIdentifier=1.2.643.100.113.2\n"
           "CPS.1=http://bank.example/cps\n"
           "userNotice.1=@notice\n"
           "[notice]\n"
           "explicitText=UTF8:Only for banking\n"
           "organization=Bank\n"
           "noticeNumbers=1,2\n";
    // The dn section is empty because the subject comes from -subj. req_extensions names the
    // section whose extensions go into the request itself.
    std::ofstream(dir_ + "/req.cnf") << "[req]\ndistinguished_name=dn\nreq_extensions=r\n[dn]\n[r]\n"
                                        "keyUsage=digitalSignature,nonRepudiation\n"
                                        "extendedKeyUsage=clientAuth\n"
                                        "subjectAltName=email:user@bank.example,IP:10.0.0.1\n";
    // CN stands near the end here but first in the expected reports, and the two OU values keep
    // their order.
    const std::string subj = "'/C=RU/ST=Москва/L=Москва/O=Банк/OU=Отдел/OU=Группа/CN=Иванов Иван/emailAddress=user@bank.example'";
    // The request's own extensions are not copied into user.der, which takes its extensions from
    // ext.cnf. The serial is fixed so that the golden text can hold it. 20000 days are about 54.8
    // years, so a certificate made in 2026 ends in 2080 or later, where the report changes to a
    // year of four digits.
    std::string cmd =
        "cd " + dir_ +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -utf8 -subj '/CN=Test CA/O=Bank'"
        " 2>/dev/null"
        " && openssl req -new -newkey rsa:2048 -nodes -keyout user.key -utf8 -subj " + subj +
        " -config req.cnf -out user.req 2>/dev/null"
        " && openssl x509 -req -in user.req -CA ca.pem -CAkey ca.key -set_serial 0x0102030405060708090A0B0C0D0E0F10"
        " -days 20000 -extfile ext.cnf -extensions e -outform DER -out user.der 2>/dev/null"
        " && openssl req -in user.req -outform DER -out user.req.der"
        " && openssl x509 -in ca.pem -outform DER -out ca.der";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // A failure here is recorded and not asserted, as the GOST engine may not be installed. The
    // request is made with g.key, the key of the certificate, so both have the same public key
    // bits.
    gost_ = std::system(("cd " + dir_ +
                         " && openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout g.key"
                         " -utf8 -subj '/CN=ГОСТ Пользователь/O=Банк' -days 30 -outform DER -out gost.der >/dev/null 2>&1"
                         " && openssl req -new -engine gost -key g.key -utf8 -subj '/CN=ГОСТ Запрос' -outform DER"
                         " -out gost.req >/dev/null 2>&1")
                            .c_str()) == 0;
    // The handle is not released in TearDownTestSuite, so the library stays loaded when the
    // wrapper of a single test goes away.
    kept_ = plat::LoadLibrary(plat::GetSelfModuleDir() + u"crypt32.dll");
    ASSERT_NE(kept_, nullptr);
  }
  static void TearDownTestSuite() {
    // With an error_code, remove_all reports a failed removal there instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string Path(const char* name) { return dir_ + "/" + name; }

  // The full report of a buffer, as the engine combines it.
  std::u16string FullCertReport(const std::string& bytes) {
    bool isCert = false;
    std::u16string body, header;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a string.
    EXPECT_EQ(GetPublicKeyReportByCertBuffer(dll_, bytes.data(), uint32_t(bytes.size()), isCert, body), 0);
    EXPECT_TRUE(isCert);
    EXPECT_EQ(GetPublicKeyReportHeaderByCertBuffer(dll_, ident_, bytes.data(), uint32_t(bytes.size()), header), 0);
    return header + body;
  }

  static inline std::string dir_;
  static inline bool gost_ = false;
  static inline plat::HMODULE kept_ = nullptr;
  TCryptoAPI20_DLL dll_{u""};
  // Built by a lambda called on the spot, so each test starts with the common name as its UID
  // location.
  TPubKeyIdentifiers ident_ = [] {
    TPubKeyIdentifiers i;
    i.aUIDLocation = u"2.5.4.3";
    return i;
  }();
};

TEST_F(CertReports, RsaCertificateWithEveryExtensionMatchesTheGoldenText) {
  const std::string der = ReadAll(Path("user.der"));
  const TOpenSslFacts f = FactsOf(der);
  const TOpenSslFacts ca = FactsOf(ReadAll(Path("ca.der")));
  // An empty key means that FactsOf could not parse the certificate; stopping here avoids a
  // misleading difference in the text.
  ASSERT_FALSE(f.pkey.empty());
  // The AKI carries the CA's serial number: read it from OpenSSL.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  ASSERT_NE(x, nullptr);
  const std::string caDer = ReadAll(Path("ca.der"));
  const unsigned char* q = reinterpret_cast<const unsigned char*>(caDer.data());
  X509* cax = d2i_X509(nullptr, &q, long(caDer.size()));
  ASSERT_NE(cax, nullptr);
  // ASN1_INTEGER_to_BN allocates a new number, which is freed separately from the certificate.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cax), nullptr);
  // BN_bn2hex writes whole bytes in uppercase without a sign byte. A serial that starts with 9C
  // therefore gets 00 put in front below, while one that starts with 3A stays as it is.
  char* hex = BN_bn2hex(bn);
  std::u16string caSerial = U(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  // CryptoAPI keeps the DER sign byte of a serial whose top bit is set.
  if (!caSerial.empty() && caSerial[0] >= u'8') caSerial = u"00" + caSerial;
  X509_free(x);
  X509_free(cax);

  // The key usage A0 is 80 for digitalSignature plus 20 for keyEncipherment. The otherName entry
  // shows up twice: RGKeyNum has its DER in hex, with the tag 0C, the length 10 (16 bytes) and the
  // text, and AltT has the text alone. AkiKId is the CA's own subject key identifier. The result
  // 65 is expected because the test never gives the CA certificate to the wrapper.
  const std::u16string golden =
      u"CN=Иванов Иван\r\nC=RU\r\nS=Москва\r\nL=Москва\r\nO=Банк\r\nOU=Отдел\r\nOU=Группа\r\nE=user@bank.example\r\n"
      u"SN=0102030405060708090A0B0C0D0E0F10\r\n"
      u"ICN=Test CA\r\nIO=Bank\r\n"
      u"SKU=DigitalSignature;KeyEncipherment(A0)\r\n"
      u"PKU=Client Authentication(1.3.6.1.5.5.7.3.2);(1.2.643.2.2.34.6)\r\n"
      u"SPKId=" + f.ski + u"\r\n"
      u"RGKeyNum=0C10 4368 6965 6620 4163 636F 756E 7461 6E74\r\n"
      u"SKName=Иванов Иван\r\n"
      u"AkiSN=" + caSerial + u"\r\n"
      u"AkiKId=" + ca.ski + u"\r\n"
      u"AkiSubjectCN=Test CA\r\nAkiSubjectO=Bank\r\n"
      u"STOOL=СКЗИ 1.0\r\n"
      u"IdentKind=3\r\n"
      u"CRLDp=\r\n URL=http://crl.bank.example/ca.crl\r\n\r\n"
      u"KAKeyID=ABCD\r\nKASKU=DigitalSignature;KeyCertSign(84)\r\n"
      u"CertSignAlg=sha256RSA(1.2.840.113549.1.1.11), Parameters: 0500\r\n"
      u"CertSign=\r\n" + f.sign + u"\r\n\r\n"
      u"CPolicies=\r\n PID=1.2.643.100.113.1\r\n"
      u" PID=1.2.643.100.113.2 QualifierID=1.3.6.1.5.5.7.2.1 QualifierCSP=http://bank.example/cps"
      u" QualifierID=1.3.6.1.5.5.7.2.2QualifierUserNoticeReference=Only for banking QualifierUserNoticeOrganization=Bank\r\n"
      u"\r\n"
      u"CertVer=3\r\n"
      u"AltE=user@bank.example\r\nAltDNS=client.bank.example\r\nAltURL=https://bank.example/u\r\nAltIP=192.168.0.1\r\n"
      u"AltREGID=1.2.3.4\r\nAltT=Chief Accountant\r\n"
      u"IAltE=ca@bank.example\r\n"
      u"SecNotBefore=02-01-26 03:04:05 (GMT)\r\nSecNotAfter=02-01-27 03:04:05 (GMT)\r\n"
      u"CRAkiKId=0102 0304\r\n"
      u"PreviousCertAkiSN=0100FF\r\n"
      u"PKeyAlg=RSA(1.2.840.113549.1.1.1), Parameters: 0500\r\n"
      u"NotAfter=" + f.notAfter + u"\r\nNotBefore=" + f.notBefore + u"\r\n"
      u"PKey=\r\n" + f.pkey + u"\r\n\r\n"
      u"Thmb=" + f.thumb + u"\r\n"
      u"CheckRes=65\r\n"
      u"CheckMsg=Ошибка проверки сертификата: The certificate chain is not complete.";
  ExpectSameLines(FullCertReport(der), golden);
  // A NotAfter in 2080 or later has four digits; NotBefore keeps two.
  EXPECT_EQ(f.notAfter.size(), std::u16string(u"dd-mm-yyyy hh:nn:ss (GMT)").size());
}

TEST_F(CertReports, RequestReportMatchesTheGoldenText) {
  const std::string der = ReadAll(Path("user.req.der"));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, long(der.size()));
  ASSERT_NE(req, nullptr);
  X509_PUBKEY* pub = X509_REQ_get_X509_PUBKEY(req);
  const unsigned char* keyBits = nullptr;
  int keyLen = 0;
  // keyBits points into req, so its hex text is made before X509_REQ_free below.
  X509_PUBKEY_get0_param(nullptr, &keyBits, &keyLen, nullptr, pub);
  const ASN1_BIT_STRING* sig = nullptr;
  X509_REQ_get0_signature(req, &sig, nullptr);
  const std::u16string pkey = BufferToHexStr(keyBits, size_t(keyLen), 2, 18);
  // Reversed as in FactsOf, since the report prints the signature in CryptoAPI's byte order.
  std::string reversed(reinterpret_cast<const char*>(sig->data), size_t(sig->length));
  std::reverse(reversed.begin(), reversed.end());
  const std::u16string sign = BufferToHexStr(reversed.data(), reversed.size(), 2, 16);
  X509_REQ_free(req);
  // The layout differs from that of a certificate: PKU comes before SKU, the public key before the
  // signature, and no blank line follows the signature. The text ends with an empty line.
  const std::u16string golden =
      u"CN=Иванов Иван\r\nC=RU\r\nS=Москва\r\nL=Москва\r\nO=Банк\r\nOU=Отдел\r\nOU=Группа\r\nE=user@bank.example\r\n"
      u"PKU=Client Authentication(1.3.6.1.5.5.7.3.2)\r\n"
      u"SKU=DigitalSignature;NonRepudiation(C0)\r\n"
      u"PKeyAlg=RSA(1.2.840.113549.1.1.1), Parameters: 0500\r\n"
      u"PKey=\r\n" + pkey + u"\r\n\r\n"
      u"CertSignAlg=sha256RSA(1.2.840.113549.1.1.11), Parameters: 0500\r\n"
      u"CertSign=\r\n" + sign + u"\r\n"
      u"AltE=user@bank.example\r\nAltIP=10.0.0.1\r\n\r\n";
  // The DER form and the file as openssl wrote it, in base64, have to give the same report.
  for (const std::string& bytes : {der, ReadAll(Path("user.req"))}) {
    // Both flags start at the wrong value, so a function that does not set its flag is noticed.
    bool isReq = false, isCert = true;
    std::u16string body, header;
    // A request given to the certificate function has to be refused with the flag cleared; that is
    // how a caller can tell the two kinds apart.
    EXPECT_NE(GetPublicKeyReportByCertBuffer(dll_, bytes.data(), uint32_t(bytes.size()), isCert, body), 0);
    EXPECT_FALSE(isCert);
    ASSERT_EQ(GetPublicKeyReportByRequestBuffer(dll_, bytes.data(), uint32_t(bytes.size()), isReq, body), 0);
    EXPECT_TRUE(isReq);
    ASSERT_EQ(GetPublicKeyReportHeaderByRequestBuffer(dll_, bytes.data(), uint32_t(bytes.size()), header), 0);
    ExpectSameLines(header + body, golden);
  }
  std::u16string uid;
  // A request has no serial number, so both serial locations give this fixed text instead of a
  // value.
  for (const char16_t* loc : {u"SN", u"Ovl_SN"}) {
    ASSERT_EQ(GetUIDFromReqBuffer(dll_, der.data(), int32_t(der.size()), loc, uid), 0);
    EXPECT_EQ(uid, u"Certificate Serial Number");
  }
  ASSERT_EQ(GetUIDFromReqFile(dll_, U(Path("user.req")), u"2.5.4.3", uid), 0);
  EXPECT_EQ(uid, u"Иванов Иван");
  // A base64 buffer is refused by the buffer form, read by the file form.
  const std::string pem = ReadAll(Path("user.req"));
  EXPECT_NE(GetUIDFromReqBuffer(dll_, pem.data(), int32_t(pem.size()), u"2.5.4.3", uid), 0);
}

TEST_F(CertReports, GostCertificateReport) {
  if (!gost_) GTEST_SKIP() << "no GOST engine";
  const std::string der = ReadAll(Path("gost.der"));
  const TOpenSslFacts f = FactsOf(der);
  std::u16string report = FullCertReport(der);
  auto lines = Lines(report);
  // Matches a whole line. The searches with find are for places where only part of a line, or a
  // run of several lines, is known.
  auto has = [&](const std::u16string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has(u"CN=ГОСТ Пользователь"));
  EXPECT_NE(report.find(u"\r\nCertSignAlg=ГОСТ Р 34.11-2012/34.10-2012 256 бит(1.2.643.7.1.1.3.2)"), std::u16string::npos);
  EXPECT_TRUE(has(u"Thmb=" + f.thumb));
  EXPECT_NE(report.find(u"PKey=\r\n" + f.pkey + u"\r\n\r\n"), std::u16string::npos);
  EXPECT_NE(report.find(u"CertSign=\r\n" + f.sign + u"\r\n"), std::u16string::npos);
  // Only the first byte of the parameters is compared: 30, the DER tag of a SEQUENCE.
  EXPECT_NE(report.find(u"PKeyAlg=ГОСТ Р 34.10-2012 256 бит(1.2.643.7.1.1.1.1), Parameters: 30"), std::u16string::npos);
  // The request of the same key.
  const std::string req = ReadAll(Path("gost.req"));
  bool isReq = false;
  std::u16string body, header;
  ASSERT_EQ(GetPublicKeyReportByRequestBuffer(dll_, req.data(), uint32_t(req.size()), isReq, body), 0);
  ASSERT_EQ(GetPublicKeyReportHeaderByRequestBuffer(dll_, req.data(), uint32_t(req.size()), header), 0);
  EXPECT_EQ(header, u"CN=ГОСТ Запрос\r\n");
  // rfind with position 0 can match only at the start, so the body has to begin with this line.
  EXPECT_EQ(body.rfind(u"PKeyAlg=ГОСТ Р 34.10-2012 256 бит(1.2.643.7.1.1.1.1), Parameters: 30", 0), 0u);
  // The key bits taken from the certificate serve here too, because both were made with g.key.
  EXPECT_NE(body.find(u"\r\nPKey=\r\n" + f.pkey + u"\r\n\r\nCertSignAlg=ГОСТ Р 34.11-2012/34.10-2012 256 бит(1.2.643.7.1.1.3.2)"),
            std::u16string::npos);
}

TEST_F(CertReports, ControlCharactersInANameCannotAddALine) {
  // The CN bytes are patched after signing: "XXinjectXX" becomes CR LF and a forged line.
  std::string cmd = "cd " + dir_ +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout i.key -subj '/CN=XXinjectXX/O=Bank'"
                    " -days 30 -outform DER -out inject.der 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string der = ReadAll(Path("inject.der"));
  // The replacement is 10 bytes long like the text it replaces, so the DER lengths stay right. The
  // certificate is self-signed and holds the name as subject and as issuer; the loop replaces both
  // and ends because the new text does not contain the old.
  for (size_t p; (p = der.find("XXinjectXX")) != std::string::npos;) der.replace(p, 10, "\r\nSN=FAKE!");
  std::u16string report = FullCertReport(der);
  int snLines = 0;
  for (const auto& l : Lines(report)) {
    if (l.rfind(u"SN=", 0) == 0) ++snLines;
    // Lines has already cut at CR LF pairs, so a CR found here would be one that came through from
    // the name.
    EXPECT_EQ(l.find(u'\r'), std::u16string::npos);
  }
  // The one line left is that of the real serial number. CR and LF have each become a space, which
  // gives the two spaces after CN= in the check below.
  EXPECT_EQ(snLines, 1);
  EXPECT_NE(report.find(u"CN=  SN=FAKE!\r\n"), std::u16string::npos);
}

TEST_F(CertReports, MutatedCertificatesAndRequestsNeverCrashTheDecoders) {
  const std::string seeds[] = {ReadAll(Path("user.der")), ReadAll(Path("user.req.der"))};
  // The seed repeats the same random sequence in each run, but the keys are new, so the bytes
  // being damaged are not the same.
  std::mt19937 rng(26);
  int reports = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string m = seeds[i % 2];
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // m is never empty here, as the truncation below keeps at least one byte, so the modulo has
      // no zero divisor.
      size_t at = rng() % m.size();
      // The four edits overwrite a byte, flip one bit, cut the tail off, or insert a byte. About a
      // third of the inserted bytes are 80, which as a BER length means indefinite length.
      switch (rng() % 4) {
        case 0: m[at] = char(rng()); break;
        case 1: m[at] = char(m[at] ^ (1 << (rng() % 8))); break;
        case 2: m.resize(at + 1); break;
        default: m.insert(at, 1, char(rng() % 3 == 0 ? 0x80 : rng())); break;
      }
    }
    bool isCert = false, isReq = false;
    std::u16string text;
    // Return values do not decide the test here, as a damaged input may be refused or still be
    // readable. Successes are only counted.
    if (GetPublicKeyReportByCertBuffer(dll_, m.data(), uint32_t(m.size()), isCert, text) == 0) ++reports;
    GetPublicKeyReportHeaderByCertBuffer(dll_, ident_, m.data(), uint32_t(m.size()), text);
    GetPublicKeyReportByRequestBuffer(dll_, m.data(), uint32_t(m.size()), isReq, text);
    GetPublicKeyReportHeaderByRequestBuffer(dll_, m.data(), uint32_t(m.size()), text);
  }
  // Shows that some damaged certificates still gave a report, so the loop did not end at the
  // outermost parse every time.
  EXPECT_GT(reports, 0);
}

TEST(ReportValues, KeyUsageFlagsAndCheckMessages) {
  EXPECT_EQ(KeyUsageToText(0xA0), u"DigitalSignature;KeyEncipherment(A0)");
  // The bit 02 has two names and both are printed. The hex value has no leading zero.
  EXPECT_EQ(KeyUsageToText(0x02), u"OffLineCrlSign;CrlSign(2)");
  EXPECT_EQ(CertCheckMessage(65), u"Ошибка проверки сертификата: The certificate chain is not complete.");
  // A null pointer is accepted together with a length of 0 and gives an empty text.
  EXPECT_EQ(BytesToDottedText(nullptr, 0), u"");
  const BYTE ip[] = {192, 168, 0, 1};
  EXPECT_EQ(BytesToDottedText(ip, 4), u"192.168.0.1");
}

}  // namespace
}  // namespace zrs
