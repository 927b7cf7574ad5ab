// The store kit over the platform's own stores: the registry file (one values file per key) and
// the data-protection master key that every sealed key depends on.
#include <filesystem>

#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "store_kit.h"
#include "testsupport/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using zrs::testsupport::TTempFolder;

class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZRS_REGISTRY_DIR", (tmp_ / "registry").c_str(), 1);
    ASSERT_TRUE(key_.Open(plat::HKEY_CURRENT_USER, u"Software\\Kit", true));
    ASSERT_TRUE(key_.SetString(u"Pin", u"kept beside the changes"));
  }
  void TearDown() override { unsetenv("ZRS_REGISTRY_DIR"); }
  // The key opened again, as the next user of the store opens it.
  plat::RegKey Reopened() {
    plat::RegKey k;
    EXPECT_TRUE(k.Open(plat::HKEY_CURRENT_USER, u"Software\\Kit", false));
    return k;
  }
  TTempFolder tmp_{"zrs_kit_registry"};
  plat::RegKey key_;
};

TEST_F(RegistryStore, KilledWhileAValueIsWrittenHoldsTheOldOrTheNewValueAndTheOthers) {
  storekit::KillCase k;
  k.name = "registry file";
  k.write = [&](uint32_t v) { return key_.SetDWord(u"Version", v); };
  k.read = [&]() -> std::optional<uint32_t> {
    plat::RegKey again = Reopened();
    auto pin = again.GetValue(u"Pin");
    EXPECT_TRUE(pin && pin->text == u"kept beside the changes");
    auto v = again.GetValue(u"Version");
    if (!v || v->type != plat::REG_DWORD) return std::nullopt;
    return v->dword;
  };
  k.folders = {key_.Folder()};
  storekit::RunKillRounds(k);
}

TEST_F(RegistryStore, TwoProcessesSettingValuesOfOneKeyKeepEveryValue) {
  storekit::TwoWriterCase t;
  t.name = "registry file";
  t.changes = 20;
  auto name = [](int w, int i) { return u"w" + plat::DecimalText(w) + u"-" + plat::DecimalText(i); };
  t.write = [&](int w, int i) -> std::string {
    plat::RegKey k;
    if (!k.Open(plat::HKEY_CURRENT_USER, u"Software\\Kit", false)) return "open";
    return k.SetDWord(name(w, i), static_cast<uint32_t>(i)) ? "" : "set";
  };
  t.present = [&](int w, int i) {
    auto v = Reopened().GetValue(name(w, i));
    return v && v->dword == static_cast<uint32_t>(i);
  };
  storekit::RunTwoWriters(t);
}

// A changed character inside a value is not told from another value: the file carries no check
// value, so that it stays a text one can edit by hand. The damages run are those that leave a
// file which does not read whole.
TEST_F(RegistryStore, DamagedValuesFileRefusesChangesAndIsLeftAsItIs) {
  // One long line, so that the first half ends inside it.
  ASSERT_TRUE(key_.SetString(u"Long", std::u16string(400, u'x')));
  storekit::DamageCase d;
  d.name = "registry file";
  d.files = {key_.Folder() + "/.values"};
  d.damages = {storekit::Damage::Truncated, storekit::Damage::Empty, storekit::Damage::Garbage,
               storekit::Damage::NotAFile};
  d.use = [&]() -> std::string {
    plat::RegKey k;
    if (!k.Open(plat::HKEY_CURRENT_USER, u"Software\\Kit", false)) return "open";
    if (k.SetDWord(u"Other", 1)) return {};
    return "set: " + plat::Utf16ToUtf8(plat::GetLastErrorText());
  };
  storekit::RunDamage(d);
}

class ProtectionKeyStore : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }  // the key in a file
  void TearDown() override { unsetenv("ZRS_PROTECT_HOME"); }
  std::string Home(const std::string& name) { return tmp_ / ("homes/" + name); }
  void UseHome(const std::string& name) { setenv("ZRS_PROTECT_HOME", Home(name).c_str(), 1); }
  static std::string Text(uint32_t v) { return "version " + std::to_string(v); }
  // The clear text of a sealed file under the current home; empty when it does not open.
  static std::string Open(const std::string& file) {
    std::string sealed, clear;
    if (!plat::ReadFileBytes(plat::Utf8ToUtf16(file), sealed) || !plat::UnprotectData(sealed, "kit", clear)) return {};
    return clear;
  }
  TTempFolder tmp_{"zrs_kit_protect"};
};

