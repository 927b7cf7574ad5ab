// The local certificate stores of a wrapper, built from certificate folders and files in every
// form, and the lookups by UID and serial number over them; certificates come from openssl.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "capi_material.h"
#include "ce_capi2.h"
#include "cert_loading.h"
#include "framework/debug_log.h"
#include "local_stores.h"
#include "testsupport/debug_log.h"
#include "wrapper_cert_ops.h"

namespace zrs {
namespace {

using capitest::TMaterial;
using StoresLog = testsupport::TDebugLogCollector<23>;

// Runs the lookups of one wrapper object against a folder of certificates that the whole suite
// shares. The certificates are made once and written out as files, and Ident() describes that
// folder as a set of settings. Find() passes the settings to the wrapper, which builds its stores
// when they are first needed or when the settings have changed, and turns the outcome into one
// string to compare. Each test gets a fresh fixture and so a fresh dll_ with no stores built,
// while the files in m_ stay for later tests. A test that writes files therefore uses folders of
// its own.
class LocalStores : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    m_ = new TMaterial();
    TMaterial& m = *m_;
    m.Leaf("p1", "/CN=Partner One/O=Bank", "0x80019A3F");
    // The top bit of this serial is set, so its DER form starts with a zero byte and the tests
    // expect ten digits, 0080019A3F.
    m.Leaf("p2", "/CN=Partner Two", "0x22");
    m.Leaf("p2b", "/CN=Partner Two", "0x23");
    // Same CN as p2 with another serial: the pair serves the cases where one UID has several
    // certificates.
    m.Leaf("p3", "/CN=Partner Three", "0x33");
    m.Leaf("p4", "/CN=Partner", "0x55");
    // The CN reads like a serial number while the real serial is 66, so a serial search that
    // looked at subjects would show up.
    m.Leaf("p5", "/CN=00000000AA", "0x66");
    m.Leaf("user", "/CN=Test User/O=Bank", "0x44");
    // The certificate ends up with the CN ..\x, a name that would leave its folder if used as a
    // file name.
    m.Leaf("evil", "/CN=..\\\\x", "0x77");
    m.Leaf("full", "/C=RU/ST=Region/L=Moscow/O=Full Bank/OU=Dept/CN=Full Name/emailAddress=full@bank.example", "0x88");
    m.tmp.Write("ab/full.cer", m.Read("full.pem"));
    // Partners' folder: DER, PEM in a subfolder, base64 without armour lines.
    m.tmp.Write("ab/p1.cer", m.Read("p1.der"));
    m.tmp.Write("ab/sub/p2.cer", m.Read("p2.pem"));
    m.tmp.Write("ab/sub/p2b.cer", m.Read("p2b.pem"));
    m.tmp.Write("ab/p3.cer", m.Base64Only("p3.pem"));
    m.tmp.Write("ab/p4.cer", m.Read("p4.der"));
    m.tmp.Write("ab/p5.cer", m.Read("p5.der"));
    // A file that does not parse must not stop the rest of the folder from loading.
    m.tmp.Write("ab/broken.cer", "not a certificate");
    m.tmp.Write("ca/ca.cer", m.Read("ca.pem"));
    m.tmp.Write("user.cer", m.Read("user.der"));
    SetCryptDebugCallBackProc(StoresLog::Sink);
  }
  static void TearDownTestSuite() {
    // The callback is set for the process, not for one wrapper, so it is taken off again when the
    // suite ends.
    SetCryptDebugCallBackProc(nullptr);
    delete m_;
  }
  TPubKeyIdentifiers Ident(std::u16string location = u"2.5.4.3") const {
    TPubKeyIdentifiers i;
    i.aUIDLocation = location;
    i.aContainerNameLocation = u"2.5.4.3";
    i.aCACertificate = m_->tmp.Win("ca");
    i.aAbonentCertPath = m_->tmp.Win("ab");
    i.aCurrentUserCertificate = m_->tmp.Win("user.cer");
    return i;
  }
  // A null uid asks for the current user's certificate. Success gives "CN#serial", such as
  // "Partner Three#33", and failure gives the code in angle brackets, such as "<11>", so one
  // comparison covers both. The code is also stored through the pointer when one is given.
  std::u16string Find(const TPubKeyIdentifiers& ident, const std::u16string* uid, int32_t* code = nullptr) {
    PCCERT_CONTEXT cert = nullptr;
    int32_t r = GetPublicKeyObjects(dll_, ident, uid, true, cert);
    if (code) *code = r;
    if (r) return u"<" + plat::DecimalText(r) + u">";
    std::u16string cn = GetNameAttributeByOID(dll_, cert->pCertInfo->Subject, "2.5.4.3") + u"#" +
                        GetUIDFromCertContext(dll_, cert, u"SN");
    // The context belongs to this caller after a successful lookup. It is freed only now because
    // pCertInfo points into it.
    dll_.Crypt()->CertFreeCertificateContext(cert);
    return cn;
  }
  // Lets tests pass a literal as the UID. A plain nullptr still picks the pointer overload, since
  // that conversion needs no constructor call.
  std::u16string Find(const TPubKeyIdentifiers& ident, const std::u16string& uid) { return Find(ident, &uid); }
  static inline TMaterial* m_ = nullptr;
  TCryptoAPI20_DLL dll_{u""};
};

