// The bank-client configuration reader over configurations that the tests lay out: the RM
// client's LC\Подпись.ini (in code page 1251, as that client writes it) and the InterPro
// client's interpro.ini with its ".cnf" files; the client program found as a running process or
// in a search folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "framework/zr_sys_tools.h"
#include "intpro.h"
#include "platform/text.h"

extern char** environ;

namespace zrs::test {
namespace {

namespace fs = std::filesystem;

class BankClientConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mproeng-intpro-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    TInterProConfig::ForgetInstallDirs();
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    TInterProConfig::ForgetInstallDirs();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  std::string Path(const std::string& rel) const { return home_ + "/" + rel; }
  static std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::u16string Path16(const std::string& rel) const { return plat::Utf8ToUtf16(Path(rel)); }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << text;
  }
  // An RM client in folder dir: its program and LC\Подпись.ini (code page 1251).
  void RMClient(const std::string& dir, const std::string& utf8Ini) {
    Write(dir + "/rmclient.exe", "MZ");
    Write(dir + "/LC/Подпись.ini", plat::Utf16ToCp1251(plat::Utf8ToUtf16(utf8Ini)));
  }
  // Runs a copy of a program under the name given; the test ends it.
  void Run(const std::string& program) {
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(posix_spawn(&child_, program.c_str(), nullptr, nullptr, argv, environ), 0);
    for (int i = 0; i < 100 && FindProcessByImagePath(plat::Utf8ToUtf16(fs::path(program).filename().string())) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::string home_;
  pid_t child_ = -1;
};

TEST_F(BankClientConfig, RMClientContextsComeFromThePseDirKeysInFileOrder) {
  RMClient("rm/bin",
           "[General]\r\nBank_PSEDIR(17)=ignored\r\n"
           "[Подпись]\r\n"
           "Bank_PSEDIR(17)=keys\\sec\r\n"
           "Bank_PRVKEY(16)= \r\n"
           "Bank_CERT(16)=..\\certs\\.\\bank.cer\r\n"
           "_PSEDIR(17)=too short\r\n"
           "bank_psedir(17)=other\r\n"
           "Другой_PSEDIR(17)=ETOKEN:0\r\n"
           "Другой_PRVKEY(16)=/abs/key.pri\r\n"
           "Другой_CERT(16)=D:\\keys\\c.cer\r\n");
  TInterProConfig config;
  ASSERT_EQ(config.Initialize(Path16("rm")), 0);
  EXPECT_TRUE(config.UseRMClientCfg());
  ASSERT_EQ(config.ConfigCount(), 1);
  EXPECT_EQ(config.InstallDir(), Path16("rm") + u"\\bin\\");  // found below the search folder
  config.ReadConfig(0);
  ASSERT_EQ(config.ContextCount(), 3);

  config.ReadContext(1);
  const std::u16string dir = config.InstallDir();
  EXPECT_EQ(config.Context().Name, u"Bank");
  EXPECT_EQ(config.Context().UsePSE, 1);
  EXPECT_EQ(config.Context().PSeDir, dir + u"keys\\sec");
  EXPECT_EQ(config.Context().PSeSecretKey, u"");  // blanks only: empty
  EXPECT_EQ(config.Context().Certificate, Path16("rm") + u"\\certs\\bank.cer");
  config.ReadContext(2);
  EXPECT_EQ(config.Context().Name, u"bank");
  EXPECT_EQ(config.Context().PSeDir, dir + u"keys\\sec");  // keys compare without case: Bank's come first
  config.ReadContext(3);
  EXPECT_EQ(config.Context().Name, u"Другой");
  EXPECT_EQ(config.Context().PSeDir, u"ETOKEN:0");  // token paths stay as they are
  EXPECT_EQ(config.Context().PSeSecretKey, u"/abs/key.pri");
  EXPECT_EQ(config.Context().Certificate, u"D:\\keys\\c.cer");
  EXPECT_THROW(config.ReadContext(4), std::out_of_range);

  config.ReadConfig(1);  // beyond the list: nothing open
  EXPECT_EQ(config.ContextCount(), 0);
}

TEST_F(BankClientConfig, InterProConfigurationsAreChosenByInterproIni) {
  const std::string cnf =
      "[SSL]\nContextsNumber=2\n"
      "[SSLContext1]\nName=First\nUsePSE=0\nPSeDir=pse1\n"
      "[SSLContext2]\nName=Second\nUsePSE=1\nPSeDir=PKCS11:\\JCPKCS11\\keys\nPSeSecretKey=sub\\..\\k.key\n"
      "Certificate=c:\\certs\\second.cer\n";
  Write("ip/intpro.exe", "MZ");
  Write("ip/interpro.ini", "[General]\nOther=1\n");  // no SelectConfig: every *.cnf
  Write("ip/a.cnf", cnf);
  Write("ip/b.CNF", "[SSL]\nContextsNumber=x\n");
  Write("ip/sub/c.cnf", cnf);  // not in the install folder itself
  TInterProConfig config;
  ASSERT_EQ(config.Initialize(Path16("")), 0);
  EXPECT_FALSE(config.UseRMClientCfg());
  ASSERT_EQ(config.ConfigCount(), 2);
  int32_t contexts = 0;
  for (int32_t i = 0; i < 2; ++i) {
    config.ReadConfig(i);
    contexts += config.ContextCount();  // "x" counts as 0
  }
  EXPECT_EQ(contexts, 2);

  // One selected file.
  Write("ip/interpro.ini", "[General]\nSelectConfig=0\nSelectedConfig=a\n");
  ASSERT_EQ(config.Initialize(Path16("")), 0);
  ASSERT_EQ(config.ConfigCount(), 1);
  config.ReadConfig(0);
  ASSERT_EQ(config.ContextCount(), 2);
  config.ReadContext(1);
  EXPECT_EQ(config.Context().Name, u"First");
  EXPECT_EQ(config.Context().UsePSE, 0);
  EXPECT_EQ(config.Context().PSeDir, config.InstallDir() + u"pse1");
  config.ReadContext(2);
  EXPECT_EQ(config.Context().UsePSE, 1);
  EXPECT_EQ(config.Context().PSeDir, u"PKCS11:\\JCPKCS11\\keys");
  EXPECT_EQ(config.Context().PSeSecretKey, config.InstallDir() + u"k.key");
  EXPECT_EQ(config.Context().Certificate, u"c:\\certs\\second.cer");
  config.ReadContext(7);  // no such section: empty values
  EXPECT_EQ(config.Context().Name, u"");
  EXPECT_EQ(config.Context().UsePSE, 0);

  Write("ip/interpro.ini", "[General]\nSelectConfig=0\nSelectedConfig=missing\n");
  EXPECT_EQ(config.Initialize(Path16("")), kIntProNoConfig);
  Write("ip/interpro.ini", "[General]\nSelectConfig=0\n");
  EXPECT_EQ(config.Initialize(Path16("")), kIntProNoConfig);
  fs::remove(Path("ip/interpro.ini"));
  EXPECT_EQ(config.Initialize(Path16("")), kIntProNoConfig);
}

TEST_F(BankClientConfig, APathNoFileSystemTakesIsRefused) {
  Write("ip/intpro.exe", "MZ");
  Write("ip/interpro.ini", "[General]\n");
  Write("ip/a.cnf", "[SSL]\nContextsNumber=2\n[SSLContext1]\nPSeDir=bad|name\n[SSLContext2]\nCertificate=" +
                        std::string(300, 'x') + "\n");
  TInterProConfig config;
  ASSERT_EQ(config.Initialize(Path16("")), 0);
  config.ReadConfig(0);
  EXPECT_THROW(config.ReadContext(1), std::invalid_argument);
  EXPECT_THROW(config.ReadContext(2), std::invalid_argument);
}

TEST_F(BankClientConfig, TheLastInstallFolderIsUsedUntilItsConfigurationGoes) {
  TInterProConfig config;
  EXPECT_EQ(config.Initialize(u""), kIntProNoProgram);
  RMClient("rm", "[Подпись]\nA_PSEDIR(17)=k\n");
  ASSERT_EQ(config.Initialize(Path16("")), 0);
  // No running client and no search folder: the folder found last.
  ASSERT_EQ(config.Initialize(u""), 0);
  EXPECT_TRUE(config.UseRMClientCfg());
  // A search whose file has gone forgets the folder: the file put back is not found again.
  const std::string ini = ReadAll(Path("rm/LC/Подпись.ini"));
  fs::remove(Path("rm/LC/Подпись.ini"));
  EXPECT_NE(config.Initialize(u""), 0);
  Write("rm/LC/Подпись.ini", ini);
  EXPECT_EQ(config.Initialize(u""), kIntProNoProgram);
  EXPECT_EQ(config.Initialize(Path16("rm")), 0);
}

TEST_F(BankClientConfig, ARunningRMClientIsFoundFirst) {
  RMClient("running", "[Подпись]\nA_PSEDIR(17)=k\nB_PSEDIR(17)=l\n");
  fs::remove(Path("running/rmclient.exe"));
  Run(Path("running/rmclient.exe"));
  // An InterPro client in the search folder does not count while the RM client's file exists.
  Write("ip/intpro.exe", "MZ");
  Write("ip/interpro.ini", "[General]\n");
  Write("ip/a.cnf", "[SSL]\nContextsNumber=1\n");
  TInterProConfig config;
  ASSERT_EQ(config.Initialize(Path16("ip")), 0);
  EXPECT_TRUE(config.UseRMClientCfg());
  EXPECT_EQ(config.ConfigCount(), 1);
  EXPECT_EQ(config.InstallDir(), Path16("running") + u"\\");
  config.ReadConfig(0);
  EXPECT_EQ(config.ContextCount(), 2);
}

}  // namespace
}  // namespace zrs::test
