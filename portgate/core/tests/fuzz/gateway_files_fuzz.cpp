// The gateway's own settings files over any bytes. The first byte picks the reader:
//   0  the INI file (portgate/ini_file.h): the file, then a section, a key and a value (cut at
//      the part separator). Every query ends in a value; a value written and the file updated
//      must read back the same from the file, and so must every key of the file that was there
//      before under another name;
//   1  the sealed pass-phrase file: the input (after its first byte) is sealed under the
//      target's own data-protection key, as the gateway keeps it, and read back;
//   2  the same file over the input's bytes as they are (sealed form or an earlier version's
//      clear text): a pass phrase read once reads the same again.
// The Secret Service is out of reach (no session bus): the file is the only store.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "portgate/ini_file.h"
#include "portgate/key_password_store.h"
#include "testsupport/fuzz_files.h"

namespace {

std::string gDir;

// A section or key name that a "[...]" header or "name=" line can hold as it is.
bool PlainName(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t')
    return false;
  if (s.front() == ';' || s.front() == '[') return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 32 || c == '=' || c == ']' || static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// What a line can hold of a value: line breaks and other control characters go.
std::string Storable(std::string_view v) {
  std::string out;
  for (char c : v)
    if (static_cast<unsigned char>(c) >= 32 || c == '\t') out += c;
  return out;
}

void IniFile(std::string_view input) {
  auto parts = fuzzsupport::SplitParts(input, 4);
  const std::string file = gDir + "/settings.ini";
  fuzzsupport::WriteFile(file, parts[0]);
  const std::string section(parts[1]), key(parts[2]), value(parts[3]);
  portgate::TIniFile ini(file);
  const bool exists = ini.ValueExists(section, key);
  const std::string before = ini.ReadString(section, key, "\x01");
  if (!exists && before != "\x01") std::abort();
  ini.ReadInteger(section, key, 0);
  ini.ReadBool(section, key, false);
  int32_t n = 0;
  portgate::TIniFile::StrToIntDef(before, n);
  // Plain names only: another name may stand for a key of another section once written.
  if (!PlainName(section) || !PlainName(key) || value.size() > 4096) return;
  const std::string other = key + "x";
  const bool otherExists = ini.ValueExists(section, other);
  const std::string otherValue = ini.ReadString(section, other, "");
  ini.WriteString(section, key, value);
  const std::string expected = Storable(value);
  if (ini.ReadString(section, key, "\x01") != expected) std::abort();
  try {
    ini.UpdateFile();
  } catch (const portgate::EIniFileError&) {
    std::abort();  // the folder is the target's own
  }
  portgate::TIniFile again(file);
  if (again.ReadString(section, key, "\x01") != expected) std::abort();
  if (again.ValueExists(section, other) != otherExists || again.ReadString(section, other, "") != otherValue)
    std::abort();
}

void SealedPassPhrase(std::string_view input) {
  const std::string phrase(input);
  if (!portgate::SaveKeyPassword(phrase)) std::abort();
  std::string out;
  const bool kept = portgate::LoadKeyPassword(out);
  if (kept != !phrase.empty() || out != phrase) std::abort();
}

void PassPhraseFile(std::string_view input) {
  const std::string file = plat::Utf16ToUtf8(portgate::KeyPasswordFileName());
  fuzzsupport::WriteFile(file, input);
  std::string first;
  if (!portgate::LoadKeyPassword(first)) {
    if (!first.empty()) std::abort();
    return;
  }
  std::string second;
  if (!portgate::LoadKeyPassword(second) || second != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = fuzzsupport::TempDir("fuzz-gateway-files");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_CONFIG_HOME", (gDir + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (gDir + "/data").c_str(), 1);
  setenv("ZRS_PROTECT_HOME", (gDir + "/protect").c_str(), 1);
  fuzzsupport::MakeDirs(gDir + "/config/Zrs/ZrsPlugin");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzsupport::Reader readers[] = {IniFile, SealedPassPhrase, PassPhraseFile};
  return fuzzsupport::RunPickedReader(data, size, readers);
}
