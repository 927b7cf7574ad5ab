#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/temp_folder.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/text.h"

using namespace plat;
namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    fs::create_directories(root_ + "/Keys/Sub");
    WriteFileAtomic(Utf8ToUtf16(root_ + "/Keys/Self.cer"), "cert");
  }
  zrs::testsupport::TTempFolder tmp_{"zrs-files"};
  std::u16string P(const std::string& rel) { return Utf8ToUtf16(root_ + rel); }
  std::string root_;
};

TEST_F(FilesTest, MapPathMatchesComponentsWithoutCase) {
  std::u16string upper = Utf8ToUtf16(root_) + u"\\KEYS\\SELF.CER";
  EXPECT_EQ(MapPath(upper), root_ + "/Keys/Self.cer");
  EXPECT_TRUE(FileExists(upper));
  EXPECT_TRUE(DirectoryExists(Utf8ToUtf16(root_) + u"\\keys\\sub\\"));
  EXPECT_FALSE(FileExists(Utf8ToUtf16(root_) + u"\\KEYS\\other.cer"));
  // A missing tail keeps its spelling so that new files get the name the caller gave.
  EXPECT_EQ(MapPath(Utf8ToUtf16(root_) + u"\\keys\\New.txt"), root_ + "/Keys/New.txt");
}

TEST_F(FilesTest, AtomicWriteReplacesAndNoReplaceRenameRefuses) {
  std::string data;
  ASSERT_TRUE(WriteFileAtomic(P("/Keys/Self.cer"), "new"));
  ASSERT_TRUE(ReadFileBytes(P("/Keys/Self.cer"), data));
  EXPECT_EQ(data, "new");
  ASSERT_TRUE(CreateFileExclusive(P("/a.txt"), "a"));
  EXPECT_FALSE(CreateFileExclusive(P("/a.txt"), "b"));
  EXPECT_FALSE(RenameFile(P("/a.txt"), P("/Keys/Self.cer"), false));
  ASSERT_TRUE(ReadFileBytes(P("/Keys/Self.cer"), data));
  EXPECT_EQ(data, "new");
  EXPECT_TRUE(RenameFile(P("/a.txt"), P("/Keys/Self.cer"), true));
  ASSERT_TRUE(ReadFileBytes(P("/Keys/Self.cer"), data));
  EXPECT_EQ(data, "a");
  // No temporary files are left behind.
  EXPECT_EQ(ListDirectory(P("/Keys")).size(), 2u);
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderFailsCleanly) {
  EXPECT_FALSE(WriteFileAtomic(P("/missing/x.txt"), "x"));
  EXPECT_TRUE(ForceDirectories(P("\\a\\b\\c")));
  EXPECT_TRUE(DirectoryExists(P("/a/b/c")));
}

// A path cut short by a NUL would name its folder ("keys\0\*" read as "keys"): such a path names
// nothing, also when a caller appends to the mapped text.
TEST_F(FilesTest, PathsHoldingANulNameNothing) {
  const std::u16string withNul = Utf8ToUtf16(root_) + u"\\Keys" + std::u16string(1, u'\0') + u"\\Self.cer";
  const std::string mapped = MapPath(withNul);
  struct stat st{};
  EXPECT_NE(stat(mapped.c_str(), &st), 0) << mapped;
  EXPECT_NE(stat((mapped + "/x").c_str(), &st), 0);
  EXPECT_FALSE(FileExists(withNul));
  EXPECT_FALSE(DirectoryExists(Utf8ToUtf16(root_) + u"\\Keys" + std::u16string(1, u'\0')));
  EXPECT_TRUE(ListDirectory(Utf8ToUtf16(root_) + u"\\Keys" + std::u16string(1, u'\0')).empty());
  EXPECT_FALSE(ForceDirectories(withNul + u"\\new"));
  EXPECT_FALSE(WriteFileAtomic(withNul, "x"));
  EXPECT_FALSE(CreateFileExclusive(Utf8ToUtf16(root_) + u"\\n" + std::u16string(1, u'\0') + u"x", "x"));
  EXPECT_FALSE(zrs::testsupport::Exists(root_ + "/n"));
  std::string data;
  EXPECT_FALSE(ReadFileBytes(withNul, data));
}

