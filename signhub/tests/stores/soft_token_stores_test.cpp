// The store kit over the soft PKCS#11 token: its state file (the token key wrapped under each
// PIN, the PIN tries) and one file per object, private ones sealed under the token key.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "pkcs11/pkcs11_consts.h"
#include "store_kit.h"
#include "testsupport/library.h"
#include "testsupport/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using zrs::testsupport::TTempFolder;

constexpr const char* kSoPin = "87654321";
const std::string kPins[2] = {"12345678", "24681357"};

CK_UTF8CHAR_PTR U(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

class SoftTokenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZRS_PKCS11_HOME", tmp_.Path().c_str(), 1);
    unsetenv("ZRS_PKCS11_FAIL");
    // A PIN's key derivation made quick: the kit runs many logins.
    tmp_.Write("slots.conf", "[slot]\nreader = SAFETECH SAFETOUCH 0\nserial = 00000000C1D2\nlabel = Kit\n"
                             "pin-tries = 3\nkdf-iterations = 1000\n");
    static void* lib = dlopen(zrs::testsupport::BinFile("rtPKCS11ECP.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    ASSERT_EQ(get(&f_), CKR_OK);
    if (f_->C_Initialize(nullptr) == CKR_CRYPTOKI_ALREADY_INITIALIZED) Restart();
    char label[32];
    std::memset(label, ' ', sizeof label);
    ASSERT_EQ(f_->C_InitToken(0, U(kSoPin), 8, reinterpret_cast<CK_UTF8CHAR_PTR>(label)), CKR_OK);
    CK_SESSION_HANDLE h = Session();
    ASSERT_EQ(f_->C_Login(h, CKU_SO, U(kSoPin), 8), CKR_OK);
    ASSERT_EQ(f_->C_InitPIN(h, U(kPins[0]), 8), CKR_OK);
    f_->C_CloseSession(h);
  }
  void TearDown() override { f_->C_Finalize(nullptr); }
  // The library reads the token's files again, as a new process would.
  void Restart() {
    f_->C_Finalize(nullptr);
    f_->C_Initialize(nullptr);
  }
  CK_SESSION_HANDLE Session() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  // A logged-in session; 0 when the PIN is refused.
  CK_SESSION_HANDLE LoggedIn(const std::string& pin = kPins[0]) {
    CK_SESSION_HANDLE h = Session();
    CK_RV rv = f_->C_Login(h, CKU_USER, U(pin), pin.size());
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return h;
    f_->C_CloseSession(h);
    return 0;
  }
  // A private data object labelled label; the error text, empty when made.
  std::string MakeObject(CK_SESSION_HANDLE h, const std::string& label) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string value = "value of " + label;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_PRIVATE, &yes, sizeof yes},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE o = 0;
    CK_RV rv = f_->C_CreateObject(h, t, 5, &o);
    return rv == CKR_OK ? "" : "C_CreateObject: " + std::to_string(rv);
  }
  // The labels of the private data objects whose values read whole.
  std::vector<std::string> Labels(CK_SESSION_HANDLE h) {
    std::vector<std::string> out;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    if (f_->C_FindObjectsInit(h, t, 1) != CKR_OK) return out;
    CK_OBJECT_HANDLE objs[512];
    CK_ULONG n = 0;
    f_->C_FindObjects(h, objs, 512, &n);
    f_->C_FindObjectsFinal(h);
    for (CK_ULONG i = 0; i < n; ++i) {
      char label[64] = {}, value[128] = {};
      CK_ATTRIBUTE a[] = {{CKA_LABEL, label, sizeof label - 1}, {CKA_VALUE, value, sizeof value - 1}};
      if (f_->C_GetAttributeValue(h, objs[i], a, 2) != CKR_OK) continue;
      std::string l(label, a[0].ulValueLen);
      if (std::string(value, a[1].ulValueLen) == "value of " + l) out.push_back(l);
    }
    return out;
  }
  // Every object file of the token's folder.
  std::vector<std::string> ObjectFiles() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(tmp_.Path()))
      if (e.is_regular_file() && e.path().parent_path().filename() == "objects") out.push_back(e.path());
    return out;
  }
  std::string TokenFolder() {
    for (auto& e : fs::recursive_directory_iterator(tmp_.Path()))
      if (e.is_regular_file() && e.path().filename() == "state") return e.path().parent_path();
    return {};
  }

  TTempFolder tmp_{"zrs_kit_token"};
  CK_FUNCTION_LIST* f_ = nullptr;
};

