// intpro: finding and reading the configuration of the "СФТ Банк-Клиент" application.
#include "intpro.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "framework/zr_files.h"
#include "framework/zr_sys_tools.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Locates an installed bank client and turns its configuration files into signing contexts.
// Initialize looks for the RM client and then for InterPro, and fills the list of files;
// ReadConfig parses one of them and counts its contexts; ReadContext copies one context out. They
// must run in that order, because the choice of client made by Initialize decides how the later
// two read the file. The last good install folder of each client is shared by the whole process
// under a mutex, while the rest of the state belongs to one configuration object.
std::u16string_view TrimBlanks(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t' || s.back() == u'\r')) s.remove_suffix(1);
  return s;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && plat::SameText16(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() && plat::SameText16(text.substr(text.size() - suffix.size()), suffix);
}

// The install directories in which each client's configuration was found last. Searches of
// several engine objects may run on several threads.
std::mutex gRememberedLock;
std::u16string gLastRMClientDir;
std::u16string gLastInterProDir;

// Returns a copy made under the lock, so the caller can use it while another thread replaces the
// stored folder.
std::u16string Remembered(bool rmClient) {
  std::lock_guard<std::mutex> lock(gRememberedLock);
  return rmClient ? gLastRMClientDir : gLastInterProDir;
}
// An empty dir forgets the folder, since the search treats an empty value as nothing remembered.
void Remember(bool rmClient, const std::u16string& dir) {
  std::lock_guard<std::mutex> lock(gRememberedLock);
  (rmClient ? gLastRMClientDir : gLastInterProDir) = dir;
}

const char16_t kRMSection[] = u"Подпись";
const char16_t kPseDirSuffix[] = u"_PSEDIR(17)";
// Counts kPseDirSuffix without its closing zero: 7 characters of "_PSEDIR" and 4 of "(17)". The
// two constants must change together, or ReadConfig cuts context names at the wrong place.
constexpr size_t kPseDirSuffixLength = 11;

// A key value that names a token store is passed on as it is.
const char16_t* const kTokenPrefixes[] = {u"ETOKEN:", u"RUTOKEN:", u"IKEY:", u"PKCS11:\\RTPKCS11ECP",
                                          u"PKCS11:\\ETPKCS11G", u"PKCS11:\\JCPKCS11"};

constexpr size_t kMaxPath = 260;

bool IsDelimiter(char16_t c) { return c == u'\\' || c == u'/'; }

// A path that no file system takes: control characters, the characters Windows forbids in
// names, a ":" anywhere but after a drive letter, or more than 260 characters.
void CheckPathText(const std::u16string& path) {
  bool ok = path.size() <= kMaxPath;
  for (size_t i = 0; ok && i < path.size(); ++i) {
    const char16_t c = path[i];
    if (c < u' ' || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*') ok = false;
    // Only index 1 may hold a colon: "C:\a" passes, "ab:c" fails.
    if (c == u':' && i != 1) ok = false;
  }
  if (!ok) throw std::invalid_argument("Invalid path in the bank-client configuration: " + plat::Utf16ToUtf8(path));
}

// The path with its "." and ".." components resolved; everything else stays as written.
std::u16string ResolveDots(const std::u16string& path) {
  // The leading part that ".." never removes: a drive ("C:") and the root delimiter.
  size_t start = 0;
  // For "C:\a" the head is "C:\" (start 3), for "\a" it is "\" (start 1), and for "a\b" it is
  // empty.
  if (path.size() >= 2 && path[1] == u':') start = 2;
  if (start < path.size() && IsDelimiter(path[start])) ++start;
  const std::u16string head = path.substr(0, start);
  std::vector<std::pair<char16_t, std::u16string>> parts;  // delimiter before, component
  char16_t delimiter = 0;
  size_t i = start;
  // The bound includes path.size() so that a path ending in a delimiter gives one last empty
  // component, which keeps that delimiter: "C:\a\" comes out unchanged.
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !IsDelimiter(path[j])) ++j;
    std::u16string comp = path.substr(i, j - i);
    if (comp == u"..") {
      // With nothing left to remove, ".." is dropped, so "C:\..\a" becomes "C:\a" and the path
      // never climbs above its head.
      if (!parts.empty()) parts.pop_back();
    } else if (comp != u"." && (!comp.empty() || j == path.size())) {
      parts.emplace_back(delimiter, comp);
    }
    if (j == path.size()) break;
    delimiter = path[j];
    i = j + 1;
  }
  std::u16string out = head;
  for (size_t k = 0; k < parts.size(); ++k) {
    // The first part's delimiter is left out because the head already ends with the root one; in
    // "C:\..\a" the part "a" carries a "\" that would otherwise be doubled.
    if (k > 0) out += parts[k].first ? parts[k].first : u'\\';
    out += parts[k].second;
  }
  return out;
}

}  // namespace