// Drive letters (the engines' default folders are "A:\...") name per-user folders, never
// the process's working folder.
TEST_F(FilesTest, DriveLettersNameThePerUserDriveFolders) {
  const char* old = getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  EXPECT_EQ(GetDriveDir(u'A'), Utf8ToUtf16(root_) + u"/data/zrs/drives/a");
  EXPECT_EQ(MapPath(u"A:\\KEYS\\self.cer"), root_ + "/data/zrs/drives/a/KEYS/self.cer");
  EXPECT_EQ(MapPath(u"c:/x"), root_ + "/data/zrs/drives/c/x");
  EXPECT_EQ(MapPath(u"A:"), root_ + "/data/zrs/drives/a");
  ASSERT_TRUE(ForceDirectories(u"A:\\KEYS", 0700));
  ASSERT_TRUE(WriteFileAtomic(u"a:\\keys\\k.bin", "key", 0600));
  EXPECT_EQ(zrs::testsupport::ReadAll(root_ + "/data/zrs/drives/a/KEYS/k.bin"), "key");
  EXPECT_FALSE(zrs::testsupport::Exists("A:"));
  EXPECT_FALSE(zrs::testsupport::Exists("a:"));
  // Names that only look like drives stay where they are.
  EXPECT_EQ(MapPath(u"AB:\\x"), "AB:/x");
  EXPECT_EQ(MapPath(u"A:x"), "A:x");
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

TEST_F(FilesTest, PathPieces) {
  EXPECT_EQ(ExtractFileName(u"C:\\a\\b.dll"), u"b.dll");
  EXPECT_EQ(ExtractFileName(u"/x/y.so"), u"y.so");
  EXPECT_EQ(ExtractFileDir(u"C:\\a\\b.dll"), u"C:\\a");
  EXPECT_EQ(IncludeTrailingBackslash(u"D:\\R"), u"D:\\R\\");
  EXPECT_EQ(IncludeTrailingBackslash(u"D:\\R\\"), u"D:\\R\\");
}

TEST_F(FilesTest, IniReadsWindowsStyle) {
  WriteFileAtomic(P("/t.ini"),
                  "\xEF\xBB\xBF; comment\n[Main]\r\n Key = \"quoted value\" \r\nOther=1\n[second]\nkey=2\n");
  EXPECT_EQ(IniReadString(P("/t.ini"), u"MAIN", u"key", u"d"), u"quoted value");
  EXPECT_EQ(IniReadString(P("/t.ini"), u"Second", u"KEY", u"d"), u"2");
  EXPECT_EQ(IniReadString(P("/t.ini"), u"Main", u"missing", u"d"), u"d");
  EXPECT_EQ(IniReadString(P("/none.ini"), u"Main", u"Key", u"d"), u"d");
}

// The bank-client's INI files are ANSI (code page 1251) more often than not.
TEST_F(FilesTest, IniReadsByTheFileEncoding) {
  const std::u16string want = u"Банк-Клиент";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cp1251", "[Main]\r\nName=" + plat::Utf16ToCp1251(want) + "\r\n"},
      {"utf8", "[Main]\nName=" + plat::Utf16ToUtf8(want) + "\n"},
      {"utf8 bom", "\xEF\xBB\xBF[Main]\nName=" + plat::Utf16ToUtf8(want) + "\n"},
      {"utf16le bom", [&] {
         std::u16string text = u"\xFEFF[Main]\r\nName=" + want + u"\r\n";
         std::string b;
         for (char16_t c : text) b += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
         return b;
       }()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(P("/enc.ini"), c.bytes));
    EXPECT_EQ(IniReadString(P("/enc.ini"), u"main", u"name", u"d"), want) << c.name;
  }
}

TEST(Env, NamesCompareWithoutCaseAndPathStaysApart) {
  ASSERT_TRUE(SetEnvVar(u"ZrsTestVar", u"значение"));
  EXPECT_EQ(GetEnvVar(u"ZRSTESTVAR"), u"значение");
  std::string linuxPath = getenv("PATH");
  SetEnvPath(u"C:\\A;D:\\B");
  EXPECT_EQ(GetEnvVar(u"path"), u"C:\\A;D:\\B");
  EXPECT_EQ(std::string(getenv("PATH")), linuxPath);
  EXPECT_EQ(SplitEnvPath(u"a;;b;"), (std::vector<std::u16string>{u"a", u"b"}));
}

TEST(Env, UserTempFolderIsPrivate) {
  std::u16string t = GetUserTempDir();
  struct stat st{};
  ASSERT_EQ(stat(Utf16ToUtf8(t).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(GetEnvVar(u"Temp"), t);
  EXPECT_EQ(GetEnvVar(u"APPDATA"), GetConfigDir());
}

namespace {

// A process number that no process has: a child's, once it has been reaped.
pid_t EndedProcessId() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int st = 0;
  waitpid(pid, &st, 0);
  return pid;
}

// Field 22 of the process's stat line: its start in clock ticks since boot.
uint64_t StartTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::stoull(field);
}

}  // namespace

