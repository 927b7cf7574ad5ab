// Token paths, slot search, token identifiers and worker threads of the Message-PRO wrapper,
// against the "tokens" of the Message-PRO library's stand-in (folders under ZRS_MESPRO3_HOME).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "mpro_h.h"
#include "mpro_passwords.h"
#include "mpro_threads.h"
#include "platform/text.h"

namespace zrs::test {
namespace {

class MProTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/mproeng-tokens-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // Set before the wrapper is built, so the library cannot start out with another home.
    setenv("ZRS_MESPRO3_HOME", home_.c_str(), 1);
    wrapper_ = std::make_unique<TMProDLL>(TMProSecKeysParams{});
    ASSERT_TRUE(wrapper_->IsAllFunctionInited()) << "mespro3.so was not found beside the test";
  }
  void TearDown() override {
    // The wrapper goes first, while the folders it works on still exist.
    wrapper_.reset();
    std::filesystem::remove_all(home_);
  }
  // The folder name carries the slot and may be nested: "PKCS117/JCPKCS11" is what the path
  // PKCS117:\JCPKCS11 reaches.
  void Token(const std::string& folder, const std::string& info) {
    std::filesystem::create_directories(home_ + "/tokens/" + folder + "/keys");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // wrapper reads it.
    std::ofstream(home_ + "/tokens/" + folder + "/token.info") << info;
  }
  std::string home_;
  std::unique_ptr<TMProDLL> wrapper_;
};

TEST(MProTokenPaths, FamiliesSlotsAndStoreDirectories) {
  struct Case {
    const char16_t* path;
    const char16_t* prefix;
    const char16_t* normalised;
  } cases[] = {{u"etoken:\\keys", u"ETOKEN", u"ETOKEN:\\KEYS"},
               {u"PKCS11:\\ETPKCS11G\\keys", u"PKCS11:\\JCPKCS11", u"PKCS11:\\JCPKCS11\\KEYS"},
               {u"pkcs11:\\rtpkcs11ecp\\k", u"PKCS11:\\RTPKCS11ECP", u"PKCS11:\\RTPKCS11ECP\\K"},
               {u"c:\\keys\\", u"", u"C:\\KEYS\\"}};
  // A disk path has an empty prefix but is still upper-cased, and its trailing backslash stays.
  // ETPKCS11G comes out as JCPKCS11 in both results.
  for (const auto& c : cases) {
    EXPECT_EQ(GetTokenPrefix(c.path), c.prefix) << plat::Utf16ToUtf8(c.path);
    EXPECT_EQ(NormalizeTokenPath(c.path), c.normalised) << plat::Utf16ToUtf8(c.path);
  }
  std::u16string family, rest;
  int32_t slot = 0;
  ASSERT_TRUE(ParseTokenPath(u"RUTOKEN3:\\KEYS", family, rest, slot));
  EXPECT_EQ(family, u"RUTOKEN");
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(rest, u"\\KEYS");
  // Without a digit the slot is -1, which keeps "not given" apart from slot 0.
  ASSERT_TRUE(ParseTokenPath(u"ikey:\\a", family, rest, slot));
  EXPECT_EQ(slot, -1);
  EXPECT_FALSE(ParseTokenPath(u"c:\\keys", family, rest, slot));
  // The family name itself ends in digits, so only what follows PKCS11 is the slot: here 0.
  EXPECT_TRUE(IsTokenPath(u"pkcs110:\\x"));
  // On disk both the file name and the pse folder above it are cut off; on the token below only
  // the file name is.
  EXPECT_EQ(GetKeyFileStoreDir(u"c:\\keys\\pse\\k1.key"), u"c:\\keys\\");
  EXPECT_EQ(GetKeyFileStoreDir(u"PKCS110:\\JCPKCS11\\KEYS\\k1"), u"PKCS110:\\JCPKCS11\\KEYS\\");
  EXPECT_EQ(GetKeyFileStoreDir(u"k1.key"), u"");
}

