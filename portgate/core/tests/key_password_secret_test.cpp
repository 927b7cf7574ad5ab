// The pass phrase in a real Secret Service: a private session bus and gnome-keyring in a
// throw-away home, checked with secret-tool as an independent client.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/text.h"
#include "portgate/key_password_store.h"
#include "server_test_support.h"
#include "testsupport/secret_service.h"
#include "testsupport/shell.h"

namespace portgate::test {
namespace {

using zrs::testsupport::ShellOutput;

TEST(SecretServiceTest, PassPhraseLivesInTheSecretServiceNotInAFile) {
  zrs::testsupport::TSecretService service;
  if (!service.Usable()) GTEST_SKIP() << service.Why();
  // A copy left in the fallback file moves into the Secret Service.
  std::filesystem::create_directories(service.Home() / "config/Zrs/ZrsPlugin");
  {
    std::FILE* f = std::fopen(plat::Utf16ToUtf8(KeyPasswordFileName()).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("old", f);
    std::fclose(f);
  }
  ASSERT_TRUE(SaveKeyPassword("p@ss phrase"));
  EXPECT_FALSE(std::filesystem::exists(plat::Utf16ToUtf8(KeyPasswordFileName())));
  EXPECT_EQ(ShellOutput("secret-tool lookup application portgate"), "p@ss phrase");
  std::string back;
  ASSERT_TRUE(LoadKeyPassword(back));
  EXPECT_EQ(back, "p@ss phrase");

  ASSERT_TRUE(SaveKeyPassword(""));
  EXPECT_EQ(ShellOutput("secret-tool lookup application portgate"), "");
  EXPECT_FALSE(LoadKeyPassword(back));
  EXPECT_EQ(back, "");
}

}  // namespace
}  // namespace portgate::test
