// Finding the container of a certificate's key across the stand-in's providers and containers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "capi2_h.h"
#include "cert_selection.h"
#include "container_search.h"
#include "platform/text.h"
#include "testsupport/temp_folder.h"

namespace zrs {
namespace {

using Bytes = std::vector<uint8_t>;

// Creates key containers in several providers, each with a self-signed certificate over its key,
// then checks that the container can be found again from the certificate alone. Each test names
// the temporary home in SetUp before it constructs its own TCryptoAPI20_DLL, and fills the
// containers through MakeContainer. The certificates share one name and one serial number, so the
// public key is what tells them apart. Misses are covered as well: a wrong container, a missing
// one, a foreign key and bytes that are no certificate.
class ContainerSearch : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZRS_CAPI_HOME", (tmp_.Path() + "/capi").c_str(), 1); }

  // A new container of the provider with one key of that key spec (AT_SIGNATURE or
  // AT_KEYEXCHANGE); the self-signed certificate over it.
  Bytes MakeContainer(TCryptoAPI20_DLL& dll, const char16_t* provider, DWORD type, const char16_t* container,
                      DWORD spec, const char* sigOid) {
    TCapiAdvapi32& a = *dll.Advapi();
    TCapiCrypt32& c = *dll.Crypt();
    HCRYPTPROV p = 0;
    // CRYPT_NEWKEYSET fails if the container exists already, so a test must give each of its
    // containers a different name.
    EXPECT_TRUE(a.CryptAcquireContext(&p, container, provider, type, CRYPT_NEWKEYSET));
    HCRYPTKEY k = 0;
    EXPECT_TRUE(a.CryptGenKey(p, spec, 0, &k));
    // This closes the handle only; the key itself stays in the container, where the export and the
    // signing below find it by its key spec.
    a.CryptDestroyKey(k);
    const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD n = 0;
    EXPECT_TRUE(c.CryptExportPublicKeyInfo(p, spec, enc, nullptr, &n));
    // The structure and the data it points to share this buffer. Eight-byte elements give it the
    // alignment the pointers need, and the + 1 rounds up: 300 bytes take 38 elements, 304 bytes.
    std::vector<uint64_t> spki(n / 8 + 1);
    EXPECT_TRUE(c.CryptExportPublicKeyInfo(p, spec, enc, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki.data()), &n));
    // CN=Test
    BYTE name[] = {0x30, 0x0f, 0x31, 0x0d, 0x30, 0x0b, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x04, 'T', 'e', 's', 't'};
    CERT_INFO ci{};
    ci.dwVersion = CERT_V3;
    BYTE serial[] = {7};
    ci.SerialNumber = {1, serial};
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(sigOid), {}};
    // The algorithm stands both inside the signed part and beside the signature, and the two must
    // agree, so one value serves both.
    ci.SignatureAlgorithm = alg;
    ci.Issuer = ci.Subject = {sizeof name, name};
    // File times are given low half first. The high halves differ by 0x100000, which is 2^52 units
    // of 100 ns, a validity of roughly 14 years.
    ci.NotBefore = {0xD53E8000, 0x01D6B1D6};
    ci.NotAfter = {0xD53E8000, 0x01E6B1D6};
    // Copies the structure but not what it points to, so spki has to live until both signing calls
    // are done.
    ci.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki.data());
    EXPECT_TRUE(c.CryptSignAndEncodeCertificate(p, spec, enc, X509_CERT_TO_BE_SIGNED, &ci, &alg, nullptr, nullptr, &n));
    Bytes der(n);
    EXPECT_TRUE(c.CryptSignAndEncodeCertificate(p, spec, enc, X509_CERT_TO_BE_SIGNED, &ci, &alg, nullptr, der.data(), &n));
    // The size query may return more than the encoding needs; the second call sets the real
    // length, and the surplus is cut off.
    der.resize(n);
    a.CryptReleaseContext(p, 0);
    return der;
  }
  testsupport::TTempFolder tmp_{"winprov-containers"};
};

