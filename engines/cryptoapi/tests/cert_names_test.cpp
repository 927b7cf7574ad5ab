// The wrapper's certificate names, algorithm support, raw signature check, key-generation
// settings from a certificate and the signature report, on material made by OpenSSL's tools.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <regex>
#include <string>

#include "capi2_h.h"
#include "cert_keygen_params.h"
#include "cert_names.h"
#include "platform/text.h"
#include "testsupport/temp_folder.h"

namespace zrs {
namespace {

// Exercises the certificate helpers on material that openssl makes once for the suite: a
// self-signed certificate as PEM and DER, a raw SHA-1 signature over d.txt, and two CMS messages,
// one with signed attributes and one without. The tests read these files through File and make
// their own wrappers where they need one, so they do not depend on the order they run in. Expected
// names come from the -subj argument, so that argument and the tests must change together.
class CertNames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TTempFolder("winprov-names");
    setenv("ZRS_CAPI_HOME", (tmp_->Path() + "/capi").c_str(), 1);
    const std::string d = tmp_->Path();
    // The && chain turns a failure of any step into a nonzero status. -nodes leaves k.pem
    // unencrypted, so the later dgst and cms steps need no passphrase. -noattr drops the signed
    // attributes, and with them the signing time, from plain.p7s.
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 -utf8 -subj "
        "'/CN=Ivan Petrov (01-02-2020 10-11-12)/O=Банк/C=RU/1.2.643.3.131.1.1=770123456789/title=Boss/"
        "1.2.3.4=ignored' >/dev/null 2>&1"
        " && openssl x509 -in c.pem -outform DER -out c.der"
        " && printf 'raw data' > d.txt && openssl dgst -sha1 -sign k.pem -out raw.sig d.txt"
        " && openssl cms -sign -in d.txt -signer c.pem -inkey k.pem -nodetach -binary -outform DER -out timed.p7s"
        " && openssl cms -sign -in d.txt -signer c.pem -inkey k.pem -noattr -binary -outform DER -out plain.p7s";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  static std::string File(const std::string& name) { return testsupport::ReadAll(tmp_->Path() + "/" + name); }
  // A pointer rather than an object, so that the folder lives from SetUpTestSuite to
  // TearDownTestSuite and not until static destruction.
  static inline testsupport::TTempFolder* tmp_ = nullptr;
};

TEST_F(CertNames, NamesFollowTheSizeProtocol) {
  TCryptoAPI20_DLL dll(u"");
  const std::string pem = File("c.pem");
  // The certificate is self-signed, so subject and issuer are the same name and one set of
  // expectations serves both functions.
  for (bool issuer : {false, true}) {
    auto get = issuer ? GetCertIssuerName : GetCertName;
    int32_t size = 0;
    ASSERT_EQ(get(dll, CERT_X500_NAME_STR, pem.data(), uint32_t(pem.size()), nullptr, size), 0);
    // Filled with 1 so that a refused call can be seen to have left the buffer alone.
    std::u16string buf(size_t(size), u'\x1');
    // One character short: the call has to return 5 and put the needed size back into small.
    int32_t small = size - 1;
    EXPECT_EQ(get(dll, CERT_X500_NAME_STR, pem.data(), uint32_t(pem.size()), buf.data(), small), 5);
    EXPECT_EQ(small, size);
    EXPECT_EQ(buf[0], u'\x1');
    ASSERT_EQ(get(dll, CERT_X500_NAME_STR, pem.data(), uint32_t(pem.size()), buf.data(), size), 0);
    std::u16string text = plat::FromPtr16(buf.data());
    EXPECT_EQ(size_t(size), text.size() + 1);
    EXPECT_NE(text.find(u"CN=Ivan Petrov (01-02-2020 10-11-12)"), std::u16string::npos);
    EXPECT_NE(text.find(u"O=Банк"), std::u16string::npos);
  }
  int32_t size = 0;
  EXPECT_NE(GetCertName(dll, CERT_X500_NAME_STR, "junk", 4, nullptr, size), 0);
  // Without CertNameToStr the names are unavailable.
  std::u16string bin = plat::GetSelfModuleDir();
  TCryptoAPI20_DLL lacking(u"", bin + u"capi_lacking/advapi32.dll", bin + u"capi_lacking/crypt32.dll");
  EXPECT_EQ(GetCertName(lacking, CERT_X500_NAME_STR, pem.data(), uint32_t(pem.size()), nullptr, size), 64);
}

TEST_F(CertNames, AlgorithmSupportOfProviders) {
  TCryptoAPI20_DLL rsa(u"");
  TCryptoAPI20_DLL gost(u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider");
  struct Case {
    TCryptoAPI20_DLL* dll;
    const char* oid;
    bool supported;
  } cases[] = {
      {&rsa, "1.2.840.113549.1.1.1", true},    {&rsa, "1.2.643.7.1.1.1.1", false},
      {&rsa, "1.2.3.4.5", false},              {&gost, "1.2.643.7.1.1.1.1", true},
      {&gost, "1.2.840.113549.1.1.1", false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails the
    // test. An unsupported algorithm still returns 0; the flag alone tells the two cases apart.
    bool s = !c.supported;
    EXPECT_EQ(CheckAlgSupport(*c.dll, c.oid, s), 0) << c.oid;
    EXPECT_EQ(s, c.supported) << c.oid;
  }
  bool s = true;
  EXPECT_NE(CheckAlgSupportEx(rsa, "1.2.840.113549.1.1.1", s, u"No Such Provider", 1), 0);
  EXPECT_FALSE(s);
}

TEST_F(CertNames, RawSignatureWithTheCertificateKey) {
  TCryptoAPI20_DLL dll(u"");
  const std::string cert = File("c.der"), data = File("d.txt"), sig = File("raw.sig");
  TPubKeyIdentifiers ident;
  // The OID of the common name: the attribute chosen here is what comes back as signer.
  ident.aUIDLocation = u"2.5.4.3";
  std::u16string signer;
  // Checked, the certificate chains to no trusted root.
  ident.aVerifyCert = true;
  EXPECT_EQ(VerifyPureSign(dll, cert.data(), int32_t(cert.size()), data.data(), int32_t(data.size()), sig.data(),
                           int32_t(sig.size()), ident, u"32772", true, signer),
            54);
  ident.aVerifyCert = false;
  // OpenSSL writes the signature most significant byte first, CryptoAPI the other way round.
  EXPECT_EQ(VerifyPureSign(dll, cert.data(), int32_t(cert.size()), data.data(), int32_t(data.size()), sig.data(),
                           int32_t(sig.size()), ident, u"32772", true, signer),
            0);
  EXPECT_EQ(signer, u"Ivan Petrov (01-02-2020 10-11-12)");
  // With false the signature is taken in the byte order given, so the check fails. signer still
  // holds the name from the call before, so finding it empty afterwards shows that a failure
  // clears it.
  EXPECT_NE(VerifyPureSign(dll, cert.data(), int32_t(cert.size()), data.data(), int32_t(data.size()), sig.data(),
                           int32_t(sig.size()), ident, u"32772", false, signer),
            0);
  EXPECT_EQ(signer, u"");
  std::string other = data + "!";
  EXPECT_NE(VerifyPureSign(dll, cert.data(), int32_t(cert.size()), other.data(), int32_t(other.size()), sig.data(),
                           int32_t(sig.size()), ident, u"32772", true, signer),
            0);
  ident.aUIDLocation = u"2.5.4.11";  // no such attribute: no signer
  EXPECT_NE(VerifyPureSign(dll, cert.data(), int32_t(cert.size()), data.data(), int32_t(data.size()), sig.data(),
                           int32_t(sig.size()), ident, u"32772", true, signer),
            0);
  EXPECT_EQ(signer, u"");
  EXPECT_EQ(VerifyPureSign(dll, nullptr, 0, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), ident,
                           u"32772", true, signer),
            2);
}

TEST_F(CertNames, HashOfASigner) {
  CERT_INFO info{};
  CERT_CONTEXT cert{};
  cert.pCertInfo = &info;
  // Hash text that is a number wins over the key's OID: 32798, which is 0x801E, is returned
  // although the OID alone gives 0x8021. Text that is no number, as GOST, falls back to the OID.
  const std::tuple<const char*, std::u16string, uint32_t> cases[] = {
      {"1.2.643.7.1.1.1.1", u"", 0x8021},      {"1.2.643.7.1.1.1.2", u"", 0x8022},
      {"1.2.643.2.2.19", u"", 0x801E},         {"1.2.840.113549.1.1.1", u"", 0x801E},
      {"1.2.643.7.1.1.1.1", u"32798", 32798},  {"1.2.643.7.1.1.1.1", u"GOST", 0x8021},
  };
  for (const auto& [oid, hash, id] : cases) {
    // pszObjId is a pointer to non-const char, hence the cast. It points at a string literal here,
    // which must not be written to.
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = const_cast<char*>(oid);
    EXPECT_EQ(GetHashAlgIDByOID(&cert, hash), id) << oid;
  }
}

TEST_F(CertNames, KeyGenSettingsFromTheSubject) {
  TCryptoAPI20_DLL dll(u"");
  const std::string pem = File("c.pem");
  TPubKeyIdentifiers ident;
  ident.aUIDLocation = u"2.5.4.10";
  std::string info;
  ASSERT_EQ(GetCertKeyGenParams(dll, pem.data(), int32_t(pem.size()), ident, info), 0);
  EXPECT_EQ(info,
            "Key gen - Common name=Ivan Petrov (01-02-2020 10-11-12)\r\n"
            "Key gen - Company=Банк\r\n"
            "Key gen - Country/Region=RU\r\n"
            "Key gen - INN=770123456789\r\n"
            "Key gen - Title=Boss\r\n");
  // A common name that is the UID gets the stamp of now in place of the old one.
  ident.aUIDLocation = u"2.5.4.3";
  ASSERT_EQ(GetCertKeyGenParams(dll, pem.data(), int32_t(pem.size()), ident, info), 0);
  // The matches refer to the characters of info, so m has to be read before info is passed to
  // another call.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex("^Key gen - Common name=Ivan Petrov \\((\\d\\d)-(\\d\\d)-(\\d{4}) "
                                                    "\\d\\d-\\d\\d-\\d\\d\\)\r\n")))
      << info;
  std::time_t now = std::time(nullptr);
  std::tm t{};
  // The stamp is compared in local time, the signing time in the next test in UTC. Only the year
  // is checked, as the clock moves on between the call and this reading.
  localtime_r(&now, &t);
  EXPECT_EQ(std::stoi(m[3]), t.tm_year + 1900);
  EXPECT_EQ(GetCertKeyGenParams(dll, "junk", 4, ident, info) != 0, true);
}

TEST_F(CertNames, SignatureReportNamesTheSigningTime) {
  TCryptoAPI20_DLL dll(u"");
  const std::string timed = File("timed.p7s"), plain = File("plain.p7s");
  std::string report = plat::Utf16ToUtf8(GetSignReport(dll, timed.data(), uint32_t(timed.size())));
  std::smatch m;
  // regex_match has to cover the whole text, so the signing time must be the only line of the
  // report.
  ASSERT_TRUE(std::regex_match(report, m, std::regex("SignTime=(\\d\\d)-(\\d\\d)-(\\d\\d) \\d\\d:\\d\\d:\\d\\d\r\n")))
      << report;
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  EXPECT_EQ(std::stoi(m[3]), t.tm_year % 100);
  EXPECT_EQ(GetSignReport(dll, plain.data(), uint32_t(plain.size())), u"");
  EXPECT_EQ(GetSignReport(dll, "junk", 4), u"");
  EXPECT_EQ(GetSignReport(dll, nullptr, 0), u"");
}

}  // namespace
}  // namespace zrs
