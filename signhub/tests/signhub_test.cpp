// Drives signhub.so through its exports only, as a caller outside the system would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/engine_entry_points.h"
#include "library_symbols.h"
#include "signhub/signhub_binding.h"
#include "platform/env.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "testsupport/debug_log.h"
#include "testsupport/signhub_host.h"
#include "testsupport/temp_folder.h"

namespace fs = std::filesystem;
namespace entry = zrs::engine_entry;
using plat::HMODULE;

namespace {

using Log = zrs::testsupport::TDebugLogCollector<>;
using zrs::testsupport::CountLines;
// A plain pointer to the collector's static sink, so that it can be handed to the library as its
// debug callback; TakeLog reads from the same collector.
constexpr auto Collect = &Log::Sink;

// Hands over the lines collected so far and leaves the log empty. Tests that expect exactly one
// line per step rely on this, and a test that checks the same lines twice must keep the result in
// a variable.
std::vector<std::u16string> TakeLog() { return Log::Take(); }

// The folder ends with its separator, as callers append a file name to it directly.
std::string BinDir() { return plat::Utf16ToUtf8(plat::GetExeDir()); }

// Every test loads signhub afresh and unloads it at its end, so that no test sees the
// process-wide state (root, loaded engine libraries) of another, whatever the order and whether
// they share a process.
using Signhub = zrs::testsupport::TSignhubHost;

// googletest builds a new fixture object for each test, so s_ is created before SetUp and
// destroyed after TearDown. The log collector is static and outlives both, which is why SetUp
// empties it.
class SignhubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(s_.h, nullptr) << plat::Utf16ToUtf8(plat::GetLastErrorText());
    s_.SetCryptDebugCallBackProc(Collect);
    TakeLog();
  }
  // The callback is taken back while the library is still loaded, so what the unload of s_ logs
  // does not reach the collector and the next test.
  void TearDown() override { s_.SetCryptDebugCallBackProc(nullptr); }

  // Reports a null handle but does not end the test: the fatal ASSERT macros need a function that
  // returns void.
  void* Open(const char16_t* type) {
    void* e = s_.InitCryptoEngine(type);
    EXPECT_NE(e, nullptr) << plat::Utf16ToUtf8(type);
    return e;
  }
  std::u16string Param(void* e, int32_t i) {
    // Zero-filled, so a call that writes nothing reads as an empty string.
    char16_t buf[600] = {};
    s_.GetCryptoParamValue(e, i, buf);
    return buf;
  }
  Signhub s_;
};

}  // namespace

TEST(SignhubLibrary, ExportsExactlyItsInterfaceAndNoUniqueSymbols) {
  const std::string lib = BinDir() + "signhub.so";
  // Twelve names are listed here and the engine entry table must bring 73 more to reach the 85
  // checked below. A name found in both would be merged by the set and show up as a wrong size.
  std::set<std::string> expected = {
      "InitCryptoEngine", "DoneCryptoEngine", "GetCryptoEngineTypes", "GetCryptoEngineType",
      "GetMaxCryptoEngineTypeLength", "GetCryptoEngineStatus", "CheckEngineCompatibles", "SetDllRoot",
      "SetRootPath", "SetCryptoParamValue", "GenerateNewSEKMDM", "SetCryptDebugCallBackProc"};
  for (const char* name : zrs::kEngineEntryNames)
    if (std::string(name) != "GetCryptObj" && std::string(name) != "DoneEngine" &&
        std::string(name) != "CheckCompatibles")
      expected.insert(name);
  // Pins the number itself: without it, an entry dropped from both the table and the library would
  // go unnoticed, as the comparison below would still match.
  EXPECT_EQ(expected.size(), 85u);
  EXPECT_EQ(zrs::test::DynamicSymbols(lib), expected);
  // glibc does not unload a library once a GNU unique symbol of it is bound. The tests need a real
  // unload to get fresh process-wide state each time.
  EXPECT_EQ(zrs::test::UniqueSymbolCount(lib), 0);
}

