// Per-user data protection: sealing checked against Python's AES-GCM on the same key, the master
// key's homes (a user-only file, a private Secret Service), and processes that make it at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/data_protection.h"
#include "platform/text.h"
#include "testsupport/secret_service.h"
#include "testsupport/shell.h"
#include "testsupport/temp_folder.h"

using namespace plat;
using zrs::testsupport::ShellOutput;
using zrs::testsupport::TTempFolder;

namespace {

// Opens a sealed file with Python's AES-GCM under the key in hex: the clear text, or what failed.
std::string OpenWithPython(const std::string& keyHex, const std::string& sealedFile, const std::string& purpose) {
  return ShellOutput(
      "python3 -c 'import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "k = bytes.fromhex(sys.argv[1]); d = open(sys.argv[2], \"rb\").read()\n"
      "sys.stdout.write(AESGCM(k).decrypt(d[14:26], d[26:], d[:14] + sys.argv[3].encode()).decode())' " +
      keyHex + " '" + sealedFile + "' '" + purpose + "'");
}

unsigned Mode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class DataProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the key file; the Secret Service has its own test
    setenv("ZRS_PROTECT_HOME", (tmp_ / "protect").c_str(), 1);
  }
  TTempFolder tmp_{"zrs_protect"};
};

TEST_F(DataProtection, SealsUnderAUserOnlyKeyFileWithAFreshNonceEachTime) {
  const std::string secret = "the prime 0xC0FFEE of a private key";
  std::string a, b;
  ASSERT_TRUE(ProtectData(secret, "capi key 1", a));
  ASSERT_TRUE(ProtectData(secret, "capi key 1", b));
  EXPECT_TRUE(IsProtectedData(a));
  EXPECT_FALSE(IsProtectedData(secret));
  EXPECT_NE(a, b);  // a fresh nonce for each seal
  EXPECT_EQ(a.find("C0FFEE"), std::string::npos);
  EXPECT_EQ(a.size(), 6 + 8 + 12 + secret.size() + 16);

  const std::string keyFile = Utf16ToUtf8(DataProtectionKeyFile());
  EXPECT_EQ(keyFile, tmp_ / "protect/master.key");
  EXPECT_EQ(Mode(keyFile), 0600u);
  EXPECT_EQ(Mode(tmp_ / "protect"), 0700u);
  const std::string keyHex = zrs::testsupport::ReadAll(keyFile);
  ASSERT_EQ(keyHex.size(), 64u);

  // An independent AES-GCM opens it with the key file's key; the purpose is authenticated.
  tmp_.Write("sealed", a);
  EXPECT_EQ(OpenWithPython(keyHex, tmp_ / "sealed", "capi key 1"), secret);
  EXPECT_NE(OpenWithPython(keyHex, tmp_ / "sealed", "capi key 2"), secret);

  std::string back;
  ASSERT_TRUE(UnprotectData(b, "capi key 1", back));
  EXPECT_EQ(back, secret);
  EXPECT_FALSE(UnprotectData(b, "capi key 2", back));
  EXPECT_EQ(back, "");
  EXPECT_FALSE(UnprotectData(secret, "capi key 1", back));
}

TEST_F(DataProtection, EveryChangedByteIsRefused) {
  std::string sealed, back;
  ASSERT_TRUE(ProtectData("0123456789abcdef", "p", sealed));
  // The mark, the key's identifier, the nonce, the cipher text and the tag.
  for (size_t at : {size_t{0}, size_t{7}, size_t{15}, size_t{30}, sealed.size() - 1}) {
    std::string changed = sealed;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    EXPECT_FALSE(UnprotectData(changed, "p", back)) << "byte " << at;
  }
  EXPECT_FALSE(UnprotectData(sealed.substr(0, sealed.size() - 1), "p", back));
  // Sealed under another user's (another home's) key: not opened.
  setenv("ZRS_PROTECT_HOME", (tmp_ / "other").c_str(), 1);
  EXPECT_FALSE(UnprotectData(sealed, "p", back));
  setenv("ZRS_PROTECT_HOME", (tmp_ / "protect").c_str(), 1);
  EXPECT_TRUE(UnprotectData(sealed, "p", back));
  EXPECT_EQ(back, "0123456789abcdef");
}

TEST_F(DataProtection, ProcessesThatSealAtOnceShareOneMasterKey) {
  // Each child seals on first use; a second key made by any of them would leave the others'
  // data unopenable.
  constexpr int kChildren = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string sealed;
      bool ok = ProtectData("child " + std::to_string(i), "p", sealed);
      if (ok) zrs::testsupport::WriteAll(tmp_ / ("sealed" + std::to_string(i)), sealed);
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  for (int i = 0; i < kChildren; ++i) {
    std::string back;
    EXPECT_TRUE(UnprotectData(tmp_.Read("sealed" + std::to_string(i)), "p", back)) << i;
    EXPECT_EQ(back, "child " + std::to_string(i));
  }
}

