// PSE password changes of mespro3 that are interrupted (kill -9 in a child process) or run twice
// at once (two child processes), and store files that name too many PBKDF2 rounds.
#include "mespro3_fixture.h"
#include "platform/files.h"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <filesystem>
#include <thread>

namespace mptest {
namespace {

class PseChange : public MesproTest {
 protected:
  // A store of `keys` keys under the password.
  std::string Store(const std::string& name, const std::string& password, int keys) {
    const std::string store = Path(name);
    NewStoreKey(store, password, "ECR3410", ca_, "Petrov", Path(name + ".pem"));
    for (int i = 1; i < keys; ++i)
      EXPECT_EQ(MP(NewKeysGenerationEx)(store.c_str(), password.c_str(), nullptr, nullptr, 0), 0);
    return store;
  }
  // 0 when the password opens the store and every key in it.
  int32_t Opens(const std::string& store, const std::string& password) {
    Passwords::answers.clear();
    Passwords::answers[""] = password;
    return MP(AddPSEPrivateKeys)(store.c_str(), 0);
  }
  // A child process that waits for a byte on `go`, changes the password and exits with 0, or 7
  // for a wrong old password, or 1.
  pid_t ChangeInChild(int go, const std::string& store, const std::string& from, const std::string& to) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    char c = 0;
    if (read(go, &c, 1) != 1) _exit(2);
    // On a thread of its own: a forked child would otherwise draw the parent's sequence of
    // names for the files it writes aside.
    int32_t r = -1;
    std::thread([&] { r = MP(PSE_ChangePassword)(store.c_str(), from.c_str(), to.c_str()); }).join();
    _exit(r == 0 ? 0 : r == MP_E_READ_KEY_FILE ? 7 : 1);
  }
  static int ExitCode(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TestCa ca_;
};

TEST_F(PseChange, AKilledChangeLeavesAStoreThatExactlyOnePasswordOpens) {
  const std::string store = Store("kill", "pw-0", 6);
  std::string firstKey;
  for (const auto& e : std::filesystem::directory_iterator(store))
    if (e.path().extension() == ".key" && (firstKey.empty() || e.path().string() < firstKey)) firstKey = e.path().string();
  ASSERT_FALSE(firstKey.empty());
  // How long one change runs here, so that the timed kills below fall all over it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(MP(PSE_ChangePassword)(store.c_str(), "pw-0", "pw-1"), 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  // Where the child is stopped: when the first key file was rewritten, when the check file was,
  // and at times spread over a change.
  enum Point { kFirstKeyWritten, kCheckFileWritten, kTimed };
  struct Kill {
    Point point;
    int step;
  };
  const Kill kills[] = {{kFirstKeyWritten, 0}, {kCheckFileWritten, 0}, {kTimed, 0}, {kTimed, 1},
                        {kTimed, 2},           {kTimed, 3},           {kFirstKeyWritten, 0}};
  std::string current = "pw-1";
  int round = 0;
  for (const Kill& k : kills) {
    const std::string next = "pw-" + std::to_string(++round + 1);
    const std::string watched = k.point == kFirstKeyWritten ? firstKey : store + "/mespro.pse";
    const std::string before = ReadAll(watched);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = ChangeInChild(go[0], store, current, next);
    ASSERT_GT(child, 0);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    if (k.point == kTimed) {
      usleep(static_cast<useconds_t>(span.count() * k.step / 4));
    } else {
      while (ReadAll(watched) == before && waitpid(child, nullptr, WNOHANG) == 0) {
      }
    }
    kill(child, SIGKILL);
    ExitCode(child);
    close(go[0]);
    close(go[1]);
    const bool oldOpens = Opens(store, current) == 0;
    const bool newOpens = Opens(store, next) == 0;
    EXPECT_NE(oldOpens, newOpens) << "round " << round;
    if (newOpens) current = next;
  }
  // A change begun again from the password that opens the store completes.
  ASSERT_EQ(MP(PSE_ChangePassword)(store.c_str(), current.c_str(), "final"), 0);
  EXPECT_EQ(Opens(store, "final"), 0);
  EXPECT_EQ(Opens(store, current), MP_E_READ_KEY_FILE);
}

TEST_F(PseChange, TwoChangesAtOnceOneWinsAndTheOtherFindsItsOldPasswordGone) {
  const std::string store = Store("both", "old", 8);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t a = ChangeInChild(go[0], store, "old", "new-a");
  const pid_t b = ChangeInChild(go[0], store, "old", "new-b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_EQ(write(go[1], "xx", 2), 2);
  const int ra = ExitCode(a);
  const int rb = ExitCode(b);
  close(go[0]);
  close(go[1]);
  ASSERT_TRUE((ra == 0 && rb == 7) || (ra == 7 && rb == 0)) << ra << " " << rb;
  const std::string winner = ra == 0 ? "new-a" : "new-b";
  const std::string loser = ra == 0 ? "new-b" : "new-a";
  EXPECT_EQ(Opens(store, winner), 0);
  EXPECT_EQ(Opens(store, loser), MP_E_READ_KEY_FILE);
  EXPECT_EQ(Opens(store, "old"), MP_E_READ_KEY_FILE);
}

// What a store folder holds besides its keys' live files: temporary files, and keys whose file
// still carries two encrypted blocks (under two passwords).
struct Leftovers {
  int temp = 0, twoBlocks = 0;
};
Leftovers LeftoversIn(const std::string& store) {
  Leftovers l;
  for (const auto& e : std::filesystem::directory_iterator(store)) {
    const std::string name = e.path().filename().string();
    if (name.find(".zrs-tmp-") != std::string::npos) ++l.temp;
    if (e.path().extension() != ".key") continue;
    const std::string text = ReadAll(e.path().string());
    size_t blocks = 0;
    for (size_t at = text.find("BEGIN ENCRYPTED PRIVATE KEY"); at != std::string::npos;
         at = text.find("BEGIN ENCRYPTED PRIVATE KEY", at + 1))
      ++blocks;
    if (blocks > 1) ++l.twoBlocks;
  }
  return l;
}

// Changes killed all over their run leave temporary files (private-key copies, some under the
// old password) and keys under both passwords; the next opening of the store removes the first
// and writes each key again under the check file's password alone.
TEST_F(PseChange, OpeningAStoreRemovesWhatAKilledChangeLeft) {
  const std::string store = Store("left", "pw-0", 6);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(MP(PSE_ChangePassword)(store.c_str(), "pw-0", "pw-1"), 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::string current = "pw-1";
  int landed = 0, halfDone = 0;
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string next = "pw-" + std::to_string(round + 2);
    const std::string check = store + "/mespro.pse";
    const std::string before = ReadAll(check);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = ChangeInChild(go[0], store, current, next);
    ASSERT_GT(child, 0);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    if (round % 4 == 3) {
      // Right after the switch of the check file: the keys are still under both passwords.
      while (ReadAll(check) == before && waitpid(child, nullptr, WNOHANG) == 0) {
      }
    } else {
      // Once the change has begun writing: the first key under both passwords, or a temporary file.
      for (int wait = 0; wait < 20000 && LeftoversIn(store).temp == 0 && LeftoversIn(store).twoBlocks == 0 &&
                         waitpid(child, nullptr, WNOHANG) == 0;
           ++wait) {
      }
      usleep(static_cast<useconds_t>(span.count() * (round % 4) / 8));
    }
    kill(child, SIGKILL);
    ExitCode(child);
    close(go[0]);
    close(go[1]);
    const Leftovers left = LeftoversIn(store);
    landed += left.temp > 0 || left.twoBlocks > 0;
    const bool switched = ReadAll(check) != before;
    halfDone += switched && left.twoBlocks > 0;
    if (switched) current = next;
    ASSERT_EQ(Opens(store, current), 0);
    const Leftovers after = LeftoversIn(store);
    EXPECT_EQ(after.temp, 0);
    EXPECT_EQ(after.twoBlocks, 0);
  }
  // The kills fell inside the writes: there was something to put right, a half-done change too.
  EXPECT_GT(landed, kRounds / 2);
  EXPECT_GT(halfDone, 0);
  ASSERT_EQ(MP(PSE_ChangePassword)(store.c_str(), current.c_str(), "final"), 0);
  EXPECT_EQ(Opens(store, "final"), 0);

  // A copy that a writer now gone left goes at the next opening; a live writer's stays.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ExitCode(gone);
  const std::string dead = store + "/k0.key.zrs-tmp-" + plat::TempFileWriterTag(gone, 1) + "-1";
  const std::string live = store + "/k0.key.zrs-tmp-" + plat::TempFileWriterTag(getpid()) + "-1";
  WriteAll(dead, "copy");
  WriteAll(live, "copy");
  EXPECT_EQ(Opens(store, "final"), 0);
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));
  std::filesystem::remove(live);
}

// Keys are made while another process changes the password again and again: every key made is
// there under the password of the end (a key made with a password that is no longer the store's
// is refused), and the password can be changed once more.
TEST_F(PseChange, KeysMadeDuringPasswordChangesAreKeptUnderTheLastPassword) {
  const std::string store = Store("race", "pw-0", 3);
  constexpr int kChanges = 10;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t maker = fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    // Makes keys with the password it believes current, taking the next one when refused, until
    // the last password is reached; reports the keys made and the refusals.
    int made = 0, refused = 0, guess = 0;
    std::thread([&] {
      for (int i = 0; i < 2000 && guess <= kChanges; ++i) {
        const std::string pw = "pw-" + std::to_string(guess);
        const int32_t r = MP(NewKeysGenerationEx)(store.c_str(), pw.c_str(), nullptr, nullptr, 0);
        if (r == 0) {
          made += guess < kChanges;
          if (guess == kChanges) break;
        } else if (r == MP_E_READ_KEY_FILE) {
          ++refused;
          ++guess;
        } else {
          _exit(3);
        }
      }
    }).join();
    const int counts[2] = {made, refused};
    _exit(write(report[1], counts, sizeof counts) == sizeof counts ? 0 : 4);
  }
  auto keyFiles = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(store)) n += e.path().extension() == ".key";
    return n;
  };
  int changes = 0;
  for (int i = 0; i < kChanges; ++i) {
    // Each change starts once the maker has made another key, so that it runs while the maker
    // makes the next one (the lock is not handed over in turn).
    const int seen = keyFiles();
    for (int wait = 0; wait < 1000 && keyFiles() == seen; ++wait) usleep(2000);
    const std::string from = "pw-" + std::to_string(i), to = "pw-" + std::to_string(i + 1);
    changes += MP(PSE_ChangePassword)(store.c_str(), from.c_str(), to.c_str()) == 0;
  }
  EXPECT_EQ(ExitCode(maker), 0);
  int counts[2] = {0, 0};
  ASSERT_EQ(read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  close(report[0]);
  close(report[1]);
  EXPECT_EQ(changes, kChanges);
  // Keys were made while the changes ran, and some with a password a change had just replaced.
  EXPECT_GT(counts[0], kChanges / 2);
  EXPECT_GT(counts[1], 0);
  const std::string last = "pw-" + std::to_string(kChanges);
  EXPECT_EQ(Opens(store, last), 0);
  EXPECT_EQ(MP(PSE_ChangePassword)(store.c_str(), last.c_str(), "after"), 0);
  EXPECT_EQ(Opens(store, "after"), 0);
}

