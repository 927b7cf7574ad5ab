// The on-screen keyboard stand-in and the framework's PIN entry that drives it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zrvk/zrvk.h"

// Qt's font and bus libraries keep caches for the life of the process; the keyboard build
// without Close cannot free its forms (the test keeps it loaded so that it is named here).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libQt6Gui.so\nleak:libQt6Core.so\n"
         "leak:no-Close/ZrVK.so\n";
}

namespace {

using ProbeFn = int32_t (*)(const char16_t*, int32_t, char16_t*, int32_t);

class Keyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zrs-zrvk-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZRS_ZRVK_SCRIPT", (dir_ + "/script").c_str(), 1);
    unsetenv("ZRS_PATH");
  }
  void TearDown() override {
    unsetenv("ZRS_ZRVK_SCRIPT");
    std::filesystem::remove_all(dir_);
  }
  void Script(const std::string& answers, const std::string& extra = "") {
    std::ofstream(dir_ + "/script") << answers << "log = " << dir_ << "/calls.log\n" << extra;
  }
  std::vector<std::string> Calls() {
    std::ifstream in(dir_ + "/calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // RequestPin through the probe library of a folder under bin/.
  int32_t RequestPin(const std::string& folder, std::u16string& pin, int32_t maxLen = -1) {
    const std::string path = std::string(ZRS_BIN_DIR) + (folder.empty() ? "" : "/zrvk-variants/" + folder) +
                             "/zrvk_pin_probe.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    if (!lib) return -1;
    auto probe = reinterpret_cast<ProbeFn>(dlsym(lib, "ProbeRequestPin"));
    char16_t buf[300] = {};
    std::copy(pin.begin(), pin.end(), buf);
    int32_t status = probe(u"SAFETECH SAFETOUCH 0 A1B2C3D4", maxLen, buf, 300);
    pin = buf;
    return status;
  }
  std::string dir_;
};

TEST_F(Keyboard, PinEntryCallsTheKeyboardInItsFixedOrder) {
  Script("answer = 0 1234\n");
  std::u16string pin = u"old";
  ASSERT_EQ(RequestPin("", pin), 0);
  EXPECT_EQ(pin, u"1234");
  const std::vector<std::string> want = {
      "NewForm",
      "SetParamData 101 1 \"Pin code for the key: SAFETECH SAFETOUCH 0 A1B2C3D4\" \"Pass\"",
      "SetParamData 109 255 (nil) \"Pass\"",
      "SetParamData 113 0 \"FALSE\" (nil)",
      "SetParamData 105 0 \"Password\" (nil)",
      "SetParamData 106 0 \"You may use system keyboard, but it is not recommended...\" (nil)",
      "Show -> 0",
      "GetInputValue \"Pass\" (nil) 0",
      "GetInputValue \"Pass\" buffer 4",
      "Close",
  };
  EXPECT_EQ(Calls(), want);
  for (const std::string& line : Calls()) EXPECT_EQ(line.find("1234\""), std::string::npos) << "the PIN is never logged";
}

TEST_F(Keyboard, AnswersComeInOrderAndACancelKeepsThePin) {
  Script("answer = 0 first\nanswer = 1\nanswer = 0 Пароль1\n");
  std::u16string pin;
  ASSERT_EQ(RequestPin("", pin), 0);
  EXPECT_EQ(pin, u"first");
  EXPECT_EQ(RequestPin("", pin), 1);
  EXPECT_EQ(pin, u"first");
  ASSERT_EQ(RequestPin("", pin, 4), 0);
  EXPECT_EQ(pin, u"Паро") << "the maximum length cuts the input";
  ASSERT_EQ(RequestPin("", pin), 0);
  EXPECT_EQ(pin, u"Пароль1") << "the last answer repeats";
}

TEST_F(Keyboard, MissingLibraryOrEntryPoints) {
  struct Case {
    std::string folder;
    int32_t status;
    bool closed;
  } cases[] = {
      {"missing", 1, false},         {"no-NewForm", 13, false},      {"no-SetParamData", 11, true},
      {"no-Show", 10, true},         {"no-GetInputValue", 13, true}, {"no-Close", 13, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    if (c.folder == "no-Close") {
      // Kept loaded for the leak report's sake (loaded earlier, it would also answer the
      // bare-name search of the "missing" case).
      ASSERT_NE(dlopen((std::string(ZRS_BIN_DIR) + "/zrvk-variants/no-Close/ZrVK.so").c_str(), RTLD_NOW | RTLD_LOCAL),
                nullptr);
    }
    std::filesystem::remove(dir_ + "/calls.log");
    Script("answer = 0 1234\n");
    std::u16string pin = u"kept";
    EXPECT_EQ(RequestPin(c.folder, pin), c.status);
    EXPECT_EQ(pin, u"kept");
    const auto calls = Calls();
    EXPECT_EQ(!calls.empty() && calls.back() == "Close", c.closed);
  }
}

// Without a display and without an answer script the keyboard could only refuse: it is not
// available, so that engines ask their next password source rather than report a cancel.
TEST_F(Keyboard, AKeyboardThatCannotBeShownIsNotAvailable) {
  const std::string path = std::string(ZRS_BIN_DIR) + "/zrvk_pin_probe.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto available = reinterpret_cast<int32_t (*)()>(dlsym(lib, "ProbeKeyboardAvailable"));
  ASSERT_NE(available, nullptr);
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    if (const char* s = getenv(v)) saved.emplace_back(v, s);
    unsetenv(v);
  }
  EXPECT_EQ(available(), 1) << "an answer script stands in for the user";
  unsetenv("ZRS_ZRVK_SCRIPT");
  EXPECT_EQ(available(), 0);
  std::u16string pin = u"kept";
  EXPECT_EQ(RequestPin("", pin), 1);
  EXPECT_EQ(pin, u"kept");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  EXPECT_EQ(available(), 1);
  unsetenv("QT_QPA_PLATFORM");
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
}

// The library itself: handles, parameters and the input length rule of zrvk.h.
TEST_F(Keyboard, FormsAndInputLengths) {
  void* lib = dlopen((std::string(ZRS_BIN_DIR) + "/ZrVK.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto newForm = reinterpret_cast<TZrVKNewForm>(dlsym(lib, "NewForm"));
  auto setParam = reinterpret_cast<TZrVKSetParamData>(dlsym(lib, "SetParamData"));
  auto show = reinterpret_cast<TZrVKShow>(dlsym(lib, "Show"));
  auto get = reinterpret_cast<TZrVKGetInputValue>(dlsym(lib, "GetInputValue"));
  auto close = reinterpret_cast<TZrVKClose>(dlsym(lib, "Close"));
  Script("answer = 0 secret\n");
  TZrVKForm f = newForm();
  int32_t len = 0;
  EXPECT_EQ(setParam(f, 777, 0, nullptr, nullptr), zrvk::kBadParameter);
  EXPECT_EQ(setParam(f, zrvk::kParamPrompt, 1, u"PIN:", u"Pass"), zrvk::kOk);
  EXPECT_EQ(get(f, u"Pass", nullptr, &len), zrvk::kCancelled) << "nothing entered before Show";
  EXPECT_EQ(show(f), zrvk::kOk);
  EXPECT_EQ(get(f, u"Other", nullptr, &len), zrvk::kBadParameter);
  ASSERT_EQ(get(f, u"Pass", nullptr, &len), zrvk::kOk);
  EXPECT_EQ(len, 6);
  char16_t buf[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  len = 5;
  EXPECT_EQ(get(f, u"Pass", buf, &len), zrvk::kBufferTooSmall);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(buf[0], u'x') << "nothing is written into a short buffer";
  EXPECT_EQ(get(f, u"Pass", buf, &len), zrvk::kOk);
  EXPECT_EQ(std::u16string(buf, 8), u"secretxx") << "no terminating zero is written";
  close(f);
  int dummy = 0;
  EXPECT_EQ(show(&dummy), zrvk::kBadForm);
  close(&dummy);  // not a form: ignored
}

// The real window, drawn on Qt's offscreen platform and saved as a picture before the answer.
TEST_F(Keyboard, WindowPicture) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Script("answer = 0 1234\n", "screenshot = " + dir_ + "/keyboard.png\n");
  std::u16string pin;
  ASSERT_EQ(RequestPin("", pin), 0);
  unsetenv("QT_QPA_PLATFORM");
  std::ifstream png(dir_ + "/keyboard.png", std::ios::binary);
  char magic[8] = {};
  png.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

}  // namespace
