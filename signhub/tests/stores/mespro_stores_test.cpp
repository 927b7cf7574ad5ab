// The store kit over the Message-PRO stand-in's key store (PSE): a check file of the store's
// password and one file per key, written by the password change, key generation and store
// creation under the store's lock.
#include <optional>

#include "mespro3_fixture.h"
#include "store_kit.h"

namespace {

using mptest::MesproTest;
using mptest::Passwords;

class MesproStores : public MesproTest {
 protected:
  void SetUp() override {
    MesproTest::SetUp();
    store_ = Path("pse");
    ASSERT_EQ(MP(PSE_Generation)(store_.c_str(), "pw-0", 0, 1), 0);
    ASSERT_EQ(MP(SetNewKeysAlgorithm)("ECR3410"), 0);
  }
  static std::string Pw(uint32_t v) { return "pw-" + std::to_string(v); }
  // Error text of a library result; empty for 0.
  static std::string Err(const char* what, int32_t r) { return r == 0 ? std::string() : std::string(what) + " " + std::to_string(r); }
  int32_t MakeKey(const std::string& password, const std::string& file) {
    return MP(NewKeysGenerationEx)(store_.c_str(), password.c_str(), file.empty() ? nullptr : file.c_str(), nullptr, 0);
  }
  // 0 when the password opens the store and every key in it (a fresh library state: nothing
  // loaded before counts).
  int32_t Opens(const std::string& password) {
    Passwords::answers.clear();
    Passwords::answers[""] = password;
    return MP(AddPSEPrivateKeys)(store_.c_str(), 0);
  }
  // The key files that still hold a private key under two passwords.
  int KeysUnderTwoPasswords() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(store_)) {
      if (e.path().extension() != ".key") continue;
      const std::string text = storekit::FileBytes(e.path().string());
      const size_t first = text.find("BEGIN ENCRYPTED PRIVATE KEY");
      n += first != std::string::npos && text.find("BEGIN ENCRYPTED PRIVATE KEY", first + 1) != std::string::npos;
    }
    return n;
  }
  bool HasFile(const std::string& name) { return std::filesystem::is_regular_file(store_ + "/" + name); }

  std::string store_;
};

// (a) A password change killed anywhere: the store opens under the last password set or the one
// being set, every key with it; the next opening leaves no temporary copy and no key under two
// passwords (a change stopped after its switch is finished).
TEST_F(MesproStores, PasswordChangeKilledAnywhere) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(MakeKey("pw-0", ""), 0);
  // Four passwords in turn: version v sets pw-(v mod 4). The parent's last finding is what a
  // child of the next round starts from; a child goes on from its own last change.
  constexpr uint32_t kPasswords = 4;
  uint32_t current = 0;
  storekit::KillCase k;
  k.name = "Message-PRO PSE, password change";
  k.versions = kPasswords;
  k.rounds = 12;
  k.write = [&](uint32_t v) {
    const uint32_t to = v % kPasswords;
    if (MP(PSE_ChangePassword)(store_.c_str(), Pw(current).c_str(), Pw(to).c_str()) != 0) return false;
    current = to;
    return true;
  };
  k.read = [&]() -> std::optional<uint32_t> {
    for (uint32_t v = 0; v < kPasswords; ++v)
      if (Opens(Pw(v)) == 0) {
        EXPECT_EQ(KeysUnderTwoPasswords(), 0) << "after opening under " << Pw(v);
        current = v;
        return v;
      }
    return std::nullopt;
  };
  k.folders = {store_};
  storekit::RunKillRounds(k);
}

// (a) Key generation killed anywhere: the keys made before are there whole and the one being
// made is there whole or not at all; the store opens with every key.
TEST_F(MesproStores, KeyGenerationKilledAnywhere) {
  storekit::KillCase k;
  k.name = "Message-PRO PSE, key generation";
  k.rounds = 12;
  k.write = [&](uint32_t v) { return MakeKey("pw-0", "k" + std::to_string(v) + ".key") == 0; };
  // The version is the newest key file; a version lost to a kill leaves a gap, and every key
  // found before must still be there.
  std::vector<uint32_t> found;
  k.read = [&]() -> std::optional<uint32_t> {
    if (Opens("pw-0") != 0) return std::nullopt;
    std::optional<uint32_t> newest;
    for (const auto& e : std::filesystem::directory_iterator(store_)) {
      const std::string stem = e.path().stem().string();
      if (e.path().extension() == ".key" && stem.size() > 1 && stem[0] == 'k')
        newest = std::max<uint32_t>(newest.value_or(0), static_cast<uint32_t>(std::stoul(stem.substr(1))));
    }
    for (uint32_t v : found) EXPECT_TRUE(HasFile("k" + std::to_string(v) + ".key")) << "key " << v << " is gone";
    if (newest) found.push_back(*newest);
    return newest;
  };
  k.folders = {store_};
  storekit::RunKillRounds(k);
}