TEST_F(ContainerSearch, EveryProviderAndContainerIsSearched) {
  TCryptoAPI20_DLL dll(u"");
  const char16_t* rsa = u"Microsoft Enhanced Cryptographic Provider v1.0";
  const char16_t* gost = u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
  // Names of different lengths: the enumeration buffer must hold each.
  MakeContainer(dll, rsa, PROV_RSA_FULL, u"a-rather-long-container-name-first", AT_KEYEXCHANGE, "1.2.840.113549.1.1.5");
  // The three searched certificates cover both key specs and both provider families, and the
  // long-named container made before them is one the search has to pass over.
  Bytes sig = MakeContainer(dll, rsa, PROV_RSA_FULL, u"s", AT_SIGNATURE, "1.2.840.113549.1.1.5");
  Bytes kx = MakeContainer(dll, rsa, PROV_RSA_FULL, u"kx-container", AT_KEYEXCHANGE, "1.2.840.113549.1.1.5");
  Bytes g = MakeContainer(dll, gost, PROV_GOST_2012_256, u"gost-one", AT_SIGNATURE, "1.2.643.7.1.1.3.2");
  struct Case {
    const Bytes* cert;
    std::u16string container;
    uint32_t spec;
  } cases[] = {{&sig, u"s", AT_SIGNATURE}, {&kx, u"kx-container", AT_KEYEXCHANGE}, {&g, u"gost-one", AT_SIGNATURE}};
  for (const Case& c : cases) {
    std::u16string provider, container;
    // Zero is neither AT_KEYEXCHANGE (1) nor AT_SIGNATURE (2), so a spec left unwritten would
    // show.
    uint32_t spec = 0;
    ASSERT_EQ(FindContainer(dll, c.cert->data(), int32_t(c.cert->size()), provider, container, spec), 0)
        << plat::Utf16ToUtf8(c.container);
    EXPECT_EQ(container, c.container);
    EXPECT_EQ(spec, c.spec);
    // The first provider of the right family that holds the container (the stand-in's RSA
    // providers share their containers).
    EXPECT_EQ(provider.find(c.cert == &g ? u"Crypto-Pro GOST R 34.10-2012" : u"Microsoft"), 0u)
        << plat::Utf16ToUtf8(provider);
  }
}

TEST_F(ContainerSearch, MatchAndMisses) {
  TCryptoAPI20_DLL dll(u"");
  const char16_t* rsa = u"Microsoft Base Cryptographic Provider v1.0";
  Bytes one = MakeContainer(dll, rsa, PROV_RSA_FULL, u"one", AT_SIGNATURE, "1.2.840.113549.1.1.5");
  Bytes two = MakeContainer(dll, rsa, PROV_RSA_FULL, u"two", AT_KEYEXCHANGE, "1.2.840.113549.1.1.5");
  PCCERT_CONTEXT cert = dll.Crypt()->CertCreateCertificateContext(X509_ASN_ENCODING, one.data(), DWORD(one.size()));
  ASSERT_NE(cert, nullptr);
  uint32_t spec = 0;
  EXPECT_EQ(CertMatchContainer(dll, rsa, PROV_RSA_FULL, cert, u"one", spec), 0);
  EXPECT_EQ(spec, uint32_t(AT_SIGNATURE));
  EXPECT_EQ(CertMatchContainer(dll, rsa, PROV_RSA_FULL, cert, u"two", spec), 87);  // another exchange key
  // Asked again after the miss, the match still holds: a failed comparison leaves nothing behind
  // that spoils the next.
  EXPECT_EQ(CertMatchContainer(dll, rsa, PROV_RSA_FULL, cert, u"one", spec), 0);
  EXPECT_NE(CertMatchContainer(dll, rsa, PROV_RSA_FULL, cert, u"missing", spec), 0);
  dll.Crypt()->CertFreeCertificateContext(cert);

  // A certificate whose key sits in no container.
  std::string d = tmp_.Path();
  ASSERT_EQ(system(("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + d + "/k.pem -subj /CN=X -outform DER -out " +
                    d + "/c.der >/dev/null 2>&1")
                       .c_str()),
            0);
  std::string foreign = testsupport::ReadAll(d + "/c.der");
  std::u16string provider, container;
  // A search that goes through the containers without a hit ends with its own code, 103, and names
  // no container.
  EXPECT_EQ(FindContainer(dll, foreign.data(), int32_t(foreign.size()), provider, container, spec), 103);
  EXPECT_EQ(container, u"");
  EXPECT_NE(FindContainer(dll, "junk", 4, provider, container, spec), 0);
}

TEST_F(ContainerSearch, ContainersWithoutCertificateExportNothing) {
  TCryptoAPI20_DLL dll(u"");
  MakeContainer(dll, u"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL, u"no-cert", AT_SIGNATURE,
                "1.2.840.113549.1.1.5");
  // Starts non-empty so that the check below proves the failed export cleared it.
  std::string pem = "x";
  EXPECT_NE(ExportCertificates(dll, u"no-cert", pem), 0);
  EXPECT_EQ(pem, "");
  EXPECT_NE(ExportCertificates(dll, u"missing", pem), 0);
}

}  // namespace
}  // namespace zrs