TEST_F(LocalStores, FindsPartnersAtSubjectLocations) {
  TPubKeyIdentifiers cn = Ident();
  EXPECT_EQ(Find(cn, u"Partner One"), u"Partner One#0080019A3F");  // DER file
  EXPECT_EQ(Find(cn, u"Partner Three"), u"Partner Three#33");      // base64 without armour
  EXPECT_EQ(Find(cn, u"Partner"), u"Partner#55");                  // not the "Partner ..." ones
  EXPECT_EQ(Find(cn, u"partner"), u"<11>");                        // the attribute must match exactly
  EXPECT_EQ(Find(cn, u"Nobody"), u"<11>");
  std::u16string two = Find(cn, u"Partner Two");  // PEM in a subfolder; two files of that name
  // Two certificates carry this name and no order between them is promised, so either serial is
  // accepted.
  EXPECT_TRUE(two == u"Partner Two#22" || two == u"Partner Two#23") << plat::Utf16ToUtf8(two);
  EXPECT_EQ(Find(cn, nullptr), u"Test User#44");  // the current user
  // Another location rebuilds the stores.
  EXPECT_EQ(Find(Ident(u"2.5.4.10"), u"Bank"), u"Partner One#0080019A3F");
}

TEST_F(LocalStores, FindsAtEveryNamedLocation) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"CN", u"Full Name"}, {u"Ktr_CN", u"Full Name"}, {u"C", u"RU"},     {u"L", u"Moscow"},
      {u"S", u"Region"},     {u"O", u"Full Bank"},      {u"OU", u"Dept"}, {u"E", u"full@bank.example"},
      {u"2.5.4.11", u"Dept"}};
  for (const auto& [location, uid] : cases) {
    // Short names are turned into OIDs first. The last case is already an OID and has to come
    // through unchanged.
    TPubKeyIdentifiers ident = Ident(UIDLocationToOID(location));
    // The user's certificate must itself have the attribute at the UID location, or the build ends
    // with kCapiUIDNotRead. The usual user.cer has only CN and O, so most of these cases would
    // fail with it.
    ident.aCurrentUserCertificate = m_->tmp.Win("ab/full.cer");  // it carries every attribute
    EXPECT_EQ(Find(ident, uid), u"Full Name#0088") << plat::Utf16ToUtf8(location);
  }
}

