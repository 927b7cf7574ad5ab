// Chain verification by the wrapper's chain engine against `openssl verify` on the same
// certificates and CRLs, the trust-status mapping, and which CA certificates become roots.
#include <gtest/gtest.h>

#include <algorithm>

#include "ca_certificates.h"
#include "cert_checks.h"
#include "cert_loading.h"
#include "chain_engines.h"
#include "crls.h"
#include "local_stores.h"
#include "pki_fixture.h"

namespace zrs {
namespace {

using pkitest::OpensslVerifyError;
using pkitest::PkiTest;
using pkitest::ReadAll;

TEST(TrustStatusMapping, EveryErrorBitFailsAndTheHighestListedBitWins) {
  const struct {
    DWORD status;
    int32_t code;
  } kCases[] = {
      {0, 0},
      {0x40, 0},                 // revocation status unknown alone
      {0x1000040, 0},            // the same, found offline
      {0x1000000, 0},            // offline alone
      {0x1, 49},
      {0x2, 50},
      {0x4, 51},
      {0x8, 52},
      {0x10, 53},
      {0x20, 54},
      {0x80, 56},
      {0x10000, 65},
      {0x1 | 0x20, 54},          // expired under an untrusted root
      {0x4 | 0x8, 52},
      {0x20 | 0x10000, 65},
      {0x40 | 0x4, 51},          // unknown does not hide a revocation
      {0x400, 7},                // invalid basic constraints: not listed, still an error
      {0x400 | 0x40, 7},
      {0x1 | 0x400, 49},
  };
  for (const auto& c : kCases) EXPECT_EQ(MapTrustStatus(c.status, false), c.code) << std::hex << c.status;
  // The untrusted root forgiven, the next listed bit decides.
  EXPECT_EQ(MapTrustStatus(0x1 | 0x20, true), 49);
  EXPECT_EQ(MapTrustStatus(0x20 | 0x40, true), 0);
}

class ChainVerify : public PkiTest {
 protected:
  // The identifier set of a wrapper with the root in its CA folder and the CRLs given.
  TPubKeyIdentifiers Ident(std::initializer_list<const char*> cas, std::initializer_list<const char*> crls) {
    // Folders of a new name each time: a wrapper rebuilds its stores only when names change.
    std::string n = std::to_string(++sets_);
    TPubKeyIdentifiers id;
    id.aUIDLocation = u"SN";
    id.aContainerNameLocation = u"2.5.4.3";
    id.aCACertificate = Folder("ca" + n, cas);
    id.aAbonentCertPath = Folder("ab" + n, {"valid.cer", "expired.cer", "revnoreason.cer", "revkey.cer", "client.cer",
                                        "foreign.cer", "other.cer"});
    if (crls.size()) {
      id.aCRLPath = Folder("crl" + n, crls);
      id.aCRLVerifyDir = true;
    }
    id.aVerifyCert = true;
    return id;
  }
  int32_t Verify(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& id, const char* file) {
    std::lock_guard<std::recursive_mutex> g(CertStoreLock());
    EXPECT_EQ(InitPublicKeyObjects(dll, id, false), 0);
    PCCERT_CONTEXT cert = nullptr;
    EXPECT_EQ(LoadCertContextFromFile(dll, plat::Utf8ToUtf16(Pki(file)), cert), 0) << file;
    // The partner as the local store holds it, so that its chain may draw on that store too.
    PCCERT_CONTEXT stored = dll.Crypt()->CertFindCertificateInStore(
        dll.FLocalStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    dll.Crypt()->CertFreeCertificateContext(cert);
    EXPECT_NE(stored, nullptr) << file;
    int32_t r = VerifyCertByChainEngine(dll, stored, id);
    dll.Crypt()->CertFreeCertificateContext(stored);
    return r;
  }
  TCryptoAPI20_DLL dll_{u""};
  int sets_ = 0;
};

TEST_F(ChainVerify, CodesAgreeWithOpensslVerify) {
  TPubKeyIdentifiers id = Ident({"root.cer", "codeca.cer"}, {"root.crl"});
  const std::string root = "-CAfile " + Pki("root.pem");
  const std::string crl = " -crl_check -CRLfile " + Pki("root.crl") + " ";
  const struct {
    const char* file;
    int32_t code;
    std::string opensslArgs;
    int opensslError;
  } kCases[] = {
      {"valid.cer", 0, root + crl + Pki("valid.pem"), 0},
      {"expired.cer", 49, root + crl + Pki("expired.pem"), 10},
      {"revnoreason.cer", 51, root + crl + Pki("revnoreason.pem"), 23},  // listed without a reason
      {"revkey.cer", 51, root + crl + Pki("revkey.pem"), 23},            // keyCompromise
      {"client.cer", 53, root + " -purpose sslclient -untrusted " + Pki("codeca.pem") + " " + Pki("client.pem"), 26},
      // A root that is not ours, present beside its partner.
      {"foreign.cer", 54, root + " -untrusted " + Pki("other.pem") + " " + Pki("foreign.pem"), 19},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Verify(dll_, id, c.file), c.code) << c.file;
    EXPECT_EQ(OpensslVerifyError(c.opensslArgs), c.opensslError) << c.file;
  }
}

TEST_F(ChainVerify, ACrlSignedByAStrangerUnderTheIssuersNameRevokesNothing) {
  // The stranger's CRL lists the serial of the valid partner.
  TPubKeyIdentifiers id = Ident({"root.cer"}, {"stranger.crl"});
  EXPECT_NE(OpensslVerifyError("-CAfile " + Pki("root.pem") + " -crl_check -CRLfile " + Pki("stranger.crl") + " " +
                               Pki("valid.pem")),
            0);
  // Not revoked; without a CRL of the issuer the revocation status is only unknown...
  EXPECT_EQ(Verify(dll_, id, "valid.cer"), 0);
  // ... and a complete CRL check finds none.
  id.aCRLVerifyComplete = true;
  EXPECT_EQ(Verify(dll_, id, "valid.cer"), kCapiNoCompleteCRL);
  id.aCRLVerifyChain = true;
  EXPECT_EQ(Verify(dll_, id, "valid.cer"), kCapiNoCompleteCRL);
  // With the issuer's own CRL beside it the check completes.
  TPubKeyIdentifiers both = Ident({"root.cer"}, {"stranger.crl", "root.crl"});
  both.aCRLVerifyComplete = true;
  EXPECT_EQ(Verify(dll_, both, "valid.cer"), 0);
  EXPECT_EQ(Verify(dll_, both, "revkey.cer"), kCapiChainRevoked);
}

TEST_F(ChainVerify, WithoutCrlSettingsNoRevocationIsChecked) {
  TPubKeyIdentifiers id = Ident({"root.cer"}, {"root.crl"});
  id.aCRLVerifyDir = id.aCRLVerifyChain = false;
  EXPECT_EQ(Verify(dll_, id, "revkey.cer"), 0);
}

TEST_F(ChainVerify, AForgivenUntrustedRootNeedsAPathInTheIssuerStore) {
  TPubKeyIdentifiers id = Ident({"root.cer"}, {});
  id.aVerifyCertIgnoreUntrustedRoot = true;
  // The foreign root came with the partners and is listed as a CA: the path leads to it.
  EXPECT_EQ(Verify(dll_, id, "foreign.cer"), 0);
  id.aVerifyCertIgnoreUntrustedRoot = false;
  EXPECT_EQ(Verify(dll_, id, "foreign.cer"), kCapiChainUntrustedRoot);
}

TEST_F(ChainVerify, CheckChainToStoreRootEndsOnIssuersThatNameEachOther) {
  TPubKeyIdentifiers id = Ident({}, {});
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  ASSERT_EQ(InitPublicKeyObjects(dll_, id, false), 0);
  PCCERT_CONTEXT fake = nullptr;
  ASSERT_EQ(LoadCertContextFromFile(dll_, plat::Utf8ToUtf16(Pki("fake.cer")), fake), 0);
  // Only the look-alike is in the issuer store: its issuer by name is itself, never a root.
  ASSERT_TRUE(dll_.Crypt()->CertAddCertificateContextToStore(dll_.FIssuerCertificateStore, fake, CERT_STORE_ADD_NEW,
                                                             nullptr));
  EXPECT_EQ(CheckChainToStoreRoot(dll_, fake), kCapiChainPartial);
  dll_.Crypt()->CertFreeCertificateContext(fake);
}

class CaRoots : public ChainVerify {
 protected:
  size_t CountInRoot() {
    HCERTSTORE root = dll_.Crypt()->CertOpenSystemStore(0, u"ROOT");
    size_t n = 0;
    for (PCCERT_CONTEXT c = dll_.Crypt()->CertEnumCertificatesInStore(root, nullptr); c;
         c = dll_.Crypt()->CertEnumCertificatesInStore(root, c))
      ++n;
    dll_.Crypt()->CertCloseStore(root, 0);
    return n;
  }
  size_t CountIn(HCERTSTORE store) {
    size_t n = 0;
    for (PCCERT_CONTEXT c = dll_.Crypt()->CertEnumCertificatesInStore(store, nullptr); c;
         c = dll_.Crypt()->CertEnumCertificatesInStore(store, c))
      ++n;
    return n;
  }
};

TEST_F(CaRoots, OnlyASelfSignedCertificateIsARoot) {
  std::string root = ReadAll(Pki("root.cer")), fake = ReadAll(Pki("fake.cer")), valid = ReadAll(Pki("valid.cer"));
  EXPECT_TRUE(IsRootCACertificate(dll_, root.data(), root.size()));
  EXPECT_FALSE(IsRootCACertificate(dll_, fake.data(), fake.size()));  // the root's names, another key
  EXPECT_FALSE(IsRootCACertificate(dll_, valid.data(), valid.size()));
  EXPECT_FALSE(IsRootCACertificate(dll_, "junk", 4));

  // Included as a root, the look-alike enters neither ROOT nor the root store.
  TPubKeyIdentifiers id = Ident({"root.cer"}, {});
  {
    std::lock_guard<std::recursive_mutex> g(CertStoreLock());
    ASSERT_EQ(InitPublicKeyObjects(dll_, id, false), 0);
  }
  EXPECT_EQ(CountInRoot(), 1u);
  EXPECT_EQ(CountIn(dll_.FRootStore), 1u);
  IncludeNewRootCACertInRootStore(dll_, id, fake.data(), fake.size(), false);
  EXPECT_EQ(CountInRoot(), 1u);
  EXPECT_EQ(CountIn(dll_.FRootStore), 1u);
}

TEST_F(CaRoots, NothingEntersRootWhileConsentIsRefused) {
  NewHome(false);
  TPubKeyIdentifiers id = Ident({"root.cer"}, {});
  {
    std::lock_guard<std::recursive_mutex> g(CertStoreLock());
    ASSERT_EQ(InitPublicKeyObjects(dll_, id, false), 0);
  }
  EXPECT_EQ(CountInRoot(), 0u);
  EXPECT_EQ(CountIn(dll_.FRootStore), 0u);
  std::string root = ReadAll(Pki("root.cer"));
  EXPECT_EQ(IncludeNewRootCACertInRootStore(dll_, id, root.data(), root.size(), false), int32_t(CAPI_ERROR_CANCELLED));
  EXPECT_EQ(CountInRoot(), 0u);
  EXPECT_EQ(CountIn(dll_.FRootStore), 0u);
  // Partners of that root are not trusted.
  EXPECT_EQ(Verify(dll_, id, "valid.cer"), kCapiChainUntrustedRoot);
}

TEST_F(CaRoots, SkipInstallListKeepsARootOutOfEveryStore) {
  TPubKeyIdentifiers id = Ident({"codeca.cer"}, {});
  {
    std::lock_guard<std::recursive_mutex> g(CertStoreLock());
    ASSERT_EQ(InitPublicKeyObjects(dll_, id, false), 0);
  }
  std::string root = ReadAll(Pki("root.cer"));
  EXPECT_EQ(IncludeNewRootCACertInRootStore(dll_, id, root.data(), root.size(), true), 0);
  EXPECT_EQ(CountInRoot(), 0u);
  EXPECT_EQ(CountIn(dll_.FRootStore), 0u);
  // Given again without the skip, it is installed; a third time it exists already.
  EXPECT_EQ(IncludeNewRootCACertInRootStore(dll_, id, root.data(), root.size(), false), 0);
  EXPECT_EQ(CountInRoot(), 1u);
  EXPECT_EQ(CountIn(dll_.FRootStore), 1u);
  EXPECT_EQ(IncludeNewRootCACertInRootStore(dll_, id, root.data(), root.size(), false), int32_t(CRYPT_E_EXISTS));
}

TEST_F(CaRoots, CaCertificatesWithoutSigningUsageAreNotListed) {
  TPubKeyIdentifiers id = Ident({"root.cer", "codeca.cer"}, {});
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  ASSERT_EQ(InitPublicKeyObjects(dll_, id, false), 0);
  // root and the code-signing CA from the CA folder, the foreign root from the partners'
  // folder; partners (no keyCertSign) are not listed.
  std::vector<std::string> names;
  ASSERT_TRUE(dll_.FIssuerCertificateList);
  for (const TNamedCert& e : *dll_.FIssuerCertificateList)
    names.push_back(plat::Utf16ToUtf8(e.name.substr(e.name.find_last_of(u"\\/") + 1)));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"codeca.cer", "other.cer", "root.cer"}));
}

}  // namespace
}  // namespace zrs
