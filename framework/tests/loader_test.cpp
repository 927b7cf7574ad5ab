#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "framework/debug_log.h"
#include "framework/exceptions.h"
#include "framework/ext_libs.h"
#include "framework/zr_sys_tools.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "testsupport/debug_log.h"
#include "testsupport/temp_folder.h"

namespace fs = std::filesystem;
using plat::HMODULE;

namespace {

using Log1 = zrs::testsupport::TDebugLogCollector<1>;
using Log2 = zrs::testsupport::TDebugLogCollector<2>;
constexpr auto Callback1 = &Log1::Sink;
constexpr auto Callback2 = &Log2::Sink;

using SetCb = void(ZRS_STDCALL*)(zrs::TCryptDebugCallBackProc);
using LoadFn = void*(ZRS_STDCALL*)(const char16_t*);
using LogFn = void(ZRS_STDCALL*)(const char16_t*);
using RootFn = int(ZRS_STDCALL*)(const char16_t*);
using IdFn = int(ZRS_STDCALL*)();

// Library A as a caller would see it, loaded by full path from the program's folder.
struct LibA {
  HMODULE h = plat::LoadLibrary(plat::GetExeDir() + u"dbgtest_a.so");
  SetCb setCallback = reinterpret_cast<SetCb>(plat::GetProcAddress(h, "SetCryptDebugCallBackProc"));
  LoadFn load = reinterpret_cast<LoadFn>(plat::GetProcAddress(h, "LibALoad"));
  LogFn log = reinterpret_cast<LogFn>(plat::GetProcAddress(h, "LibALog"));
  RootFn setRoot = reinterpret_cast<RootFn>(plat::GetProcAddress(h, "LibASetRoot"));
};

template <typename Fn>
Fn Bind(void* module, const char* name) {
  return reinterpret_cast<Fn>(plat::GetProcAddress(module, name));
}

std::u16string U(const std::string& s) { return plat::Utf8ToUtf16(s); }

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(a_.h, nullptr);
    ASSERT_TRUE(a_.setCallback && a_.load && a_.log && a_.setRoot);
    Log1::Take();
    Log2::Take();
  }
  LibA a_;
};

}  // namespace

TEST_F(LoaderTest, LoadingLogsEveryStepAndPassesTheCallback) {
  a_.setCallback(Callback1);
  EXPECT_EQ(Log1::Take(), std::vector<std::u16string>{u"SetCryptDebugCallBackProc to : " + plat::GetExeDir() + u"dbgtest_a.so"});

  void* b = a_.load(u"dbgtest_b");
  ASSERT_NE(b, nullptr);
  const std::u16string bin = plat::GetExeDir();
  const std::u16string full = bin + u"dbgtest_b.so";
  const std::u16string handle = U(std::to_string(reinterpret_cast<uintptr_t>(b)));
  std::vector<std::u16string> expected = {
      u"Start exec LoadLibrary: dbgtest_b",
      u"Check Library dbgtest_b is loaded",
      u"Library \"dbgtest_b\" not loaded yet. System error 126. The specified module could not be found.",
      u"Try LoadLibrary near self: " + bin + u"dbgtest_b",
      u"SetCryptDebugCallBackProcToLib to: " + full,
      u"SetCryptDebugCallBackProc to : " + full,  // B logs its new callback
      u"Library " + bin + u"dbgtest_b loaded Handle: " + handle + u" FullName: \"" + full + u"\" version: 1.0.0.0",
  };
  EXPECT_EQ(Log1::Take(), expected);

  // B logs through A's callback; a new callback in A reaches B; nil silences both.
  auto bLog = Bind<LogFn>(b, "LibBLog");
  bLog(u"from B");
  EXPECT_EQ(Log1::Take(), std::vector<std::u16string>{u"from B"});
  a_.setCallback(Callback2);
  bLog(u"again");
  a_.log(u"from A");
  auto log2 = Log2::Take();
  EXPECT_EQ(std::count(log2.begin(), log2.end(), u"again"), 1);
  EXPECT_EQ(std::count(log2.begin(), log2.end(), u"from A"), 1);
  EXPECT_TRUE(Log1::Take().empty());
  a_.setCallback(nullptr);
  bLog(u"silent");
  a_.log(u"silent");
  EXPECT_TRUE(Log1::Take().empty());
  EXPECT_TRUE(Log2::Take().empty());

  // A second load finds B loaded and registers it only once.
  a_.setCallback(Callback1);
  Log1::Take();
  void* again = a_.load(u"dbgtest_b.dll");
  EXPECT_EQ(again, b);
  auto log = Log1::Take();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2], u"Library dbgtest_b.dll already loaded Handle: " + handle + u" FullName: \"" + full +
                        u"\" version: 1.0.0.0");
  a_.setCallback(Callback2);
  EXPECT_EQ(Log2::Take().size(), 2u);  // A's and B's line, B once
  a_.setCallback(nullptr);
}

