// The vendor provider types of the configuration file: Avest (420 to 423) and Tumar CSP (25)
// get GOST key families, the Avest keyed hash equals OpenSSL's HMAC with GOST R 34.11-2012 cut
// to the set length, and a Tumar key pair takes parameter 67 with no data and opens by profile name.
#include "capi_fixture.h"

using namespace capitest;

namespace {

constexpr const char16_t* kAvest = u"Avest CSP";
constexpr const char16_t* kAvestBelPro = u"Avest CSP Bel Pro";
constexpr const char16_t* kTumar = u"Tumar CSP";
const std::string kData = "The quick brown fox jumps over the lazy dog";

class VendorProviders : public CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    Shell("mkdir -p " + (tmp_ / "home"));
    WriteText(tmp_ / "home/capi.ini",
              "[Providers]\nAvest CSP=420\nAvest CSP Bel Pro=423\nTumar CSP=25\nSome CSP=999\n");
  }

  std::vector<std::pair<std::u16string, DWORD>> Providers() {
    std::vector<std::pair<std::u16string, DWORD>> out;
    for (DWORD i = 0;; ++i) {
      DWORD type = 0, n = 0;
      if (!a_.CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &n)) break;
      std::u16string name(n / 2, u'\0');
      EXPECT_TRUE(a_.CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &n));
      name.resize(n / 2 - 1);
      out.emplace_back(name, type);
    }
    return out;
  }

  // The certificate's public-key algorithm as `openssl x509 -text` names it.
  std::string KeyAlgorithm(const Bytes& cert) {
    WriteFile(tmp_ / "c.der", cert);
    Shell("openssl x509 -engine gost -inform DER -in " + (tmp_ / "c.der") + " -noout -text > " + (tmp_ / "c.txt"));
    std::string text = ReadText(tmp_ / "c.txt");
    size_t at = text.find("Public Key Algorithm: ");
    return at == std::string::npos ? text : text.substr(at + 22, text.find('\n', at) - at - 22);
  }

  // An Avest hash of the data with the given parameters (none when empty / 0).
  Bytes AvestHash(HCRYPTPROV p, const Bytes& iv, DWORD bits, const std::string& data, DWORD* size = nullptr) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(a_.CryptCreateHash(p, CALG_AVEST_HASH, 0, 0, &h)) << std::hex << plat::GetLastError();
    if (!iv.empty()) {
      EXPECT_TRUE(a_.CryptSetHashParam(h, HP_AVEST_INIT_VECTOR, iv.data(), 0));
    }
    if (bits) {
      EXPECT_TRUE(a_.CryptSetHashParam(h, HP_AVEST_HASH_BITS, reinterpret_cast<const BYTE*>(&bits), 0));
    }
    EXPECT_TRUE(a_.CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    if (size) {
      DWORD n = sizeof *size;
      EXPECT_TRUE(a_.CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(size), &n, 0));
    }
    return FinalHashValue(h);
  }

  // OpenSSL's HMAC with GOST R 34.11-2012 (256) under the key.
  Bytes OpenSslHmac(const Bytes& key, const std::string& data) {
    WriteText(tmp_ / "data", data);
    EXPECT_EQ(Shell("openssl dgst -engine gost -md_gost12_256 -mac hmac -macopt hexkey:" + HexOf(key) + " -binary -out " +
                    (tmp_ / "mac") + " " + (tmp_ / "data")),
              0);
    return ReadFile(tmp_ / "mac");
  }
};