TEST_F(SignhubTest, EngineTypesAndNumberedNames) {
  struct Case {
    int32_t index;
    // Indexes 1 and 21 both give the first Emulation type, while 0, 29 and -1 give an empty name
    // instead of an error.
    std::u16string name;
  } cases[] = {{1, u"Emulation/1.0"}, {21, u"Emulation/1.0"}, {0, u""}, {29, u""}, {-1, u""}};
  for (const auto& c : cases) {
    char16_t buf[100];
    // Filled with x and no zero, so an empty name passes only if the call really wrote the
    // terminator.
    std::fill(std::begin(buf), std::end(buf), u'x');
    s_.GetCryptoEngineTypes(c.index, buf);
    EXPECT_EQ(std::u16string(buf), c.name) << c.index;
  }
  s_.GetCryptoEngineTypes(1, nullptr);  // no buffer: nothing happens

  void* e = Open(u"Emulation/2.0");
  char16_t type[100];
  s_.GetCryptoEngineType(e, type);
  EXPECT_EQ(std::u16string(type), u"Emulation/2.0");
  s_.GetCryptoEngineType(nullptr, type);
  s_.DoneCryptoEngine(e);
  s_.DoneCryptoEngine(nullptr);
  // Null is treated like an empty type. Each of the two calls leaves one line, which ends in a
  // space because the type after it is empty; the exact comparison also shows that the null calls
  // above logged nothing.
  EXPECT_EQ(s_.InitCryptoEngine(u""), nullptr);
  EXPECT_EQ(s_.InitCryptoEngine(nullptr), nullptr);
  // The lookup of an empty type logs nothing; InitCryptoEngine says that it found no table.
  EXPECT_EQ(TakeLog(), std::vector<std::u16string>(2, u"InitCryptoEngine - Can not GetFunctionsForEngineType "));
}

TEST_F(SignhubTest, NullHandlesGiveFailureValues) {
  char16_t uid[256] = {};
  int32_t size = 10;
  char data[10] = {};
  EXPECT_EQ(s_.SignData(nullptr, data, 10, data, &size, u""), -1);
  EXPECT_EQ(s_.IsDifferentKeys(nullptr), -1);
  EXPECT_EQ(s_.GenerateNewSEKMDM(nullptr), -1);
  EXPECT_EQ(s_.SetCryptoParamValue(nullptr, 1, u"x"), -1);
  EXPECT_EQ(s_.GetCurrentUserUID(nullptr, uid), -1);
  // Without an engine the process-wide root is still set.
  s_.SetRootPath(nullptr, u"/nowhere");
  EXPECT_NE(plat::GetEnvPath().find(u"/nowhere\\EXE\\"), std::u16string::npos);
  s_.GetCryptoErrorString(nullptr, 1, uid);
  EXPECT_EQ(s_.CheckEngineCompatibles(nullptr, u"x"), 0);
  void* e = Open(u"Emulation/1.0");
  // With a live engine the two calls part ways: GenerateNewSEKMDM still gives -1, as this engine
  // does not do it, but IsDifferentKeys now gives 0, so its -1 above stood for the missing handle.
  EXPECT_EQ(s_.GenerateNewSEKMDM(e), -1);
  EXPECT_EQ(s_.IsDifferentKeys(e), 0);
  s_.DoneCryptoEngine(e);
}

