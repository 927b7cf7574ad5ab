// GOST token keys made in a verification context and handed into the token container: the key
// lives in the container, signs what the request's public key verifies, leaves it only when
// asked, and every failed step reports its own code and text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "capi2_h.h"
#include "ce_capi2.h"
#include "framework/debug_log.h"
#include "gost_key_transfer.h"
#include "key_generation.h"
#include "operation_callbacks.h"
#include "pki_fixture.h"
#include "platform/text.h"
#include "testsupport/debug_log.h"
#include "testsupport/temp_folder.h"
#include "worker_threads.h"

namespace zrs {
namespace {

using KeyTransferLog = testsupport::TDebugLogCollector<27>;

constexpr const char16_t* kEToken = u"GOST R 34.10-2001 eToken CSP";    // type 80 here
constexpr const char16_t* kRutoken = u"GOST R 34.10-2001 Rutoken CSP";  // type 75
constexpr const char16_t* kRsaToken = u"RSA eToken Base CSP";          // type 1

// Gives each test a provider home of its own under tmp_, whose capi.ini maps the provider names to
// types, and collects the debug log so that tests can tell by its texts which step ran or failed.
class GostKeyTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZRS_CAPI_HOME", (tmp_.Path() + "/capi").c_str(), 1);
    unsetenv("ZRS_CAPI_FAIL");
    tmp_.Write("capi/capi.ini", "[Providers]\nGOST R 34.10-2001 eToken CSP=80\nGOST R 34.10-2001 Rutoken CSP=75\n"
                                "RSA eToken Base CSP=1\n");
    SetCryptDebugCallBackProc(KeyTransferLog::Sink);
    KeyTransferLog::Clear();
  }
  // Clears the process-wide state a test may leave behind: a test can end with ZRS_CAPI_FAIL still
  // set, and the injected failure would otherwise reach whatever runs next.
  void TearDown() override {
    unsetenv("ZRS_CAPI_FAIL");
    SetCryptDebugCallBackProc(nullptr);
    FreeCryptoAPICache();
  }
  // The 512-bit length suits the GOST providers; a test that uses the RSA provider has to raise
  // it.
  static TKeyGenParameters Params(const char* requestType, bool exportable) {
    TKeyGenParameters kg;
    kg.KeyLength = 512;
    kg.CN = u"Токенов Иван";
    kg.C = u"RU";
    kg.RequestType = requestType;
    kg.Period = 365;
    kg.MakeExportableKey = exportable;
    return kg;
  }
  std::string SaveRequest(const std::string& b64, const std::string& name) {
    tmp_.Write(name, "-----BEGIN CERTIFICATE REQUEST-----\n" + b64 + "\n-----END CERTIFICATE REQUEST-----\n");
    return tmp_.Path() + "/" + name;
  }
  // The container's exchange key signs the data; the signature in OpenSSL's byte order.
  std::string SignWithContainerKey(TCryptoAPI20_DLL& dll, HCRYPTPROV prov, ALG_ID hashAlg, const std::string& data) {
    // The checks here are EXPECT and not ASSERT because a gtest ASSERT returns without a value,
    // which a function returning a string cannot do.
    TCapiAdvapi32& a = *dll.Advapi();
    HCRYPTHASH h = 0;
    EXPECT_TRUE(a.CryptCreateHash(prov, hashAlg, 0, 0, &h));
    EXPECT_TRUE(a.CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()), 0));
    // The first call, without a buffer, only asks for the size; the second signs and sets n to the
    // length actually written.
    DWORD n = 0;
    EXPECT_TRUE(a.CryptSignHash(h, AT_KEYEXCHANGE, nullptr, 0, nullptr, &n));
    std::string sig(n, '\0');
    EXPECT_TRUE(a.CryptSignHash(h, AT_KEYEXCHANGE, nullptr, 0, reinterpret_cast<BYTE*>(sig.data()), &n));
    a.CryptDestroyHash(h);
    sig.resize(n);
    // CryptoAPI gives the signature in the reverse byte order to OpenSSL's, so the whole string is
    // turned round: bytes 01 02 03 become 03 02 01.
    std::reverse(sig.begin(), sig.end());
    return sig;
  }

  testsupport::TTempFolder tmp_{"winprov_gostxfer"};
};