// A key file whose public half was damaged (its private half intact) is refused, by an opening
// and by a password change, which then writes nothing: it would have put a mended copy over it.
TEST_F(PseChange, AKeyFileWithADamagedPublicHalfIsRefusedAndKept) {
  const std::string store = Store("half", "pw", 2);
  std::string victim;
  for (const auto& e : std::filesystem::directory_iterator(store))
    if (e.path().extension() == ".key") victim = e.path().string();
  ASSERT_FALSE(victim.empty());
  std::string text = ReadAll(victim);
  const size_t at = text.find("-----BEGIN PUBLIC KEY-----\n");
  ASSERT_NE(at, std::string::npos);
  // A character of the key's point changed: the block still decodes, to another point.
  const size_t pos = text.find('\n', at) + 40;
  text[pos] = text[pos] == 'A' ? 'B' : 'A';
  WriteAll(victim, text);
  std::map<std::string, std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(store)) before[e.path().string()] = ReadAll(e.path().string());
  EXPECT_EQ(Opens(store, "pw"), MP_E_READ_KEY_FILE);
  EXPECT_EQ(MP(PSE_ChangePassword)(store.c_str(), "pw", "new"), MP_E_READ_KEY_FILE);
  for (const auto& [path, bytes] : before) EXPECT_EQ(ReadAll(path), bytes) << path;
  EXPECT_EQ(Opens(store, "new"), MP_E_READ_KEY_FILE);
}

