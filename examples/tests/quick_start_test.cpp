// The README's quick start, run as written: every engine type's block in an empty folder, with
// the build's bin folder on PATH, signing with sign_document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"
#include "testsupport/shell.h"
#include "testsupport/temp_folder.h"

namespace {

using zrs::testsupport::ReadAll;
using zrs::testsupport::ShellOutput;
using zrs::testsupport::TTempFolder;

struct TBlock {
  std::string heading;
  std::string script;
};

// The "### " sections of the quick start and the first sh block of each.
std::vector<TBlock> QuickStartBlocks() {
  const std::string readme = ReadAll(ZRS_SOURCE_DIR "/README.md");
  std::vector<TBlock> blocks;
  size_t at = readme.find("\n## Quick start per engine type\n");
  const size_t end = at == std::string::npos ? at : readme.find("\n## ", at + 1);
  while (at != std::string::npos && (at = readme.find("\n### ", at + 1)) < end) {
    const size_t eol = readme.find('\n', at + 5);
    const size_t open = readme.find("\n```sh\n", eol);
    const size_t close = open == std::string::npos ? open : readme.find("\n```\n", open + 7);
    if (close == std::string::npos || close > end) break;
    blocks.push_back({readme.substr(at + 5, eol - at - 5), readme.substr(open + 7, close - open - 6)});
  }
  return blocks;
}

// A block with its engine type replaced by another the same section serves.
std::string WithType(std::string script, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = script.find(from, p)) != std::string::npos; p += to.size()) script.replace(p, from.size(), to);
  return script;
}

// Runs a block as a user would, without a display or on a virtual one (xvfb-run), where an
// on-screen keyboard could be shown and would wait for a user that is not there.
void RunBlock(const std::string& name, const std::string& script, bool display = false) {
  SCOPED_TRACE(name);
  TTempFolder tmp;
  tmp.Write("block.sh", script);
  const std::string bin = plat::Utf16ToUtf8(plat::GetExeDir());
  std::string prelude = "export PATH='" + bin + "':$PATH\nunset " + (display ? "" : "DISPLAY WAYLAND_DISPLAY ") +
                        "ZRS_ZRVK_SCRIPT\n";
  // sign_document ends its engine object, which unloads the engine library before the process
  // ends; what engines keep of their outside libraries until then is checked by the engines'
  // own tests, which keep them loaded.
  prelude += "export ASAN_OPTIONS=detect_leaks=0\n";
  // pkcs11-tool loads the soft token, which a sanitizer build can only run beside its runtime.
  if (std::string(ZRS_ASAN_RUNTIME).size())
    prelude += "pkcs11-tool() { LD_PRELOAD=" ZRS_ASAN_RUNTIME " ASAN_OPTIONS=detect_leaks=0 command pkcs11-tool \"$@\"; }\n";
  tmp.Write("prelude.sh", prelude);
  int st = -1;
  const std::string run = "bash -c '. ./prelude.sh; set -eo pipefail; . ./block.sh'";
  const std::string out = ShellOutput("cd '" + tmp.Path() + "' && " +
                                          (display ? "timeout 300 xvfb-run -a -s '-screen 0 1024x768x24' " + run : run),
                                      &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out.find("SignData: 0"), out.find("SignData:")) << out;
  EXPECT_NE(out.find("SignData: 0"), std::string::npos) << out;
}

// Each engine type, the section that shows it, and the type its block names.
struct TCase {
  const char* name;
  const char* heading;
  const char* type;     // as the block's sign_document lines name it
  const char* inBlock;  // the type the block itself names
};

class QuickStart : public ::testing::TestWithParam<TCase> {
 protected:
  void Run(bool display) {
    const TCase& c = GetParam();
    for (const TBlock& b : QuickStartBlocks()) {
      if (b.heading != c.heading) continue;
      RunBlock(c.type,
               WithType(b.script, std::string("sign_document ") + c.inBlock + " ", std::string("sign_document ") + c.type + " "),
               display);
      return;
    }
    ADD_FAILURE() << "no quick start section \"" << c.heading << "\"";
  }
};

TEST_P(QuickStart, SignsAsTheReadmeShows) { Run(false); }

// On a desktop: the sample installs its extended password callback, which the engines ask
// before they show the on-screen keyboard, so nothing waits for a user.
TEST_P(QuickStart, SignsAsTheReadmeShowsOnADisplay) { Run(true); }

INSTANTIATE_TEST_SUITE_P(
    Readme, QuickStart,
    ::testing::Values(TCase{"OpenSSL", "OpenSSL", "OpenSSL", "OpenSSL"},
                      TCase{"ArdTokenGost", "ARD Token GOST", "\"ARD Token GOST\"", "\"ARD Token GOST\""},
                      TCase{"MsCryptoApi", "Ms Crypto API 2.0", "\"Ms Crypto API 2.0\"", "\"Ms Crypto API 2.0\""},
                      TCase{"CryptoPro", "CryptoPro CSP/1.1", "\"CryptoPro CSP/1.1\"", "\"CryptoPro CSP/1.1\""},
                      TCase{"MessagePro", "Message-PRO and M-Pro v2.x", "Message-PRO", "Message-PRO"},
                      TCase{"MPro2x", "Message-PRO and M-Pro v2.x", "'M-Pro v2.x'", "Message-PRO"},
                      TCase{"CryptoCom", "CryptoCom 32x", "\"CryptoCom 32x\"", "\"CryptoCom 32x\""},
                      TCase{"MyDss", "myDSS", "myDSS", "myDSS"},
                      TCase{"Sms", "SMS, Password and eToken Pass", "SMS", "SMS"},
                      TCase{"Password", "SMS, Password and eToken Pass", "Password", "SMS"},
                      TCase{"ETokenPass", "SMS, Password and eToken Pass", "'eToken Pass'", "SMS"}),
    [](const ::testing::TestParamInfo<TCase>& i) { return std::string(i.param.name); });

}  // namespace
