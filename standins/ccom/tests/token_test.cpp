// The token tree: token objects by name, PIN login and logout, identifiers and labels, and
// containers on tokens.
#include <sys/stat.h>

#include "ccom_fixture.h"
#include "token_tree.h"

namespace ccomtest {
namespace {

class TokenTest : public CcomTest {
 protected:
  void SetUp() override {
    CcomTest::SetUp();
    ccom::CreateToken("ETOKEN", 2, "00123ABC", "My token, 1", "1234");
    ccom::CreateToken("RUTOKEN", 0, "77", "ru", "");
  }
  void TearDown() override {
    Lib().CADB_token_logout("ETOKEN:/");
    CcomTest::TearDown();
  }
};

TEST_F(TokenTest, IdentifiersAndLabels) {
  const Api& L = Lib();
  int len = 0;
  ASSERT_EQ(L.CADB_token_get_id("ETOKEN2:/", nullptr, &len), 1);
  EXPECT_EQ(len, 8);
  std::string id(size_t(len) + 1, '\0');
  ASSERT_EQ(L.CADB_token_get_id("ETOKEN2:/", id.data(), &len), 1);
  EXPECT_STREQ(id.c_str(), "00123ABC");
  char label[64] = {};
  len = sizeof(label);
  ASSERT_EQ(L.CADB_token_get_label("etoken2:\\", label, &len), 1);
  EXPECT_STREQ(label, "My token, 1");
  // No slot given: the first slot that holds a token.
  len = sizeof(label);
  ASSERT_EQ(L.CADB_token_get_id("ETOKEN:/", label, &len), 1);
  EXPECT_STREQ(label, "00123ABC");
  len = 0;
  EXPECT_EQ(L.CADB_token_get_id("ETOKEN3:/", nullptr, &len), 0);
  EXPECT_EQ(L.LastError(), uint32_t(CCOM_ERR_NOT_FOUND));
  len = 3;
  EXPECT_EQ(L.CADB_token_get_id("ETOKEN2:/", label, &len), 0);  // too small
  EXPECT_EQ(len, 8);
}

TEST_F(TokenTest, ObjectsNeedThePinToChangeAndPrivateOnesToRead) {
  const Api& L = Lib();
  const char* pub = "ETOKEN2:/0001/EEEE/0001";
  const char* sec = "ETOKEN2:/0001/DDDD/0002";
  Bytes data = Random(100), key = Random(36);
  EXPECT_EQ(L.CADB_write_file(pub, data.data(), 100), -1);  // no callback to ask the PIN
  EXPECT_EQ(L.LastError(), uint32_t(CCOM_ERR_ACCESS));
  L.SetPasswordCallback(&PasswordScript::Callback);
  PasswordScript::answer = "0000";
  EXPECT_EQ(L.CADB_write_file(pub, data.data(), 100), -1);
  EXPECT_EQ(L.LastError(), uint32_t(CCOM_ERR_ACCESS));
  PasswordScript::answer = "1234";
  ASSERT_EQ(L.CADB_write_file(pub, data.data(), 100), 100);
  EXPECT_EQ(PasswordScript::lastPath, "ETOKEN2:\\0001\\EEEE\\0001");
  ASSERT_EQ(L.CADB_write_file(sec, key.data(), 36), 36);
  EXPECT_EQ(PasswordScript::calls, 2);  // one wrong PIN, then logged in once

  struct stat st{};
  ASSERT_EQ(stat((home_ + "/ETOKEN/2/0001/DDDD/0002").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // After logout: public objects read freely, private ones need the PIN again.
  L.CADB_token_logout("ETOKEN2:\\");
  L.SetPasswordCallback(nullptr);
  Bytes buf(200);
  EXPECT_EQ(L.CADB_read_file(pub, buf.data(), 200), 100);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 100), data);
  EXPECT_EQ(L.CADB_read_file(pub, buf.data(), 50), -1);  // does not fit
  EXPECT_EQ(L.CADB_read_file(sec, buf.data(), 200), -1);
  EXPECT_EQ(L.LastError(), uint32_t(CCOM_ERR_ACCESS));
  EXPECT_EQ(L.CADB_access("ETOKEN2:/0001/DDDD/", 6), 1);  // presence needs no PIN
  EXPECT_EQ(L.CADB_file_exists("ETOKEN2:/0001/DDDD/0003"), 0);
  L.SetPasswordCallback(&PasswordScript::Callback);
  EXPECT_EQ(L.CADB_read_file(sec, buf.data(), 200), 36);

  EXPECT_EQ(L.CADB_erase_file(sec), 36);
  EXPECT_EQ(L.CADB_erase_file(sec), 0);
  EXPECT_EQ(L.CADB_rmdir("ETOKEN2:/0001/DDDD/", 0), 1);
  EXPECT_EQ(L.CADB_access("ETOKEN2:/0001/DDDD/", 4), 0);
  EXPECT_EQ(L.CADB_rmdir("ETOKEN2:/", 0), 0);  // never the token itself
  // Names that leave the token are refused.
  EXPECT_EQ(L.CADB_write_file("ETOKEN2:/../../x", data.data(), 1), -1);
  EXPECT_EQ(L.CADB_write_file("ETOKEN12:/x", data.data(), 1), -1);
}

TEST_F(TokenTest, ALoginStaysWithItsTokenNotWithTheSlot) {
  const Api& L = Lib();
  const char* sec = "ETOKEN2:/0001/DDDD/0002";
  Bytes key = Random(36), buf(36);
  L.SetPasswordCallback(&PasswordScript::Callback);
  PasswordScript::answer = "1234";
  ASSERT_EQ(L.CADB_write_file(sec, key.data(), 36), 36);
  ASSERT_EQ(PasswordScript::calls, 1);

  // Another token in the same slot: the first one's login opens nothing of it.
  ccom::CreateToken("ETOKEN", 2, "00FEED", "Second token", "9999");
  EXPECT_EQ(L.CADB_read_file(sec, buf.data(), 36), -1);
  EXPECT_EQ(L.LastError(), uint32_t(CCOM_ERR_ACCESS));
  EXPECT_EQ(PasswordScript::calls, 2);
  EXPECT_EQ(L.CADB_write_file(sec, key.data(), 36), -1);
  EXPECT_EQ(PasswordScript::calls, 3);
  PasswordScript::answer = "9999";
  EXPECT_EQ(L.CADB_read_file(sec, buf.data(), 36), 36);
  EXPECT_EQ(buf, key);
  EXPECT_EQ(PasswordScript::calls, 4);

  // The same identifier made anew (as a token is when it is initialised again) is another token too.
  ccom::CreateToken("ETOKEN", 2, "00FEED", "Second token", "9999");
  EXPECT_EQ(L.CADB_read_file(sec, buf.data(), 36), 36);
  EXPECT_EQ(PasswordScript::calls, 5);
  EXPECT_EQ(L.CADB_read_file(sec, buf.data(), 36), 36);
  EXPECT_EQ(PasswordScript::calls, 5);  // logged in
}

TEST_F(TokenTest, TokenWithoutPinNeedsNoCallback) {
  const Api& L = Lib();
  Bytes data = Random(10), buf(10);
  ASSERT_EQ(L.CADB_write_file("RUTOKEN0:/ABCD/DDDD/0002", data.data(), 10), 10);
  ASSERT_EQ(L.CADB_read_file("RUTOKEN:/ABCD/DDDD/0002", buf.data(), 10), 10);
  EXPECT_EQ(buf, data);
}

TEST_F(TokenTest, ContainerOnATokenIsProtectedByThePin) {
  const Api& L = Lib();
  L.SetPasswordCallback(&PasswordScript::Callback);
  PasswordScript::answer = "1234";
  PSE_CTX* ctx = L.PSE_CTX_new();
  contexts_.push_back(ctx);
  ASSERT_EQ(L.PSE_CTX_set_path(ctx, "ETOKEN2:/0001", -1), 1);
  ASSERT_EQ(L.PSE_CTX_generate(ctx), 1);
  ASSERT_EQ(L.PSE_CTX_write(ctx), 1) << L.LastError();
  for (const char* o : {"A001", "B001", "C001", "D001"})
    EXPECT_EQ(L.CADB_access((std::string("ETOKEN2:/0001/") + o).c_str(), 4), 1) << o;

  L.CADB_token_logout("ETOKEN2:/");
  PasswordScript::answer = "4321";
  PSE_CTX* again = L.PSE_CTX_new();
  contexts_.push_back(again);
  L.PSE_CTX_set_path(again, "ETOKEN2:/0001", -1);
  EXPECT_EQ(L.PSE_CTX_read(again), 0);
  EXPECT_EQ(L.LastError(), uint32_t(CCOM_ERR_PSE_READ));
  PasswordScript::answer = "1234";
  EXPECT_EQ(L.PSE_CTX_read(again), 1) << L.LastError();
}

}  // namespace
}  // namespace ccomtest
