// The sample client as a program outside the tree runs it: built from the stand-alone header,
// it binds signhub, sets parameters by name and runs every step.
#include <gtest/gtest.h>

#include <filesystem>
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

// The first fenced block of `lang` in the README's "Using signhub from a program".
std::string ReadmeBlock(const std::string& lang) {
  const std::string readme = ReadAll(ZRS_SOURCE_DIR "/README.md");
  const size_t start = readme.find("\n## Using signhub from a program\n");
  const size_t end = start == std::string::npos ? start : readme.find("\n## ", start + 5);
  const size_t open = readme.find("\n```" + lang + "\n", start);
  if (open == std::string::npos || open > end) return "";
  const size_t body = open + 5 + lang.size();
  const size_t close = readme.find("\n```\n", body);
  return close == std::string::npos || close > end ? "" : readme.substr(body, close + 1 - body);
}

// What a sanitized signhub needs in a program built without the sanitizers.
std::string LoaderEnvironment() {
  std::string env = "ASAN_OPTIONS=detect_leaks=0 ";
  if (std::string(ZRS_ASAN_RUNTIME).size()) env += "LD_PRELOAD=" ZRS_ASAN_RUNTIME " ";
  return env;
}

// A new user's first steps: the sample built from the top of the tree with exactly the README's
// lines (pkg-config and the CMake package), without a warning, and both programs signing.
TEST(SignDocument, BuildsAndRunsWithTheReadmesCommandLines) {
  const std::string lines = ReadmeBlock("sh");
  ASSERT_NE(lines.find("sign_document.c"), std::string::npos) << "no build lines in the README";
  EXPECT_EQ(ReadmeBlock("cmake"), ReadAll(ZRS_SOURCE_DIR "/examples/client.cmake"))
      << "the README's CMake project differs from examples/client.cmake";
  TTempFolder tmp;
  // The top of a tree whose build is build/release.
  std::filesystem::create_directories(tmp.Path() + "/build");
  std::filesystem::create_directory_symlink(ZRS_BUILD_DIR, tmp.Path() + "/build/release");
  std::filesystem::create_directory_symlink(ZRS_SOURCE_DIR "/examples", tmp.Path() + "/examples");
  tmp.Write("build.sh", lines);
  int st = -1;
  const std::string out = ShellOutput("cd '" + tmp.Path() + "' && bash -c 'set -eo pipefail; . ./build.sh' 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  tmp.Write("params.txt", "Use key=Yes\nSign word=abc\nVerify word=abc\nEncode word=xyz\nDecode word=xyz\n");
  tmp.Write("doc.txt", "payment order 2");
  for (const char* program : {"./sign_document", "client/build/sign_document"}) {
    SCOPED_TRACE(program);
    const std::string run = ShellOutput("cd '" + tmp.Path() + "' && " + LoaderEnvironment() + program +
                                            " -l build/release/bin/signhub.so Emulation/2.0 params.txt doc.txt </dev/null 2>&1",
                                        &st);
    EXPECT_EQ(st, 0) << run;
    for (const char* step : {"SignData: 0", "VerifyData: 0", "EncodeData: 0", "DecodeData: 0"})
      EXPECT_NE(run.find(step), std::string::npos) << step << "\n" << run;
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