TEST_F(SignhubTest, EmulationEnginesSignVerifyEncryptAndDecryptEndToEnd) {
  void* a = Open(u"Emulation/2.0");
  void* b = Open(u"Emulation/2.0");
  // Without a key the default engine signs with its own word and answers 101.
  unsigned char sig[255];
  // Goes in as the capacity of sig and comes back as the length of the signature, here the 8
  // characters of signer_1, written without a terminator.
  int32_t sigSize = 255;
  const char data[] = "payment order";
  EXPECT_EQ(s_.SignData(a, data, sizeof data, sig, &sigSize, u""), 101);
  EXPECT_EQ(sigSize, 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sig), 8), "signer_1");

  // With parameter 1 set to Yes, signing answers 0 instead of the 101 seen above.
  ASSERT_EQ(s_.SetCryptoParamValue(a, 1, u"Yes"), 0);
  ASSERT_EQ(s_.SetCryptoParamValue(b, 1, u"Yes"), 0);
  // b holds the swapped words: a's partner is b and the other way round.
  ASSERT_EQ(s_.SetCryptoParamValue(b, 3, Param(a, 4).c_str()), 0);
  // Parameter 3 is the word an engine signs with, 4 the word it looks for when verifying, 5 its
  // encoding key and 6 its decoding key. So b verifies with a's signing word, and decodes with a's
  // parameter 4, which works because a's initial 5 matches its 4.
  ASSERT_EQ(s_.SetCryptoParamValue(b, 6, Param(a, 4).c_str()), 0);
  ASSERT_EQ(s_.SetCryptoParamValue(b, 4, Param(a, 3).c_str()), 0);
  ASSERT_EQ(s_.SetCryptoParamValue(b, 5, Param(a, 3).c_str()), 0);

  sigSize = 255;
  ASSERT_EQ(s_.SignData(a, data, sizeof data, sig, &sigSize, u""), 0);
  char16_t uid[256] = {};
  EXPECT_EQ(s_.VerifyData(b, data, sizeof data, sig, sigSize, uid), 0);
  EXPECT_EQ(std::u16string(uid), u"signer_1");
  EXPECT_EQ(s_.VerifyData(a, data, sizeof data, sig, sigSize, uid), 100) << "own signature: partner word absent";

  // The high values make the byte addition wrap: a key letter 'a' (97) turns 250 into 347, kept as
  // 91, and decoding must subtract back across the same edge.
  unsigned char msg[] = {0, 1, 2, 250, 251, 252, 253, 254, 255};
  unsigned char copy[sizeof msg];
  std::copy(std::begin(msg), std::end(msg), copy);
  int32_t n = sizeof msg;
  ASSERT_EQ(s_.EncodeData(a, msg, &n, u""), 0);
  EXPECT_FALSE(std::equal(std::begin(msg), std::end(msg), copy));
  ASSERT_EQ(s_.DecodeData(b, msg, &n, u""), 0);
  EXPECT_TRUE(std::equal(std::begin(msg), std::end(msg), copy));

  // A receiver UID is the key, whatever parameter 5 holds.
  unsigned char abc[] = {1, 2, 3, 4};
  n = 4;
  ASSERT_EQ(s_.EncodeData(a, abc, &n, u"abc"), 0);
  // The key is added byte by byte and starts again when it runs out: 1, 2, 3, 4 become 98, 100,
  // 102 and 101, the last one using 'a' a second time.
  EXPECT_EQ(std::vector<unsigned char>(abc, abc + 4), (std::vector<unsigned char>{1 + 'a', 2 + 'b', 3 + 'c', 4 + 'a'}));
  // Decoding gets no UID below, so it falls back on parameter 6, which must hold the same key.
  ASSERT_EQ(s_.SetCryptoParamValue(b, 6, u"abc"), 0);
  ASSERT_EQ(s_.DecodeData(b, abc, &n, u""), 0);
  EXPECT_EQ(std::vector<unsigned char>(abc, abc + 4), (std::vector<unsigned char>{1, 2, 3, 4}));

  // A signature longer than 255 bytes fails and leaves the UID alone.
  std::vector<unsigned char> longSig(256, 'm');
  // The q marks show whether the buffer was touched, which the return value alone would not.
  std::fill(std::begin(uid), std::end(uid), u'q');
  EXPECT_EQ(s_.VerifyData(b, data, sizeof data, longSig.data(), 256, uid), 100);
  EXPECT_EQ(uid[0], u'q');
  // A 255-byte signature never writes more than 255 characters with the zero.
  std::vector<unsigned char> maxSig(255, 'm');
  std::fill(std::begin(uid), std::end(uid), u'q');
  s_.VerifyData(b, data, sizeof data, maxSig.data(), 255, uid);
  // The zero sits at index 254, after at most 254 characters, so the last element of the 256 stays
  // q. The return value is ignored here, as only the bounds matter.
  EXPECT_EQ(uid[254], 0);
  EXPECT_EQ(uid[255], u'q');

  char16_t enc[256] = {};
  EXPECT_EQ(s_.GetEncodeUIDBySignUID(a, u"someone", enc), 0);
  EXPECT_EQ(std::u16string(enc), u"someone");
  EXPECT_EQ(s_.GetCurrentUserUID(a, enc), 0);
  EXPECT_EQ(std::u16string(enc), u"signer_1");
  s_.DoneCryptoEngine(a);
  s_.DoneCryptoEngine(b);
}