TEST_F(LocalStores, SignerByIssuerAndSerial) {
  TPubKeyIdentifiers ident = Ident();
  std::string der = m_->Read("p3.der");
  PCCERT_CONTEXT p3 = dll_.Crypt()->CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()));
  ASSERT_NE(p3, nullptr);
  PCCERT_CONTEXT found = nullptr;
  ASSERT_EQ(GetPublicKeyObjectsBySNandIssuer(dll_, ident, *p3->pCertInfo, found), 0);
  EXPECT_EQ(GetUIDFromCertContext(dll_, found, u"SN"), u"33");
  dll_.Crypt()->CertFreeCertificateContext(found);
  // A shallow copy: the issuer bytes still belong to p3, so p3 has to outlive the lookup and is
  // freed last.
  CERT_INFO other = *p3->pCertInfo;
  BYTE serial[] = {0x99};
  other.SerialNumber = {1, serial};
  // Clears any earlier error, so that the code returned below must come from this lookup.
  plat::SetLastError(0);
  EXPECT_EQ(GetPublicKeyObjectsBySNandIssuer(dll_, ident, other, found), int32_t(CRYPT_E_NOT_FOUND));
  // The variable still held the context freed above, so this shows that a failed lookup resets the
  // output to null.
  EXPECT_EQ(found, nullptr);
  dll_.Crypt()->CertFreeCertificateContext(p3);
}

TEST_F(LocalStores, CRLsOfTheCRLFolder) {
  // A CRL of the CA, made by openssl ca from an empty index.
  m_->tmp.Write("crlca/index.txt", "");
  m_->tmp.Write("crlca/ca.cnf",
                "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ndefault_md=sha256\ndefault_crl_days=30\n");
  // The database and key paths in the configuration and command are relative, so the command has
  // to run inside crlca.
  TMaterial::Run("cd " + m_->tmp.Path() + "/crlca && openssl ca -config ca.cnf -gencrl -keyfile ../k.pem -cert ../ca.pem"
                 " -out ca.crl 2>/dev/null");
  m_->tmp.Write("crl/sub/ca.crl", m_->Read("crlca/ca.crl"));
  // Junk beside a real CRL must be skipped: the count below stays at 1.
  m_->tmp.Write("crl/junk.crl", "junk");
  TPubKeyIdentifiers ident = Ident();
  auto crlCount = [&]() {
    int n = 0;
    // Each call frees the context passed to it, so running the loop until null leaves nothing to
    // free. Leaving it early would leak one.
    for (PCCRL_CONTEXT c = dll_.Crypt()->CertEnumCRLsInStore(dll_.FIssuerCertificateStore, nullptr); c;
         c = dll_.Crypt()->CertEnumCRLsInStore(dll_.FIssuerCertificateStore, c))
      ++n;
    return n;
  };
  ASSERT_EQ(Find(ident, nullptr), u"Test User#44");
  EXPECT_EQ(crlCount(), 0);
  // Setting the CRL folder counts as a change of settings, so the next Find rebuilds the issuer
  // store and the count goes from 0 to 1.
  ident.aCRLPath = m_->tmp.Win("crl");
  ASSERT_EQ(Find(ident, nullptr), u"Test User#44");
  EXPECT_EQ(crlCount(), 1);
  // The CA of the CA folder is listed as an issuer; the partners are not CAs.
  ASSERT_NE(dll_.FIssuerCertificateList, nullptr);
  ASSERT_EQ(dll_.FIssuerCertificateList->size(), 1u);
  EXPECT_EQ(dll_.FIssuerCertificateList->front().name, m_->tmp.Win("ca") + u"\\ca.cer");
}

TEST_F(LocalStores, FindsBySerialNumberWithoutSubjectSearch) {
  for (const char16_t* loc : {u"SN", u"Ovl_SN"}) {
    TPubKeyIdentifiers sn = Ident(loc);
    // CryptoAPI keeps the DER sign byte: openssl's 80019A3F is 0080019A3F.
    EXPECT_EQ(Find(sn, u"0080019A3F"), u"Partner One#0080019A3F");
    EXPECT_EQ(Find(sn, u"23"), u"Partner Two#23");
    // A serial location builds no subject index, so the answers above came from the serial search
    // alone.
    EXPECT_EQ(dll_.FGlobalCertList, nullptr);
    // A subject that reads like a serial number is never found by it.
    EXPECT_EQ(Find(sn, u"00000000AA"), u"<11>");
    // The digits must match in full: without the leading 00 the same serial is not found.
    EXPECT_EQ(Find(sn, u"80019A3F"), u"<11>");
    EXPECT_EQ(Find(sn, u"not hex"), u"<11>");
    EXPECT_EQ(Find(sn, nullptr), u"Test User#44");
  }
}