// Version v is a new private object labelled v: the token then holds every object up to the last
// made or the one being made, each whole (an object file that does not read is left out).
TEST_F(SoftTokenStore, KilledWhileAnObjectIsMadeHoldsEveryObjectWhole) {
  storekit::KillCase k;
  k.name = "soft token objects";
  k.rounds = 15;
  CK_SESSION_HANDLE h = LoggedIn();
  ASSERT_NE(h, 0u);
  k.write = [&](uint32_t v) { return MakeObject(h, std::to_string(v)).empty(); };
  k.read = [&]() -> std::optional<uint32_t> {
    Restart();
    CK_SESSION_HANDLE r = LoggedIn();
    if (!r) return std::nullopt;
    const auto labels = Labels(r);
    h = r;  // the next round's writer works on this session
    if (labels.size() != ObjectFiles().size()) {
      ADD_FAILURE() << "an object file does not read whole";
      return std::nullopt;
    }
    uint32_t last = 0;
    for (const auto& l : labels) last = std::max(last, static_cast<uint32_t>(std::stoul(l)));
    return last;
  };
  k.folders = {TokenFolder()};
  storekit::RunKillRounds(k);
}

// Version v is the user PIN changed to kPins[v % 2]: the token then opens with one of the two
// PINs and its private objects read under it.
TEST_F(SoftTokenStore, KilledWhileThePinChangesOpensWithTheOldOrTheNewPin) {
  {
    CK_SESSION_HANDLE h = LoggedIn();
    ASSERT_TRUE(MakeObject(h, "kept").empty());
    f_->C_Logout(h);
    f_->C_CloseSession(h);
  }
  std::string current = kPins[0];  // as the child sees it: set by the last read
  storekit::KillCase k;
  k.name = "soft token PIN";
  k.rounds = 15;
  k.versions = 2;
  k.write = [&](uint32_t v) {
    CK_SESSION_HANDLE h = Session();
    const std::string& next = kPins[v % 2];
    CK_RV rv = f_->C_SetPIN(h, U(current), current.size(), U(next), next.size());
    f_->C_CloseSession(h);
    if (rv == CKR_OK) current = next;
    return rv == CKR_OK;
  };
  k.read = [&]() -> std::optional<uint32_t> {
    Restart();
    for (uint32_t i = 0; i < 2; ++i)
      if (CK_SESSION_HANDLE h = LoggedIn(kPins[i])) {
        const auto labels = Labels(h);
        f_->C_Logout(h);
        f_->C_CloseSession(h);
        if (labels != std::vector<std::string>{"kept"}) return std::nullopt;
        current = kPins[i];
        return i;
      }
    return std::nullopt;
  };
  k.folders = {TokenFolder()};
  storekit::RunKillRounds(k);
}

TEST_F(SoftTokenStore, TwoProcessesMakingObjectsKeepEveryOne) {
  storekit::TwoWriterCase t;
  t.name = "soft token objects";
  t.changes = 8;
  CK_SESSION_HANDLE session = 0;
  t.prepare = [&](int) { session = LoggedIn(); };
  auto label = [](int w, int i) { return "w" + std::to_string(w) + "-" + std::to_string(i); };
  t.write = [&](int w, int i) { return MakeObject(session, label(w, i)); };
  std::vector<std::string> labels;
  t.present = [&](int w, int i) {
    if (labels.empty()) {
      Restart();
      labels = Labels(LoggedIn());
    }
    return std::count(labels.begin(), labels.end(), label(w, i)) == 1;
  };
  storekit::RunTwoWriters(t);
}

// The state file holds the token key wrapped under each PIN with no check value of its own: a
// changed byte of a wrap reads as a wrong PIN (a try is counted, as for one). The other damages
// leave a file that is no token state; an object file is sealed, so any change of it is told.
TEST_F(SoftTokenStore, DamagedStateOrObjectFileGivesAnErrorAndIsLeftAsItIs) {
  {
    CK_SESSION_HANDLE h = LoggedIn();
    ASSERT_TRUE(MakeObject(h, "kept").empty());
  }
  auto use = [&]() -> std::string {
    Restart();
    CK_SESSION_HANDLE h = LoggedIn();
    if (!h) return "login refused";
    return Labels(h) == std::vector<std::string>{"kept"} ? "" : "the object does not read";
  };
  storekit::DamageCase state;
  state.name = "soft token state";
  state.files = {TokenFolder() + "/state"};
  state.damages = {storekit::Damage::Truncated, storekit::Damage::Empty, storekit::Damage::Garbage,
                   storekit::Damage::NotAFile};
  state.use = use;
  storekit::RunDamage(state);
  storekit::DamageCase objects;
  objects.name = "soft token objects";
  objects.files = ObjectFiles();
  ASSERT_EQ(objects.files.size(), 1u);
  objects.use = use;
  storekit::RunDamage(objects);
}

}  // namespace