// ---- The configuration file in memory -------------------------------------------------------

class TIntProIniFile {
 public:
  // Section and key names compare without case; blanks around names and values are dropped,
  // and one pair of enclosing quotes around a value.
  explicit TIntProIniFile(std::string_view raw) {
    const std::u16string text = plat::DecodeIniText(raw);
    std::u16string_view rest(text);
    TSection* current = nullptr;
    while (!rest.empty()) {
      const size_t nl = rest.find(u'\n');
      // Trimming also removes the "\r" that a Windows line end leaves before the "\n".
      const std::u16string_view line = TrimBlanks(rest.substr(0, nl));
      rest = nl == std::u16string_view::npos ? std::u16string_view() : rest.substr(nl + 1);
      if (line.empty() || line.front() == u';') continue;
      if (line.front() == u'[') {
        const size_t close = line.find(u']');
        // "[SSL]" has its bracket at index 4 and gives the 3 characters "SSL"; without a closing
        // bracket the rest of the line is the name.
        const std::u16string name(TrimBlanks(line.substr(1, close == std::u16string_view::npos ? line.size() - 1 : close - 1)));
        current = Find(name);
        // A section that appears twice continues the first one. Growing the vector may move its
        // elements, but current is reassigned in the same step, so no stale pointer is kept.
        if (!current) current = &sections_.emplace_back(TSection{name, {}});
        continue;
      }
      const size_t eq = line.find(u'=');
      // Keys ahead of the first section header, and lines without "=", are skipped.
      if (!current || eq == std::u16string_view::npos) continue;
      std::u16string_view value = TrimBlanks(line.substr(eq + 1));
      // The length test keeps a lone quote from counting as both ends. Blanks inside the quotes
      // survive, as trimming came first.
      if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      current->keys.emplace_back(std::u16string(TrimBlanks(line.substr(0, eq))), std::u16string(value));
    }
  }

  // The value of the first key of that name; nothing when absent.
  const std::u16string* Value(const std::u16string& section, const std::u16string& key) const {
    // The pointer handed out leads into sections_ and is good only while this object lives;
    // ReadConfig replaces the object.
    const TSection* s = Find(section);
    if (!s) return nullptr;
    for (const auto& [name, value] : s->keys)
      if (plat::SameText16(name, key)) return &value;
    return nullptr;
  }
  // Names come in file order with duplicates kept, although Value answers with the first of them
  // only.
  std::vector<std::u16string> Keys(const std::u16string& section) const {
    std::vector<std::u16string> keys;
    if (const TSection* s = Find(section))
      for (const auto& kv : s->keys) keys.push_back(kv.first);
    return keys;
  }

 private:
  struct TSection {
    std::u16string name;
    std::vector<std::pair<std::u16string, std::u16string>> keys;
  };
  TSection* Find(const std::u16string& name) {
    for (auto& s : sections_)
      if (plat::SameText16(s.name, name)) return &s;
    return nullptr;
  }
  // The cast is harmless because the other overload changes nothing itself.
  const TSection* Find(const std::u16string& name) const { return const_cast<TIntProIniFile*>(this)->Find(name); }
  std::vector<TSection> sections_;
};

// ---- TInterProConfig -------------------------------------------------------------------------

TInterProConfig::TInterProConfig() = default;
// Defined here, where TIntProIniFile is complete: the unique_ptr member cannot delete a type that
// the header only declares.
TInterProConfig::~TInterProConfig() = default;

void TInterProConfig::ForgetInstallDirs() {
  Remember(true, {});
  Remember(false, {});
}

// A running process is preferred to a search of the disk. On failure FInstallDir keeps its earlier
// value.
int32_t TInterProConfig::FindInstallDir(bool rmClient, const std::u16string& SearchDir) {
  const std::u16string prefix = rmClient ? u"FindRMClientInstallDir - " : u"FindInterProInstallDir - ";
  const std::u16string program = rmClient ? u"rmclient.exe" : u"intpro.exe";
  std::u16string image;
  // InterPro has one program name only, so its second entry is empty and skipped. For the RM
  // client, CWS.exe is tried when rmclient.exe is not running.
  for (const std::u16string& name : {program, std::u16string(rmClient ? u"CWS.exe" : u"")}) {
    if (name.empty() || !image.empty()) continue;
    if (const uint32_t pid = FindProcessByImagePath(name)) image = GetProcessImagePath(pid);
  }
  if (image.empty() && !SearchDir.empty()) {
    CryptDebugOut(prefix + u"Search in " + SearchDir);
    // Looks for the main program alone; CWS.exe is recognised only as a running process.
    image = FindFileByMasks(SearchDir, program, TDirRecursion::drRecursive);
  }
  if (image.empty()) return kIntProNoProgram;
  // The folder ends with a backslash, which lets the callers append file names directly.
  FInstallDir = plat::IncludeTrailingBackslash(plat::ExtractFileDir(image));
  CryptDebugOut(prefix + u"InstallDir is " + FInstallDir);
  return 0;
}

