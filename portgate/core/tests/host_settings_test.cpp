/*
 * Runs the INI reader and writer and the settings object built on it against real files in
 * temporary folders. Most tests put raw text on disk, load it, then compare either the parsed
 * values or the exact bytes left after a save. The settings tests share one fixture path, and a
 * save there is expected to touch the disk only when a value differs from what was loaded. The
 * last test follows the settings text into a log record, which needs the host logger released both
 * before and after.
 */
#include "portgate/host_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "portgate/log.h"
#include "test_dir.h"

namespace portgate {
namespace {

using testing::ReadAll;
using testing::TempDir;

TEST(IniFile, ReadsWindowsStyle) {
  TempDir d;
  testing::WriteAll(d / "a.ini",
                    "\xEF\xBB\xBF; comment\r\n[server]\r\n  IdleTime =  42 \r\n;Domains=hidden\r\nName=\" padded \"\r\n"
                    "Q='x'\r\nHex=$10\r\nHex2=0x1F\r\nBad=12a\r\nBig=99999999999\r\n[Other]\nIdleTime=7\n");
  TIniFile ini(d / "a.ini");
  // Section and key names match in any case, and blanks round the key and the value are dropped.
  EXPECT_EQ(ini.ReadInteger("Server", "idletime", 0), 42);
  EXPECT_EQ(ini.ReadString("SERVER", "Domains", "def"), "def");
  // One pair of matching quotes, double or single, is stripped after trimming, so blanks inside
  // the quotes survive.
  EXPECT_EQ(ini.ReadString("Server", "Name", ""), " padded ");
  EXPECT_EQ(ini.ReadString("Server", "Q", ""), "x");
  // Both hex prefixes are understood: $10 is 16 and 0x1F is 31.
  EXPECT_EQ(ini.ReadInteger("Server", "Hex", 0), 16);
  EXPECT_EQ(ini.ReadInteger("Server", "Hex2", 0), 31);
  // A number must fill the whole value and fit the integer: 12a is not read as 12, and 99999999999
  // is too large, so both give the default 5.
  EXPECT_EQ(ini.ReadInteger("Server", "Bad", 5), 5);
  EXPECT_EQ(ini.ReadInteger("Server", "Big", 5), 5);
  EXPECT_EQ(ini.ReadInteger("Other", "IdleTime", 0), 7);
  EXPECT_EQ(ReadIniValue(d / "a.ini", "other", "idletime", ""), "7");
  EXPECT_EQ(ReadIniValue(d / "missing.ini", "other", "idletime", "d"), "d");
}

TEST(IniFile, BooleansReadByTheirFirstCharacter) {
  TempDir d;
  testing::WriteAll(d / "b.ini", "[S]\nA=1\nB=true\nC=0\nD=\nE=10\nF=yes\n");
  TIniFile ini(d / "b.ini");
  struct Case {
    const char* key;
    // D is listed with both defaults to show that an empty value returns the default, just as a
    // missing key does. E=10 is true because its first character is 1, while "true" and "yes" are
    // false.
    bool def, expected;
  } cases[] = {{"A", false, true}, {"B", true, false}, {"C", true, false}, {"D", true, true},
               {"D", false, false}, {"E", false, true}, {"F", true, false}, {"Missing", true, true}};
  for (auto& c : cases) EXPECT_EQ(ini.ReadBool("S", c.key, c.def), c.expected) << c.key;
}

TEST(IniFile, WritesKeepTheRestOfTheFile) {
  TempDir d;
  std::string f = d / "c.ini";
  testing::WriteAll(f, "; keep me\n[Server]\nidletime=1\n\n[Log]\nFileName=x\n");
  TIniFile ini(f);
  // An existing key is changed in place and keeps its spelling in the file, so idletime stays in
  // lower case.
  ini.WriteInteger("SERVER", "IdleTime", 5);
  // A new key goes after the last key of its section, ahead of the blank line that separates it
  // from [Log].
  ini.WriteString("Server", "Domains", "a.com;b.com");
  // Outer blanks would be trimmed on reading, so the writer puts the value in quotes.
  ini.WriteString("New", "Key", " spaced ");
  // Reading strips one pair of quotes, so a value that already has quotes gets a second pair to
  // come back unchanged.
  ini.WriteString("New", "Quoted", "\"q\"");
  // Line breaks are removed, since they would split the entry over two lines of the file.
  ini.WriteString("New", "Lines", "a\r\nb");
  ini.UpdateFile();
  // The input had bare LF endings; the rewritten file has CRLF throughout, old lines included.
  EXPECT_EQ(ReadAll(f),
            "; keep me\r\n[Server]\r\nidletime=5\r\nDomains=a.com;b.com\r\n\r\n[Log]\r\nFileName=x\r\n"
            "[New]\r\nKey=\" spaced \"\r\nQuoted=\"\"q\"\"\r\nLines=ab\r\n");
  TIniFile back(f);
  EXPECT_EQ(back.ReadString("New", "Key", ""), " spaced ");
  EXPECT_EQ(back.ReadString("New", "Quoted", ""), "\"q\"");
}

class SettingsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string ini = dir / "cfg/Zrs/ZrsPlugin/portgate.ini";
};

TEST_F(SettingsTest, DefaultsWithoutFileAndNothingWritten) {
  THostSettings s(ini);
  s.Load();
  EXPECT_FALSE(s.DevMode);
  EXPECT_EQ(s.IdleTime, 300);
  EXPECT_TRUE(s.ProxyMonitor);
  EXPECT_EQ(s.Server_RPC.Port, 11754);
  EXPECT_EQ(s.Server_SSL.Port, 11755);
  EXPECT_FALSE(s.IsChanged());
  EXPECT_FALSE(s.IsNonDefault());
  // With no changes, even the top folder of the path must not be created.
  s.Save();
  EXPECT_FALSE(testing::Exists(dir / "cfg"));
}

TEST_F(SettingsTest, FirstSaveCreatesAPrivateFolderAndRoundTrips) {
  {
    THostSettings s(ini);
    s.Load();
    s.IdleTime = 0;
    s.ProxyMonitor = false;
    s.Server_RPC.Port = 8080;
    s.Server.SetDomains("bank.example;Other.Example:8443");
    s.DevMode = true;  // never written
    s.Save();
  }
  struct stat st{};
  ASSERT_EQ(stat((dir / "cfg/Zrs/ZrsPlugin").c_str(), &st), 0);
  // The mask keeps the permission bits only; 0700 leaves the folder to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A full save also writes values still at their defaults, such as the HTTPS port and the empty
  // log file name.
  EXPECT_EQ(ReadAll(ini),
            "[Server]\r\nIdleTime=0\r\nProxyMonitor=0\r\nDomains=bank.example;Other.Example:8443\r\n"
            "[Log]\r\nFileName=\r\n[Server_HTTP]\r\nPort=8080\r\n[Server_HTTPS]\r\nPort=11755\r\n");
  THostSettings back(ini);
  back.Load();
  EXPECT_EQ(back.IdleTime, 0);
  EXPECT_FALSE(back.ProxyMonitor);
  EXPECT_FALSE(back.DevMode);
  EXPECT_EQ(back.Server_RPC.Port, 8080);
  EXPECT_EQ(back.Server.Domains.DelimitedText(), "bank.example;Other.Example:8443");
  // The two questions have different baselines: IsNonDefault compares with the built-in defaults,
  // IsChanged with what was loaded, so a freshly loaded custom file gives true and false.
  EXPECT_TRUE(back.IsNonDefault());
  EXPECT_FALSE(back.IsChanged());
}

TEST_F(SettingsTest, SaveWritesNothingWhenNothingChanged) {
  // The bare LF endings matter: a rewrite would turn them into CRLF and show up in the byte
  // comparison.
  testing::WriteAll(ini, "[Server]\nDomains=a.example\n; note\n");
  std::string before = ReadAll(ini);
  THostSettings s(ini);
  s.Load();
  s.Save(shsDomains);
  s.Save();
  EXPECT_EQ(ReadAll(ini), before);
}

TEST_F(SettingsTest, SaveWritesOnlyTheChosenGroups) {
  testing::WriteAll(ini, "[Server]\nDomains=a.example\n");
  THostSettings s(ini);
  s.Load();
  s.IdleTime = 10;
  s.Server.Domains.SetDomains("a.example;b.example");
  // Only the domain list reaches the file; the new IdleTime of 10 stays in memory.
  s.Save(shsDomains);
  EXPECT_EQ(ReadAll(ini), "[Server]\r\nDomains=a.example;b.example\r\n");
  EXPECT_TRUE(s.IsChanged());  // IdleTime still differs
}

TEST_F(SettingsTest, ValuesReadAsTheirTypesAllow) {
  testing::WriteAll(ini,
                    "[Server]\nDevMode=1\nProxyMonitor=true\nIdleTime=abc\n[Server_HTTP]\nPort=x\n"
                    "[Server_HTTPS]\nPort=9443\nCertificateFile=C:\\certs\\srv.pem\n[Log]\nFileName=%Temp%\\gw.log\n");
  THostSettings s(ini);
  s.Load();
  EXPECT_TRUE(s.DevMode);
  EXPECT_FALSE(s.ProxyMonitor);  // only "1" is true
  EXPECT_EQ(s.IdleTime, 300);
  EXPECT_EQ(s.Server_RPC.Port, 11754);
  EXPECT_EQ(s.Server_SSL.Port, 9443);
  EXPECT_EQ(s.CertificateFile, "C:\\certs\\srv.pem");
  // The variable is kept as written; loading does not expand it.
  EXPECT_EQ(s.LogFileName, "%Temp%\\gw.log");
  s.ResetDefaults();
  EXPECT_FALSE(s.DevMode);
  EXPECT_EQ(s.Server_SSL.Port, 11755);
  EXPECT_TRUE(s.ProxyMonitor);
  EXPECT_EQ(s.LogFileName, "");
}

TEST_F(SettingsTest, ResetDefaultsKeepsTheDomains) {
  THostSettings s(ini);
  s.Server.SetDomains("a.example");
  s.IdleTime = 5;
  s.ResetDefaults();
  EXPECT_EQ(s.IdleTime, 300);
  EXPECT_EQ(s.Server.Domains.DelimitedText(), "a.example");
}

TEST_F(SettingsTest, SaveIntoAnUnwritablePlaceRaises) {
  // A regular file stands where the settings folder would have to be, so the path cannot be
  // created.
  testing::WriteAll(dir / "file", "x");
  THostSettings s(dir / "file/portgate.ini");
  // A value must differ from its default here, or Save would have nothing to write and would not
  // throw.
  s.IdleTime = 1;
  EXPECT_THROW(s.Save(), EIniFileError);
}

TEST_F(SettingsTest, SettingsText) {
  THostSettings s(ini);
  s.Server.SetDomains("a.example;b.example:8080");
  EXPECT_EQ(s.SettingsText(),
            "HTTP Port: 11754\r\nHTTPS Port: 11755\r\nDomains: a.example;b.example:8080\r\nIdle time: 300 сек.\r\n"
            "Proxy Monitor: True");
  // The log file and developer mode lines appear only when set, and the text never ends in a line
  // break.
  s.LogFileName = "/var/log/gw.log";
  s.DevMode = true;
  s.ProxyMonitor = false;
  EXPECT_EQ(s.SettingsText(),
            "HTTP Port: 11754\r\nHTTPS Port: 11755\r\nDomains: a.example;b.example:8080\r\nIdle time: 300 сек.\r\n"
            "Proxy Monitor: False\r\nLog File Name: /var/log/gw.log\r\nDeveloper mode ON!");
}

TEST_F(SettingsTest, LogSettingsWritesTheCurrentSettingsRecord) {
  // Drops any logger left by earlier code, so that the one used below starts with this test's ini
  // file.
  FreeHostLoger();
  std::string log = dir / "gw.log";
  testing::WriteAll(ini, "[Log]\nFileName=" + log + "\n");
  SetHostIniFileNameOverride(ini);
  THostSettings s(ini);
  s.Load();
  s.LogSettings();
  // The logger is released before its file is read, and the override is cleared so that later
  // tests do not inherit this path.
  FreeHostLoger();
  SetHostIniFileNameOverride("");
  std::string data = ReadAll(log);
  std::string text = s.SettingsText();
  std::string p = IndentLines(text + ": \r\n", " ", "\r\n");
  // The length in the record counts bytes, not letters: in UTF-8 the three Cyrillic letters of the
  // idle time unit count as six.
  std::string body = "Value: Current settings\r\nParams:#1\\" + std::to_string(p.size()) + "\r\n" + p;
  std::string tail = "[DataID: Message][ObjectInfo: Object=\"THostSettings(0x" +
                     HexUpper(reinterpret_cast<uintptr_t>(&s), 4) + ")\"]" + std::to_string(body.size()) + "\r\n" +
                     body + "\r\n";
  // Only the end is compared, which leaves room for whatever the logger puts before this record.
  EXPECT_TRUE(data.ends_with(tail)) << data;
  EXPECT_NE(data.find(" Idle time: 300 сек.\r\n Proxy Monitor: True\r\n Log File Name: " + log + ": \r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace portgate
