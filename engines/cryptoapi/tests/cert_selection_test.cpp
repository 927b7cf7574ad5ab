// Certificates of a system store filtered, counted and selected, on certificates made by OpenSSL.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "capi2_h.h"
#include "ce_capi2.h"
#include "cert_selection.h"
#include "platform/text.h"
#include "testsupport/temp_folder.h"

namespace zrs {
namespace {

// Makes a throwaway CA and a user certificate with the openssl tool, adds both to the MY store
// under a temporary home, then filters, counts and selects them by three routes:
// CalcCertsInSysStore, SelectCertificate and the engine. SetUp names the home in the environment
// before it opens the store, and the tests rely on exactly those two certificates being found. The
// CA's subject key identifier is kept in ski_ for the issuer filters. Expected numbers follow from
// what the extension file gives the user certificate and the CA lacks.
class CertSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZRS_CAPI_HOME", (tmp_.Path() + "/capi").c_str(), 1);
    const std::string d = tmp_.Path();
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -subj /CN=BankCA -days 5 "
        ">/dev/null 2>&1 && openssl req -newkey rsa:1024 -nodes -keyout u.key -out u.csr -subj /CN=Ivan/O=Bank/C=RU "
        ">/dev/null 2>&1 && printf 'authorityKeyIdentifier=keyid\\nsubjectKeyIdentifier=hash\\n"
        "certificatePolicies=1.2.643.100.113.1\\n1.2.643.100.111=ASN1:UTF8String:CryptoPro CSP 4.0\\n' > ext.cnf"
        " && openssl x509 -req -in u.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out u.pem -days 5 "
        "-extfile ext.cnf >/dev/null 2>&1"
        " && openssl x509 -in ca.pem -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' :' > ski.txt";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The identifier is a 20-byte hash, so 40 hexadecimal digits; the cut also drops the line end
    // that the shell pipeline leaves.
    ski_ = plat::Utf8ToUtf16(testsupport::ReadAll(d + "/ski.txt").substr(0, 40));
    TCapiCrypt32& c = *dll_.Crypt();
    HCERTSTORE my = c.CertOpenSystemStore(0, u"MY");
    ASSERT_NE(my, nullptr);
    for (const char* f : {"/ca.pem", "/u.pem"}) {
      std::string pem = testsupport::ReadAll(d + f);
      std::string b64;
      // Starts after the BEGIN line and stops at the first line opening with five dashes, so b64
      // holds just the joined body lines.
      for (size_t p = pem.find('\n') + 1; p < pem.size() && pem.compare(p, 5, "-----") != 0;) {
        size_t e = pem.find('\n', p);
        b64 += pem.substr(p, e - p);
        p = e + 1;
      }
      std::vector<uint8_t> der = Decode(b64);
      PCCERT_CONTEXT cert = c.CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), DWORD(der.size()));
      ASSERT_NE(cert, nullptr) << f;
      ASSERT_TRUE(c.CertAddCertificateContextToStore(my, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
      c.CertFreeCertificateContext(cert);
    }
    c.CertCloseStore(my, 0);
  }
  // The environment belongs to the whole process: a dialog script left set by one test would
  // answer the dialogs of the next.
  void TearDown() override { unsetenv("ZRS_CRYPTUI_SCRIPT"); }
  // Gathers six bits per character and emits a byte once eight are there. Characters outside the
  // alphabet, padding included, are skipped, and leftover bits are dropped: "TQ==" gives 19 and
  // 16, twelve bits 0x4D0, so one byte 0x4D and four bits discarded.
  static std::vector<uint8_t> Decode(const std::string& b64) {
    static const std::string k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t v = 0;
    int bits = 0;
    for (char ch : b64) {
      size_t i = k.find(ch);
      if (i == std::string::npos) continue;
      v = (v << 6) | uint32_t(i);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(uint8_t((v >> bits) & 0xFF));
      }
    }
    return out;
  }
  // The count starts at -1, so a call that leaves it unwritten cannot pass for an empty result.
  // EXPECT is used because ASSERT cannot return from a function with a value.
  int32_t Count(const TSelectCertParams& p, const TKeyGenParameters& kg) {
    int32_t n = -1;
    TPubKeyIdentifiers ids;
    EXPECT_EQ(CalcCertsInSysStore(dll_, ids, u"MY", n, p, kg), 0);
    return n;
  }
  testsupport::TTempFolder tmp_{"winprov-select"};
  TCryptoAPI20_DLL dll_{u""};
  std::u16string ski_;
};

