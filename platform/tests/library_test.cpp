#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/version.h"

using namespace plat;

TEST(Library, WindowsNamesMapToLinuxFiles) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"crypt32", "crypt32.so"},
      {u"MESPRO3.DLL", "MESPRO3.so"},
      {u"C:\\Program Files\\ZrVK.dll", "ZrVK.so"},
      {u"winscard", "libpcsclite.so.1"},
      {u"WinSCard.dll", "libpcsclite.so.1"},
      {u"libcrypto-1_1.dll", "libcrypto.so.3"},
      {u"ssleay32.dll", "libssl.so.3"},
      {u"sqlite3.dll", "libsqlite3.so.0"},
      {u"libcryptoeng", "libcryptoeng.so"},
      {u"libfoo.so.2", "libfoo.so.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(MapLibraryFileName(c.in), c.out) << Utf16ToUtf8(c.in);
}

TEST(Library, LoadsByWindowsNameFromProgramFolderAndBinds) {
  HMODULE h = LoadLibrary(u"PLAT_PROBE.DLL");
  ASSERT_NE(h, nullptr) << Utf16ToUtf8(GetLastErrorText());
  auto fn = reinterpret_cast<int (*)()>(GetProcAddress(h, "ProbeAnswer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(GetProcAddress(h, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorProcNotFound);

  EXPECT_EQ(GetModuleHandle(u"plat_probe.dll"), h);
  EXPECT_TRUE(IsLoadedModule(h));
  std::u16string file = GetModuleFileName(h);
  EXPECT_EQ(file, GetExeDir() + u"plat_probe.so");
  EXPECT_EQ(GetFileVersionString(file), u"1.0.0.0");
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(GetModuleHandle(u"plat_probe"), nullptr);
  EXPECT_FALSE(IsLoadedModule(reinterpret_cast<HMODULE>(0x1234)));
}

TEST(Library, MissingLibraryIsAnErrorNotACrash) {
  EXPECT_EQ(LoadLibrary(u"no_such_library_here"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorModNotFound);
  EXPECT_FALSE(GetLastErrorText().empty());
  EXPECT_EQ(LoadLibrary(u""), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
}

TEST(Library, SystemLibrariesLoadThroughTheTable) {
  HMODULE h = LoadLibrary(u"libcrypto-1_1.dll");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(GetProcAddress(h, "OpenSSL_version_num"), nullptr);
  FreeLibrary(h);
}

TEST(Process, ImagePaths) {
  EXPECT_EQ(GetProcessImagePath(GetCurrentProcessId()), GetExePath());
  EXPECT_EQ(GetProcessImagePath(0), u"");
  // Other copies of this program may run in parallel: any of them is a match.
  EXPECT_NE(FindProcessByImagePath(UpperCase16(GetExePath())), 0u);
  EXPECT_NE(FindProcessByImagePath(GetExePath()), 0u);
  EXPECT_EQ(FindProcessByImagePath(u"/no/such/image"), 0u);
  EXPECT_EQ(GetSelfModuleFileName(), GetExePath());
  EXPECT_EQ(GetFileVersionString(GetExePath()), u"1.0.0.0");
}

TEST(Version, FilesWithoutARecordHaveNoVersion) {
  std::string probe;
  ASSERT_TRUE(ReadFileBytes(GetExeDir() + u"plat_probe.so", probe));
  std::u16string dir = GetUserTempDir() + u"/zrs-version-test-" + DecimalText(GetCurrentProcessId());
  ASSERT_TRUE(ForceDirectories(dir));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "not an ELF file at all"},
      {"header-only", probe.substr(0, 64)},
      {"truncated", probe.substr(0, probe.size() / 2)},
  };
  for (const auto& c : cases) {
    std::u16string f = dir + u"/" + Utf8ToUtf16(c.name);
    ASSERT_TRUE(WriteFileAtomic(f, c.bytes));
    EXPECT_EQ(GetFileVersionString(f), u"") << c.name;
    DeleteFile(f);
  }
  EXPECT_EQ(GetFileVersionString(dir + u"/missing"), u"");
  RemoveDirectory(dir);
}

TEST(Library, FreeingReportsItsOutcome) {
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  HMODULE h = LoadLibrary(GetExeDir() + u"plat_probe.so");
  ASSERT_NE(h, nullptr);
  SetLastError(kErrorModNotFound, "stale");
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(GetLastError(), 0u);
}

TEST(Library, TheFirstFileFoundIsTheOneLoaded) {
  // Two PATH folders hold plat_second: the first a file that is no library, the second a good
  // copy. The first file found ends the search; the copy further on does not stand in.
  char tmpl[] = "/tmp/plat-first-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::u16string bad = Utf8ToUtf16(tmpl) + u"/bad", good = Utf8ToUtf16(tmpl) + u"/good";
  ASSERT_TRUE(CreateDirectory(bad) && CreateDirectory(good));
  std::string probe;
  ASSERT_TRUE(ReadFileBytes(GetExeDir() + u"plat_probe.so", probe));
  ASSERT_TRUE(WriteFileAtomic(good + u"/plat_second.so", probe));
  ASSERT_TRUE(WriteFileAtomic(bad + u"/plat_second.so", "not a library"));
  const std::u16string saved = GetEnvPath();
  SetEnvPath(good + u";" + saved);
  HMODULE h = LoadLibrary(u"PLAT_SECOND.DLL");
  EXPECT_NE(h, nullptr);
  if (h) FreeLibrary(h);
  SetEnvPath(bad + u";" + good + u";" + saved);
  EXPECT_EQ(LoadLibrary(u"PLAT_SECOND.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorModNotFound);
  SetEnvPath(saved);
  for (const std::u16string& d : {bad, good}) {
    DeleteFile(d + u"/plat_second.so");
    RemoveDirectory(d);
  }
  RemoveDirectory(Utf8ToUtf16(tmpl));
}