TEST_F(GostKeyTransfer, TokenKeyLandsInTheContainerAndSignsForTheRequest) {
  struct Case {
    const char16_t* provider;
    const char* requestType;
    ALG_ID hash;
    const char* dgst;
    bool exportable;
  };
  // Each row pairs a request algorithm with the CryptoAPI hash and the OpenSSL digest option that
  // must agree with it; the two rows also cover a key that may not be exported and one that may.
  const Case cases[] = {
      {kRutoken, "1.2.643.2.2.3", CALG_GR3411, "-md_gost94", false},
      {kEToken, "1.2.643.7.1.1.3.2", CALG_GR3411_2012_256, "-md_gost12_256", true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(c.provider));
    TCryptoAPI20_DLL dll(c.provider);
    ImportNeedThreadFlag(dll, true);
    ASSERT_TRUE(GeneratesKeyThroughTransfer(dll));
    const std::u16string container = u"Transfer " + plat::DecimalText(++i);
    TKeyGenParameters kg = Params(c.requestType, c.exportable);
    std::string request;
    ASSERT_EQ(GenerateNewKeys(dll, kg, 0, request, u"FIXED_NAME:" + container, 0), 0);
    // The log is cleared only in SetUp, so in the second round this covers both generations.
    EXPECT_FALSE(KeyTransferLog::Contains(u"InternalKeyGen - FCryptGenKey"));
    const std::string req = SaveRequest(request, "req.pem");
    const std::string verifyRequest = "openssl req -engine gost -in " + req + " -noout -verify";
    // Verifies the request's signature with the public key inside it, which shows that the new
    // private key signed it.
    EXPECT_EQ(pkitest::Shell(verifyRequest), 0) << pkitest::ShellOutput(verifyRequest);
    pkitest::Shell("openssl req -engine gost -in " + req + " -noout -pubkey -out " + tmp_.Path() + "/pub.pem");

    TCapiAdvapi32& a = *dll.Advapi();
    HCRYPTPROV prov = 0;
    // With no flags this opens an existing container and creates none, so it succeeds only if
    // generation left one under this name, without the FIXED_NAME: prefix.
    ASSERT_TRUE(a.CryptAcquireContext(&prov, container.c_str(), dll.ProviderNameOrNil(), dll.FProviderType, 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(a.CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    DWORD n = 0;
    // Asking for the blob's size is enough to see whether export is allowed; no private key is
    // read out.
    EXPECT_EQ(a.CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &n) != 0, c.exportable);
    a.CryptDestroyKey(key);
    const std::string data = "платёжное поручение";
    tmp_.Write("data.bin", data);
    // The signing needs prov still open, but not the key handle destroyed above, as the hash call
    // picks the key by AT_KEYEXCHANGE.
    tmp_.Write("sig.bin", SignWithContainerKey(dll, prov, c.hash, data));
    a.CryptReleaseContext(prov, 0);
    // The public key comes from the request and the signature from the container, so success
    // proves that both belong to one key pair.
    const std::string verifySignature = "openssl dgst -engine gost " + std::string(c.dgst) + " -verify " + tmp_.Path() +
                                        "/pub.pem -signature " + tmp_.Path() + "/sig.bin " + tmp_.Path() + "/data.bin";
    EXPECT_EQ(pkitest::Shell(verifySignature), 0) << pkitest::ShellOutput(verifySignature);
  }
}

// Which generations hand the key over: a failing provider parameter 107 stops exactly those.
TEST_F(GostKeyTransfer, OnlyGostTokenProvidersWithTheFlagHandTheKeyOver) {
  struct Case {
    const char16_t* provider;
    bool flag;
    const char* requestType;
    bool transfer;
  };
  // Only the first row meets all the conditions. The others each break one: the flag is off, the
  // GOST provider is not a token's, or the token's provider is RSA.
  const Case cases[] = {
      {kRutoken, true, "1.2.643.2.2.3", true},
      {kRutoken, false, "1.2.643.2.2.3", false},
      {u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", true, "1.2.643.7.1.1.3.2", false},
      {kRsaToken, true, "1.2.840.113549.1.1.5", false},
  };
  // Stays set for the whole loop, so the rows without transfer must succeed in spite of it.
  setenv("ZRS_CAPI_FAIL", "CryptSetProvParam=0x80090020", 1);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(c.provider) + (c.flag ? " with the flag" : ""));
    TCryptoAPI20_DLL dll(c.provider);
    ImportNeedThreadFlag(dll, c.flag);
    EXPECT_EQ(GeneratesKeyThroughTransfer(dll), c.transfer);
    TKeyGenParameters kg = Params(c.requestType, false);
    // Compares addresses, not texts, which works because the row holds the very pointer kRsaToken.
    if (c.provider == kRsaToken) kg.KeyLength = 1024;
    std::string request;
    KeyTransferLog::Clear();
    const std::u16string container = u"Choice " + plat::DecimalText(++i);
    int32_t r = GenerateNewKeys(dll, kg, 0, request, u"FIXED_NAME:" + container, 0);
    if (c.transfer) {
      // The code does not fit a positive int32_t: 0x80090020 comes back as -2146893792, and the
      // cast restores it for comparison.
      EXPECT_EQ(uint32_t(r), 0x80090020u);
      EXPECT_TRUE(KeyTransferLog::Contains(u"GenerateKeyAndWriteItInContext - CryptImport private Key (finish)"));
      EXPECT_TRUE(request.empty());
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_FALSE(request.empty());
    }
  }
}

// Each step that fails returns the provider's code, and its text reaches the log; the target
// container stays without a key.
TEST_F(GostKeyTransfer, FailedStepsReportTheirCodeAndText) {
  struct Case {
    const char* inject;
    const char16_t* text;
  };
  // All rows inject the same code, so only the logged text tells which step failed.
  const Case cases[] = {
      {"CryptAcquireContextW=0x80090016", u"GenerateKeyAndWriteItInContext - CryptAcquireContext"},
      {"CryptGetKeyParam=0x80090016", u"CopyDHKeyParam - FGetKeyParam (1)"},
      {"CryptSetKeyParam=0x80090016", u"CopyDHKeyParam - FSetKeyParam"},
      {"CryptExportKey=0x80090016", u"GenerateKeyAndWriteItInContext - CryptExportKey1"},
      {"CryptImportKey=0x80090016", u"GenerateKeyAndWriteItInContext - CryptImportKey3"},
      {"CryptSetProvParam=0x80090016", u"GenerateKeyAndWriteItInContext - CryptImport private Key (finish)"},
  };
  TCryptoAPI20_DLL dll(kRutoken);
  ImportNeedThreadFlag(dll, true);
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV target = 0;
  // CRYPT_NEWKEYSET creates the container empty. It is opened before any failure is injected, as
  // the first row makes this very call fail. All rows share it, so a key left by one would show in
  // the next.
  ASSERT_TRUE(a.CryptAcquireContext(&target, u"Steps", dll.ProviderNameOrNil(), dll.FProviderType, CRYPT_NEWKEYSET));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inject);
    setenv("ZRS_CAPI_FAIL", c.inject, 1);
    KeyTransferLog::Clear();
    // Starts non-zero so that the check for 0 below proves that the failing call cleared it.
    HCRYPTKEY key = 1;
    // CryptoAPI takes the key length from the upper 16 bits of the flags: 512 << 16 is 0x02000000.
    // The low bits are zero, so CRYPT_EXPORTABLE is not asked for.
    EXPECT_EQ(uint32_t(GenerateKeyAndWriteItInContext(dll, target, key, 512u << 16)), 0x80090016u);
    EXPECT_EQ(key, 0u);
    EXPECT_TRUE(KeyTransferLog::Contains(c.text))
        << plat::Utf16ToUtf8(KeyTransferLog::Lines().empty() ? u"" : KeyTransferLog::Lines().front());
    // The failure is lifted before the container is queried, so that a refusal there means a
    // missing key and not the injected error.
    unsetenv("ZRS_CAPI_FAIL");
    HCRYPTKEY none = 0;
    EXPECT_FALSE(a.CryptGetUserKey(target, AT_KEYEXCHANGE, &none));
  }
  // The same target takes the key once nothing fails; non-exportable without the flag.
  HCRYPTKEY key = 0;
  // Succeeding on the target that went through all the failures shows that none of them left it
  // unusable.
  ASSERT_EQ(GenerateKeyAndWriteItInContext(dll, target, key, 512u << 16), 0);
  DWORD n = 0;
  EXPECT_FALSE(a.CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
  a.CryptDestroyKey(key);
  a.CryptReleaseContext(target, 0);

  // A provider without GOST keys refuses the key pair of the verification context.
  TCryptoAPI20_DLL rsa(kRsaToken);
  ASSERT_TRUE(a.CryptAcquireContext(&target, u"Rsa steps", rsa.ProviderNameOrNil(), rsa.FProviderType, CRYPT_NEWKEYSET));
  KeyTransferLog::Clear();
  // Nothing is injected at this point: NTE_BAD_ALGID is the provider's own refusal, and the log
  // text places it at the key generation step.
  EXPECT_EQ(uint32_t(GenerateKeyAndWriteItInContext(rsa, target, key, 0)), uint32_t(NTE_BAD_ALGID));
  EXPECT_TRUE(KeyTransferLog::Contains(u"GenerateKeyAndWriteItInContext - CryptGenKey"));
  a.CryptReleaseContext(target, 0);
}

}  // namespace
}  // namespace zrs
