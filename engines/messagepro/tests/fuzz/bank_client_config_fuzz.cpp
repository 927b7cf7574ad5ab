// The reader of the bank-client application's configuration (intpro.h) over any bytes. The
// first byte picks the client laid out in the search folder:
//   even  the RM client: rmclient.exe and the rest of the input as LC\Подпись.ini;
//   odd   the InterPro client: intpro.exe, interpro.ini and two ".cnf" files (the rest of the
//         input cut at the part separator).
// Every configuration found is read and every context it counts (up to 32) is read: each ends in
// a context or in the reader's exception for a bad value. A path handed on is a token name as
// written, or a path no longer than a path can be, with no "." or ".." component left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "intpro.h"
#include "platform/text.h"
#include "testsupport/fuzz_files.h"

namespace {

std::string gDir;

bool IsTokenName(const std::u16string& path) {
  for (std::u16string_view prefix : {u"ETOKEN:", u"RUTOKEN:", u"IKEY:", u"PKCS11:"})
    if (path.size() >= prefix.size() && plat::SameText16(std::u16string_view(path).substr(0, prefix.size()), prefix))
      return true;
  return false;
}

void CheckPath(const std::u16string& path) {
  if (path.empty() || IsTokenName(path)) return;
  if (path.size() > 260) std::abort();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string_view part = std::u16string_view(path).substr(start, end - start);
    if (part == u"." || part == u"..") std::abort();
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = fuzzsupport::TempDir("fuzz-bank-client-config");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string root = gDir + "/client";
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (data[0] % 2 == 0) {
    fuzzsupport::MakeDirs(root + "/bin/LC");
    fuzzsupport::WriteFile(root + "/bin/rmclient.exe", "MZ");
    fuzzsupport::WriteFile(root + "/bin/LC/Подпись.ini", input);
  } else {
    auto parts = fuzzsupport::SplitParts(input, 3);
    fuzzsupport::MakeDirs(root + "/bin");
    fuzzsupport::WriteFile(root + "/bin/intpro.exe", "MZ");
    fuzzsupport::WriteFile(root + "/bin/interpro.ini", parts[0]);
    fuzzsupport::WriteFile(root + "/bin/a.cnf", parts[1]);
    fuzzsupport::WriteFile(root + "/bin/b.cnf", parts[2]);
  }
  zrs::TInterProConfig::ForgetInstallDirs();
  zrs::TInterProConfig config;
  if (config.Initialize(plat::Utf8ToUtf16(root)) != 0) return 0;
  for (int32_t i = 0; i < config.ConfigCount(); ++i) {
    config.ReadConfig(i);
    const int32_t count = config.ContextCount();
    for (int32_t c = 1; c <= count && c <= 32; ++c) {
      try {
        config.ReadContext(c);
      } catch (const std::invalid_argument&) {
        continue;
      } catch (const std::out_of_range&) {
        continue;
      }
      const zrs::TInterProContext& ctx = config.Context();
      CheckPath(ctx.PSeDir);
      CheckPath(ctx.PSeSecretKey);
      CheckPath(ctx.Certificate);
    }
  }
  return 0;
}