// Version v makes the master key of a home of its own and seals its text under it: the kill
// lands in the key's making as often as in the sealing.
TEST_F(ProtectionKeyStore, KilledWhileTheMasterKeyIsMadeLeavesAWholeKeyOrNone) {
  storekit::KillCase k;
  k.name = "data-protection key";
  k.write = [&](uint32_t v) {
    UseHome("h" + std::to_string(v));
    std::string sealed;
    return plat::ProtectData(Text(v), "kit", sealed) &&
           plat::WriteFileAtomic(plat::Utf8ToUtf16(tmp_ / ("sealed-" + std::to_string(v))), sealed, 0600);
  };
  k.read = [&]() -> std::optional<uint32_t> {
    uint32_t last = 0;  // the last home made (a writer killed at once leaves a number out)
    for (const auto& e : fs::directory_iterator(tmp_ / "homes"))
      last = std::max(last, static_cast<uint32_t>(std::stoul(e.path().filename().string().substr(1))));
    // The next use of the last home seals, with the key the writer made whole or a new one.
    UseHome("h" + std::to_string(last));
    std::string sealed;
    if (!plat::ProtectData("next", "kit", sealed)) return std::nullopt;
    if (fs::exists(tmp_ / ("sealed-" + std::to_string(last)))) {
      if (Open(tmp_ / ("sealed-" + std::to_string(last))) != Text(last)) return std::nullopt;
      return last;
    }
    // Killed before its text was sealed: the last text sealed still opens under its home.
    for (uint32_t v = last; v-- > 0;)
      if (fs::exists(tmp_ / ("sealed-" + std::to_string(v)))) {
        UseHome("h" + std::to_string(v));
        if (Open(tmp_ / ("sealed-" + std::to_string(v))) != Text(v)) return std::nullopt;
        return v;
      }
    return std::nullopt;
  };
  k.folders = {tmp_ / "homes"};
  storekit::RunKillRounds(k);
}

TEST_F(ProtectionKeyStore, TwoProcessesSealingFirstShareOneMasterKey) {
  storekit::TwoWriterCase t;
  t.name = "data-protection key";
  t.changes = 10;
  auto file = [&](int w, int i) { return tmp_ / ("sealed-" + std::to_string(i) + "-" + std::to_string(w)); };
  // Change i of both writers is the first use of home i: each would make a key.
  t.write = [&](int w, int i) -> std::string {
    UseHome("s" + std::to_string(i));
    std::string sealed;
    if (!plat::ProtectData(Text(static_cast<uint32_t>(w)), "kit", sealed)) return "seal";
    return plat::WriteFileAtomic(plat::Utf8ToUtf16(file(w, i)), sealed, 0600) ? "" : "write";
  };
  t.present = [&](int w, int i) {
    UseHome("s" + std::to_string(i));
    return Open(file(w, i)) == Text(static_cast<uint32_t>(w));
  };
  storekit::RunTwoWriters(t);
}

// The key file holds the key's digits only: a digit changed into another digit is another key,
// which nothing tells (what was sealed before names its key and does not open under it; nothing is
// replaced). The other damages leave a file that is no key.
TEST_F(ProtectionKeyStore, DamagedMasterKeyIsNeverReplacedAndSealingIsRefused) {
  UseHome("h");
  std::string sealed;
  ASSERT_TRUE(plat::ProtectData(Text(1), "kit", sealed));
  ASSERT_TRUE(plat::WriteFileAtomic(plat::Utf8ToUtf16(tmp_ / "sealed"), sealed, 0600));
  storekit::DamageCase d;
  d.name = "data-protection key";
  d.files = {plat::Utf16ToUtf8(plat::DataProtectionKeyFile())};
  d.damages = {storekit::Damage::Truncated, storekit::Damage::Empty, storekit::Damage::Garbage,
               storekit::Damage::NotAFile};
  d.use = [&]() -> std::string {
    std::string again;
    if (plat::ProtectData(Text(2), "kit", again)) return {};
    if (!Open(tmp_ / "sealed").empty()) return {};
    return "refused: " + plat::Utf16ToUtf8(plat::GetLastErrorText());
  };
  storekit::RunDamage(d);
  EXPECT_EQ(Open(tmp_ / "sealed"), Text(1));  // the file put back, the old seal opens
}

}  // namespace