TEST_F(LocalStores, BuildsOnceAndRebuildsOnAChange) {
  TPubKeyIdentifiers ident = Ident();
  // The collector is shared by the suite, so lines from earlier tests have to go before counting.
  StoresLog::Clear();
  Find(ident, u"Partner One");
  HCERTSTORE first = dll_.FLocalStore;
  Find(ident, u"Partner Three");
  // The same handle after a second lookup with equal settings means that the store was kept, and
  // the log must show one rebuild for both lookups.
  EXPECT_EQ(dll_.FLocalStore, first);
  auto lines = StoresLog::Take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::u16string& l) { return l.starts_with(u"InitPublicKeyObjects rebuild on: "); }),
            1);
  ident.aVerifyCert = true;
  Find(ident, u"Partner One");
  EXPECT_TRUE(StoresLog::Contains(u"InitPublicKeyObjects rebuild on: 6"));
}

TEST_F(LocalStores, ConfigurationErrorsLeaveTheStoresCleared) {
  TPubKeyIdentifiers ident = Ident();
  ident.aUIDLocation.clear();
  int32_t code = 0;
  Find(ident, nullptr, &code);
  EXPECT_EQ(code, kCapiNoUIDLocation);
  // Starting again from a full set of settings leaves one fault in each step, so each code has a
  // single cause.
  ident = Ident();
  ident.aContainerNameLocation.clear();
  Find(ident, nullptr, &code);
  EXPECT_EQ(code, kCapiNoContainerNameLocation);
  ident = Ident(u"2.5.4.11");  // the user's certificate has no OU
  Find(ident, nullptr, &code);
  EXPECT_EQ(code, kCapiUIDNotRead);
  EXPECT_EQ(dll_.FLocalStore, nullptr);
  ident = Ident();
  ident.aCurrentUserCertificate = m_->tmp.Win("missing.cer");
  Find(ident, nullptr, &code);
  EXPECT_EQ(code, 15);
  EXPECT_EQ(dll_.FLocalStore, nullptr);
}

TEST_F(LocalStores, WithoutACurrentCertificate) {
  TPubKeyIdentifiers ident = Ident();
  ident.aCurrentUserCertificate.clear();
  EXPECT_FALSE(IsAbonent_InStore(dll_, u"Partner One", ident));
  std::u16string uid;
  EXPECT_EQ(GetUIDBySN(dll_, ident, u"0080019A3F", uid), kCapiNoCurrentCert);
  std::u16string cn;
  // This call reports the absent certificate as 15, not as kCapiNoCurrentCert like the lookup
  // above.
  EXPECT_EQ(GetCurrentCertCN(dll_, ident, cn), 15);
  EXPECT_FALSE(CheckSelfCertificateLoaded(dll_, ident));

  // The caller's own certificate stands in for the file, and stays through rebuilds.
  std::string user = m_->Read("user.pem");
  ASSERT_EQ(LoadSelfCertificate(dll_, ident, user.data(), uint32_t(user.size())), 0);
  EXPECT_TRUE(CheckSelfCertificateLoaded(dll_, ident));
  EXPECT_TRUE(IsAbonent_InStore(dll_, u"Partner One", ident));
  ASSERT_EQ(GetUIDBySN(dll_, ident, u"0080019A3F", uid), 0);
  EXPECT_EQ(uid, u"Partner One");
  // Flipping one setting forces a rebuild. The name can still be read afterwards only if the
  // loaded certificate outlives it.
  ident.aVerifyCert = !ident.aVerifyCert;
  ASSERT_EQ(GetCurrentCertCN(dll_, ident, cn), 0);
  EXPECT_EQ(cn, u"Test User");
}

TEST_F(LocalStores, RemovesEveryCertificateOfTheUID) {
  TPubKeyIdentifiers ident = Ident();
  // Builds the store first, so that the removal has something to act on.
  EXPECT_EQ(Find(ident, u"Partner Three"), u"Partner Three#33");
  EXPECT_EQ(RemoveAbonentFromStore(dll_, u"Partner Two", ident.aUIDLocation), 0);
  // Both serials, 22 and 23, must be gone. The settings are unchanged, so this lookup uses the
  // store as it stands and does not read the folder again.
  EXPECT_EQ(Find(ident, u"Partner Two"), u"<11>");
  EXPECT_EQ(Find(ident, u"Partner Three"), u"Partner Three#33");
  // Removing a UID that has no certificates counts as success.
  EXPECT_EQ(RemoveAbonentFromStore(dll_, u"Nobody", ident.aUIDLocation), 0);
}

