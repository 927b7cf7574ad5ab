// PFX images moved to disk: refusals, the chain files of a PFX without keys, key names and the
// provider version, on PFX files made by OpenSSL.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "capi2_h.h"
#include "cert_loading.h"
#include "key_containers.h"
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
  // The stand-in's key containers (a file each).
  size_t Containers() const {
    size_t n = 0;
    std::error_code ec;
    for (auto& f : std::filesystem::recursive_directory_iterator(tmp_.Path() + "/capi", ec))
      n += f.path().extension() == ".key";
    return n;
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

// The PFX password for the PFX prompt, the new key's password for the prompts of a new key.
plat::BOOL32 ZRS_STDCALL KeyPasswords(const char16_t* prompt, char16_t* buf, int32_t size) {
  const std::u16string p = prompt ? prompt : u"";
  const std::u16string pw = p.find(u"PFX") != std::u16string::npos ? u"pw" : u"Key-1";
  if (size <= int32_t(pw.size())) return 0;
  std::memcpy(buf, pw.c_str(), (pw.size() + 1) * sizeof(char16_t));
  return 1;
}

TEST_F(PfxImport, KeysGoToPasswordProtectedFilesAndTheCertificatesBeside) {
  const std::string d = tmp_.Path();
  ASSERT_EQ(system(("cd " + d +
                    " && openssl req -x509 -newkey rsa:1024 -nodes -keyout leaf.key -out leaf.pem -subj /CN=Leaf "
                    ">/dev/null 2>&1 && openssl x509 -in leaf.pem -outform DER -out leaf.der"
                    " && openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile both.pem -out full.pfx "
                    "-passout pass:pw")
                       .c_str()),
            0);
  TCryptoAPI20_DLL dll(u"");
  std::string pfx = testsupport::ReadAll(d + "/full.pfx");
  CRYPT_DATA_BLOB blob{DWORD(pfx.size()), reinterpret_cast<BYTE*>(pfx.data())};
  const std::u16string keys = plat::Utf8ToUtf16(d + "/keys"), cert = plat::Utf8ToUtf16(d + "/me/my.cer"),
                       chain = plat::Utf8ToUtf16(d + "/chain");
  TOperationCallbacks answers;
  answers.extended = KeyPasswords;
  TOperationCallbackScope scope(answers);
  const size_t containersBefore = Containers();
  std::u16string prov;
  ASSERT_EQ(ExportFromPFX(dll, blob, keys, cert, chain, prov), 0);
  EXPECT_FALSE(prov.empty());

  // The key's files are named by its thumbprint; the certificate and the chain are beside.
  const std::string der = testsupport::ReadAll(d + "/leaf.der");
  std::u16string name;
  ASSERT_EQ(ExportKeyName(dll, der.data(), int32_t(der.size()), name), 0);
  const std::string base = d + "/keys/" + plat::Utf16ToUtf8(name);
  EXPECT_TRUE(std::filesystem::exists(base + ".key"));
  EXPECT_TRUE(std::filesystem::exists(base + ".mk"));
  EXPECT_EQ(testsupport::ReadAll(d + "/me/my.cer").rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(d + "/chain/cert_2.cer"));
  EXPECT_TRUE(std::filesystem::exists(d + "/chain/cert_3.cer"));
  EXPECT_FALSE(std::filesystem::exists(d + "/chain/cert_1.cer"));
  // The container the import made is gone: the key lives in its files only.
  EXPECT_EQ(Containers(), containersBefore);

  // The files open with the new key's password and hold the certificate's key.
  PCCERT_CONTEXT c = nullptr;
  ASSERT_EQ(FCreateCertContextByBuffer(dll, der.data(), der.size(), c), 0);
  DWORD spec = 0;
  HCRYPTPROV h = 0;
  std::u16string container;
  EXPECT_EQ(CheckAndAcquireContextDisk(dll, c, keys, false, spec, h, container), 0);
  if (h) dll.Advapi()->CryptReleaseContext(h, 0);

  // A second import finds the key files there and leaves them as they were.
  const std::string key = testsupport::ReadAll(base + ".key");
  EXPECT_EQ(ExportFromPFX(dll, blob, keys, cert, chain, prov), int32_t(0x8009000F));
  EXPECT_EQ(testsupport::ReadAll(base + ".key"), key);
  // A certificate file that cannot be written is a failure.
  std::filesystem::remove_all(d + "/keys");
  testsupport::WriteAll(d + "/blocked", "a file where a folder should be");
  EXPECT_EQ(ExportFromPFX(dll, blob, keys, plat::Utf8ToUtf16(d + "/blocked/my.cer"), chain, prov), 6);
  // A key that cannot be opened after the import still takes its container with it.
  const size_t before = Containers();
  setenv("ZRS_CAPI_FAIL", "CryptGetUserKey=0x8009000D", 1);
  EXPECT_EQ(ExportFromPFX(dll, blob, keys, cert, chain, prov), int32_t(0x8009000D));
  unsetenv("ZRS_CAPI_FAIL");
  EXPECT_EQ(Containers(), before);
  dll.Crypt()->CertFreeCertificateContext(c);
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
