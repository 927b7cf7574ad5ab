// The sample client as a program outside the tree runs it: built from the stand-alone header,
// it binds signhub, sets parameters by name and runs every step.
#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "platform/text.h"
#include "testsupport/shell.h"
#include "testsupport/temp_folder.h"

namespace {

using zrs::testsupport::ReadAll;
using zrs::testsupport::ShellOutput;
using zrs::testsupport::TTempFolder;

std::string Bin() { return plat::Utf16ToUtf8(plat::GetExeDir()); }

TEST(SignDocument, RunsEveryStepWithTheEmulationEngine) {
  TTempFolder tmp;
  tmp.Write("params.txt", "# the emulation engine's key and words\nUse key=Yes\nSign word=abc\nVerify word=abc\nEncode word=xyz\nDecode word=xyz\n");
  tmp.Write("doc.txt", "payment order 1");
  int st = -1;
  const std::string out = ShellOutput(Bin() + "sign_document Emulation/2.0 " + tmp.Path() + "/params.txt " +
                                          tmp.Path() + "/doc.txt </dev/null",
                                      &st);
  EXPECT_EQ(st, 0) << out;
  for (const char* step : {"SignData: 0", "VerifyData: 0", "EncodeData: 0", "DecodeData: 0"})
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  EXPECT_FALSE(ReadAll(tmp.Path() + "/doc.txt.sig").empty());
  EXPECT_NE(ReadAll(tmp.Path() + "/doc.txt.enc"), "payment order 1");
}

TEST(SignDocument, RefusesWhatItCannotUse) {
  TTempFolder tmp;
  tmp.Write("params.txt", "No such parameter=1\n");
  tmp.Write("doc.txt", "x");
  const struct {
    std::string args;
    std::string says;
  } cases[] = {
      {"", "usage:"},
      {"-l /nonexistent/signhub.so Emulation/2.0 p d", "cannot bind signhub"},
      {"No/Such/Type " + tmp.Path() + "/params.txt " + tmp.Path() + "/doc.txt", "no engine of type"},
      {"Emulation/2.0 " + tmp.Path() + "/params.txt " + tmp.Path() + "/doc.txt", "no parameter \"No such parameter\""},
  };
  for (const auto& c : cases) {
    int st = -1;
    const std::string out = ShellOutput(Bin() + "sign_document " + c.args + " </dev/null", &st);
    EXPECT_NE(st, 0) << c.args;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
  }
}

// A program outside the tree compiles against the header alone, links only the loader and
// binds every export.
TEST(SignDocument, HeaderCompilesAloneAsCAndCxx) {
  TTempFolder tmp;
  tmp.Write("t.c", "#include \"signhub/signhub_api.h\"\nint main(void) { struct SignhubApi a; return SignhubLoad(&a, \"" +
                       Bin() + "signhub.so\") == 0 && a.SignData ? 0 : 1; }\n");
  for (const std::string cc : {"cc -std=c11 -x c", "c++ -std=c++17 -x c++"}) {
    int st = -1;
    // A sanitized signhub loads only into a program built with the same sanitizers.
    const std::string out = ShellOutput(cc + " " ZRS_PROBE_FLAGS " -Wall -Wextra -Werror -I" ZRS_SOURCE_DIR "/signhub/include " + tmp.Path() +
                                            "/t.c -o " + tmp.Path() + "/t -ldl && " + tmp.Path() + "/t",
                                        &st);
    EXPECT_EQ(st, 0) << cc << "\n" << out;
  }
}

TEST(SignDocument, PkgConfigAndCMakeFindTheHeader) {
  int st = -1;
  std::string out = ShellOutput("PKG_CONFIG_PATH=" ZRS_BUILD_DIR " pkg-config --cflags --libs signhub", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("-I" ZRS_SOURCE_DIR "/signhub/include"), std::string::npos) << out;
  const std::string config = ReadAll(ZRS_BUILD_DIR "/signhubConfig.cmake");
  EXPECT_NE(config.find("signhub::api"), std::string::npos);
  EXPECT_NE(config.find(ZRS_BUILD_DIR "/bin/signhub.so"), std::string::npos);
}

}  // namespace
