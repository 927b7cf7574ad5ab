// A new password for a disk key (ExportObject kind 49): the key opens with the new password
// only; every failure on the way (a cancelled or wrong password, an empty new one, a side
// directory that cannot be written) leaves the old key files as they were and no side
// directory behind; a location other than "DISK:" is refused without asking anything.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capi_identities.h"
#include "ce_capi2.h"
#include "key_containers.h"
#include "operation_callbacks.h"
#include "platform/library.h"
#include "platform/text.h"
#include "testsupport/temp_folder.h"

namespace zrs {
namespace {

using namespace capitest;

// The answers of the password prompts, by the prompt's first words; every prompt is recorded.
struct TAnswers {
  // The defaults describe a change that succeeds: current is the password the master key was made
  // with, and fresh equals confirm. A test alters just the field whose effect it checks.
  std::u16string current = u"Old-1", fresh = u"New-2", confirm = u"New-2";
  bool cancelCurrent = false, cancelFresh = false;
  std::vector<std::u16string> prompts;
};
// The callback has no context argument, so it finds its answers through this pointer. SetUp points
// it at the fixture's answers, Open swaps it for one call and TearDown clears it. Answer
// dereferences it unchecked, so no prompt may come while it is null.
TAnswers* gAnswers = nullptr;

// Chooses the answer by how the prompt begins: "Задайте" takes the new password, "Подтвердите" its
// confirmation, and other text, a null prompt included, the current password. Returns 1 with a
// terminated string in buf, or 0 as a cancelled prompt.
plat::BOOL32 ZRS_STDCALL Answer(const char16_t* prompt, char16_t* buf, int32_t size) {
  const std::u16string p = prompt ? prompt : u"";
  gAnswers->prompts.push_back(p);
  const std::u16string* value = &gAnswers->current;
  bool cancel = gAnswers->cancelCurrent;
  if (p.rfind(u"Задайте", 0) == 0) {
    value = &gAnswers->fresh;
    cancel = gAnswers->cancelFresh;
  } else if (p.rfind(u"Подтвердите", 0) == 0) {
    value = &gAnswers->confirm;
    // Without this reset the confirmation would inherit cancelCurrent, which the variable started
    // with.
    cancel = false;
  }
  // size has to cover the terminating zero too: the five characters of "Old-1" need a size of at
  // least 6. A longer answer counts as cancelled and buf stays unwritten.
  if (cancel || int32_t(value->size()) >= size) return 0;
  std::copy(value->begin(), value->end(), buf);
  buf[value->size()] = 0;
  return 1;
}

// Making a key pair is done once per suite; each test then works on copies, so a changed password
// never reaches the next test. Change runs the engine's whole operation with its prompts, while
// Open checks the resulting files by opening the key directly, without an engine.
class KeyPassword : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<testsupport::TTempFolder>("winprov-kpw");
    // The provider's home and its consent setting are in place before the library is loaded and
    // the first key is made.
    setenv("ZRS_CAPI_HOME", (tmp_->Path() + "/capi").c_str(), 1);
    // The user consents to self-signed certificates becoming trusted roots.
    tmp_->Write("capi/capi.ini", "[Consent]\nRoot=yes\n");
    kept_ = plat::LoadLibrary(plat::GetSelfModuleDir() + u"crypt32.dll");
    ASSERT_NE(kept_, nullptr);
    maker_ = new TIdentityMaker(tmp_->Path());
    // One key pair serves every test: each copies its files into a folder of its own.
    user_ = maker_->MakeDiskKey(kRsa, tmp_->Path() + "/master", u"Disk User", "0x4001", "Old-1");
    // certDer holds the path of the certificate file, not its bytes. The name derived from it is
    // the common stem of the .key and .mk files.
    name_ = maker_->PublicKeyName(user_.certDer);
  }
  static void TearDownTestSuite() {
    // The cache goes first, while the maker and the temporary folder it was used with still exist.
    FreeCryptoAPICache();
    delete maker_;
    maker_ = nullptr;
    user_ = TIdentity{};
    tmp_.reset();
  }
  void SetUp() override {
    gAnswers = &answers_;
    // The running test's name gives the folder, so this works only from within a test, not from
    // the suite's setup.
    dir_ = tmp_->Path() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    for (const char* ext : {".key", ".mk"})
      std::filesystem::copy_file(tmp_->Path() + "/master/" + name_ + ext, dir_ + "/" + name_ + ext);
  }
  // answers_ dies with the fixture, so the pointer must not outlive it. The script variable is
  // cleared here as well because a failed ASSERT leaves the keyboard test before its own unsetenv.
  void TearDown() override {
    gAnswers = nullptr;
    unsetenv("ZRS_ZRVK_SCRIPT");
  }