// (b) Two processes make keys at once: both keep every key.
TEST_F(MesproStores, TwoKeyMakersAtOnce) {
  storekit::TwoWriterCase t;
  t.name = "Message-PRO PSE, two key makers";
  t.changes = 8;
  const auto file = [](int w, int i) { return "w" + std::to_string(w) + "-" + std::to_string(i) + ".key"; };
  t.write = [&](int w, int i) { return Err("NewKeysGenerationEx", MakeKey("pw-0", file(w, i))); };
  t.present = [&](int w, int i) { return HasFile(file(w, i)); };
  t.verify = [&](const storekit::TwoWriterOutcome&) { EXPECT_EQ(Opens("pw-0"), 0); };
  storekit::RunTwoWriters(t);
}

// (b) One process changes the password again and again while another makes keys: a key made
// with a password that is no longer the store's is refused with an error, every key made is
// there under the last password, and the password changes once more.
TEST_F(MesproStores, PasswordChangesWhileKeysAreMade) {
  ASSERT_EQ(MakeKey("pw-0", ""), 0);
  constexpr int kChanges = 8;
  storekit::TwoWriterCase t;
  t.name = "Message-PRO PSE, password changes and key making";
  t.changes = kChanges;
  t.refusalAllowed = true;
  const auto file = [](int i) { return "m" + std::to_string(i) + ".key"; };
  t.write = [&](int w, int i) -> std::string {
    if (w == 0) return Err("PSE_ChangePassword", MP(PSE_ChangePassword)(store_.c_str(), Pw(i).c_str(), Pw(i + 1).c_str()));
    // The maker tries the passwords from the one it used last on.
    static uint32_t guess = 0;
    int32_t r = -1;
    for (; guess <= kChanges; ++guess)
      if ((r = MakeKey(Pw(guess), file(i))) != MP_E_READ_KEY_FILE) break;
    return Err("NewKeysGenerationEx", r);
  };
  t.present = [&](int w, int i) { return w == 0 || HasFile(file(i)); };
  t.verify = [&](const storekit::TwoWriterOutcome& out) {
    for (int i = 0; i < kChanges; ++i) EXPECT_TRUE(out.Made(0, i)) << "password change " << i;
    EXPECT_EQ(Opens(Pw(kChanges)), 0);
    EXPECT_EQ(MP(PSE_ChangePassword)(store_.c_str(), Pw(kChanges).c_str(), "after"), 0);
    EXPECT_EQ(Opens("after"), 0);
  };
  storekit::RunTwoWriters(t);
}

// (c) A damaged check file or key file: opening, a password change, a new key and a new store
// over it all fail with an error, and the file stays as it was. A folder in a key file's place
// is not tried: the store's keys are the files it lists, and a folder is none.
TEST_F(MesproStores, DamagedFilesAreRefusedAndKept) {
  ASSERT_EQ(MakeKey("pw-0", "a.key"), 0);
  ASSERT_EQ(MakeKey("pw-0", "b.key"), 0);
  const auto use = [&]() -> std::string {
    std::string err;
    const auto add = [&](const char* what, int32_t r) {
      if (r != 0) err += (err.empty() ? "" : "; ") + Err(what, r);
    };
    add("AddPSEPrivateKeys", Opens("pw-0"));
    add("PSE_ChangePassword", MP(PSE_ChangePassword)(store_.c_str(), "pw-0", "pw-1"));
    add("PSE_Generation", MP(PSE_Generation)(store_.c_str(), "other", 0, 1));
    return err;
  };
  storekit::DamageCase check;
  check.name = "Message-PRO PSE, check file";
  check.files = {store_ + "/mespro.pse"};
  check.use = use;
  storekit::RunDamage(check);

  storekit::DamageCase key;
  key.name = "Message-PRO PSE, key file";
  key.files = {store_ + "/b.key"};
  key.damages = {storekit::Damage::Truncated, storekit::Damage::FlippedByte, storekit::Damage::Empty,
                 storekit::Damage::Garbage};
  key.use = use;
  storekit::RunDamage(key);
}

}  // namespace
