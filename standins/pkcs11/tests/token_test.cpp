// Slots, tokens, PINs, sessions and stored objects of the soft token.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"
#include "token_fixture.h"

namespace zrs::p11test {
namespace {

using SoftToken = TokenTest;

std::string Field(const CK_UTF8CHAR* f, size_t n) { return std::string(reinterpret_cast<const char*>(f), n); }

TEST_F(SoftToken, SlotsAndTokenFieldsComeFromTheConfiguration) {
  WriteConfig(
      "[slot]\nreader = SAFETECH SAFETOUCH 0\nserial = 0000A1B2C3D4\nlabel = Rutoken ECP\nmodel = ECP 2.0\nkdf-iterations = 2000\n"
      "[slot]\nreader = Zr Rutoken ECP 1\npresent = 0\n"
      "[slot]\nreader = JaCarta only\nserial = 77\nlibraries = jcPKCS11, jcPKCS11-2\n"
      "[slot]\nreader = Bad serial\nserial = ../../etc\n");
  Load();
  CK_ULONG n = 0;
  ASSERT_EQ(p11_->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 2u);  // the JaCarta-only slot and the bad serial are not shown
  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  CK_SLOT_ID ids[2];
  n = 0;
  EXPECT_EQ(p11_->C_GetSlotList(CK_FALSE, ids, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 2u);

  CK_SLOT_INFO si;
  ASSERT_EQ(p11_->C_GetSlotInfo(0, &si), CKR_OK);
  EXPECT_EQ(Field(si.slotDescription, 64), "SAFETECH SAFETOUCH 0" + std::string(44, ' '));
  EXPECT_TRUE(si.flags & CKF_TOKEN_PRESENT);
  ASSERT_EQ(p11_->C_GetSlotInfo(1, &si), CKR_OK);
  EXPECT_FALSE(si.flags & CKF_TOKEN_PRESENT);
  EXPECT_EQ(p11_->C_GetSlotInfo(2, &si), CKR_SLOT_ID_INVALID);

  CK_TOKEN_INFO ti;
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_EQ(Field(ti.token_label, 32), "Rutoken ECP" + std::string(21, ' '));
  EXPECT_EQ(Field(ti.serialNumber, 16), "0000A1B2C3D4    ");
  EXPECT_EQ(Field(ti.model, 16), "ECP 2.0         ");
  EXPECT_FALSE(ti.flags & CKF_TOKEN_INITIALIZED);
  EXPECT_EQ(p11_->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);

  InitToken();
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_EQ(Field(ti.token_label, 32), "test token" + std::string(22, ' '));
  EXPECT_EQ(ti.flags & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED),
            CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);

  Load("jcPKCS11");
  ASSERT_EQ(p11_->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 3u);
}

TEST_F(SoftToken, WrongPinCountsDownLocksAndSurvivesARestart) {
  Load();
  InitToken();
  CK_SESSION_HANDLE h = OpenSession();
  CK_TOKEN_INFO ti;
  struct Step {
    const char* pin;
    CK_RV rv;
    CK_FLAGS flags;
  };
  // pin-tries = 3 in the fixture's configuration.
  const Step steps[] = {
      {"11111111", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {kUserPin, CKR_OK, 0},  // a right PIN restores every try
      {"11111111", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {"", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
      {"123", CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED},
      {kUserPin, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.pin);
    EXPECT_EQ(p11_->C_Login(h, CKU_USER, U(s.pin), std::strlen(s.pin)), s.rv);
    if (s.rv == CKR_OK) {
      EXPECT_EQ(p11_->C_Logout(h), CKR_OK);
    }
    ASSERT_EQ(p11_->C_GetTokenInfo(0, &ti), CKR_OK);
    EXPECT_EQ(ti.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), s.flags);
  }
  Restart();
  h = OpenSession();
  EXPECT_EQ(p11_->C_Login(h, CKU_USER, U(kUserPin), 8), CKR_PIN_LOCKED);
  // The security officer sets a new PIN, which unlocks it.
  ASSERT_EQ(p11_->C_Login(h, CKU_SO, U(kSoPin), 8), CKR_OK);
  ASSERT_EQ(p11_->C_InitPIN(h, U("24682468"), 8), CKR_OK);
  ASSERT_EQ(p11_->C_Logout(h), CKR_OK);
  EXPECT_EQ(p11_->C_Login(h, CKU_USER, U("24682468"), 8), CKR_OK);
  EXPECT_EQ(p11_->C_Login(h, CKU_USER, U("24682468"), 8), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(p11_->C_Login(h, CKU_SO, U(kSoPin), 8), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  // C_SetPIN checks the old PIN and counts a wrong one.
  EXPECT_EQ(p11_->C_SetPIN(h, U("00000000"), 8, U(kUserPin), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(p11_->C_SetPIN(h, U("24682468"), 8, U(kUserPin), 8), CKR_OK);
  EXPECT_EQ(p11_->C_SetPIN(h, U(kUserPin), 8, U("12"), 2), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(p11_->C_Logout(h), CKR_OK);
  EXPECT_EQ(p11_->C_Login(h, CKU_USER, U(kUserPin), 8), CKR_OK);
}

TEST_F(SoftToken, SessionStatesFollowTheLoginOfTheWholeToken) {
  Load();
  InitToken();
  CK_SESSION_HANDLE rw = OpenSession(), ro = OpenSession(0, false);
  CK_SESSION_INFO si;
  ASSERT_EQ(p11_->C_GetSessionInfo(ro, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(p11_->C_Login(rw, CKU_SO, U(kSoPin), 8), CKR_SESSION_READ_ONLY_EXISTS);
  ASSERT_EQ(p11_->C_Login(rw, CKU_USER, U(kUserPin), 8), CKR_OK);
  ASSERT_EQ(p11_->C_GetSessionInfo(ro, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RO_USER_FUNCTIONS);
  ASSERT_EQ(p11_->C_GetSessionInfo(rw, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(p11_->C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  // Closing the last session logs the token out.
  ASSERT_EQ(p11_->C_CloseAllSessions(0), CKR_OK);
  EXPECT_EQ(p11_->C_GetSessionInfo(ro, &si), CKR_SESSION_HANDLE_INVALID);
  ro = OpenSession(0, false);
  ASSERT_EQ(p11_->C_GetSessionInfo(ro, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(p11_->C_Logout(ro), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SoftToken, RemovingTheTokenEndsItsSessions) {
  Load();
  InitToken();
  CK_SESSION_HANDLE h = LoggedIn();
  WriteConfig("[slot]\nreader = SAFETECH SAFETOUCH 0\npresent = 0\n");
  CK_SESSION_INFO si;
  EXPECT_EQ(p11_->C_GetSessionInfo(h, &si), CKR_DEVICE_REMOVED);
  CK_SLOT_INFO slot;
  ASSERT_EQ(p11_->C_GetSlotInfo(0, &slot), CKR_OK);
  EXPECT_FALSE(slot.flags & CKF_TOKEN_PRESENT);
  CK_SESSION_HANDLE again = 0;
  EXPECT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &again), CKR_TOKEN_NOT_PRESENT);
  // Put back, the token is there with its PIN, and a new login is needed.
  WriteConfig("[slot]\nreader = SAFETECH SAFETOUCH 0\nserial = 0000A1B2C3D4\n");
  h = OpenSession();
  ASSERT_EQ(p11_->C_GetSessionInfo(h, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(p11_->C_Login(h, CKU_USER, U(kUserPin), 8), CKR_OK);
}

TEST_F(SoftToken, ObjectsPersistPrivatelyAndPrivateOnesNeedTheLogin) {
  Load();
  InitToken();
  CK_SESSION_HANDLE h = LoggedIn();
  KeyPair kp;
  ASSERT_EQ(Generate(h, CKM_GOSTR3410_KEY_PAIR_GEN, kCryptoProA, kDigest256, kp), CKR_OK);
  // A second, exportable key shows that no private key value reaches a file in clear.
  CK_MECHANISM m{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  Template pub{{CKA_TOKEN, Bool(true)}, {CKA_GOSTR3410_PARAMS, kCryptoProA}};
  Template priv{{CKA_TOKEN, Bool(true)}, {CKA_SENSITIVE, Bool(false)}, {CKA_EXTRACTABLE, Bool(true)}};
  KeyPair open;
  ASSERT_EQ(p11_->C_GenerateKeyPair(h, &m, pub.data(), pub.size(), priv.data(), priv.size(), &open.pub, &open.priv),
            CKR_OK);
  const std::string secret = Attr(h, open.priv, CKA_VALUE);
  ASSERT_EQ(secret.size(), 32u);
  CK_RV rv = CKR_OK;
  Attr(h, kp.priv, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_TRUE(Find(h, {{CKA_VALUE, secret}}).empty()) << "a private value must not be searchable";

  const std::string tokenDir = home_ + "/tokens/0000A1B2C3D4";
  struct stat st {};
  for (const std::string& d : {home_ + "/tokens", tokenDir, tokenDir + "/objects"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tokenDir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    EXPECT_EQ(ReadFile(e.path()).find(secret), std::string::npos) << e.path();
    EXPECT_EQ(ReadFile(e.path()).find(kUserPin), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, 6);  // state, lock, four objects

  const std::string value = Attr(h, kp.pub, CKA_VALUE);
  Restart();
  h = OpenSession();
  EXPECT_EQ(Find(h, {{CKA_ID, "key-1"}}), std::vector<CK_OBJECT_HANDLE>{kp.pub});
  ASSERT_EQ(p11_->C_Login(h, CKU_USER, U(kUserPin), 8), CKR_OK);
  EXPECT_EQ(Find(h, {{CKA_ID, "key-1"}, {CKA_CLASS, Ulong(CKO_PRIVATE_KEY)}}), std::vector<CK_OBJECT_HANDLE>{kp.priv});
  EXPECT_EQ(Attr(h, kp.pub, CKA_VALUE), value);
  ASSERT_EQ(p11_->C_Logout(h), CKR_OK);
  EXPECT_EQ(Attr(h, kp.priv, CKA_LABEL, &rv), "");
  EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);

  // Session objects end with their session; token objects need a read/write session.
  CK_SESSION_HANDLE ro = OpenSession(0, false);
  Template data{{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_TOKEN, Bool(true)}, {CKA_VALUE, "x"}};
  CK_OBJECT_HANDLE obj = 0;
  EXPECT_EQ(p11_->C_CreateObject(ro, data.data(), data.size(), &obj), CKR_SESSION_READ_ONLY);
  Template tmp{{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_VALUE, "x"}};
  ASSERT_EQ(p11_->C_CreateObject(ro, tmp.data(), tmp.size(), &obj), CKR_OK);
  EXPECT_EQ(Attr(h, obj, CKA_VALUE), "x");
  ASSERT_EQ(p11_->C_CloseAllSessions(0), CKR_OK);
  h = OpenSession();
  Attr(h, obj, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SoftToken, HalfWrittenFilesOfKilledWritersGoWhenTheTokenIsNextOpened) {
  Load();
  InitToken();
  CK_SESSION_HANDLE h = LoggedIn();
  KeyPair kp;
  ASSERT_EQ(Generate(h, CKM_GOSTR3410_KEY_PAIR_GEN, kCryptoProA, kDigest256, kp), CKR_OK);
  // A writer killed before its rename leaves its temporary file: one of a process that has
  // ended, and one of this live process, which may still be writing.
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  int st = 0;
  waitpid(ended, &st, 0);
  const std::string tokenDir = home_ + "/tokens/0000A1B2C3D4";
  const std::string dead = plat::TempFileWriterTag(ended), self = plat::TempFileWriterTag(getpid());
  const std::vector<std::string> stale = {tokenDir + "/state.zrs-tmp-" + dead + "-1",
                                          tokenDir + "/objects/9.private.zrs-tmp-" + dead + "-2"};
  const std::string live = tokenDir + "/objects/10.private.zrs-tmp-" + self + "-3";
  for (const auto& f : stale) WriteFile(f, "half");
  WriteFile(live, "half");
  Restart();
  for (const auto& f : stale) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_TRUE(std::filesystem::exists(live));
  h = LoggedIn();
  EXPECT_EQ(Find(h, {{CKA_ID, "key-1"}}).size(), 2u);
}

TEST_F(SoftToken, TemplatesAreChecked) {
  Load();
  InitToken();
  CK_SESSION_HANDLE h = LoggedIn();
  CK_OBJECT_HANDLE obj = 0;
  struct Case {
    const char* what;
    Template t;
    CK_RV rv;
  };
  Case cases[] = {
      {"no class", {{CKA_VALUE, "x"}}, CKR_TEMPLATE_INCOMPLETE},
      {"4-byte class", {{CKA_CLASS, std::string(4, '\0')}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"2-byte boolean", {{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_TOKEN, "ab"}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"read-only attribute", {{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_LOCAL, Bool(true)}}, CKR_ATTRIBUTE_READ_ONLY},
      {"certificate without value", {{CKA_CLASS, Ulong(CKO_CERTIFICATE)}}, CKR_TEMPLATE_INCOMPLETE},
      {"certificate of junk", {{CKA_CLASS, Ulong(CKO_CERTIFICATE)}, {CKA_VALUE, "junk"}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"public key without parameters",
       {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, Ulong(CKK_GOSTR3410)}, {CKA_VALUE, std::string(64, '\1')}},
       CKR_TEMPLATE_INCOMPLETE},
      {"public key off the curve",
       {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, Ulong(CKK_GOSTR3410)}, {CKA_VALUE, std::string(64, '\1')},
        {CKA_GOSTR3410_PARAMS, kCryptoProA}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"imported private key", {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)}}, CKR_TEMPLATE_INCONSISTENT},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(p11_->C_CreateObject(h, c.t.data(), c.t.size(), &obj), c.rv);
  }
  KeyPair kp;
  EXPECT_EQ(Generate(h, CKM_GOSTR3410_KEY_PAIR_GEN, kTc26_512A, "", kp), CKR_DOMAIN_PARAMS_INVALID);
  EXPECT_EQ(Generate(h, CKM_GOSTR3410_512_KEY_PAIR_GEN, kTc26_512A, kDigest256, kp), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(Generate(h, CKM_GOSTR3410_KEY_PAIR_GEN, "", "", kp), CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(SoftToken, FailureSeamAndAlreadyInitialised) {
  Load();
  InitToken();
  setenv("ZRS_PKCS11_FAIL", "C_Sign:6,C_Login:0xA0", 1);
  CK_SESSION_HANDLE h = OpenSession();
  EXPECT_EQ(p11_->C_Login(h, CKU_USER, U(kUserPin), 8), CKR_PIN_INCORRECT);
  CK_TOKEN_INFO ti;
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_FALSE(ti.flags & CKF_USER_PIN_COUNT_LOW) << "a failure of the seam spends no try";
  setenv("ZRS_PKCS11_FAIL", "C_Initialize:0x191", 1);
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(p11_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  unsetenv("ZRS_PKCS11_FAIL");
  h = OpenSession();
  EXPECT_EQ(p11_->C_Login(h, CKU_USER, U(kUserPin), 8), CKR_OK) << "the library works after the reported 0x191";
  EXPECT_NE(ReadFile(dir_ + "/token.log").find("C_Login: failing with 0xA0"), std::string::npos);
}

}  // namespace
}  // namespace zrs::p11test
