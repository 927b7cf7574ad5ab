// winprov_utils: the CryptoAPI engine's general routines.
#include "winprov_utils.h"

#include <algorithm>
#include <cmath>

#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "framework/zr_files.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Days from 1601-01-01 (FILETIME's start) to 1899-12-30 (the date-time value's).
constexpr int64_t kDaysFrom1601 = 109205;
// FILETIME counts steps of 100 nanoseconds, 10000 to the millisecond.
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kMsPerDay = 86400000;

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

std::u16string Child(std::u16string_view dir, std::u16string_view name) {
  return plat::IncludeTrailingBackslash(dir) + std::u16string(name);
}

// Matches only the bare two-character form such as "C:". "C:\" has three characters and fails, so
// the caller strips the trailing backslash first.
bool IsDriveRoot(std::u16string_view dir) {
  return dir.size() == 2 && dir[1] == u':' &&
         ((dir[0] >= u'A' && dir[0] <= u'Z') || (dir[0] >= u'a' && dir[0] <= u'z'));
}

}  // namespace

// The last remaining character is kept, so "\" stays "\", while "C:\" becomes "C:". The result is
// a view into the caller's text and must not outlive it.
std::u16string_view WithoutTrailingBackslash(std::u16string_view dir) {
  while (dir.size() > 1 && (dir.back() == u'\\' || dir.back() == u'/')) dir.remove_suffix(1);
  return dir;
}

bool IsGost2012KeyOID(std::string_view OID) { return OID == "1.2.643.7.1.1.1.1" || OID == "1.2.643.7.1.1.1.2"; }

std::string EncodeStringBase64(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  // The low byte goes first whatever the machine's byte order, so the text is encoded as UTF-16LE:
  // "A" gives the bytes 41 00 and then "QQA=".
  for (char16_t c : text) {
    bytes.push_back(char(c & 0xFF));
    bytes.push_back(char(c >> 8));
  }
  return EncodeBase64(bytes.data(), bytes.size());
}

int32_t DecodeUIDsListToAnsi(std::u16string_view uids, TZrANSIStrings& list) { return DecodeUIDsList(uids, list); }

FILETIME DateTimeToFileTimeValue(double dateTime) {
  // Rounding to whole milliseconds removes the noise of the day fraction. The value 0.0 becomes
  // 109205 days, or 94353120000000000 ticks.
  int64_t ms = std::llround(dateTime * double(kMsPerDay));
  int64_t ticks = (ms + kDaysFrom1601 * kMsPerDay) * kTicksPerMs;
  // Dates before 1601 have no FILETIME here and become 0.
  if (ticks < 0) ticks = 0;
  return FILETIME{DWORD(uint64_t(ticks) & 0xFFFFFFFFu), DWORD(uint64_t(ticks) >> 32)};
}

double FileTimeToDateTimeValue(const FILETIME& ft) {
  int64_t ticks = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // The division drops anything finer than a millisecond, so a FILETIME survives a round trip only
  // to that precision.
  int64_t ms = ticks / kTicksPerMs - kDaysFrom1601 * kMsPerDay;
  return double(ms) / double(kMsPerDay);
}

