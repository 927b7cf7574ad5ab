// The engine's reports, hashing and certificate identification, through TCryptoAPI20Engine over the
// CryptoAPI stand-in; hashes are compared with `openssl dgst` on the same bytes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ce_capi2.h"
#include "platform/library.h"
#include "platform/text.h"
#include "testsupport/shell.h"
#include "testsupport/temp_folder.h"

namespace zrs {
namespace {

using testsupport::ReadAll;

using testsupport::ShellOutput;



// The folder, the generated files and the library handle are static, so they are built once and
// shared by the tests; they should be treated as read-only inputs. The engine e_ is an ordinary
// member, and gtest builds a new fixture object per test, so a parameter set in one test does not
// reach the next.
class EngineReports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/winprov-ereport-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZRS_CAPI_HOME", (dir_ + "/capi").c_str(), 1);
    // The && chain turns a failure of any step into a non-zero exit status. r.p7 holds the request
    // r.der inside one signed message, and r2.p7 signs r.p7 again, giving two layers. -nodetach
    // embeds the content, and -binary keeps the DER bytes from being altered by text conversion.
    std::string cmd = "cd " + dir_ +
                      " && printf 'report data 26' > data.bin"
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 30"
                      " -subj '/CN=Signer/O=Bank' 2>/dev/null"
                      " && openssl req -new -newkey rsa:2048 -nodes -keyout r.key -subj '/CN=Requester/O=Bank'"
                      " -outform DER -out r.der 2>/dev/null"
                      " && openssl cms -sign -nodetach -binary -in r.der -signer c.pem -inkey k.pem -outform DER"
                      " -out r.p7 2>/dev/null"
                      " && openssl cms -sign -nodetach -binary -in r.p7 -signer c.pem -inkey k.pem -outform DER"
                      " -out r2.p7 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    kept_ = plat::LoadLibrary(plat::GetSelfModuleDir() + u"crypt32.dll");
    ASSERT_NE(kept_, nullptr);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup cannot fail the suite.
    std::filesystem::remove_all(dir_, ec);
  }
  static std::u16string Path(const char* name) { return plat::Utf8ToUtf16(dir_ + "/" + name); }
  static inline std::string dir_;
  static inline plat::HMODULE kept_ = nullptr;
  TCryptoAPI20Engine e_;
};

TEST_F(EngineReports, HashesEqualOpenSslDgst) {
  const std::string data = ReadAll(dir_ + "/data.bin");
  struct {
    const char16_t* param;
    const char* dgst;
  } const kCases[] = {
      {u"SHA1", "-sha1"},
      {u"sha256(2.16.840.1.101.3.4.2.1)", "-sha256"},
      {u"ГОСТ Р 34.11-2012 256 бит(1.2.643.7.1.1.2.2)", "-engine gost -md_gost12_256"},
  };
  for (const auto& c : kCases) {
    // With -r the digest comes first, followed by a space and the file name, so cutting at the
    // first space leaves bare hex. It is then upper-cased because the engine's hex is compared in
    // capitals.
    std::string want = ShellOutput("openssl dgst " + std::string(c.dgst) + " -r " + dir_ + "/data.bin 2>/dev/null");
    want = want.substr(0, want.find(' '));
    if (want.empty()) continue;  // no GOST engine
    for (char& ch : want) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_EQ(e_.SetCryptoParamValue(6, c.param), 0);
    int32_t size = 0;
    // A null buffer only asks for the size, counted in hex characters without a terminator: 40 for
    // SHA-1, 64 for SHA-256.
    ASSERT_EQ(e_.HashData(data.data(), int32_t(data.size()), 2, nullptr, size), 0) << plat::Utf16ToUtf8(c.param);
    ASSERT_EQ(size_t(size), want.size());
    std::string hex(size_t(size), '\0');
    // One character too few, 39 for SHA-1, must give code 5 and write the needed 40 back into the
    // size argument.
    int32_t small = size - 1;
    EXPECT_EQ(e_.HashData(data.data(), int32_t(data.size()), 2, hex.data(), small), 5);
    EXPECT_EQ(small, size);
    ASSERT_EQ(e_.HashData(data.data(), int32_t(data.size()), 2, hex.data(), size), 0);
    EXPECT_EQ(hex, want) << plat::Utf16ToUtf8(c.param);
  }
}

TEST_F(EngineReports, UIDFromATlsCertificateIdentification) {
  std::u16string uid(size_t(e_.GetMaxUIDLength()), u'\0');
  const std::u16string ident =
      u"SSL CERTIFICATE IDENTIFICATOR:\r\nCERT_SUBJECT:XCN=Wrong, CN=Иванов Иван, O=Bank\r\n"
      u"CERT_ISSUER:CN=CA\r\nCERT_SERIALNUMBER:01-0a-ff\r\n";
  ASSERT_EQ(e_.GetUIDByCertIdent(ident.c_str(), uid.data()), 0);
  // The location matches a whole attribute: "XCN=" is not "CN=".
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"Иванов Иван");
  // Parameter 22 switches the UID from the subject's CN to the serial number, which comes back
  // without dashes and in capitals: 01-0a-ff becomes 010AFF.
  ASSERT_EQ(e_.SetCryptoParamValue(22, u"SN"), 0);
  ASSERT_EQ(e_.GetUIDByCertIdent(ident.c_str(), uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"010AFF");
  // The SN setting is still active here, yet the last string is refused for its empty subject
  // although its serial number is present.
  for (const char16_t* bad : {u"", u"CERT_SUBJECT:CN=a\r\n", u"SSL CERTIFICATE IDENTIFICATOR:\r\nCERT_SUBJECT:CN=a\r\nCERT_ISSUER:x\r\n",
                              u"SSL CERTIFICATE IDENTIFICATOR:\r\nCERT_SUBJECT:\r\nCERT_ISSUER:x\r\nCERT_SERIALNUMBER:01\r\n"})
    EXPECT_EQ(e_.GetUIDByCertIdent(bad, uid.data()), 2) << plat::Utf16ToUtf8(bad);
  EXPECT_EQ(e_.GetUIDByCertIdent(ident.c_str(), nullptr), 2);
}