  // With withCallback false the engine gets no password callback, and its prompts go to the
  // on-screen keyboard.
  std::unique_ptr<TCryptoAPI20Engine> Engine(const std::u16string& location, bool withCallback = true) {
    auto e = std::make_unique<TCryptoAPI20Engine>();
    Set(*e, cpProvider, kRsa.provider);
    Set(*e, cpUserCertFile, plat::Utf8ToUtf16(user_.certDer));
    Set(*e, cpCADir, plat::Utf8ToUtf16(tmp_->Path()));
    Set(*e, cpContainerNameLocation, location);
    if (withCallback) e->SetPasswordRequestEx(Answer);
    return e;
  }
  static void Set(TCryptoEngine& e, int32_t n, std::u16string_view v) {
    // The cp constants count from zero and SetCryptoParamValue from one, hence n + 1. A failed
    // ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(e.SetCryptoParamValue(n + 1, std::u16string(v).c_str()), 0) << n;
  }
  std::u16string Disk() const { return u"DISK:" + plat::Utf8ToUtf16(dir_); }
  // Kind 49 is passed with no buffer and size 0, since the result is the rewritten key files. The
  // return value is the operation's code, 0 for success.
  int32_t Change(TCryptoAPI20Engine& e) {
    int32_t size = 0;
    return e.ExportKeyNewPassword(49, nullptr, 0, 0, nullptr, size);
  }
  // The key files opened with this password: 0, or the code of the disk-key opening.
  int32_t Open(const std::u16string& password) {
    // A separate set of answers keeps this probe's prompt out of answers_.prompts. The first test
    // relies on it: it calls Open before Change and still expects exactly three prompts.
    TAnswers once;
    once.current = password;
    TAnswers* saved = gAnswers;
    gAnswers = &once;
    TOperationCallbacks cb;
    cb.extended = Answer;
    // No engine is involved here, so the scope makes Answer the active callback until the function
    // returns.
    TOperationCallbackScope scope(cb);
    TCryptoAPI20_DLL dll(kRsa.provider);
    Bytes der = ReadBytes(user_.certDer);
    PCCERT_CONTEXT cert = dll.Crypt()->CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), DWORD(der.size()));
    DWORD spec = 0;
    HCRYPTPROV prov = 0;
    std::u16string container;
    int32_t r = CheckAndAcquireContextDisk(dll, cert, plat::Utf8ToUtf16(dir_), false, spec, prov, container);
    // prov stays 0 when the opening failed, and then there is no context to release.
    if (prov) dll.Advapi()->CryptReleaseContext(prov, 0);
    dll.Crypt()->CertFreeCertificateContext(cert);
    // Restored before returning, because once is a local and the pointer would dangle.
    gAnswers = saved;
    return r;
  }
  // Lists every entry of the test's folder, directories included, so a leftover "new" or "bak"
  // shows up. Directory iteration has no fixed order, hence the sort. Each name is followed by a
  // space, the last one too.
  std::string Files() const {
    std::vector<std::string> names;
    for (auto& f : std::filesystem::directory_iterator(dir_)) names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string s;
    for (auto& n : names) s += n + " ";
    return s;
  }
  // Has the exact form Files() returns for an untouched folder: .key sorts before .mk, and the
  // trailing space is kept.
  std::string KeyFiles() const { return name_ + ".key " + name_ + ".mk "; }
  Bytes Content(const char* ext) const { return ReadBytes(dir_ + "/" + name_ + ext); }

  static inline std::unique_ptr<testsupport::TTempFolder> tmp_;
  static inline plat::HMODULE kept_ = nullptr;
  static inline TIdentityMaker* maker_ = nullptr;
  static inline TIdentity user_;
  static inline std::string name_;
  TAnswers answers_;
  std::string dir_;
};

TEST_F(KeyPassword, TheKeyOpensWithTheNewPasswordOnly) {
  ASSERT_EQ(Open(u"Old-1"), 0);
  auto e = Engine(Disk());
  ASSERT_EQ(Change(*e), 0);
  // The old password was asked for, then the new one twice.
  ASSERT_EQ(answers_.prompts.size(), 3u);
  // rfind with position 0 tests for a prefix. The line break in it pins that the first line ends
  // right after the user's name.
  EXPECT_EQ(answers_.prompts[0].rfind(u"Введите старый пароль для ключей Disk User\r\n", 0), 0u);
  EXPECT_EQ(answers_.prompts[1].rfind(u"Задайте новый пароль для ключей Disk User", 0), 0u);
  EXPECT_EQ(answers_.prompts[2].rfind(u"Подтвердите ввод нового пароля для ключей Disk User", 0), 0u);
  EXPECT_EQ(Files(), KeyFiles()) << "no side directory stays";
  EXPECT_EQ(Open(u"New-2"), 0);
  // 99 is the code the failure table below expects for a wrong password too.
  EXPECT_EQ(Open(u"Old-1"), 99);
}