bool HexToBytes(std::u16string_view hex, uint8_t* buffer, size_t& size) {
  if (hex.size() % 2) return false;
  size_t need = hex.size() / 2;
  // A size query also returns false, so the caller must read the answer from size. An odd number
  // of digits returns false earlier and leaves size as it was.
  if (!buffer) {
    size = need;
    return false;
  }
  if (size < need) return false;
  size = need;
  for (size_t i = 0; i < need; ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    // On a bad digit the bytes before it are already written and size is already set, so the
    // buffer is meaningful only when the result is true.
    if (hi < 0 || lo < 0) return false;
    buffer[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

bool HexToReversedBytes(std::u16string_view hex, uint8_t* buffer, size_t& size) {
  bool ok = HexToBytes(hex, buffer, size);
  // Reversed only after a full conversion: "0A1F" gives 1F 0A.
  if (ok) ReverseBytes(buffer, size);
  return ok;
}

std::u16string Utf8BufferToString(const void* data, size_t size) {
  if (!data || size < 2) return {};
  std::u16string out;
  if (!plat::Utf8ToUtf16Strict(std::string_view(static_cast<const char*>(data), size), out)) return {};
  return out;
}

void ReverseBytes(uint8_t* data, size_t size) {
  if (data) std::reverse(data, data + size);
}

bool ReadFileToBytes(std::u16string_view fileName, std::vector<uint8_t>& bytes) {
  std::string content;
  if (!plat::ReadFileBytes(fileName, content)) {
    CryptDebugOut(u"Read file " + std::u16string(fileName) + u" error.\r\n" + plat::SysErrorMessage(plat::GetLastError()));
    return false;
  }
  // An empty file counts as a failure, but without a log entry, and bytes keeps its old content.
  if (content.empty()) return false;
  bytes.assign(content.begin(), content.end());
  return true;
}

bool DeleteDirectoryContents(std::u16string_view dir, bool removeDir) {
  if (!plat::DirectoryExists(dir)) return false;
  bool ok = true;
  for (const plat::DirEntry& e : plat::ListDirectory(dir)) {
    // Skips "." and "..", which would lead the recursion back up, and also every other name that
    // begins with a dot; those entries are not deleted.
    if (!e.name.empty() && e.name[0] == u'.') continue;
    std::u16string path = Child(dir, e.name);
    // A link to a directory is handled like a file, so the recursion doesn't enter its target. In
    // both branches the call stands before "&& ok", so one failure doesn't stop the remaining
    // deletions.
    if (e.isDirectory && !e.isLink)
      ok = DeleteDirectoryContents(path, true) && ok;
    else
      ok = plat::DeleteFile(path) && ok;
  }
  // The directory goes only if everything before succeeded, and a drive root is never removed.
  if (removeDir && ok && !IsDriveRoot(WithoutTrailingBackslash(dir))) ok = plat::RemoveDirectory(WithoutTrailingBackslash(dir));
  return ok;
}

int32_t ListSubdirectories(std::u16string_view dir, std::vector<std::u16string>& list, bool recursive) {
  int32_t n = 0;
  for (const plat::DirEntry& e : plat::ListDirectory(dir)) {
    // Links are passed over, which keeps the recursion from leaving the tree or running in a
    // circle.
    if (!e.isDirectory || e.isLink) continue;
    std::u16string path = Child(dir, e.name);
    // A parent enters the list before its children, so walking the list backwards meets the
    // deepest directories first.
    list.push_back(path);
    ++n;
    if (recursive) n += ListSubdirectories(path, list, true);
  }
  return n;
}

int32_t DeleteFilesByMask(std::u16string_view dir, std::u16string_view mask) {
  std::vector<std::u16string> files;
  for (const plat::DirEntry& e : plat::ListDirectory(dir))
    if ((!e.isDirectory || e.isLink) && (mask == u"*.*" || MatchesMask(e.name, mask)))
      files.push_back(Child(dir, e.name));
  for (auto it = files.rbegin(); it != files.rend(); ++it) plat::DeleteFile(*it);
  // Counts the matches, not the successful deletions, whose results are ignored.
  return int32_t(files.size());
}

bool RemoveDirectoryTree(std::u16string_view dir) {
  if (dir.empty()) return false;
  // Files go first, then the subdirectories, then the directory itself, which has to be empty by
  // then. Failures on the way are not reported; only the last removal decides the result.
  DeleteFilesByMask(dir, u"*.*");
  std::vector<std::u16string> subdirs;
  ListSubdirectories(dir, subdirs, false);
  for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) RemoveDirectoryTree(*it);
  return plat::RemoveDirectory(WithoutTrailingBackslash(dir));
}

bool ParseDecimal(std::u16string_view s, int64_t& v) {
  size_t i = 0;
  const bool neg = !s.empty() && s[0] == u'-';
  if (!s.empty() && (s[0] == u'-' || s[0] == u'+')) i = 1;
  if (i == s.size()) return false;
  int64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < u'0' || s[i] > u'9') return false;
    n = n * 10 + (s[i] - u'0');
    // Checked after each digit, so n can't overflow however long the text is. Accepted values run
    // from -4294967295 to 4294967295, and v is untouched on failure.
    if (n > 0xFFFFFFFFll) return false;
  }
  v = neg ? -n : n;
  return true;
}

bool ParseInt32(std::u16string_view s, int32_t& v) {
  int64_t n = 0;
  // Narrows the wider range of ParseDecimal: "4294967295" is refused here, "-2147483648" is
  // accepted.
  if (!ParseDecimal(s, n) || n < INT32_MIN || n > INT32_MAX) return false;
  v = int32_t(n);
  return true;
}

}  // namespace zrs