TEST_F(FilesTest, TemporaryFilesOfKilledWritersAreRemovedAndLiveOnesKept) {
  const std::string dir = root_ + "/Keys";
  // A writer killed between writing and renaming leaves its temporary file behind.
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    raise(SIGSTOP);  // stopped where the parent can see the temporary file
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(writer, &st, WUNTRACED), writer);
  const std::string killed = "Self.cer.zrs-tmp-" + TempFileWriterTag(writer, StartTicks(writer)) + "-77";
  std::ofstream(dir + "/" + killed) << "half";
  // The writer's number lives while it is stopped: its file stays.
  EXPECT_EQ(RemoveStaleTempFiles(P("/Keys")), 0u);
  kill(writer, SIGKILL);
  waitpid(writer, &st, 0);

  const uint64_t started = StartTicks(getpid());
  const long ended = EndedProcessId();
  // The tag with another PID namespace than this process's.
  auto elsewhere = [](long pid, uint64_t ticks) {
    std::string tag = TempFileWriterTag(pid, ticks);
    return tag.substr(0, tag.rfind('-') + 1) + "1";
  };
  const struct {
    std::string name;
    bool stale;
  } cases[] = {
      {killed, true},                                                              // its writer has ended
      {"a.key.zrs-tmp-" + TempFileWriterTag(ended, 5) + "-1", true},
      {"b.key.zrs-tmp-" + TempFileWriterTag(getpid(), started) + "-2", false},     // a live writer (this process)
      {"c.key.zrs-tmp-" + TempFileWriterTag(getpid(), started + 1) + "-3", true},  // a reused number
      {"g.key.zrs-tmp-" + elsewhere(ended, 5) + "-4", false},           // another namespace's number says nothing
      {"h.key.zrs-tmp-" + elsewhere(getpid(), started + 1) + "-5", false},
      {"i.key.zrs-tmp-" + std::to_string(ended) + "-6", false},         // an earlier version's name: who knows
      {"d.key.tmp123", false},                                          // not a name of ours
      {"e.key", false},
      {"f.key.zrs-tmp-x-1", false},
  };
  for (auto& c : cases)
    if (c.name != killed) std::ofstream(dir + "/" + c.name) << "x";
  // The start is told by the boot-time clock: a live writer's file written before the wall clock
  // was stepped a day forward (so it looks older than its writer) stays.
  const std::string live = dir + "/" + cases[2].name;
  struct timespec times[2] = {{time(nullptr) - 3600 * 24, 0}, {time(nullptr) - 3600 * 24, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, live.c_str(), times, 0), 0);

  EXPECT_EQ(RemoveStaleTempFiles(P("\\KEYS")), 3u);
  for (auto& c : cases) EXPECT_EQ(fs::exists(dir + "/" + c.name), !c.stale) << c.name;
  EXPECT_TRUE(fs::exists(dir + "/Self.cer"));
}

TEST_F(FilesTest, AtomicWriteNamesItsTemporaryFileForTheWriter) {
  // A writer killed at the rename leaves the name RemoveStaleTempFiles knows: the target's name,
  // the mark and the writer's number.
  ASSERT_TRUE(fs::create_directories(root_ + "/ro"));
  fs::create_directory(root_ + "/ro/Self.cer");  // a folder in the way: the rename fails
  EXPECT_FALSE(WriteFileAtomic(P("/ro/Self.cer"), "x", 0600));
  EXPECT_EQ(ListDirectory(P("/ro")).size(), 1u);  // a failed write removes its own file
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child writes and is killed at once, over and over, until one temporary file stays.
    for (int i = 0;; ++i) WriteFileAtomic(P("/Keys/loop.bin"), std::string(1 << 20, static_cast<char>(i)), 0600);
  }
  bool seen = false;
  const std::string mark = "loop.bin.zrs-tmp-" + TempFileWriterTag(child, StartTicks(child)) + "-";
  while (!fs::exists(root_ + "/Keys/loop.bin")) sched_yield();
  for (int tries = 0; tries < 100000 && !seen; ++tries)
    for (auto& e : fs::directory_iterator(root_ + "/Keys"))
      if (e.path().filename().string().rfind(mark, 0) == 0) seen = true;
  kill(child, SIGKILL);
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_TRUE(seen);
  RemoveStaleTempFiles(P("/Keys"));
  for (auto& e : fs::directory_iterator(root_ + "/Keys"))
    EXPECT_EQ(e.path().filename().string().find(".zrs-tmp-"), std::string::npos) << e.path();
  std::string data;
  ASSERT_TRUE(ReadFileBytes(P("/Keys/loop.bin"), data));  // the last whole write
  EXPECT_EQ(data.size(), 1u << 20);
}

TEST_F(FilesTest, FileLockSerialisesChangesOfProcesses) {
  // Each process adds one to a number in a file, many times: a change made without the lock
  // would be overwritten by another process's and lost. Locked once through a lock file, once
  // through the folder itself (which gets no file of its own).
  const std::u16string counter = P("/counter");
  for (const std::u16string& lock : {P("/counter.lock"), P("/Keys")}) {
    ASSERT_TRUE(WriteFileAtomic(counter, "0"));
    constexpr int kProcesses = 4, kRounds = 200;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (int i = 0; i < kRounds; ++i) {
          FileLock held(lock);
          if (!held.Held()) _exit(2);
          std::string n;
          ReadFileBytes(counter, n);
          WriteFileAtomic(counter, std::to_string(std::stoi(n) + 1));
        }
        _exit(0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::string n;
    ASSERT_TRUE(ReadFileBytes(counter, n));
    EXPECT_EQ(n, std::to_string(kProcesses * kRounds)) << Utf16ToUtf8(lock);
  }
  EXPECT_FALSE(fs::exists(root_ + "/Keys/.lock"));
  EXPECT_EQ(ListDirectory(P("/Keys")).size(), 2u);  // Self.cer and Sub: nothing added
  EXPECT_FALSE(FileLock(P("/missing/x.lock")).Held());
}
