// Key containers: their protection at rest, their passwords, copies between contexts and the
// entropy callback.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "ccom_fixture.h"
#include "token_tree.h"

namespace ccomtest {
namespace {

struct RandLog {
  std::vector<std::pair<int, int>> steps;
  std::vector<int> given;
};

int CCOM_API RecordingRandomizer(int c, int step, int from, void* u) {
  auto* log = static_cast<RandLog*>(u);
  log->steps.emplace_back(step, from);
  log->given.push_back(c);
  return c;
}

class PseTest : public CcomTest {
 protected:
  Bytes Value(PFN_PSE_CTX_get_value get, PSE_CTX* ctx, int size) {
    Bytes v(static_cast<size_t>(size));
    int len = size;
    EXPECT_EQ(get(ctx, v.data(), &len), 1);
    return v;
  }

  PSE_CTX* Open(const std::string& name) {
    const Api& L = Lib();
    PSE_CTX* ctx = L.PSE_CTX_new();
    contexts_.push_back(ctx);
    std::string path = TempPath(name);
    L.PSE_CTX_set_path(ctx, path.c_str(), -1);
    return ctx;
  }

  bool FolderContains(const std::string& folder, const Bytes& needle) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(TempPath(folder))) {
      if (!e.is_regular_file()) continue;
      Bytes content = ReadFile(std::filesystem::relative(e.path(), dir_).string());
      if (std::search(content.begin(), content.end(), needle.begin(), needle.end()) != content.end()) return true;
    }
    return false;
  }
};