TEST_F(VendorProviders, ConfiguredVendorTypesAreInstalledWithGostKeys) {
  auto list = Providers();
  auto has = [&](const char16_t* name, DWORD type) {
    return std::find(list.begin(), list.end(), std::make_pair(std::u16string(name), type)) != list.end();
  };
  EXPECT_TRUE(has(kAvest, 420));
  EXPECT_TRUE(has(kAvestBelPro, 423));
  EXPECT_TRUE(has(kTumar, 25));
  for (auto& [name, type] : list) EXPECT_NE(type, 999u);

  struct Case {
    const char16_t* prov;
    DWORD type, spec;
    const char* sigOid;
    const char* keyAlg;
  } cases[] = {{kAvest, 420, AT_KEYEXCHANGE, "1.2.643.7.1.1.3.2", "GOST R 34.10-2012 with 256 bit modulus"},
               {kAvestBelPro, 423, AT_SIGNATURE, "1.2.643.7.1.1.3.2", "GOST R 34.10-2012 with 256 bit modulus"},
               {kTumar, 25, AT_SIGNATURE, "1.2.643.2.2.3", "GOST R 34.10-2001"}};
  for (const Case& c : cases) {
    HCRYPTPROV p = Acquire(u"vendor", c.type, CRYPT_NEWKEYSET, c.prov);
    HCRYPTKEY k = 0;
    ASSERT_TRUE(a_.CryptGenKey(p, c.spec, (512u << 16) | CRYPT_EXPORTABLE, &k)) << std::hex << plat::GetLastError();
    EXPECT_EQ(KeyAlgorithm(SelfSigned(p, c.spec, c.sigOid, u"CN=Vendor")), c.keyAlg);
    // Parameter 67 with no data: a Tumar key pair only.
    EXPECT_EQ(a_.CryptSetKeyParam(k, KP_TUMAR_AFTER_GENKEY, nullptr, 0) != 0, c.type == 25);
    BYTE one = 1;
    EXPECT_FALSE(a_.CryptSetKeyParam(k, KP_TUMAR_AFTER_GENKEY, &one, 0));
    a_.CryptDestroyKey(k);
    a_.CryptReleaseContext(p, 0);
    HCRYPTPROV del = 0;
    EXPECT_TRUE(a_.CryptAcquireContextW(&del, u"vendor", c.prov, c.type, CRYPT_DELETEKEYSET));
  }
  // A vendor type asked for with another provider's name is refused as for any type.
  HCRYPTPROV p = 0;
  EXPECT_FALSE(a_.CryptAcquireContextW(&p, nullptr, kAvest, 25, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(plat::GetLastError(), NTE_PROV_TYPE_NO_MATCH);
}

TEST_F(VendorProviders, TumarProfileNamesOpenTheProfilesContainer) {
  HCRYPTPROV p = Acquire(u"profile://Key", 25, CRYPT_NEWKEYSET, kTumar);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(a_.CryptGenKey(p, AT_SIGNATURE, 0, &k));
  Bytes pub = Export(k, PUBLICKEYBLOB);
  a_.CryptDestroyKey(k);
  a_.CryptReleaseContext(p, 0);
  // The certificate's serial number after "/?sn=" picks the key within the profile.
  p = Acquire(u"profile://Key/?sn=0201", 25, 0, kTumar);
  ASSERT_TRUE(a_.CryptGetUserKey(p, AT_SIGNATURE, &k));
  EXPECT_EQ(Export(k, PUBLICKEYBLOB), pub);
  a_.CryptDestroyKey(k);
  a_.CryptReleaseContext(p, 0);
  // Other provider types take the name as it is.
  HCRYPTPROV gost = 0;
  EXPECT_FALSE(a_.CryptAcquireContextW(&gost, u"profile://Key/?sn=0201", nullptr, PROV_GOST_2001_DH, 0));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_KEYSET);
}

TEST_F(VendorProviders, AvestHashIsHmacStreebogCutToTheSetLength) {
  // A type without a provider name: the first of that type in the configuration.
  WriteText(tmp_ / "home/capi.ini", "[Providers]\nAvest CSP Base=421\n");
  HCRYPTPROV p = Acquire(nullptr, 421, CRYPT_VERIFYCONTEXT, nullptr);
  ASSERT_NE(p, 0u);
  Bytes iv(32);
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
  struct Case {
    Bytes iv;
    DWORD bits;
    size_t bytes;
    Bytes key;
  } cases[] = {{iv, 160, 20, iv}, {iv, 256, 32, iv}, {iv, 8, 1, iv}, {{}, 0, 32, Bytes(32)}, {{}, 160, 20, Bytes(32)}};
  for (const Case& c : cases) {
    DWORD size = 0;
    Bytes mine = AvestHash(p, c.iv, c.bits, kData, &size);
    Bytes expected = OpenSslHmac(c.key, kData);
    expected.resize(c.bytes);
    EXPECT_EQ(HexOf(mine), HexOf(expected)) << c.bits;
    EXPECT_EQ(size, c.bytes);
  }

  // The parameters belong before the data; lengths are whole bytes up to 256 bits.
  HCRYPTHASH h = 0;
  ASSERT_TRUE(a_.CryptCreateHash(p, CALG_AVEST_HASH, 0, 0, &h));
  for (DWORD bad : {0u, 7u, 264u}) {
    EXPECT_FALSE(a_.CryptSetHashParam(h, HP_AVEST_HASH_BITS, reinterpret_cast<const BYTE*>(&bad), 0));
    EXPECT_EQ(plat::GetLastError(), NTE_BAD_DATA);
  }
  ASSERT_TRUE(a_.CryptHashData(h, reinterpret_cast<const BYTE*>("x"), 1, 0));
  EXPECT_FALSE(a_.CryptSetHashParam(h, HP_AVEST_INIT_VECTOR, iv.data(), 0));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_HASH_STATE);
  a_.CryptDestroyHash(h);
  a_.CryptReleaseContext(p, 0);

  // Other provider types have no such hash.
  HCRYPTPROV gost = Acquire(nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
  EXPECT_FALSE(a_.CryptCreateHash(gost, CALG_AVEST_HASH, 0, 0, &h));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_ALGID);
  a_.CryptReleaseContext(gost, 0);
}

}  // namespace