// A key file that does not read now is never replaced: everything sealed under it would be lost.
// Each row changes the kept file; sealing is refused (or, for white space, works with the same
// key) and the file stays byte for byte.
TEST_F(DataProtection, AKeyFileThatDoesNotReadIsNeverReplaced) {
  std::string early, back;
  ASSERT_TRUE(ProtectData("sealed before", "p", early));
  const std::string keyFile = Utf16ToUtf8(DataProtectionKeyFile());
  const std::string key = zrs::testsupport::ReadAll(keyFile);
  const struct {
    const char* what;
    std::string text;
    unsigned mode;
    bool seals;
  } rows[] = {
      {"the newline an editor adds", key + "\n", 0600, true},
      {"white space around it", "  " + key + " \r\n", 0600, true},
      {"upper-case digits", ShellOutput("printf %s " + key + " | tr a-f A-F"), 0600, true},
      {"a digit short", key.substr(1), 0600, false},
      {"a character that is no digit", "x" + key.substr(1), 0600, false},
      {"empty", "", 0600, false},
      {"readable by others", key, 0644, false},
      {"writable by the group", key, 0620, false},
  };
  for (const auto& row : rows) {
    zrs::testsupport::WriteAll(keyFile, row.text);
    ASSERT_EQ(chmod(keyFile.c_str(), row.mode), 0);
    std::string sealed;
    EXPECT_EQ(ProtectData("x", "p", sealed), row.seals) << row.what;
    EXPECT_EQ(UnprotectData(early, "p", back), row.seals) << row.what;
    EXPECT_EQ(zrs::testsupport::ReadAll(keyFile), row.text) << row.what;
    EXPECT_EQ(Mode(keyFile), row.mode) << row.what;
  }
  // A folder in the file's place.
  std::filesystem::remove(keyFile);
  std::filesystem::create_directory(keyFile);
  std::string sealed;
  EXPECT_FALSE(ProtectData("x", "p", sealed));
  EXPECT_TRUE(std::filesystem::is_directory(keyFile));
  std::filesystem::remove(keyFile);
  zrs::testsupport::WriteAll(keyFile, key);
  chmod(keyFile.c_str(), 0600);
  ASSERT_TRUE(UnprotectData(early, "p", back));
  EXPECT_EQ(back, "sealed before");
}

TEST_F(DataProtection, AKeyFolderOthersCanWriteIsRefusedAndOneTheyCanReadIsClosed) {
  const std::string home = tmp_ / "protect";
  ASSERT_TRUE(std::filesystem::create_directories(home));
  ASSERT_EQ(chmod(home.c_str(), 0757), 0);
  std::string sealed;
  EXPECT_FALSE(ProtectData("x", "p", sealed));
  EXPECT_FALSE(zrs::testsupport::Exists(home + "/master.key"));
  ASSERT_EQ(chmod(home.c_str(), 0755), 0);
  EXPECT_TRUE(ProtectData("x", "p", sealed));
  EXPECT_EQ(Mode(home), 0700u);
  EXPECT_EQ(Mode(home + "/master.key"), 0600u);
  // Opened for others to write once the key is in it: the key is no longer used.
  ASSERT_EQ(chmod(home.c_str(), 0777), 0);
  const std::string key = zrs::testsupport::ReadAll(home + "/master.key");
  std::string back;
  EXPECT_FALSE(ProtectData("x", "p", back));
  EXPECT_FALSE(UnprotectData(sealed, "p", back));
  EXPECT_EQ(zrs::testsupport::ReadAll(home + "/master.key"), key);
  ASSERT_EQ(chmod(home.c_str(), 0700), 0);
  EXPECT_TRUE(UnprotectData(sealed, "p", back));
}

TEST(DataProtectionSecretService, TheMasterKeyLivesInTheSecretServiceNotInAFile) {
  zrs::testsupport::TSecretService service;
  if (!service.Usable()) GTEST_SKIP() << service.Why();
  unsetenv("ZRS_PROTECT_HOME");
  // Sealed before a Secret Service answered: under a key file, which keeps opening it.
  std::string early, sealed, back;
  const std::string bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string keyFile = Utf16ToUtf8(DataProtectionKeyFile());
  EXPECT_EQ(keyFile, service.Home() / "data/zrs/protect/master.key");
  ASSERT_TRUE(ProtectData("early", "p", early));
  ASSERT_TRUE(zrs::testsupport::Exists(keyFile));
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ASSERT_TRUE(UnprotectData(early, "p", back));
  EXPECT_EQ(back, "early");

  // Without a key file, a new key goes to the Secret Service only.
  std::filesystem::remove(keyFile);
  ASSERT_TRUE(ProtectData("kept in the keyring", "p", sealed));
  EXPECT_FALSE(zrs::testsupport::Exists(keyFile));
  std::string keyHex = ShellOutput("secret-tool lookup application zrs-data-protection");
  ASSERT_EQ(keyHex.size(), 64u) << keyHex;
  service.Home().Write("sealed", sealed);
  EXPECT_EQ(OpenWithPython(keyHex, service.Home() / "sealed", "p"), "kept in the keyring");
  ASSERT_TRUE(UnprotectData(sealed, "p", back));
  EXPECT_EQ(back, "kept in the keyring");
  // The same key seals again: nothing new is made.
  ASSERT_TRUE(ProtectData("again", "p", sealed));
  EXPECT_EQ(ShellOutput("secret-tool lookup application zrs-data-protection"), keyHex);
  EXPECT_FALSE(zrs::testsupport::Exists(keyFile));
}

}  // namespace