TEST_F(PseTest, ContainerWithoutPasswordIsSealedUnderTheUsersKey) {
  const Api& L = Lib();
  PSE_CTX* ctx = NewDiskContainer("keys");
  Bytes mkey = Value(L.PSE_CTX_get_mkey, ctx, CCOM_PSE_MKEY_SIZE);
  Bytes kek = Value(L.PSE_CTX_get_kek, ctx, CCOM_PSE_KEK_SIZE);
  EXPECT_FALSE(FolderContains("keys", Bytes(kek.begin(), kek.begin() + 16)));
  EXPECT_FALSE(FolderContains("keys", Bytes(mkey.begin(), mkey.begin() + 16)));
  struct stat st{};
  ASSERT_EQ(stat((home_ + "/pse.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  PSE_CTX* again = Open("keys");
  ASSERT_EQ(L.PSE_CTX_read(again), 1) << L.LastError();
  EXPECT_EQ(Value(L.PSE_CTX_get_mkey, again, CCOM_PSE_MKEY_SIZE), mkey);

  // Another user (another home) cannot open it.
  setenv("ZRS_CCOM_HOME", (dir_ + "/other-home").c_str(), 1);
  PSE_CTX* stranger = Open("keys");
  EXPECT_EQ(L.PSE_CTX_read(stranger), 0);
  EXPECT_EQ(L.LastError(), uint32_t(CCOM_ERR_PSE_READ));
}

TEST_F(PseTest, ContainerWithPasswordOpensOnlyWithIt) {
  const Api& L = Lib();
  L.SetPasswordCallback(&PasswordScript::Callback);
  PasswordScript::answer = "correct horse";
  PSE_CTX* ctx = NewDiskContainer("keys");
  EXPECT_EQ(PasswordScript::lastNewFlag, 1);
  EXPECT_EQ(PasswordScript::lastPath, TempPath("keys"));
  Bytes kek = Value(L.PSE_CTX_get_kek, ctx, CCOM_PSE_KEK_SIZE);

  struct Case {
    const char* answer;
    bool callback;
    int result;
    uint32_t error;
  } cases[] = {
      {"wrong", true, 0, CCOM_ERR_PSE_READ},
      {"", true, 0, CCOM_ERR_CANCELLED},
      {"correct horse", false, 0, CCOM_ERR_ACCESS},
      {"correct horse", true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    L.SetPasswordCallback(c.callback ? &PasswordScript::Callback : nullptr);
    PasswordScript::answer = c.answer;
    PasswordScript::calls = 0;
    PSE_CTX* again = Open("keys");
    EXPECT_EQ(L.PSE_CTX_read(again), c.result);
    EXPECT_EQ(L.LastError(), c.error);
    EXPECT_EQ(PasswordScript::calls, c.callback ? 1 : 0);  // asked once per container
    if (c.result) {
      EXPECT_EQ(PasswordScript::lastNewFlag, 0);
      EXPECT_EQ(Value(L.PSE_CTX_get_kek, again, CCOM_PSE_KEK_SIZE), kek);
    }
  }
}

TEST_F(PseTest, CopiesMoveBetweenContextsAndMixedValuesAreRefused) {
  const Api& L = Lib();
  PSE_CTX* ctx = NewDiskContainer("keys");
  CCOM_OPAQUE_PRIV_KEY priv{};
  Bytes pub(65), pub2(65);
  int len = 65;
  ASSERT_EQ(L.ECGOST_generate_key(L.PSE_CTX_get_pse(ctx), CCOM_PARAMS_GOST2001_CPA, &priv, pub.data(), &len, 0), 1);

  auto copy = [&](bool spoil) {
    PSE_CTX* clone = L.PSE_CTX_new();
    contexts_.push_back(clone);
    Bytes kek = Value(L.PSE_CTX_get_kek, ctx, CCOM_PSE_KEK_SIZE);
    if (spoil) kek[3] ^= 1;
    Bytes masks = Value(L.PSE_CTX_get_masks, ctx, CCOM_PSE_MASKS_SIZE);
    Bytes rnd = Value(L.PSE_CTX_get_rand, ctx, CCOM_PSE_RAND_SIZE);
    Bytes mkey = Value(L.PSE_CTX_get_mkey, ctx, CCOM_PSE_MKEY_SIZE);
    EXPECT_EQ(L.PSE_CTX_set_kek(clone, kek.data(), int(kek.size())), 1);
    EXPECT_EQ(L.PSE_CTX_set_masks(clone, masks.data(), int(masks.size())), 1);
    EXPECT_EQ(L.PSE_CTX_set_rand(clone, rnd.data(), int(rnd.size())), 1);
    EXPECT_EQ(L.PSE_CTX_set_mkey(clone, mkey.data(), int(mkey.size())), 1);
    return clone;
  };
  PSE_CTX* clone = copy(false);
  ASSERT_EQ(L.PSE_CTX_read(clone), 1) << L.LastError();
  len = 65;
  ASSERT_EQ(L.ECGOST_generate_public_key(L.PSE_CTX_get_pse(clone), CCOM_PARAMS_GOST2001_CPA, &priv, pub2.data(),
                                         &len, 0), 1);
  EXPECT_EQ(pub2, pub);
  PSE_CTX* spoiled = copy(true);
  EXPECT_EQ(L.PSE_CTX_read(spoiled), 0);
  EXPECT_EQ(L.LastError(), uint32_t(CCOM_ERR_PSE_READ));

  // Sizes are exact; a short buffer learns the size.
  Bytes small(10);
  int n = int(small.size());
  EXPECT_EQ(L.PSE_CTX_get_mkey(ctx, small.data(), &n), 0);
  EXPECT_EQ(n, CCOM_PSE_MKEY_SIZE);
  EXPECT_EQ(L.PSE_CTX_set_kek(clone, small.data(), 10), 0);
  // An empty context has no values.
  PSE_CTX* empty = L.PSE_CTX_new();
  contexts_.push_back(empty);
  EXPECT_EQ(L.PSE_CTX_get_kek(empty, small.data(), &n), 0);
  EXPECT_EQ(L.PSE_CTX_read(empty), 0);
}

TEST_F(PseTest, EntropyCallbackIsCalledStepByStep) {
  const Api& L = Lib();
  RandLog log;
  PSE_CTX* ctx = Open("keys");
  ASSERT_EQ(L.PSE_CTX_set_rand_callback(ctx, &RecordingRandomizer), 1);
  ASSERT_EQ(L.PSE_CTX_set_rand_user_data(ctx, &log), 1);
  ASSERT_EQ(L.PSE_CTX_generate(ctx), 1);
  ASSERT_EQ(L.PSE_CTX_write(ctx), 1);
  EXPECT_EQ(log.steps, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  log.steps.clear();
  PSE_CTX* again = Open("keys");
  L.PSE_CTX_set_rand_callback(again, &RecordingRandomizer);
  L.PSE_CTX_set_rand_user_data(again, &log);
  ASSERT_EQ(L.PSE_CTX_read(again), 1);
  EXPECT_EQ(log.steps, (std::vector<std::pair<int, int>>{{1, 1}}));
  for (int c : log.given) EXPECT_TRUE(c >= 0 && c < 256);
  EXPECT_EQ(L.PSE_rand_inited(), 1);
  Bytes r(16);
  EXPECT_EQ(L.RAND_bytes(r.data(), 16), 16);
}

// A container rewritten in place and killed (kill -9) at every step of the rewrite, in a child
// process: afterwards it opens, with the old values or the new ones, never a mixture.
TEST_F(PseTest, AContainerKilledWhileRewrittenOpensWithOldOrNewValues) {
  const Api& L = Lib();
  PSE_CTX* old = NewDiskContainer("keys");
  const Bytes oldMkey = Value(L.PSE_CTX_get_mkey, old, CCOM_PSE_MKEY_SIZE);
  bool sawOld = false, sawNew = false;
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    ASSERT_LT(step, 100);
    // The new values, made here and written over the container by the child.
    PSE_CTX* next = Open("keys");
    ASSERT_EQ(L.PSE_CTX_generate(next), 1);
    const Bytes newMkey = Value(L.PSE_CTX_get_mkey, next, CCOM_PSE_MKEY_SIZE);
    const Bytes before = Value(L.PSE_CTX_get_mkey, [&] {
      PSE_CTX* c = Open("keys");
      EXPECT_EQ(L.PSE_CTX_read(c), 1) << L.LastError();
      return c;
    }(), CCOM_PSE_MKEY_SIZE);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("ZRS_CCOM_KILL", ("PSE_CTX_write=" + std::to_string(step)).c_str(), 1);
      _exit(L.PSE_CTX_write(next) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

    PSE_CTX* after = Open("keys");
    ASSERT_EQ(L.PSE_CTX_read(after), 1) << L.LastError();
    const Bytes now = Value(L.PSE_CTX_get_mkey, after, CCOM_PSE_MKEY_SIZE);
    EXPECT_TRUE(now == before || now == newMkey);
    sawOld = sawOld || now == before;
    sawNew = sawNew || (killed && now == newMkey);
    if (!killed) {
      EXPECT_EQ(now, newMkey);
      break;  // every step was tried
    }
  }
  EXPECT_TRUE(sawOld);
  EXPECT_TRUE(sawNew);  // a kill after the commit still gives the new container
  EXPECT_NE(oldMkey, Bytes());
  // Nothing is left beside the container but its four objects.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(TempPath("keys"))) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kek.opq", "masks.db3", "mk.db3", "rand.opq"}));
}

// With the usual umask and a key folder already there at 0755, the container's objects are the
// user's only.
TEST_F(PseTest, ContainerObjectsAreTheUsersOnly) {
  const mode_t oldMask = ::umask(022);
  std::filesystem::create_directories(TempPath("keys"));
  std::filesystem::permissions(TempPath("keys"), std::filesystem::perms(0755));
  NewDiskContainer("keys");
  NewDiskContainer("keys");  // written again over the first
  NewDiskContainer("new/keys");
  for (const char* f : {"keys/kek.opq", "keys/masks.db3", "keys/mk.db3", "keys/rand.opq", "new/keys/kek.opq"}) {
    struct stat st{};
    ASSERT_EQ(stat(TempPath(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  struct stat st{};
  ASSERT_EQ(stat(TempPath("new/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::umask(oldMask);
}

TEST_F(PseTest, MissingOrDamagedContainerFails) {
  const Api& L = Lib();
  PSE_CTX* ctx = Open("nothing-here");
  EXPECT_EQ(L.PSE_CTX_read(ctx), 0);
  EXPECT_EQ(L.LastError(), uint32_t(CCOM_ERR_PSE_READ));
  NewDiskContainer("keys");
  Bytes mk = ReadFile("keys/mk.db3");
  mk[mk.size() / 2] ^= 1;
  WriteFile("keys/mk.db3", mk);
  PSE_CTX* damaged = Open("keys");
  EXPECT_EQ(L.PSE_CTX_read(damaged), 0);
  EXPECT_EQ(L.LastError(), uint32_t(CCOM_ERR_PSE_READ));
  const char* errors = L.ERR_get_errors();
  ASSERT_NE(errors, nullptr);
  EXPECT_NE(std::string(errors).find("PSE_CTX_read"), std::string::npos);
  L.CCLIB_mem_free(const_cast<char*>(errors));
}

}  // namespace
}  // namespace ccomtest
