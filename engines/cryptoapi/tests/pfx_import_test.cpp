// PFX images moved to disk: refusals, the chain files of a PFX without keys, key names and the
// provider version, on PFX files made by OpenSSL.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "capi2_h.h"
#include "operation_callbacks.h"
#include "pfx_import.h"
#include "platform/text.h"
#include "testsupport/temp_folder.h"

namespace zrs {
namespace {

plat::BOOL32 ZRS_STDCALL Password(const char16_t*, char16_t* buf, int32_t size) {
  const std::u16string pw = u"pw";
  if (size < 3) return 0;
  std::memcpy(buf, pw.c_str(), (pw.size() + 1) * sizeof(char16_t));
  return 1;
}

class PfxImport : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZRS_CAPI_HOME", (tmp_.Path() + "/capi").c_str(), 1);
    const std::string d = tmp_.Path();
    const std::string cmd = "cd " + d +
                            " && openssl req -x509 -newkey rsa:1024 -nodes -keyout a.key -out a.pem -subj /CN=CA1 "
                            ">/dev/null 2>&1 && openssl req -x509 -newkey rsa:1024 -nodes -keyout b.key -out b.pem "
                            "-subj /CN=CA2 >/dev/null 2>&1 && cat a.pem b.pem > both.pem"
                            " && openssl pkcs12 -export -nokeys -in both.pem -out certs.pfx -passout pass:pw";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  testsupport::TTempFolder tmp_{"winprov-pfx"};
};

TEST_F(PfxImport, RefusalsAndAPfxWithoutKeys) {
  TCryptoAPI20_DLL dll(u"");
  std::string pfx = testsupport::ReadAll(tmp_.Path() + "/certs.pfx");
  CRYPT_DATA_BLOB blob{DWORD(pfx.size()), reinterpret_cast<BYTE*>(pfx.data())};
  const std::u16string keys = plat::Utf8ToUtf16(tmp_.Path() + "/keys"), cert = plat::Utf8ToUtf16(tmp_.Path() + "/my.cer"),
                       chain = plat::Utf8ToUtf16(tmp_.Path() + "/chain");
  std::u16string prov = u"x";
  TOperationCallbacks answers;
  answers.extended = Password;
  TOperationCallbackScope scope(answers);
  std::string junk = "not a pfx";
  CRYPT_DATA_BLOB bad{DWORD(junk.size()), reinterpret_cast<BYTE*>(junk.data())};
  EXPECT_EQ(ExportFromPFX(dll, bad, keys, cert, chain, prov), 96);
  // Certificates without keys are written as chain files, numbered by their place in the PFX.
  EXPECT_EQ(ExportFromPFX(dll, blob, keys, cert, chain, prov), 97);
  const std::string c1 = testsupport::ReadAll(tmp_.Path() + "/chain/cert_1.cer");
  const std::string c2 = testsupport::ReadAll(tmp_.Path() + "/chain/cert_2.cer");
  EXPECT_EQ(c1.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  EXPECT_EQ(c1.back(), '\0');
  EXPECT_FALSE(c2.empty());
  EXPECT_NE(c1, c2);
  EXPECT_FALSE(std::filesystem::exists(tmp_.Path() + "/my.cer"));
  // A chain folder that cannot be written is a failure, not a silent loss.
  testsupport::WriteAll(tmp_.Path() + "/blocked", "a file where a folder should be");
  EXPECT_EQ(ExportFromPFX(dll, blob, keys, cert, plat::Utf8ToUtf16(tmp_.Path() + "/blocked"), prov), 6);
}

TEST_F(PfxImport, ProviderVersionSizeProtocol) {
  TCryptoAPI20_DLL dll(u"");
  int32_t len = 0;
  ASSERT_EQ(GetProvVersion(dll, nullptr, len), 0);
  EXPECT_EQ(len, 4);
  uint32_t version = 0;
  int32_t small = 2;
  EXPECT_NE(GetProvVersion(dll, &version, small), 0);
  EXPECT_EQ(small, 4);
  ASSERT_EQ(GetProvVersion(dll, &version, len), 0);
  EXPECT_EQ(version, 0x200u);
}

}  // namespace
}  // namespace zrs
