// The certificates and CRLs of the chain tests, made once per test program by OpenSSL's tools
// (tests/data/make_pki.sh), and a fresh CryptoAPI stand-in home per test.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "capi2_h.h"
#include "platform/library.h"
#include "platform/text.h"
#include "testsupport/shell.h"
#include "testsupport/temp_folder.h"

namespace zrs::pkitest {

using testsupport::ReadAll;

inline int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

using testsupport::ShellOutput;

// The number after "error " in the output of `openssl verify`; 0 when it reports no error.
inline int OpensslVerifyError(const std::string& args) {
  std::string out = ShellOutput("openssl verify " + args);
  size_t at = out.find("error ");
  while (at != std::string::npos && !(at + 6 < out.size() && isdigit(static_cast<unsigned char>(out[at + 6]))))
    at = out.find("error ", at + 1);
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 6);
}

class PkiTest : public ::testing::Test {
 protected:
  // Every test runs in a process of its own: the material is made once per day and version of
  // the script, in a folder beside the test program that the first process renames into place.
  static void SetUpTestSuite() {
    std::string script = std::string(WINPROV_TEST_DATA) + "/make_pki.sh";
    char day[16];
    time_t now = time(nullptr);
    strftime(day, sizeof day, "%Y%m%d", gmtime(&now));
    std::string key = std::to_string(std::hash<std::string>{}(ReadAll(script))) + "-" + day;
    pki_ = plat::Utf16ToUtf8(plat::GetSelfModuleDir()) + "winprov-pki-" + key;
    if (!std::filesystem::exists(pki_ + "/done")) {
      std::string tmp = pki_ + ".tmp" + std::to_string(getpid());
      std::filesystem::create_directories(tmp);
      ASSERT_EQ(Shell("bash " + script + " " + tmp + " && touch " + tmp + "/done"), 0);
      std::error_code ec;
      std::filesystem::rename(tmp, pki_, ec);
      if (ec) std::filesystem::remove_all(tmp, ec);  // another process was first
    }
    ASSERT_TRUE(std::filesystem::exists(pki_ + "/done"));
    kept_ = plat::LoadLibrary(plat::GetSelfModuleDir() + u"crypt32.dll");
    ASSERT_NE(kept_, nullptr);
  }
  // A stand-in home of this test; the user's ROOT store starts empty. consent: adding to ROOT
  // is allowed.
  void SetUp() override { NewHome(true); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  void NewHome(bool consent) {
    char tmpl[] = "/tmp/winprov-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    setenv("ZRS_CAPI_HOME", (home_ + "/capi").c_str(), 1);
    std::filesystem::create_directories(home_ + "/capi");
    std::ofstream(home_ + "/capi/capi.ini") << "[Consent]\nRoot=" << (consent ? "yes" : "no") << "\n";
  }
  // A folder of this test holding copies of the named files of the material.
  std::u16string Folder(const std::string& name, std::initializer_list<const char*> files) {
    std::string dir = home_ + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const char* f : files) std::filesystem::copy_file(Pki(f), dir + "/" + f);
    return plat::Utf8ToUtf16(dir);
  }
  static std::string Pki(const std::string& f) { return pki_ + "/" + f; }
  static inline std::string pki_;
  static inline plat::HMODULE kept_ = nullptr;
  std::string home_;
};

}  // namespace zrs::pkitest