TEST_F(SignhubTest, EmulationSignatureNeverPassesTheCallersCapacity) {
  void* a = Open(u"Emulation/2.0");
  const std::u16string word(40, u'w');
  ASSERT_EQ(s_.SetCryptoParamValue(a, 1, u"Yes"), 0);
  ASSERT_EQ(s_.SetCryptoParamValue(a, 3, word.c_str()), 0);
  std::vector<unsigned char> sig(8, 0xEE);  // exactly the capacity given, so ASan sees any overrun
  int32_t sigSize = 8;
  // Failure still sets sigSize, so a caller can allocate that many bytes and call again, as is
  // done below with 40.
  EXPECT_EQ(s_.SignData(a, "x", 1, sig.data(), &sigSize, u""), -1);
  EXPECT_EQ(sigSize, 40) << "the size that a signature needs";
  EXPECT_EQ(sig, std::vector<unsigned char>(8, 0xEE)) << "nothing is written";
  std::vector<unsigned char> big(40);
  // A capacity equal to the length is enough, since no terminator is added to the signature.
  sigSize = 40;
  EXPECT_EQ(s_.SignData(a, "x", 1, big.data(), &sigSize, u""), 0);
  EXPECT_EQ(std::string(big.begin(), big.end()), std::string(40, 'w'));
  s_.DoneCryptoEngine(a);
}

TEST_F(SignhubTest, EmulationParameterIndexesAndCompatibility) {
  void* e1 = Open(u"Emulation/1.0");
  void* e2 = Open(u"Emulation/2.0");
  // An index outside the engine's own range answers 10. The range depends on the type: 3 is
  // refused by Emulation/1.0 but taken by Emulation/2.0, whose first refused index tried here is
  // 7.
  EXPECT_EQ(s_.SetCryptoParamValue(e1, 3, u"x"), 10);
  EXPECT_EQ(s_.SetCryptoParamValue(e1, 0, u"x"), 10);
  EXPECT_EQ(s_.SetCryptoParamValue(e2, 7, u"x"), 10);
  EXPECT_EQ(Param(e1, 1), u"value 1");
  EXPECT_EQ(Param(e1, 3), u"");
  // Starts at 99 so that the 0 afterwards can only come from the call: this engine reports success
  // with an empty signature.
  int32_t size = 99;
  char buf[8];
  EXPECT_EQ(s_.SignData(e1, buf, 8, buf, &size, u""), 0);
  EXPECT_EQ(size, 0);
  char16_t err[256];
  s_.GetCryptoErrorString(e2, 101, err);
  EXPECT_EQ(std::u16string(err), u"CRYPTO ENGINE ERROR : 101");

  // The value is cut to what the engine takes.
  EXPECT_EQ(s_.GetMaxCryptoParamValueLength(e2), 255);
  std::u16string longValue(300, u'v');
  ASSERT_EQ(s_.SetCryptoParamValue(e2, 4, longValue.c_str()), 0);
  ASSERT_EQ(s_.SetCryptoParamValue(e2, 1, u"Yes"), 0);
  std::vector<unsigned char> v255(255, 'v');
  char16_t signer[256];
  EXPECT_EQ(s_.VerifyData(e2, "d", 1, v255.data(), 255, signer), 0) << "the verify word is 255 characters long";
  // The two checks fix the cut from both sides: a longer word would not be found in 255 bytes, and
  // a shorter one would be found in 254.
  EXPECT_EQ(s_.VerifyData(e2, "d", 1, v255.data(), 254, signer), 100);

  EXPECT_EQ(s_.CheckEngineCompatibles(u"Emulation/1.0", u"Emulation/2.0"), 0);
  EXPECT_EQ(s_.CheckEngineCompatibles(u"Emulation/1.0", u"Emulation/1.0"), 1);
  // Equal names count as compatible even when no such engine exists.
  EXPECT_EQ(s_.CheckEngineCompatibles(u"Unknown", u"Unknown"), 1);
  EXPECT_EQ(s_.GetCryptoEngineStatus(u"Emulation/1.0"), 1);
  s_.DoneCryptoEngine(e1);
  s_.DoneCryptoEngine(e2);
  // The Emulation types work without an engine library, so none of the calls above may have tried
  // and failed to load one.
  for (const auto& line : TakeLog()) EXPECT_EQ(line.find(u"can not load library"), std::u16string::npos);
}

