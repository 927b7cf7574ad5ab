// Key generation behind a SAFETECH SafeTouch reader found through PC/SC: pcscd with virtual
// readers, the reader known to the CryptoAPI stand-in.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "capi2_h.h"
#include "ce_capi2.h"
#include "key_generation.h"
#include "pcsc_stack.h"
#include "platform/text.h"
#include "safetouch_readers.h"
#include "testsupport/temp_folder.h"
#include "token_id.h"
#include "worker_threads.h"
#include "testsupport/shell.h"

namespace zrs {
namespace {

using test::PcscStack;

PcscStack* stack = nullptr;

class StackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    stack = new PcscStack({{"Other Reader", true, {-1, "", "ok"}}, {"SAFETECH SafeTouch", true, {-1, "", "ok"}}});
    ASSERT_TRUE(stack->Ok()) << stack->Error();
  }
  void TearDown() override {
    FreeCryptoAPICache();
    delete stack;
    stack = nullptr;
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new StackEnvironment);

TEST(SafeTouchReaders, KeyIsMadeBehindTheSafeTouchReaderAndItsRequestHashed) {
  std::string reader;
  ASSERT_EQ(FindSafeTouchReader(reader), 0);
  EXPECT_EQ(reader, "SAFETECH SafeTouch 00 00");

  testsupport::TTempFolder tmp("winprov_safetouch");
  setenv("ZRS_CAPI_HOME", (tmp.Path() + "/capi").c_str(), 1);
  tmp.Write("capi/capi.ini", "[Readers]\n" + reader + "\n");
  TCryptoAPI20_DLL dll(u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider");
  TKeyGenParameters kg;
  kg.KeyLength = 512;
  kg.CN = u"Петров";
  kg.RequestType = "1.2.643.7.1.1.3.2";
  kg.UseHardwareDigest = 1;
  std::string request;
  // The provider cannot be told the carrier type: the container name carries the reader.
  ASSERT_EQ(GenerateNewKeys(dll, kg, 0, request, u"FIXED_NAME:st", 0), 0);
  tmp.Write("st.pem", "-----BEGIN CERTIFICATE REQUEST-----\n" + request + "\n-----END CERTIFICATE REQUEST-----\n");
  int st = -1;
  const std::string out = testsupport::ShellOutput("openssl req -engine gost -noout -verify -in " + tmp.Path() + "/st.pem", &st);
  EXPECT_EQ(st, 0) << out;
  HCRYPTPROV h = 0;
  ASSERT_TRUE(dll.Advapi()->CryptAcquireContext(&h, u"\\\\.\\SAFETECH SafeTouch 00 00\\st", dll.FProviderName.c_str(),
                                                dll.FProviderType, 0));
  EXPECT_EQ(CheckSignerKeyReader(dll, h), 0);
  EXPECT_EQ(GetContextReaderName(dll, h), reader);
  dll.Advapi()->CryptReleaseContext(h, 0);

  // An RSA provider is no token provider: the reader check stops it before the key is made
  // (the empty container stays, as after every failure before the key).
  TCryptoAPI20_DLL rsa(u"Microsoft Enhanced Cryptographic Provider v1.0");
  kg.KeyLength = 1024;
  kg.RequestType = "1.2.840.113549.1.1.5";
  EXPECT_EQ(GenerateNewKeys(rsa, kg, 0, request, u"FIXED_NAME:rsa", 0), kCapiNotSafeTouchReader);
  std::vector<std::u16string> names;
  ListProviderContainerNames(rsa, names);
  EXPECT_EQ(names.size(), 2u);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(rsa.Advapi()->CryptAcquireContext(&h, u"\\\\.\\SAFETECH SafeTouch 00 00\\rsa",
                                                rsa.FProviderName.c_str(), 1, 0));
  EXPECT_FALSE(rsa.Advapi()->CryptGetUserKey(h, AT_KEYEXCHANGE, &key));
  rsa.Advapi()->CryptReleaseContext(h, 0);
}

}  // namespace
}  // namespace zrs
