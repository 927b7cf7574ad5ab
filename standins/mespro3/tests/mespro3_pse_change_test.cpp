// PSE password changes of mespro3 that are interrupted (kill -9 in a child process) or run twice
// at once (two child processes), and store files that name too many PBKDF2 rounds.
#include "mespro3_fixture.h"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