TEST_F(PseChange, AStoreFileNamingTooManyRoundsIsNotRead) {
  const std::string store = Store("rounds", "pw", 1);
  const std::string text = ReadAll(store + "/mespro.pse");
  const size_t at = text.find("salt=");
  ASSERT_NE(at, std::string::npos);
  const std::string saltHex = text.substr(at + 5, text.find('\n', at) - at - 5);
  // The check of the password made with `rounds` rounds, as a crafted file would carry it.
  auto rewrite = [&](int rounds) {
    std::string salt;
    for (size_t i = 0; i + 1 < saltHex.size(); i += 2)
      salt += static_cast<char>(std::stoi(saltHex.substr(i, 2), nullptr, 16));
    unsigned char out[32];
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("pw", 2, reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                rounds, EVP_sha256(), sizeof out, out),
              1);
    std::string hex;
    char two[3];
    for (unsigned char c : out) {
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    WriteAll(store + "/mespro.pse",
             "MESPRO-PSE 1\nsalt=" + saltHex + "\niter=" + std::to_string(rounds) + "\ncheck=" + hex + "\n");
  };
  rewrite(20000);  // another count than the library writes, within the bound: read as written
  EXPECT_EQ(Opens(store, "pw"), 0);
  rewrite(1000001);
  EXPECT_EQ(Opens(store, "pw"), MP_E_READ_KEY_FILE);
  // Counts that are no plain number are refused without being computed.
  for (const char* bad : {"2147483647", "-5", "10000x", "99999999999"}) {
    std::string t = ReadAll(store + "/mespro.pse");
    const size_t i = t.find("iter=");
    t.replace(i + 5, t.find('\n', i) - i - 5, bad);
    WriteAll(store + "/mespro.pse", t);
    EXPECT_EQ(Opens(store, "pw"), MP_E_READ_KEY_FILE) << bad;
  }
}

}  // namespace
}  // namespace mptest