TEST_F(KeyPassword, FailuresLeaveTheOldKeyAsItWas) {
  // Read once before the loop: each case must leave these very bytes, so all the cases can share
  // one folder.
  const Bytes key = Content(".key"), mk = Content(".mk");
  // The last two cases put a plain file where a directory has to be created. The codes tell the
  // stages apart: 89 for the side directory "new", 6 for the backup directory "bak".
  struct TCase {
    const char* what;
    void (*prepare)(TAnswers&, const std::string& dir);
    int32_t rc;
    // Written with the trailing space, since it is appended to KeyFiles() and compared with
    // Files(). "new" and "bak" sort after the key files only if the stem sorts before them.
    std::string extra;  // a file of the test's own that stays
  } cases[] = {
      {"current password cancelled", [](TAnswers& a, const std::string&) { a.cancelCurrent = true; }, 92, ""},
      {"wrong current password", [](TAnswers& a, const std::string&) { a.current = u"Wrong"; }, 99, ""},
      {"new password cancelled", [](TAnswers& a, const std::string&) { a.cancelFresh = true; }, 92, ""},
      {"empty new password", [](TAnswers& a, const std::string&) { a.fresh = a.confirm = u""; }, 23, ""},
      {"side directory cannot be made",
       [](TAnswers&, const std::string& d) { std::ofstream(d + "/new") << "in the way"; }, 89, "new "},
      {"backup directory cannot be made",
       [](TAnswers&, const std::string& d) { std::ofstream(d + "/bak") << "in the way"; }, 6, "bak "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigned in place, so gAnswers still points at the right object.
    answers_ = TAnswers{};
    c.prepare(answers_, dir_);
    auto e = Engine(Disk());
    EXPECT_EQ(Change(*e), c.rc);
    EXPECT_EQ(Content(".key"), key);
    EXPECT_EQ(Content(".mk"), mk);
    EXPECT_EQ(Files(), KeyFiles() + c.extra);
    EXPECT_EQ(Open(u"Old-1"), 0);
    // The blocking file has to go before the next case, which would otherwise fail for the wrong
    // reason. Removing a file that isn't there is no error.
    std::filesystem::remove(dir_ + "/new");
    std::filesystem::remove(dir_ + "/bak");
  }
}

TEST_F(KeyPassword, OnlyDiskKeysTakeAPassword) {
  // The check covers both spellings of the system location, an empty one and a fixed name. All
  // give 98.
  for (const std::u16string location : {u"SYS_REF", u"sys_ref", u"", u"FIXED_NAME:x"}) {
    auto e = Engine(location);
    EXPECT_EQ(Change(*e), 98);
  }
  EXPECT_TRUE(answers_.prompts.empty());
  auto e = Engine(Disk());
  // Even a disk location is refused, with 20, when the UID location is empty, and this too happens
  // before the first prompt.
  Set(*e, cpUIDLocation, u"");
  EXPECT_EQ(Change(*e), 20);
  EXPECT_TRUE(answers_.prompts.empty());
}

TEST_F(KeyPassword, AKeyWithoutPasswordGetsOne) {
  // The key gets a subfolder of its own, apart from the copies SetUp made, and an empty password.
  TIdentity plain = maker_->MakeDiskKey(kRsa, dir_ + "/plain", u"Plain User", "0x4002", "");
  const std::string name = maker_->PublicKeyName(plain.certDer);
  auto e = Engine(u"DISK:" + plat::Utf8ToUtf16(dir_ + "/plain"));
  // Engine() has set the shared user's certificate; this replaces it with the one that belongs to
  // the key in "plain".
  Set(*e, cpUserCertFile, plat::Utf8ToUtf16(plain.certDer));
  ASSERT_EQ(Change(*e), 0);
  // Nothing was asked for the old key; the mask file is new.
  ASSERT_EQ(answers_.prompts.size(), 2u);
  EXPECT_EQ(answers_.prompts[0].rfind(u"Задайте новый пароль", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/plain/" + name + ".mk"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/plain/new"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/plain/bak"));
}

TEST_F(KeyPassword, TheOnScreenKeyboardAnswersWithoutCallbacks) {
  // Both files lie one level above the test's folder, so they don't mix with the key files.
  const std::string script = dir_ + "/../" + "zrvk-script.txt", log = dir_ + "/../zrvk.log";
  std::filesystem::remove(log);
  // The answers are used in the order of the prompts: the old password, the new one, its
  // confirmation. Code 0 accepts the text after it.
  std::ofstream(script) << "log = " << log << "\nanswer = 0 Old-1\nanswer = 0 Via-Keyboard\nanswer = 0 Via-Keyboard\n";
  setenv("ZRS_ZRVK_SCRIPT", script.c_str(), 1);
  auto e = Engine(Disk(), false);
  ASSERT_EQ(Change(*e), 0);
  unsetenv("ZRS_ZRVK_SCRIPT");
  EXPECT_EQ(Open(u"Via-Keyboard"), 0);
  // A keyboard that is closed unanswered cancels: the key stays as it is.
  std::filesystem::remove(log);
  std::ofstream(script) << "log = " << log << "\nanswer = 1\n";
  setenv("ZRS_ZRVK_SCRIPT", script.c_str(), 1);
  // Read after the first change, so the comparison is with the key under "Via-Keyboard", not with
  // the original copy.
  const Bytes key = Content(".key");
  // The same engine runs again with the new script and gives 92, the code of a prompt cancelled
  // through the callback.
  EXPECT_EQ(Change(*e), 92);
  EXPECT_EQ(Content(".key"), key);
}

}  // namespace
}  // namespace zrs