TEST_F(LoaderTest, ModuleLoadedElsewhereIsReusedWithoutTheCallback) {
  HMODULE direct = plat::LoadLibrary(plat::GetExeDir() + u"dbgtest_b.so");
  ASSERT_NE(direct, nullptr);
  a_.setCallback(Callback1);
  EXPECT_EQ(a_.load(u"dbgtest_b"), direct);
  Log1::Take();
  Bind<LogFn>(direct, "LibBLog")(u"not passed");
  EXPECT_TRUE(Log1::Take().empty());
  a_.setCallback(nullptr);
}

TEST_F(LoaderTest, CopyBesideTheCallerWinsOverTheRootAndRootIsSearched) {
  zrs::testsupport::TTempFolder tmp("zrs-root");
  fs::path root = tmp.Path();
  fs::create_directories(root / "EXE");
  const fs::path alt = plat::Utf16ToUtf8(plat::GetExeDir() + u"dbgtest_b_alt.so");
  fs::copy_file(alt, root / "EXE" / "dbgtest_b.so");
  fs::copy_file(alt, root / "EXE" / "dbgtest_c.so");
  std::u16string winRoot = U(root.string());
  for (auto& c : winRoot)
    if (c == u'/') c = u'\\';

  a_.setCallback(Callback1);
  ASSERT_EQ(a_.setRoot(winRoot.c_str()), 0);
  void* b = a_.load(u"dbgtest_b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Bind<IdFn>(b, "LibBIdentity")(), 1);
  void* c = a_.load(u"DBGTEST_C");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Bind<IdFn>(c, "LibBIdentity")(), 2);

  // A second, different root is refused with the exact text.
  Log1::Take();
  EXPECT_EQ(a_.setRoot(u"D:\\S"), 1);
  EXPECT_EQ(Log1::Take(), std::vector<std::u16string>{u"Could not set ZrsRoot to 'D:\\S'. Already set to '" + winRoot +
                                                        u"\\'."});
  EXPECT_EQ(a_.setRoot((winRoot + u"\\").c_str()), 0);
  a_.setCallback(nullptr);
}

// Lookups read the loader's module list under the loader's lock: another thread that unloads a
// library meanwhile must not leave them reading a freed list entry.
TEST_F(LoaderTest, LoadingWhileAnotherThreadUnloadsIsSafe) {
  const std::u16string churned[] = {plat::GetExeDir() + u"dbgtest_b_alt.so", plat::GetExeDir() + u"test_engine.so",
                                    plat::GetExeDir() + u"test_engine_plain.so"};
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load())
      for (const auto& lib : churned)
        if (HMODULE h = plat::LoadLibrary(lib)) plat::FreeLibrary(h);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int loads = 0;
  while (std::chrono::steady_clock::now() < until) {
    void* b = a_.load(u"dbgtest_b");
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(plat::GetModuleHandle(u"no_such_module"), nullptr);
      EXPECT_FALSE(plat::GetModuleFileName(b).empty());
    }
    plat::FreeLibrary(b);
    ++loads;
  }
  stop.store(true);
  churn.join();
  EXPECT_GT(loads, 0);
}

// Every successful load hands the caller exactly one reference, also when the module was
// loaded already: freeing each once unloads it.
TEST_F(LoaderTest, EveryLoadCarriesOneReference) {
  ASSERT_EQ(plat::GetModuleHandle(u"dbgtest_b_alt"), nullptr);
  void* first = a_.load(u"dbgtest_b_alt");
  void* second = a_.load(u"dbgtest_b_alt.dll");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  plat::FreeLibrary(second);
  EXPECT_NE(plat::GetModuleHandle(u"dbgtest_b_alt"), nullptr);
  plat::FreeLibrary(first);
  EXPECT_EQ(plat::GetModuleHandle(u"dbgtest_b_alt"), nullptr);
  EXPECT_FALSE(plat::IsLoadedModule(first));
}

// The debug callback runs outside the registry's lock: a callback that loads a library itself
// (and so registers it) must not deadlock.
TEST_F(LoaderTest, ACallbackThatLoadsALibraryDoesNotDeadlock) {
  static LibA* lib = &a_;
  static thread_local bool inside = false;
  a_.setCallback([](const char16_t* text) {
    if (inside || std::u16string_view(text).find(u"SetCryptDebugCallBackProcToLib") == std::u16string_view::npos) return;
    inside = true;
    void* engine = lib->load(u"test_engine_plain");
    if (engine) plat::FreeLibrary(engine);
    inside = false;
  });
  std::promise<void*> loaded;
  auto result = loaded.get_future();
  std::thread t([&] { loaded.set_value(a_.load(u"dbgtest_b")); });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    t.detach();  // stuck on the registry's lock
    FAIL() << "loading from inside the debug callback deadlocked";
  }
  t.join();
  void* b = result.get();
  EXPECT_NE(b, nullptr);
  a_.setCallback(nullptr);
  if (b) plat::FreeLibrary(b);
}

TEST_F(LoaderTest, MissingLibraryLogsItsFailure) {
  a_.setCallback(Callback1);
  Log1::Take();
  EXPECT_EQ(a_.load(u"no_such_engine"), nullptr);
  auto log = Log1::Take();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[5], u"Try ZrLoadLibrary: no_such_engine");
  EXPECT_EQ(log[6].rfind(u"Library \"no_such_engine\" not loaded. System error 126. ", 0), 0u);
  a_.setCallback(nullptr);
}

