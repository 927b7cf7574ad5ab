// The engine's own revocation check against CRLs made by `openssl ca`, the CRL report, and
// CRLs written back to a folder and included through the engine.
#include <gtest/gtest.h>

#include <filesystem>

#include "cert_loading.h"
#include "capi_common.h"
#include "ce_capi2.h"
#include "chain_engines.h"
#include "crls.h"
#include "local_stores.h"
#include "pki_fixture.h"

namespace zrs {
namespace {

using pkitest::PkiTest;
using pkitest::ReadAll;

// Checks CRL handling at two levels: the wrapper functions called directly with dll_, and a whole
// engine that is set up through its parameters. Status gives CheckCertRevokeStatus a temporary
// memory store, so its answer depends on the listed CRLs alone, while Ident lays out CA, partner
// and CRL folders for the report, save and include tests. Results are read back as return codes or
// as text lines of the report. gtest builds a new fixture for each test, so no test sees stores
// that another loaded into dll_.
class Crls : public PkiTest {
 protected:
  // The caller owns the returned context and must free it. EXPECT is used because gtest's ASSERT
  // macros cannot leave a function that returns a value, so after a failed load the test goes on
  // with whatever c holds.
  PCCERT_CONTEXT Cert(const char* f) {
    PCCERT_CONTEXT c = nullptr;
    EXPECT_EQ(LoadCertContextFromFile(dll_, plat::Utf8ToUtf16(Pki(f)), c), 0) << f;
    return c;
  }
  // The revocation status of the partner under the root with only the CRLs given in the store.
  int32_t Status(const char* partner, std::initializer_list<const char*> crls, bool timeCheck = true) {
    TCapiCrypt32& c = *dll_.Crypt();
    // A memory store starts empty and saves nothing, so CRLs of one case cannot leak into the
    // next.
    HCERTSTORE store = c.CertOpenStore(CERT_STORE_PROV_MEMORY, kCapiEncoding, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    for (const char* f : crls) {
      PCCRL_CONTEXT crl = nullptr;
      EXPECT_EQ(LoadCRLFromFile(dll_, plat::Utf8ToUtf16(Pki(f)), crl), 0) << f;
      // The store takes its own copy of the CRL, which is why the local context is freed right
      // after. CERT_STORE_ADD_ALWAYS adds without looking for an existing match, so a delta and a
      // complete CRL can sit side by side.
      c.CertAddCRLContextToStore(store, crl, CERT_STORE_ADD_ALWAYS, nullptr);
      c.CertFreeCRLContext(crl);
    }
    PCCERT_CONTEXT cert = Cert(partner), root = Cert("root.cer");
    // Both contexts and the store stay open until the status is computed, and are released only
    // afterwards.
    int32_t r = CheckCertRevokeStatus(dll_, cert, root, timeCheck, store);
    c.CertFreeCertificateContext(cert);
    c.CertFreeCertificateContext(root);
    c.CertCloseStore(store, 0);
    return r;
  }
  // The root is the only CA and the partners' folder is empty, so a CRL signed by any other key
  // finds no issuer here. An empty list gives an empty CRL folder.
  TPubKeyIdentifiers Ident(std::initializer_list<const char*> crls) {
    TPubKeyIdentifiers id;
    id.aUIDLocation = u"SN";
    id.aContainerNameLocation = u"2.5.4.3";
    id.aCACertificate = Folder("ca", {"root.cer"});
    id.aAbonentCertPath = Folder("ab", {});
    id.aCRLPath = Folder("crl", crls);
    return id;
  }
  TCryptoAPI20_DLL dll_{u""};
};

TEST_F(Crls, RevocationStatusOfOnePartner) {
  // Each row is independent of the others. Take old.crl with valid.cer: with the time check it
  // counts as no complete CRL, without it the answer is 0. For revkey.cer the same outdated CRL
  // still gives the revoked code, because a listed serial number outweighs the expired date.
  const struct {
    const char* partner;
    std::initializer_list<const char*> crls;
    bool timeCheck;
    int32_t code;
  } kCases[] = {
      {"valid.cer", {"root.crl"}, true, 0},
      {"revkey.cer", {"root.crl"}, true, kCapiChainRevoked},
      {"revnoreason.cer", {"root_der.crl"}, true, kCapiChainRevoked},  // no reason code, DER file
      {"valid.cer", {"removed.crl"}, true, 0},                         // removeFromCRL
      {"revkey.cer", {"removed.crl"}, true, kCapiChainRevoked},
      {"valid.cer", {"delta.crl"}, true, kCapiNoCompleteCRL},          // only a delta CRL
      {"valid.cer", {"delta.crl", "root.crl"}, true, 0},
      {"revkey.cer", {"old.crl"}, true, kCapiChainRevoked},            // past its next update, still revokes
      {"valid.cer", {"old.crl"}, true, kCapiNoCompleteCRL},
      {"valid.cer", {"old.crl"}, false, 0},
      {"valid.cer", {"stranger.crl"}, true, kCapiNoCompleteCRL},      // signed by another key: not counted
      {"valid.cer", {}, true, kCapiNoCompleteCRL},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(Status(c.partner, c.crls, c.timeCheck), c.code) << c.partner << " " << *c.crls.begin();
}

TEST_F(Crls, ReportLines) {
  TPubKeyIdentifiers id = Ident({});
  std::u16string report;
  // The first flag adds the list of revoked certificates and the second switches the CRL number to
  // raw hexadecimal bytes; the calls below try three of the four combinations.
  ASSERT_EQ(GetCRLReportByFile(dll_, id, plat::Utf8ToUtf16(Pki("removed.crl")), true, false, report), 0);
  std::string r = plat::Utf16ToUtf8(report);
  // rfind with position 0 matches only at the very start, so this fixes the order of the first
  // lines as well as their text.
  EXPECT_EQ(r.rfind("ICN=Test Root CA\r\nIO=Bank\r\nNotBefore=", 0), 0u) << r;
  EXPECT_NE(r.find("CRLSN=-2147483648\r\n"), std::string::npos) << r;  // 80000000 as a signed number
  EXPECT_NE(r.find("\r\nRList=\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\n10 RDate="), std::string::npos) << r;
  // Reason code 8 is removeFromCRL in X.509.
  EXPECT_NE(r.find(" RCode=8\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\n12 RDate="), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nCheckRes=0\r\n"), std::string::npos) << r;
  ASSERT_EQ(GetCRLReportByFile(dll_, id, plat::Utf8ToUtf16(Pki("removed.crl")), false, true, report), 0);
  r = plat::Utf16ToUtf8(report);
  // DER puts a zero byte before 80000000 because its top bit is set, which gives five bytes and
  // ten digits.
  EXPECT_NE(r.find("CRLSN=0080000000\r\n"), std::string::npos) << r;  // the sign byte kept
  // report was filled by the previous call, so a missing RList also shows that each call replaces
  // the text rather than appending to it.
  EXPECT_EQ(r.find("RList="), std::string::npos) << r;
  std::string big = ReadAll(Pki("bignum.crl"));
  ASSERT_EQ(GetCRLReportByBuffer(dll_, id, big.data(), big.size(), false, false, report), 0);
  // 0100000000 is 2 to the power 32 and does not fit in 32 bits, so even without the hexadecimal
  // flag the number is written as digits after a dollar sign.
  EXPECT_NE(plat::Utf16ToUtf8(report).find("CRLSN=$0100000000\r\n"), std::string::npos);
  // The authority key identifier in groups of two bytes, as `openssl crl -text` shows it.
  std::string text = pkitest::ShellOutput("openssl crl -noout -text -in " + Pki("root.crl"));
  size_t at = text.find("Authority Key Identifier:");
  ASSERT_NE(at, std::string::npos);
  // The search starts on the line after the heading and accepts only digits and capital letters,
  // so a lower-case label such as keyid: before the value is passed over.
  at = text.find_first_of("0123456789ABCDEF", text.find('\n', at));
  std::string keyid, hex = text.substr(at, text.find('\n', at) - at);
  // n counts the digits kept and i the characters read, so colons do not disturb the grouping:
  // AB:CD:EF:01 becomes ABCD EF01, with no blank at either end.
  for (size_t i = 0, n = 0; i < hex.size(); ++i) {
    if (hex[i] == ':') continue;
    if (n && n % 4 == 0) keyid += ' ';
    keyid += hex[i];
    ++n;
  }
  ASSERT_EQ(GetCRLReportByFile(dll_, id, plat::Utf8ToUtf16(Pki("root.crl")), false, true, report), 0);
  EXPECT_NE(plat::Utf16ToUtf8(report).find("\r\nIAkiKId=" + keyid + "\r\n"), std::string::npos)
      << plat::Utf16ToUtf8(report) << keyid;
  // Signed by a key the CA list does not hold.
  ASSERT_EQ(GetCRLReportByFile(dll_, id, plat::Utf8ToUtf16(Pki("stranger.crl")), false, true, report), 0);
  EXPECT_NE(plat::Utf16ToUtf8(report).find("\r\nCheckRes=7\r\n"), std::string::npos);
  // Signed under the root's name by a partner's CA certificate that no trusted root vouches
  // for: the CA list holds it (keyCertSign), yet the named issuer did not sign the CRL.
  TCryptoAPI20_DLL other(u"");
  TPubKeyIdentifiers withStranger = Ident({});
  withStranger.aAbonentCertPath = Folder("ab_stranger", {"stranger.cer"});
  ASSERT_EQ(GetCRLReportByFile(other, withStranger, plat::Utf8ToUtf16(Pki("stranger.crl")), false, true, report), 0);
  EXPECT_NE(plat::Utf16ToUtf8(report).find("\r\nCheckRes=7\r\n"), std::string::npos) << plat::Utf16ToUtf8(report);
  // The control case: with the same wrapper and folders, a CRL that the root did sign still checks
  // out, so the 7 above is due to the signature and not to the extra certificate.
  ASSERT_EQ(GetCRLReportByFile(other, withStranger, plat::Utf8ToUtf16(Pki("root.crl")), false, true, report), 0);
  EXPECT_NE(plat::Utf16ToUtf8(report).find("\r\nCheckRes=0\r\n"), std::string::npos) << plat::Utf16ToUtf8(report);
  EXPECT_NE(GetCRLReportByBuffer(dll_, id, "junk", 4, false, true, report), 0);
  EXPECT_EQ(GetCRLReportByFile(dll_, id, u"/nonexistent/x.crl", false, true, report), kCapiCRLReadError);
}

TEST_F(Crls, StoredCrlsAreReportedAndWrittenBackForTheNextBuild) {
  TPubKeyIdentifiers id = Ident({"root.crl", "removed.crl"});
  std::u16string report;
  ASSERT_EQ(GetCRLsReport(dll_, id, false, true, report), 0);
  std::string r = plat::Utf16ToUtf8(report);
  size_t first = r.find("END_OF_CRL");
  ASSERT_NE(first, std::string::npos);
  // Two CRLs give exactly one END_OF_CRL, so it separates entries and does not close the last one.
  EXPECT_EQ(r.find("END_OF_CRL", first + 1), std::string::npos);
  // The 18 characters are two line ends before the mark, its ten letters and two line ends after
  // it.
  EXPECT_EQ(r.substr(first - 4, 18), "\r\n\r\nEND_OF_CRL\r\n\r\n");

  std::u16string out = Folder("out", {});
  // Files are numbered from 0 in the target folder, which is why the loop below looks for crl0.crl
  // and crl1.crl.
  SaveCRLsToDisk(dll_, out);
  for (const char* f : {"/crl0.crl", "/crl1.crl"})
    EXPECT_EQ(pkitest::Shell("openssl crl -noout -in " + plat::Utf16ToUtf8(out) + f), 0) << f;
  TPubKeyIdentifiers again = id;
  again.aCRLPath = out;
  ASSERT_EQ(GetCRLsReport(dll_, again, false, true, report), 0);
  // A separator appears only between two CRLs, so finding it means that more than one was
  // reported.
  EXPECT_NE(plat::Utf16ToUtf8(report).find("END_OF_CRL"), std::string::npos);
}

TEST_F(Crls, IncludedBuffersAndFilesRevokeAtOnce) {
  TPubKeyIdentifiers id = Ident({});
  id.aVerifyCert = id.aCRLVerifyDir = true;
  PCCERT_CONTEXT revoked = Cert("revkey.cer");
  {
    // Building the stores and checking a chain both happen under the store lock. The scope ends
    // before IncludeCRLBuffer is called.
    std::lock_guard<std::recursive_mutex> g(CertStoreLock());
    ASSERT_EQ(InitPublicKeyObjects(dll_, id, false), 0);
    // Without a CRL in the folder the revoked partner still passes, so the later revoked answer
    // must come from the included CRL.
    EXPECT_EQ(VerifyCertByChainEngine(dll_, revoked, id), 0);
  }
  std::string pem = ReadAll(Pki("root.crl"));
  EXPECT_EQ(IncludeCRLBuffer(dll_, "junk!", 5, id), kCapiBadCRL);  // neither DER nor base64
  ASSERT_EQ(IncludeCRLBuffer(dll_, pem.data(), pem.size(), id), 0);
  {
    std::lock_guard<std::recursive_mutex> g(CertStoreLock());
    // InitPublicKeyObjects is not called again: the included CRL has to work in the stores that
    // are already built.
    EXPECT_EQ(VerifyCertByChainEngine(dll_, revoked, id), kCapiChainRevoked);
  }
  dll_.Crypt()->CertFreeCertificateContext(revoked);
}

TEST_F(Crls, EngineMovesAnIncludedCrlIntoItsFolder) {
  TCryptoAPI20Engine engine;
  // Public parameter numbers are one higher than the TCapiParam values. ASSERT leaves only the
  // lambda, not the test.
  auto set = [&](TCapiParam p, const std::u16string& v) { ASSERT_EQ(engine.SetCryptoParamValue(p + 1, v.c_str()), 0); };
  set(cpUserCertFile, u"");
  set(cpCADir, Folder("ca", {"root.cer"}));
  set(cpAbonentDir, Folder("ab", {"revkey.cer"}));
  std::u16string crlDir = Folder("crlfolder", {});
  set(cpCRLDir, crlDir);
  set(cpContainerNameLocation, u"CN");
  std::u16string given = Folder("given", {"root.crl"}) + u"/root.crl";
  EXPECT_EQ(engine.IncludeCRL((given + u"x").c_str()), 38);
  ASSERT_EQ(engine.IncludeCRL(given.c_str()), 0);
  // A successful include moves the file, so the source must be gone and a numbered copy must stand
  // in the CRL folder.
  EXPECT_FALSE(std::filesystem::exists(plat::Utf16ToUtf8(given)));
  EXPECT_TRUE(std::filesystem::exists(plat::Utf16ToUtf8(crlDir) + "/crl1.crl"));
  std::string data = ReadAll(Pki("data.bin")), sig = ReadAll(Pki("revoked.p7s"));
  char16_t uid[256] = {};
  // The engine was never told to reload, so this answer shows that the moved CRL is already in
  // force for signature checks.
  EXPECT_EQ(engine.VerifyData(data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid),
            kCapiChainRevoked);
  set(cpCRLDir, crlDir + u"/missing");
  EXPECT_EQ(engine.IncludeCRL(given.c_str()), 38);
}

}  // namespace
}  // namespace zrs