// Lookups by a subject UID go through the index of the local store, kept up as certificates
// are removed and included: the serial numbers it holds for a UID are those of the store.
TEST_F(LocalStores, TheUIDIndexFollowsTheStore) {
  TPubKeyIdentifiers ident = Ident();
  ASSERT_EQ(Find(ident, u"Partner One"), u"Partner One#0080019A3F");
  // Lists the index entry of a UID as "name#serial". The key is upper-cased, but each value keeps
  // the name as written in the certificate. A missing index or key gives an empty list, and
  // sorting makes the comparison independent of the order within an entry.
  auto serials = [&](const std::u16string& uid) {
    std::vector<std::u16string> out;
    if (!dll_.FGlobalCertList) return out;
    auto it = dll_.FGlobalCertList->find(plat::UpperCase16(uid));
    if (it != dll_.FGlobalCertList->end())
      for (const auto& [written, sn] : it->second) out.push_back(written + u"#" + sn);
    std::sort(out.begin(), out.end());
    return out;
  };
  using L = std::vector<std::u16string>;
  // Steps run in order on one store, each starting from what the last one left. A null found skips
  // the lookup, as for Partner Two while both of its certificates are present.
  struct Step {
    const char* what;
    std::function<void()> act;
    const char16_t* uid;
    L indexed;
    const char16_t* found;
  } steps[] = {
      {"built from the folder", [] {}, u"Partner Two", L{u"Partner Two#22", u"Partner Two#23"}, nullptr},
      {"the key ignores case", [] {}, u"PARTNER ONE", L{u"Partner One#0080019A3F"}, u"<11>"},
      {"removed", [&] { ASSERT_EQ(RemoveAbonentFromStore(dll_, u"Partner Two", ident.aUIDLocation), 0); },
       u"Partner Two", L{}, u"<11>"},
      {"included again", [&] { ASSERT_EQ(IncludeCertificate(dll_, m_->tmp.Win("ab/sub/p2.cer"), ident), 0); },
       u"Partner Two", L{u"Partner Two#22"}, u"Partner Two#22"},
      {"another partner stays", [] {}, u"Partner Three", L{u"Partner Three#33"}, u"Partner Three#33"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A failed ASSERT inside act leaves only that lambda, so the checks below still run.
    step.act();
    EXPECT_EQ(serials(step.uid), step.indexed);
    if (step.found) {
      // The index key and the lookup differ on case: PARTNER ONE reaches the entry of Partner One,
      // yet the lookup answers <11> because the attribute has to match exactly.
      EXPECT_EQ(Find(ident, step.uid), step.found);
    }
  }
}

TEST_F(LocalStores, IncludedCertificatesReplaceTheirUIDs) {
  TPubKeyIdentifiers ident = Ident();
  // Without a local store the certificates wait, one per UID, for the next build.
  std::string p2 = m_->Read("p2.der"), p2b = m_->Read("p2b.pem");
  ASSERT_EQ(IncludeCertificateBuffer(dll_, p2.data(), uint32_t(p2.size()), ident), 0);
  ASSERT_EQ(IncludeCertificateBuffer(dll_, p2b.data(), uint32_t(p2b.size()), ident), 0);
  ASSERT_NE(dll_.FImportedABCerts, nullptr);
  // The second certificate has the same UID and took the place of the first, so serial 23 is the
  // one that waits.
  EXPECT_EQ(dll_.FImportedABCerts->size(), 1u);
  // With the store, an included certificate pushes out the earlier ones of its UID.
  ident.aAbonentCertPath = m_->tmp.Win("empty");
  // Nothing is written to the folder named above, so this certificate can only come from the
  // waiting list, which the build takes over.
  EXPECT_EQ(Find(ident, u"Partner Two"), u"Partner Two#23");
  ASSERT_EQ(IncludeCertificate(dll_, m_->tmp.Win("ab/sub/p2.cer"), ident), 0);
  EXPECT_EQ(Find(ident, u"Partner Two"), u"Partner Two#22");
  // The list is used up by the build, and including a certificate while the store exists does not
  // start it again.
  EXPECT_EQ(dll_.FImportedABCerts, nullptr);
}

TEST_F(LocalStores, CertificateByUIDAsPEM) {
  TPubKeyIdentifiers ident = Ident();
  int32_t size = 0;
  // A null buffer asks only for the size, which counts the closing zero byte.
  ASSERT_EQ(GetCertificateByUID(dll_, u"Partner Three", ident, nullptr, size), 0);
  std::string pem = m_->Read("p3.pem");
  // The filler is not zero, so the zero checked at the end must have been written by the call.
  std::string buf(size_t(size), '\x7f');
  int32_t small = size - 1;
  // One byte too few gives 5 and puts the needed size back in the variable, so a caller can
  // allocate and try again.
  EXPECT_EQ(GetCertificateByUID(dll_, u"Partner Three", ident, buf.data(), small), 5);
  EXPECT_EQ(small, size);
  ASSERT_EQ(GetCertificateByUID(dll_, u"Partner Three", ident, buf.data(), size), 0);
  EXPECT_EQ(buf.back(), '\0');
  EXPECT_TRUE(buf.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_NE(buf.find("\r\n-----END CERTIFICATE-----"), std::string::npos);
  // Same body as openssl's (its lines are 64 wide, ours 76).
  auto body = [](std::string s) {
    std::string b;
    for (char ch : s.substr(0, s.find("-----END")))
      if (isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/' || ch == '=') b += ch;
    // The letters of the BEGIN line pass the filter too and stand in front as BEGINCERTIFICATE, so
    // they are cut off here.
    return b.substr(std::string("BEGINCERTIFICATE").size());
  };
  EXPECT_EQ(body(buf), body(pem));
  EXPECT_EQ(GetCertificateByUID(dll_, u"Nobody", ident, buf.data(), size), 11);
}

TEST_F(LocalStores, UIDsNeverNameFilesOutsideTheFolder) {
  // Windows reserves device names such as CON and COM1, even with an extension as in nul.txt, and
  // drops a trailing dot. LPT without a digit is an ordinary name.
  const std::pair<std::u16string, bool> names[] = {
      {u"Partner One", true}, {u"a.b", true},  {u"..\\x", false}, {u"..", false},  {u"a/b", false},
      {u"c:x", false},        {u"", false},    {u"CON", false},   {u"nul.txt", false}, {u"com1", false},
      {u"x.", false},         {u"LPT", true},  {u"a\x01", false}};
  for (const auto& [name, ok] : names) EXPECT_EQ(IsSafeFileNameUID(name), ok) << plat::Utf16ToUtf8(name);

  testsupport::TTempFolder out("winprov-save");
  // The store is a subfolder, so a file saved as ..\x.cer would land in the outer folder, where
  // the checks below can see it.
  out.MakeDir("store");
  TPubKeyIdentifiers ident = Ident();
  ident.aAbonentCertPath = out.Win("store");
  std::string evil = m_->Read("evil.der");
  ASSERT_EQ(Find(ident, nullptr), u"Test User#44");
  ASSERT_EQ(IncludeCertificateBuffer(dll_, evil.data(), uint32_t(evil.size()), ident), 0);
  // The odd name limits only how the file is named: the certificate is still included and found by
  // its UID.
  EXPECT_EQ(Find(ident, u"..\\x"), u"..\\x#77");
  SaveAbonentsCertificatesToDisk(dll_, ident);
  EXPECT_FALSE(testsupport::Exists(out / "x.cer"));
  EXPECT_TRUE(testsupport::Exists(out / "store/Test User.cer"));
  // The certificate with the unusable name is saved under a made-up one instead.
  EXPECT_TRUE(testsupport::Exists(out / "store/cer1.cer"));
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out.Path())) files += e.is_regular_file();
  // Counts through the whole outer folder, so a stray file under some other name would fail the
  // test as well.
  EXPECT_EQ(files, 2u);
}

TEST_F(LocalStores, SerialSearchNeedsTheIssuerList) {
  TCryptoAPI20_DLL fresh(u"");
  // A wrapper that has not built its stores has no issuer list, and the search then returns null.
  EXPECT_EQ(FindCertBySerialNumber(fresh, u"0080019A3F", fresh.FLocalStore), nullptr);
}

TEST_F(LocalStores, MyStoreKeepsTheUsersOwnCertificates) {
  // The user's certificate in MY, linked to a key container, and a partner's of the same name.
  TCapiCrypt32& c = *dll_.Crypt();
  HCERTSTORE my = c.CertOpenSystemStore(0, u"MY");
  ASSERT_NE(my, nullptr);
  std::string user = m_->Read("user.der"), twin = m_->Read("p1.der");
  PCCERT_CONTEXT own = c.CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(user.data()),
                                                      DWORD(user.size()));
  PCCERT_CONTEXT inMy = nullptr;
  // inMy receives the store's own copy. The key link has to be set on that copy, since a property
  // set on the free-standing context would not reach the store.
  ASSERT_TRUE(c.CertAddCertificateContextToStore(my, own, CERT_STORE_ADD_REPLACE_EXISTING, &inMy));
  // The structure takes a pointer to writable characters, so the name lives in a local string that
  // lasts until the property is set.
  std::u16string container = u"own-container";
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container.data();
  info.dwProvType = PROV_RSA_FULL;
  info.dwKeySpec = AT_KEYEXCHANGE;
  ASSERT_TRUE(c.CertSetCertificateContextProperty(inMy, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  PCCERT_CONTEXT partner = c.CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(twin.data()), DWORD(twin.size()));
  ASSERT_TRUE(c.CertAddCertificateContextToStore(my, partner, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  for (PCCERT_CONTEXT x : {own, inMy, partner}) c.CertFreeCertificateContext(x);
  c.CertCloseStore(my, 0);

  TPubKeyIdentifiers ident = Ident(u"2.5.4.10");  // both carry O=Bank
  // Lower case works too: the name of the system store is matched without regard to case.
  ident.aAbonentCertPath = u"my";
  EXPECT_EQ(Find(ident, nullptr), u"Test User#44");
  EXPECT_TRUE(dll_.FLocalStore_Is_MY);
  // Both certificates match Bank, but only the partner's may go. The one with a key container
  // stays, as the two lookups below show.
  EXPECT_EQ(RemoveAbonentFromStore(dll_, u"Bank", ident.aUIDLocation), 0);
  EXPECT_EQ(Find(ident, nullptr), u"Test User#44");
  EXPECT_EQ(Find(ident, u"Bank"), u"Test User#44");

  PCCERT_CONTEXT file = nullptr, mine = nullptr;
  ASSERT_EQ(LoadCertContextFromFile(dll_, m_->tmp.Win("user.cer"), file), 0);
  ASSERT_EQ(GetCertFrom_MY_Store(dll_, file, mine), 0);
  DWORD n = 0;
  // A certificate loaded from a file has no key link, so finding the property shows that the
  // returned context is the one from MY. With a null buffer the call only reports the size.
  EXPECT_TRUE(c.CertGetCertificateContextProperty(mine, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
  c.CertFreeCertificateContext(mine);
  c.CertFreeCertificateContext(file);
  ASSERT_EQ(LoadCertContextFromFile(dll_, m_->tmp.Win("ab/p3.cer"), file), 0);
  EXPECT_EQ(GetCertFrom_MY_Store(dll_, file, mine), kCapiNotInMyStore);
  c.CertFreeCertificateContext(file);

  // A current certificate that MY does not hold: 57, and the stores are cleared.
  ident = Ident();
  ident.aAbonentCertPath = u"MY";
  ident.aCurrentUserCertificate = m_->tmp.Win("ab/p3.cer");
  int32_t code = 0;
  Find(ident, nullptr, &code);
  EXPECT_EQ(code, kCapiNotInMyStore);
  // A store was in use for the lookups above, so the null handle shows that the failed build
  // dropped it.
  EXPECT_EQ(dll_.FLocalStore, nullptr);
}

}  // namespace
}  // namespace zrs