TEST(RootPath, PutsTheRootFoldersInFrontOfPathOnce) {
  zrs::ResetLibRootPath();
  plat::SetEnvPath(u"C:\\Windows");
  zrs::SetLibRootPath(u"D:\\R");
  EXPECT_EQ(plat::GetEnvPath(), u"D:\\R\\USER\\;D:\\R\\SYSTEM\\;D:\\R\\EXE\\;C:\\Windows");
  EXPECT_EQ(zrs::GetLibRootPath(), u"D:\\R\\");
  EXPECT_EQ(zrs::GetLibSearchList(), (std::vector<std::u16string>{u"D:\\R\\EXE\\", u"D:\\R\\SYSTEM\\", u"D:\\R\\USER\\"}));
  zrs::SetLibRootPath(u"D:\\R\\");
  zrs::SetLibRootPath(u"D:\\R");
  EXPECT_EQ(plat::GetEnvPath(), u"D:\\R\\USER\\;D:\\R\\SYSTEM\\;D:\\R\\EXE\\;C:\\Windows");
  try {
    zrs::SetLibRootPath(u"D:\\S");
    FAIL() << "a second root must be refused";
  } catch (const zrs::Exception& e) {
    EXPECT_EQ(e.Message(), u"Could not set ZrsRoot to 'D:\\S'. Already set to 'D:\\R\\'.");
  }
  EXPECT_THROW(zrs::SetLibRootPath(u"d:\\r"), zrs::Exception);  // case counts
  zrs::ResetLibRootPath();
}

TEST(RootPath, AnEmptyRootSetsNothingAndKeepsTheRootOpen) {
  zrs::ResetLibRootPath();
  plat::SetEnvPath(u"C:\\Windows");
  zrs::SetLibRootPath(u"");
  EXPECT_EQ(zrs::GetLibRootPath(), u"");
  EXPECT_TRUE(zrs::GetLibSearchList().empty());
  EXPECT_EQ(plat::GetEnvPath(), u"C:\\Windows");
  zrs::SetLibRootPath(u"D:\\R");
  EXPECT_EQ(zrs::GetLibRootPath(), u"D:\\R\\");
  zrs::ResetLibRootPath();
}

TEST(RootPath, AddDirsSkipsWhatPathAlreadyEndsWith) {
  struct Case {
    std::u16string before;
    std::u16string after;
  } cases[] = {
      {u"", u"D:\\R\\USER\\;D:\\R\\SYSTEM\\;D:\\R\\EXE\\"},
      {u"C:\\X;d:\\r\\exe\\", u"D:\\R\\USER\\;D:\\R\\SYSTEM\\;C:\\X;d:\\r\\exe\\"},
      {u"d:\\r\\exe\\;C:\\X", u"D:\\R\\USER\\;D:\\R\\SYSTEM\\;d:\\r\\exe\\;C:\\X"},
      // A longer folder that merely starts with the entry does not count.
      {u"D:\\R\\EXE\\X", u"D:\\R\\USER\\;D:\\R\\SYSTEM\\;D:\\R\\EXE\\;D:\\R\\EXE\\X"},
  };
  for (const auto& c : cases) {
    plat::SetEnvPath(c.before);
    zrs::AddDirsToEnvPath({u"D:\\R\\EXE\\", u"D:\\R\\SYSTEM\\", u"D:\\R\\USER\\"});
    EXPECT_EQ(plat::GetEnvPath(), c.after) << plat::Utf16ToUtf8(c.before);
  }
}

TEST(SysTools, ModuleAndProcessNames) {
  EXPECT_EQ(zrs::GetSelfModuleFileName(), plat::GetExePath());
  EXPECT_EQ(zrs::GetTrimmedModuleName(reinterpret_cast<HMODULE>(0x10)), u"");
  EXPECT_EQ(zrs::FindProcessByImagePath(plat::ExtractFileName(plat::GetExePath())) != 0, true);
  EXPECT_EQ(zrs::GetProcessImagePath(0), u"");
}

// A library that was unloaded is not asked for its setter again when the callback changes.
TEST_F(LoaderTest, AnUnloadedLibraryIsForgotten) {
  a_.setCallback(Callback1);
  void* b = a_.load(u"dbgtest_b");
  ASSERT_NE(b, nullptr);
  plat::FreeLibrary(b);
  ASSERT_FALSE(plat::IsLoadedModule(b));
  a_.setCallback(Callback2);
  // Loaded again, it is registered afresh and logs through the callback.
  b = a_.load(u"dbgtest_b");
  ASSERT_NE(b, nullptr);
  Log2::Take();
  Bind<LogFn>(b, "LibBLog")(u"back");
  EXPECT_EQ(Log2::Take(), std::vector<std::u16string>{u"back"});
  a_.setCallback(nullptr);
  plat::FreeLibrary(b);
}