TEST_F(SignhubTest, LibrariesLoadOnFirstUseAndReadinessDecides) {
  // Unknown spelling: no table, and the not-ready line.
  EXPECT_EQ(s_.GetCryptoEngineStatus(u"openssl"), 0);
  EXPECT_EQ(CountLines(TakeLog(), u"GetFunctionsForEngineType - Functions not Ready for openssl"), 1u);

  // Both Message-PRO types share one library, loaded once.
  EXPECT_EQ(s_.GetCryptoEngineStatus(u"Message-PRO"), 1);
  EXPECT_EQ(s_.GetCryptoEngineStatus(u"M-Pro v2.x"), 1);
  // The log was emptied after the openssl check, so it covers both status calls; a second load for
  // the other spelling would make this 2.
  EXPECT_EQ(CountLines(TakeLog(), u"Start exec LoadLibrary: mproeng.dll"), 1u);

  // A library without a required entry never becomes ready; InitCryptoEngine says why.
  EXPECT_EQ(s_.InitCryptoEngine(u"LAN Crypto/2.35"), nullptr);
  // Kept in a variable because two different lines of the same call are checked.
  auto log = TakeLog();
  EXPECT_EQ(CountLines(log, u"GetFunctionsForEngineType - Functions not Ready for LAN Crypto/2.35"), 1u);
  EXPECT_EQ(CountLines(log, u"InitCryptoEngine - Can not GetFunctionsForEngineType LAN Crypto/2.35"), 1u);

  // A library without the optional entries is ready; those give -1 while the others work.
  void* e = Open(u"Verba-OW/4");
  char data[4] = {1, 2, 3, 4};
  unsigned char sig[600];
  int32_t sigSize = sizeof sig;
  EXPECT_EQ(s_.SignData(e, data, 4, sig, &sigSize, u""), 0);
  char16_t uid[256] = {};
  EXPECT_EQ(s_.VerifyData(e, data, 4, sig, sigSize, uid), 0);
  EXPECT_EQ(std::u16string(uid), u"TestUser");
  int32_t hashSize = 0;
  EXPECT_EQ(s_.HashData(e, data, 4, 1, nullptr, &hashSize), -1);
  EXPECT_EQ(s_.IsDifferentKeys(e), 0);
  // No own certificate cache: the key cache is reset instead and the call reports success.
  EXPECT_EQ(s_.GetRemoteGenType(e), 0);
  EXPECT_EQ(s_.UpdateCertificateCash(e, u"x"), 0);
  // The change from 0 to 1 is the visible trace of the key cache reset.
  EXPECT_EQ(s_.GetRemoteGenType(e), 1);
  s_.DoneCryptoEngine(e);

  // Compatibility asks both libraries, the second only when the first accepts.
  EXPECT_EQ(s_.CheckEngineCompatibles(u"LirSSL", u"Message-PRO"), 1);
  EXPECT_EQ(s_.CheckEngineCompatibles(u"Excellence/4.0", u"Message-PRO"), 0);
  EXPECT_EQ(s_.CheckEngineCompatibles(u"Verba-OW/4", u"Message-PRO"), 0) << "no CheckCompatibles export";
}

TEST_F(SignhubTest, MissingLibraryIsRetriedUntilItAppears) {
  zrs::testsupport::TTempFolder tmp("zrs-signhub");
  fs::path root = tmp.Path();
  fs::create_directories(root / "EXE");
  // The second round shows that a failed load is not remembered: it tries again and logs its own
  // line.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(s_.GetCryptoEngineStatus(u"Crypto COM/2.2"), 0);
    EXPECT_EQ(CountLines(TakeLog(), u"LoadCryptFunctions - can not load library sgx05.dll"), 1u);
  }
  s_.SetDllRoot(plat::Utf8ToUtf16(root.string()).c_str());
  // Any library with a full set of entries will do, so a copy of sgx01 takes the name being
  // searched for. It lies in EXE because that is where SetDllRoot makes the search look.
  fs::copy_file(BinDir() + "sgx01.so", root / "EXE" / "sgx05.so");
  EXPECT_EQ(s_.GetCryptoEngineStatus(u"Crypto COM/2.2"), 1);
}