int32_t TInterProConfig::FindInstallDirOrLast(bool rmClient, const std::u16string& SearchDir) {
  if (FindInstallDir(rmClient, SearchDir) != 0) {
    const std::u16string last = Remembered(rmClient);
    if (last.empty()) return kIntProNoProgram;
    FInstallDir = last;
    CryptDebugOut((rmClient ? u"FindRMClientCfg" : u"FindInterProCfg") + std::u16string(u" - try to use last InstallDir ") +
                  last);
  }
  // A search that fails from here on forgets the folder.
  Remember(rmClient, {});
  return 0;
}

int32_t TInterProConfig::FindRMClientCfg(const std::u16string& SearchDir) {
  if (int32_t r = FindInstallDirOrLast(true, SearchDir)) return r;
  const std::u16string file = FInstallDir + u"LC\\" + kRMSection + u".ini";
  if (!plat::FileExists(file)) {
    CryptDebugOut(u"FindRMClientCfg - file not found " + std::u16string(kRMSection) + u".ini");
    return kIntProNoConfig;
  }
  CryptDebugOut(u"FindRMClientCfg - Use config file " + file);
  FcfgList.push_back(file);
  Remember(true, FInstallDir);
  return 0;
}

int32_t TInterProConfig::FindInterProCfg(const std::u16string& SearchDir) {
  if (int32_t r = FindInstallDirOrLast(false, SearchDir)) return r;
  const std::u16string ini = FInstallDir + u"interpro.ini";
  if (!plat::FileExists(ini)) {
    CryptDebugOut(u"FindInterProCfg - file not found interpro.ini");
    return kIntProNoConfig;
  }
  const std::u16string select = IniReadStringSafe(ini, u"General", u"SelectConfig", u"");
  const std::u16string selected = IniReadStringSafe(ini, u"General", u"SelectedConfig", u"");
  // Any value but "0", an empty one included, takes every ".cnf" file in the install folder; only
  // "0" makes SelectedConfig count.
  if (select != u"0") {
    const int32_t found =
        FindFilesByMasks(FInstallDir, u"*.cnf", FcfgList, TPathForm::pfFullPath, TDirRecursion::drTopOnly);
    if (found == 0) {
      CryptDebugOut(u"FindInterProCfg - no files \"*.cnf\" found in " + FInstallDir);
      return kIntProNoConfig;
    }
    CryptDebugOut(u"FindInterProCfg - found " + plat::DecimalText(found) + u" in " + FInstallDir);
    Remember(false, FInstallDir);
    return 0;
  }
  if (selected.empty()) {
    CryptDebugOut(u"FindInterProCfg - parameter \"SelectedConfig\" not set in interpro.ini");
    return kIntProNoConfig;
  }
  // SelectedConfig holds the name without its extension: "bank" leads to "bank.cnf" in the install
  // folder.
  const std::u16string file = FInstallDir + selected + u".cnf";
  if (!plat::FileExists(file)) {
    CryptDebugOut(u"FindInterProCfg - Config file not found " + file);
    return kIntProNoConfig;
  }
  CryptDebugOut(u"FindInterProCfg - Use config file " + file);
  FcfgList.push_back(file);
  Remember(false, FInstallDir);
  return 0;
}

int32_t TInterProConfig::Initialize(const std::u16string& SearchDir) {
  FcfgList.clear();
  int32_t r = FindRMClientCfg(SearchDir);
  FUseRMClientCfg = r == 0;
  if (!FUseRMClientCfg) {
    FcfgList.clear();
    // Replaces the first result: an RM client without its file gives kIntProNoConfig, yet the
    // caller sees kIntProNoProgram if InterPro is not found either.
    r = FindInterProCfg(SearchDir);
  }
  FConfigCount = static_cast<int32_t>(FcfgList.size());
  return r;
}