TEST_F(EngineReports, AdditionForPartners) {
  EXPECT_EQ(e_.GetMaxAdditionEx(nullptr), 5120);
  EXPECT_EQ(e_.GetMaxAdditionEx(u""), 5120);
  // The partner list adds 2048 to the 5120 returned for null or empty.
  EXPECT_EQ(e_.GetMaxAdditionEx(u"a;b;c"), 7168);
}

TEST_F(EngineReports, ASignedRequestIsUnwrappedOnce) {
  const std::string p7 = ReadAll(dir_ + "/r.p7");
  int32_t size = 0;
  ASSERT_EQ(e_.ExportObject(14, p7.data(), int32_t(p7.size()), 0, nullptr, size), 0);
  // The size query returns a fixed 8192 bytes, which is 4096 UTF-16 units, while the real call
  // below sets the bytes actually used.
  EXPECT_EQ(size, 8192);
  std::u16string out(4096, u'\0');
  size = int32_t(out.size() * 2);
  ASSERT_EQ(e_.ExportObject(14, p7.data(), int32_t(p7.size()), 0, out.data(), size), 0);
  out.resize(size_t(size) / 2);
  // Searching backwards from position 0 makes this a prefix test; the rest of the report is left
  // unchecked.
  EXPECT_EQ(out.rfind(u"CN=Requester\r\nO=Bank\r\nPKeyAlg=RSA(1.2.840.113549.1.1.1), Parameters: 0500\r\n", 0), 0u)
      << plat::Utf16ToUtf8(out);
  int32_t tiny = 10;
  EXPECT_EQ(e_.ExportObject(14, p7.data(), int32_t(p7.size()), 0, out.data(), tiny), 5);
  // Unlike the null query, a short buffer reports the exact byte count.
  EXPECT_EQ(tiny, size);
  // The same through a file; a message inside a message is not unwrapped twice.
  std::u16string report(4097, u'\0');
  ASSERT_EQ(e_.GetReportByFile(Path("r.p7").c_str(), report.data()), 0);
  EXPECT_EQ(plat::FromPtr16(report.data()), out);
  // Removing one layer leaves r.p7, which is a signed message and not a request, so the call must
  // fail; the exact code is left open.
  EXPECT_NE(e_.GetReportByFile(Path("r2.p7").c_str(), report.data()), 0);
  EXPECT_EQ(e_.GetReportByFile(Path("missing.p7").c_str(), report.data()), 15);
}

TEST_F(EngineReports, LastRemoteGenerationReportFromTheTemplatePath) {
  std::u16string report(4097, u'\0');
  ASSERT_EQ(e_.SetCryptoParamValue(3, u"%ZrsRoot%c.pem"), 0);
  e_.SetRootPath(plat::Utf8ToUtf16(dir_));
  // An empty UID asks for the stored generation report. This must run before SetKeyTemplatePath,
  // since 17 is expected while no template path is set.
  EXPECT_EQ(e_.GetReport(u"", report.data()), 17);
  std::filesystem::create_directories(dir_ + "/tmpl");
  const std::u16string text = u"Отчёт\r\nKey=1";
  // The file holds raw UTF-16 units without a byte order mark, 24 bytes for these 12 characters.
  // The temporary stream closes at the end of the statement, so the data is on file before
  // GetReport reads it.
  std::ofstream(dir_ + "/tmpl/report.txt", std::ios::binary)
      .write(reinterpret_cast<const char*>(text.data()), std::streamsize(text.size() * 2));
  e_.SetKeyTemplatePath(plat::Utf8ToUtf16(dir_ + "/tmpl/"));
  ASSERT_EQ(e_.GetReport(u"", report.data()), 0);
  EXPECT_EQ(plat::FromPtr16(report.data()), text);
  EXPECT_EQ(e_.GetReport(u"", nullptr), 23);
  // The current user's certificate is found by its UID.
  ASSERT_EQ(e_.GetReport(u"Signer", report.data()), 0);
  // 17 is the length of the expected text: 9 for the CN line, 2 for the line break and 6 for
  // O=Bank.
  EXPECT_EQ(std::u16string_view(report.data()).substr(0, 17), u"CN=Signer\r\nO=Bank");
  EXPECT_EQ(e_.GetReport(u"Nobody", report.data()), 11);
}

}  // namespace
}  // namespace zrs