TEST_F(SignhubTest, SecondRootIsRefusedForLibraryAndEngine) {
  s_.SetDllRoot(u"/first/root");
  void* e = Open(u"Emulation/1.0");
  // The root set first stays for the whole process; another one is dropped without an error, so
  // only the search path shows the refusal.
  s_.SetRootPath(e, u"/second/root");
  std::u16string path = plat::GetEnvPath();
  EXPECT_NE(path.find(u"/first/root\\EXE\\"), std::u16string::npos);
  EXPECT_EQ(path.find(u"/second/root"), std::u16string::npos);
  s_.SetRootPath(e, u"/first/root");
  s_.DoneCryptoEngine(e);
}

TEST_F(SignhubTest, ConcurrentHandlesSignThroughEmulation) {
  // The threads only count their failures, and the check is made once after the join. Each of the
  // 1600 rounds uses a handle of its own, so what the threads share is the library's process-wide
  // state.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        void* e = s_.InitCryptoEngine(u"Emulation/2.0");
        if (!e || s_.SetCryptoParamValue(e, 1, u"Yes") != 0) {
          ++failures;
          continue;
        }
        unsigned char sig[255];
        int32_t size = 255;
        if (s_.SignData(e, "x", 1, sig, &size, u"") != 0 || size != 8) ++failures;
        s_.DoneCryptoEngine(e);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Not a SignhubTest, because the test must unload signhub itself and keep the callback set while
// it does: the lines logged by the unload are what it checks.
TEST(SignhubUnload, ReleasesOnlyItsOwnReferences) {
  Signhub s;
  ASSERT_NE(s.h, nullptr);
  s.SetCryptDebugCallBackProc(Collect);
  ASSERT_EQ(s.GetCryptoEngineStatus(u"Excellence/4.0"), 1);
  ASSERT_EQ(s.GetCryptoEngineStatus(u"LirSSL"), 1);
  // The test holds a reference of its own to one of the two engine libraries.
  HMODULE mine = plat::LoadLibrary(plat::GetExeDir() + u"sgx13.so");
  ASSERT_NE(mine, nullptr);
  // Drops the lines from loading, so that the counts below cover the unload alone.
  TakeLog();
  ASSERT_TRUE(s.Unload());
  EXPECT_EQ(plat::GetModuleHandle(u"signhub"), nullptr);
  EXPECT_EQ(plat::GetModuleHandle(u"sgx01"), nullptr) << "signhub's only reference is released";
  EXPECT_EQ(plat::GetModuleHandle(u"sgx13"), mine) << "the test's own reference stays valid";
  auto log = TakeLog();
  std::u16string path = plat::GetExeDir() + u"sgx01.so";
  auto starts = std::count_if(log.begin(), log.end(), [](const std::u16string& l) {
    return l.rfind(u"Start exec SignhubFreeLibrary: ", 0) == 0;
  });
  EXPECT_EQ(starts, 2);
  // Each library gets its Before, After and Check lines once: one reference, one release.
  // (The loader finishes the unload after signhub's own unload, so the Check line may still
  // see the module.)
  for (const char16_t* prefix : {u"Before FreeLibrary \"", u"After FreeLibrary \"", u"Check loaded library \""}) {
    auto n = std::count_if(log.begin(), log.end(),
                           [&](const std::u16string& l) { return l.rfind(prefix, 0) == 0; });
    EXPECT_EQ(n, 2) << plat::Utf16ToUtf8(prefix);
  }
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::u16string& l) {
    return l.rfind(u"Before FreeLibrary \"" + path + u"\" Handle: ", 0) == 0 && l.find(u" Attempt: 1") != std::u16string::npos;
  }));
  // Given back last, so that sgx13 does not stay loaded for later tests in the same process.
  plat::FreeLibrary(mine);
}