void TInterProConfig::ReadConfig(int32_t Num) {
  // Cleared before the index check, so that a bad Num does not leave the previous file open.
  FIniFile.reset();
  FContextCount = 0;
  if (Num < 0 || Num >= static_cast<int32_t>(FcfgList.size())) return;
  const std::u16string& file = FcfgList[static_cast<size_t>(Num)];
  CryptDebugOut(u"ReadConfig - " + file);
  std::string raw;
  if (!plat::ReadFileBytes(file, raw)) raw.clear();  // an unreadable file reads as an empty one
  FIniFile = std::make_unique<TIntProIniFile>(raw);
  if (FUseRMClientCfg) {
    FNames.clear();
    for (const std::u16string& key : FIniFile->Keys(kRMSection)) {
      // A key that is nothing but the suffix would give an empty name, hence "<=".
      // "Main_PSEDIR(17)" has 15 characters and leaves the first 4, "Main".
      if (key.size() <= kPseDirSuffixLength || !EndsWithNoCase(key, kPseDirSuffix)) continue;
      FNames.push_back(key.substr(0, key.size() - kPseDirSuffixLength));
      CryptDebugOut(u"FillContextListRMClient - add " + FNames.back());
    }
    FContextCount = static_cast<int32_t>(FNames.size());
    CryptDebugOut(u"ReadConfig - Names Count=" + plat::DecimalText(FContextCount));
  } else {
    FContextCount = IntegerValue(u"SSL", u"ContextsNumber");
    CryptDebugOut(u"ReadConfig - ContextsNumber=" + plat::DecimalText(FContextCount));
  }
}

void TInterProConfig::ReadContext(int32_t Num) {
  if (FUseRMClientCfg) {
    // Contexts count from 1 and FNames from 0, so Num 1 reads FNames[0].
    if (Num < 1 || Num > static_cast<int32_t>(FNames.size()))
      throw std::out_of_range("List index out of bounds (" + std::to_string(Num - 1) + ")");
    const std::u16string& name = FNames[static_cast<size_t>(Num - 1)];
    FContext.Name = name;
    // Not read from the file: a context is listed here only because it has a PSE directory key.
    FContext.UsePSE = 1;
    FContext.PSeDir = PathValue(kRMSection, name + kPseDirSuffix);
    FContext.PSeSecretKey = PathValue(kRMSection, name + u"_PRVKEY(16)");
    FContext.Certificate = PathValue(kRMSection, name + u"_CERT(16)");
    return;
  }
  // Num 2 reads section "SSLContext2". There is no range check on this branch: a number without a
  // section gives empty texts and UsePSE 0.
  const std::u16string section = u"SSLContext" + plat::DecimalText(Num);
  FContext.Name = TextValue(section, u"Name");
  FContext.UsePSE = IntegerValue(section, u"UsePSE");
  FContext.PSeDir = PathValue(section, u"PSeDir");
  FContext.PSeSecretKey = PathValue(section, u"PSeSecretKey");
  FContext.Certificate = PathValue(section, u"Certificate");
}

// No open file, no such section and no such key all read as empty text, so callers cannot tell
// them from an empty value.
std::u16string TInterProConfig::TextValue(const std::u16string& section, const std::u16string& key) const {
  const std::u16string* v = FIniFile ? FIniFile->Value(section, key) : nullptr;
  return v ? *v : std::u16string();
}

int32_t TInterProConfig::IntegerValue(const std::u16string& section, const std::u16string& key) const {
  const std::string text = plat::Utf16ToUtf8(TextValue(section, key));
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  // Nine digits at most, so the largest value, 999999999, fits int32_t and std::stol cannot
  // overflow. A sign alone, or a longer number, reads as 0.
  if (i == text.size() || text.size() - i > 9) return 0;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return 0;
  return static_cast<int32_t>(std::stol(text));
}

std::u16string TInterProConfig::PathValue(const std::u16string& section, const std::u16string& key) const {
  std::u16string text = TextValue(section, key);
  // Without this return an unset key would turn into the install folder itself.
  if (text.empty()) return text;
  for (const char16_t* prefix : kTokenPrefixes)
    if (StartsWithNoCase(text, prefix)) return text;
  CheckPathText(text);
  // A leading delimiter or a drive counts as rooted; other values are taken relative to the
  // install folder. With "C:\Bank\", the value "..\keys" becomes "C:\Bank\..\keys" and then
  // "C:\keys".
  const bool rooted = IsDelimiter(text[0]) || (text.size() >= 2 && text[1] == u':');
  if (!rooted) text = FInstallDir + text;
  const std::u16string full = ResolveDots(text);
  // Checked again because the joined path can be too long where the value was not: 200 characters
  // behind a folder of 70 make 270, over the limit of 260.
  CheckPathText(full);
  return full;
}

}  // namespace zrs