TEST_F(MProTokens, TheSlotThatHoldsTheStoreIsFound) {
  Token("ETOKEN2", "serial=000A1B\nreader=Zr Token 2\n");
  Token("PKCS117/JCPKCS11", "serial=5\nreader=ARDS JaCarta 0\n");
  std::u16string location;
  int32_t slot = -1;
  wrapper_->ResolveTokenPath(u"ETOKEN:\\KEYS", u"ETOKEN", location, slot);
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(location, u"ETOKEN2:\\KEYS");
  slot = -1;
  // The path is normalised first so that its start agrees with the JCPKCS11 prefix passed beside
  // it. The slot found, 7, is then put in front of the colon.
  wrapper_->ResolveTokenPath(NormalizeTokenPath(u"PKCS11:\\ETPKCS11G\\keys"), u"PKCS11:\\JCPKCS11", location, slot);
  EXPECT_EQ(slot, 7);
  EXPECT_EQ(location, u"PKCS117:\\JCPKCS11\\KEYS");
  slot = -1;
  wrapper_->ResolveTokenPath(u"RUTOKEN:\\KEYS", u"RUTOKEN", location, slot);
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(location, u"RUTOKEN:\\KEYS");  // nothing found: the path stays

  // The slot search in a worker thread gives the same answer.
  wrapper_->ImportNeedThreadFlag(true);
  slot = 2;
  wrapper_->ResolveTokenPath(u"ETOKEN:\\KEYS", u"ETOKEN", location, slot);
  EXPECT_EQ(slot, 2);

  std::u16string path = u"PKCS11:\\JCPKCS11\\KEYS";
  // The path is both input and result. "jacarta" accepts the reader "ARDS JaCarta 0" despite the
  // case, "Zr Token 2" is refused for JaCarta below, and an empty name accepts it.
  EXPECT_TRUE(wrapper_->DetectTokenSlotForNewPSE(u"jacarta", path));
  EXPECT_EQ(path, u"PKCS117:\\JCPKCS11\\KEYS");
  path = u"ETOKEN:\\KEYS";
  EXPECT_FALSE(wrapper_->DetectTokenSlotForNewPSE(u"JaCarta", path));
  EXPECT_TRUE(wrapper_->DetectTokenSlotForNewPSE(u"", path));
}

TEST_F(MProTokens, TheTokenIdentifierIsCheckedOrTakenForNewKeys) {
  Token("ETOKEN2", "serial=000A1B\nreader=Zr Token 2\n");
  // Matches serial=000A1B once leading zeros and case are dropped.
  std::string expected = "a1b";
  EXPECT_EQ(wrapper_->CheckSecretKeyDeviceID(u"ETOKEN", u"ETOKEN2:\\KEYS", expected, false), 0);
  expected = "A1C";
  EXPECT_EQ(wrapper_->CheckSecretKeyDeviceID(u"ETOKEN", u"ETOKEN2:\\KEYS", expected, false), -131);
  // With nothing expected, the last argument decides: false passes and leaves the string empty,
  // true fills in the token's identifier in its reduced form, "a1b".
  std::string none;
  EXPECT_EQ(wrapper_->CheckSecretKeyDeviceID(u"ETOKEN", u"ETOKEN2:\\KEYS", none, false), 0);
  EXPECT_EQ(none, "");
  EXPECT_EQ(wrapper_->CheckSecretKeyDeviceID(u"ETOKEN", u"ETOKEN2:\\KEYS", none, true), 0);
  EXPECT_EQ(none, "a1b");
  EXPECT_EQ(wrapper_->CheckSecretKeyDeviceID(u"", u"c:\\keys", expected, true), 0);  // disk keys: nothing
  std::string reader;
  EXPECT_EQ(wrapper_->GetTokenReaderName(u"ETOKEN2:\\", reader), 0);
  EXPECT_EQ(reader, "Zr Token 2");
  EXPECT_NE(wrapper_->GetTokenReaderName(u"ETOKEN4:\\", reader), 0);
  EXPECT_FALSE(wrapper_->IsTokenPinRequired(u"ETOKEN2:\\KEYS"));  // asked only of PKCS#11 paths
  EXPECT_TRUE(wrapper_->IsTokenPinRequired(u"PKCS110:\\JCPKCS11\\KEYS"));  // no such token
  EXPECT_EQ(wrapper_->LogoutToken(), 0);  // a disk key has no token to log out of
}

TEST(MProWorkerThread, RunsElsewhereWithTheCallersCallbacksAndPassesExceptionsOn) {
  // Being static, the counter needs no capture in the pump's lambda; it is atomic because threads
  // are involved.
  static std::atomic<int> pumps{0};
  SetMessagePump([] { ++pumps; });
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  TMProCallbacks seen;
  // A made-up address that is only compared, never called.
  auto plain = reinterpret_cast<TPassRequestFunc>(static_cast<uintptr_t>(0x1234));
  {
    // The callbacks are set on the calling thread, so the worker sees them only if
    // RunInWorkerThread carries them over. Both results are captured by reference, which relies on
    // the call returning after the work is done.
    TMProCallbackScope scope({plain, nullptr, nullptr});
    RunInWorkerThread([&] {
      ranOn = std::this_thread::get_id();
      seen = CurrentPasswordCallbacks();
    });
  }
  EXPECT_NE(ranOn, caller);
  EXPECT_EQ(seen.plain, plain);
  EXPECT_EQ(pumps.load(), 0);  // done within the first step
  // Two pump steps of 500 ms, with room for a busy machine's late wake-ups.
  RunInWorkerThread([] { std::this_thread::sleep_for(std::chrono::milliseconds(1400)); });
  EXPECT_GE(pumps.load(), 2);
  // An exception leaving a std::thread's function would end the process, so it has to be caught
  // there and rethrown in the caller.
  EXPECT_THROW(RunInWorkerThread([] { throw std::runtime_error("token gone"); }), std::runtime_error);
  SetMessagePump(nullptr);
}

}  // namespace
}  // namespace zrs::test