TEST_F(CertSelection, FiltersDecideWhatIsCounted) {
  TSelectCertParams all;
  EXPECT_EQ(Count(all, {}), 2);
  TSelectCertParams subject;
  subject.bCheckSubject = true;
  // Just the user certificate has O=Bank, the policy and the sign tool, so a hit counts 1. Each
  // entry of a policy list must be held, while one fitting entry of the sign tool list is enough:
  // "cryptopro" fits "CryptoPro CSP 4.0" whatever the case.
  struct Case {
    const char* what;
    TKeyGenParameters kg;
    int32_t count;
  } cases[] = {
      {"nothing asked", {}, 2},
      {"O in other case", [] { TKeyGenParameters k; k.O = u"bANK"; return k; }(), 1},
      {"CN differs", [] { TKeyGenParameters k; k.CN = u"Petr"; return k; }(), 0},
      {"policy held", [] { TKeyGenParameters k; k.aCertPolicies = u"1.2.643.100.113.1"; return k; }(), 1},
      {"policy missing", [] { TKeyGenParameters k; k.aCertPolicies = u"1.2.643.100.113.1;1.2.3"; return k; }(), 0},
      {"sign tool", [] { TKeyGenParameters k; k.aSignTool = u"nothing;cryptopro"; return k; }(), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Count(subject, c.kg), c.count) << c.what;
  // The issuer key identifier compares case-sensitively, in upper-case hexadecimal.
  TKeyGenParameters kg;
  // AA11 belongs to neither certificate, so a hit shows that one matching entry of the list
  // suffices.
  kg.IssuersSKI = u"AA11;" + ski_;
  EXPECT_EQ(Count(subject, kg), 2);  // the CA names itself as its issuer too
  kg.IssuersSKI = u"AA11;" + plat::LowerCase16(ski_);
  EXPECT_EQ(Count(subject, kg), 0);
  TSelectCertParams key;
  key.bCheckKey = true;
  EXPECT_EQ(Count(key, {}), 0);  // no certificate here is linked to a key container
  TSelectCertParams dates;
  dates.bCheckNotBefore = dates.bCheckNotAfter = true;
  EXPECT_EQ(Count(dates, {}), 2);
}

// The engine's selection hands the caller's identifier list over as given.
TEST_F(CertSelection, EngineSelectionComparesIssuerIdentifiersAsGiven) {
  TCryptoAPI20Engine engine;
  // The subject fields of the key-generation settings restrict the selection too: left empty.
  for (int32_t n = 12; n <= 18; ++n) ASSERT_EQ(engine.SetCryptoParamValue(n, u""), 0) << n;
  const int32_t kCheckSubject = 4;
  auto count = [&](const std::u16string& list) {
    // Four fields parted by bars: title, text, store and issuer identifiers. The length goes in as
    // bytes, two per character, and the null buffer asks for the size of the result, which is 0
    // when nothing matches.
    std::u16string param = u"Title|Text|MY|" + list;
    int32_t size = -1;
    EXPECT_EQ(engine.SelectCertificate(0, param.c_str(), int32_t(param.size() * 2), kCheckSubject, nullptr, size), 0);
    return size;
  };
  const int32_t upper = count(u"AA11;" + ski_);
  EXPECT_GT(upper, 0);
  EXPECT_EQ(count(u"AA11;" + plat::LowerCase16(ski_)), 0);
  EXPECT_EQ(count(u"AA11"), 0);
}

TEST_F(CertSelection, SelectionTexts) {
  TPubKeyIdentifiers ids;
  TSelectCertParams all;
  std::string text;
  ASSERT_EQ(SelectCertificate(dll_, ids, nullptr, all, {}, u"MY", u"", u"", text), 0);
  // Two entries: empty container and provider names, then the PEM text; an empty line between.
  size_t split = text.find("-----END CERTIFICATE-----\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(text.rfind("\r\n\r\n-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  // The END line is 25 characters and its two line ends 4, which makes 29; the next entry's two
  // empty name lines add 4 more before its BEGIN.
  EXPECT_EQ(text.find("-----BEGIN", split), split + 29 + 4);
  EXPECT_EQ(text.substr(text.size() - 25), "-----END CERTIFICATE-----");

  std::string script = tmp_.Path() + "/ui.txt";
  testsupport::WriteAll(script, "select-subject Ivan\n");
  setenv("ZRS_CRYPTUI_SCRIPT", script.c_str(), 1);
  TSelectCertParams one;
  one.bSelectOneCert = true;
  std::string chosen;
  ASSERT_EQ(SelectCertificate(dll_, ids, nullptr, one, {}, u"MY", u"Title", u"", chosen), 0);
  EXPECT_EQ(chosen.rfind("\r\n\r\n-----BEGIN CERTIFICATE-----", 0), 0u);
  // The first BEGIN sits at offset 4, so a search from 10 can hit just a second certificate.
  EXPECT_EQ(chosen.find("-----BEGIN", 10), std::string::npos);  // one certificate
  testsupport::WriteAll(script, "cancel\n");
  // Cancelling counts as success, and the text left from the previous selection must be emptied.
  ASSERT_EQ(SelectCertificate(dll_, ids, nullptr, one, {}, u"MY", u"", u"", chosen), 0);
  EXPECT_EQ(chosen, "");
}

}  // namespace
}  // namespace zrs
