// The store kit over the CryptoCom stand-in's key containers, on disk and in a token's folder:
// four objects replaced as one unit through a staging folder and a commit.
#include <filesystem>

#include "ccom_fixture.h"
#include "store_kit.h"
#include "token_tree.h"

using namespace ccomtest;

namespace {

namespace fs = std::filesystem;

// Where a container lies: its name for the library and the folder that holds its objects.
struct Place {
  const char* what;
  bool token;
};
const Place kPlaces[] = {{"disk", false}, {"token folder", true}};

class CcomStores : public CcomTest, public ::testing::WithParamInterface<Place> {
 protected:
  void SetUp() override {
    CcomTest::SetUp();
    if (GetParam().token) {
      ccom::CreateToken("ETOKEN", 2, "00123ABC", "kit", "1234");
      PasswordScript::answer = "1234";
      Lib().SetPasswordCallback(&PasswordScript::Callback);
    }
  }
  void TearDown() override {
    if (GetParam().token) Lib().CADB_token_logout("ETOKEN:/");
    CcomTest::TearDown();
  }
  std::string Path() { return GetParam().token ? "ETOKEN2:/0001" : TempPath("keys"); }
  std::string Folder() { return GetParam().token ? home_ + "/ETOKEN/2/0001" : TempPath("keys"); }
  std::string Name(const char* prefix) { return std::string(prefix) + " " + GetParam().what; }

  PSE_CTX* Context() {
    PSE_CTX* ctx = Lib().PSE_CTX_new();
    contexts_.push_back(ctx);
    Lib().PSE_CTX_set_path(ctx, Path().c_str(), -1);
    return ctx;
  }
  // count new sets of values for the container, not written; their master keys.
  std::vector<PSE_CTX*> Prepared(int count, std::vector<Bytes>& mkeys) {
    std::vector<PSE_CTX*> out;
    for (int i = 0; i < count; ++i) {
      PSE_CTX* ctx = Context();
      EXPECT_EQ(Lib().PSE_CTX_generate(ctx), 1) << Lib().LastError();
      mkeys.push_back(MasterKey(ctx));
      out.push_back(ctx);
    }
    return out;
  }
  Bytes MasterKey(PSE_CTX* ctx) {
    Bytes v(CCOM_PSE_MKEY_SIZE);
    int len = CCOM_PSE_MKEY_SIZE;
    if (Lib().PSE_CTX_get_mkey(ctx, v.data(), &len) != 1) return {};
    return v;
  }
  // The master key of the container as it reads now; empty when it does not.
  Bytes ReadMasterKey() {
    PSE_CTX* ctx = Lib().PSE_CTX_new();
    Lib().PSE_CTX_set_path(ctx, Path().c_str(), -1);
    Bytes m;
    if (Lib().PSE_CTX_read(ctx) == 1) m = MasterKey(ctx);
    Lib().PSE_CTX_free(ctx);
    return m;
  }
  std::string ErrorText(const char* what) { return std::string(what) + ": " + std::to_string(Lib().LastError()); }
};

// The first ten rounds are killed at each step of the rewrite in turn (the library's kill seam:
// four objects staged, the commit, four moves, the cleanup), the others at a random moment. A
// token's objects are sealed under its PIN (a slow key derivation): fewer random rounds there.
TEST_P(CcomStores, ContainerKilledWhileRewrittenOpensWithTheOldOrTheNewValues) {
  std::vector<Bytes> mkeys;
  std::vector<PSE_CTX*> sets = Prepared(3, mkeys);
  // Written once here: the children start logged in to the token, as this process is.
  ASSERT_EQ(Lib().PSE_CTX_write(sets[0]), 1);
  storekit::KillCase k;
  k.name = Name("CryptoCom container");
  k.rounds = GetParam().token ? 12 : 30;
  k.versions = 3;
  k.arm = [](int round) {
    if (round < 10) setenv("ZRS_CCOM_KILL", ("PSE_CTX_write=" + std::to_string(round + 1)).c_str(), 1);
  };
  k.write = [&](uint32_t v) { return Lib().PSE_CTX_write(sets[v % 3]) == 1; };
  k.read = [&]() -> std::optional<uint32_t> {
    Bytes m = ReadMasterKey();
    for (uint32_t i = 0; i < 3; ++i)
      if (!m.empty() && m == mkeys[i]) return i;
    return std::nullopt;
  };
  k.folders = {Folder()};
  storekit::RunKillRounds(k);
  // Nothing is left beside the container but its objects (and the token's own files).
  for (const auto& e : fs::directory_iterator(Folder())) EXPECT_FALSE(e.is_directory()) << e.path();
}

TEST_P(CcomStores, TwoProcessesRewritingOneContainerBothSucceedAndItOpens) {
  constexpr int kChanges = 8;
  std::vector<Bytes> mkeys;
  std::vector<PSE_CTX*> sets = Prepared(2 * kChanges, mkeys);
  ASSERT_EQ(Lib().PSE_CTX_write(sets[0]), 1);
  storekit::TwoWriterCase t;
  t.name = Name("CryptoCom container");
  t.changes = kChanges;
  t.write = [&](int w, int i) -> std::string {
    return Lib().PSE_CTX_write(sets[static_cast<size_t>(w * kChanges + i)]) == 1 ? "" : ErrorText("write");
  };
  t.verify = [&](const storekit::TwoWriterOutcome&) {
    // Written whole by one writer's last change, the one that committed last.
    const Bytes m = ReadMasterKey();
    EXPECT_TRUE(m == mkeys[kChanges - 1] || m == mkeys[2 * kChanges - 1]) << "the container does not open or is mixed";
    EXPECT_TRUE(storekit::TemporaryFiles({Folder()}).empty());
  };
  storekit::RunTwoWriters(t);
}

TEST_P(CcomStores, DamagedContainerObjectGivesAnErrorAndIsLeftAsItIs) {
  std::vector<Bytes> mkeys;
  std::vector<PSE_CTX*> sets = Prepared(1, mkeys);
  ASSERT_EQ(Lib().PSE_CTX_write(sets[0]), 1);
  storekit::DamageCase d;
  d.name = Name("CryptoCom container");
  for (const auto& e : fs::directory_iterator(Folder()))
    if (e.is_regular_file() && (GetParam().token ? e.path().filename().string().size() == 4
                                                 : e.path().extension() != ""))
      d.files.push_back(e.path());
  ASSERT_EQ(d.files.size(), 4u);
  d.use = [&]() -> std::string {
    PSE_CTX* ctx = Lib().PSE_CTX_new();
    Lib().PSE_CTX_set_path(ctx, Path().c_str(), -1);
    std::string err = Lib().PSE_CTX_read(ctx) == 1 ? "" : ErrorText("read");
    Lib().PSE_CTX_free(ctx);
    return err;
  };
  storekit::RunDamage(d);
}

INSTANTIATE_TEST_SUITE_P(Places, CcomStores, ::testing::ValuesIn(kPlaces),
                         [](const auto& info) { return info.param.token ? "Token" : "Disk"; });

}  // namespace
