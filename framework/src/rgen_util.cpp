#include "framework/rgen_util.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/exceptions.h"
#include "framework/zr_ansi_strings.h"
#include "framework/zr_files.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"

namespace zrs {

namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

void LogFileError(const char16_t* what, std::u16string_view fileName) {
  std::u16string line = what;  // "Read" or "Write"
  line += u" file ";
  line += fileName;
  line += u" error.\r\n";
  line += plat::GetLastErrorText();
  CryptDebugOut(line);
}

// A run of decimal digits as a number; -1 when empty, not all digits, or too large.
int64_t DigitsValue(std::u16string_view s) {
  if (s.empty()) return -1;
  int64_t v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return -1;
    v = v * 10 + (c - u'0');
    if (v > std::numeric_limits<int32_t>::max() - 1) return -1;
  }
  return v;
}

std::u16string PadDigits(int32_t n, size_t width) {
  std::string d = std::to_string(n < 0 ? -static_cast<int64_t>(n) : static_cast<int64_t>(n));
  if (d.size() < width) d.insert(0, width - d.size(), '0');
  if (n < 0) d.insert(0, 1, '-');
  return std::u16string(d.begin(), d.end());
}

std::u16string NumberedName(std::u16string_view mask, int32_t n, TFileNumberFormat format) {
  size_t star = mask.find(u'*');
  std::u16string name(mask.substr(0, star));
  name += format(n);
  name += mask.substr(star + 1);
  return name;
}

// Tries numbered names from GetNextFileNumber on until place() succeeds or fails for another
// reason than the name being taken.
template <class Place>
std::u16string PlaceNumbered(std::u16string_view dir, std::u16string_view mask, TFileNumberFormat format,
                             Place place) {
  int32_t n = GetNextFileNumber(dir, mask);
  if (n <= 0) return {};
  for (int attempt = 0; attempt < 1000 && n > 0; ++attempt, ++n) {
    std::u16string target = JoinPath(dir, NumberedName(mask, n, format));
    if (place(target)) return target;
    if (!plat::FileExists(target) && !plat::DirectoryExists(target)) {
      LogFileError(u"Write", target);
      return {};
    }
  }
  return {};
}

}  // namespace

std::u16string AppendDirDelimiter(std::u16string_view path) {
  if (path.empty()) return {};
  if (path.back() == u'\\') return std::u16string(path);
  if (path.size() == 1 && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')))
    return std::u16string(path) + u":\\";
  return std::u16string(path) + u'\\';
}

std::u16string JoinPath(std::u16string_view dir, std::u16string_view name) {
  std::u16string s(dir);
  if (!s.empty() && !IsSep(s.back())) s += u'\\';
  s += name;
  return s;
}

namespace {
// Folders made here hold keys, containers and certificates: only the user enters them.
constexpr unsigned kNewDirMode = 0700;
}  // namespace

bool CreateDirTree(std::u16string_view dir) {
  if (dir.empty()) return false;
  std::u16string_view d = dir;
  if (d.back() == u'\\') d.remove_suffix(1);
  if (d.size() <= 2) return true;  // a drive
  if (plat::DirectoryExists(d)) return true;
  plat::ForceDirectories(d, kNewDirMode);
  return plat::DirectoryExists(d);
}

bool ReadFileToBuffer(std::u16string_view fileName, void* buffer, uint32_t& size) {
  if (auto fs = plat::FileSize(fileName); fs && *fs > size) return false;
  std::string data;
  if (!plat::ReadFileBytes(fileName, data)) {
    LogFileError(u"Read", fileName);
    return false;
  }
  if (data.size() > size) return false;  // grew since it was measured
  if (!data.empty() && !buffer) {
    plat::SetLastError(87, "The parameter is incorrect.");
    LogFileError(u"Read", fileName);
    return false;
  }
  CopyToOutBuffer(0, data.data(), data.size(), buffer, &size);  // fits: checked above
  return true;
}

namespace {
// New files hold keys, certificates and signed data: only the user reads them.
constexpr unsigned kNewFileMode = 0600;
}  // namespace

bool WriteBufferToFile(std::u16string_view fileName, const void* buffer, uint32_t size) {
  if (!buffer && size > 0) {
    plat::SetLastError(87, "The parameter is incorrect.");
    LogFileError(u"Write", fileName);
    return false;
  }
  std::string_view data(static_cast<const char*>(buffer), buffer ? size : 0);
  if (!plat::WriteFileAtomic(fileName, data, kNewFileMode)) {
    LogFileError(u"Write", fileName);
    return false;
  }
  return true;
}

int32_t CopyFileViaMemory(std::u16string_view source, std::u16string_view target) {
  // The file may hold a key: the copy in memory is wiped.
  plat::TWiped<std::string> data;
  if (!plat::ReadFileBytes(source, *data)) return 0;
  return plat::WriteFileAtomic(target, *data, kNewFileMode) ? 1 : 0;
}

int32_t GetNextFileNumber(std::u16string_view dir, std::u16string_view mask) {
  size_t star = mask.find(u'*');
  if (star == std::u16string_view::npos || !plat::DirectoryExists(dir)) return 0;
  int64_t best = 0;
  for (const auto& e : plat::ListDirectory(dir)) {
    if (e.isDirectory || e.name.empty() || e.name[0] == u'.' || !MatchesMask(e.name, mask)) continue;
    if (e.name.size() < star) continue;
    std::u16string_view rest = std::u16string_view(e.name).substr(star);
    int64_t v = DigitsValue(rest.substr(0, rest.find(u'.')));
    if (v > best) best = v;
  }
  return static_cast<int32_t>(best + 1);
}

int32_t GetNextExtNumber(std::u16string_view dir, std::u16string_view baseName) {
  if (!plat::DirectoryExists(dir)) return 0;
  std::u16string mask = std::u16string(baseName) + u".*";
  int64_t best = 0;
  for (const auto& e : plat::ListDirectory(dir)) {
    if (e.isDirectory || e.name.size() < 3 || !MatchesMask(e.name, mask)) continue;
    int64_t v = DigitsValue(std::u16string_view(e.name).substr(e.name.size() - 3));
    if (v > best) best = v;
  }
  return static_cast<int32_t>(best + 1);
}

std::u16string PlainFileNumber(int32_t number) {
  std::string d = std::to_string(number);
  return std::u16string(d.begin(), d.end());
}

std::u16string WriteNumberedFile(std::u16string_view dir, std::u16string_view mask, std::string_view data,
                                 TFileNumberFormat format) {
  return PlaceNumbered(dir, mask, format, [&](const std::u16string& target) {
    return plat::CreateFileExclusive(target, data, kNewFileMode);
  });
}

std::u16string CopyToNumberedFile(std::u16string_view source, std::u16string_view dir, std::u16string_view mask,
                                  TFileNumberFormat format) {
  std::string data;
  if (!plat::ReadFileBytes(source, data)) {
    LogFileError(u"Read", source);
    return {};
  }
  return WriteNumberedFile(dir, mask, data, format);
}

std::u16string MoveToNumberedFile(std::u16string_view source, std::u16string_view dir, std::u16string_view mask,
                                  TFileNumberFormat format) {
  if (!plat::FileExists(source)) {
    plat::SetLastError(plat::kErrorFileNotFound);
    LogFileError(u"Read", source);
    return {};
  }
  return PlaceNumbered(dir, mask, format, [&](const std::u16string& target) {
    return plat::RenameFile(source, target, /*replace=*/false);
  });
}

namespace {
void CollectByExtension(std::u16string_view dir, std::u16string_view ext, std::vector<std::u16string>& list,
                        TDirRecursion recursion, int depth) {
  if (depth > kMaxSearchDepth) return;
  for (const auto& e : plat::ListDirectory(dir)) {
    if (e.name.empty() || e.name[0] == u'.') continue;
    std::u16string full = JoinPath(dir, e.name);
    if (e.isDirectory) {
      if (recursion == TDirRecursion::drRecursive && !e.isLink) CollectByExtension(full, ext, list, recursion, depth + 1);
      continue;
    }
    if (e.name.size() >= 3 && ext.size() == 3 &&
        plat::SameText16(std::u16string_view(e.name).substr(e.name.size() - 3), ext))
      list.push_back(std::move(full));
  }
}
}  // namespace

void FindFilesByExtension(std::u16string_view dir, std::u16string_view ext, std::vector<std::u16string>& list,
                          TDirRecursion recursion) {
  if (plat::DirectoryExists(dir)) CollectByExtension(dir, ext, list, recursion, 0);
}

std::u16string IntToStrPad3(int32_t n) { return PadDigits(n, 3); }
std::u16string IntToStrPad5(int32_t n) { return PadDigits(n, 5); }

std::u16string StripTimeStampSuffix(std::u16string_view text) {
  // The stamp the engines append: "(dd-mm-yyyy hh-nn-ss)", '#' standing for a digit. Any other
  // parenthesised tail belongs to the name.
  static constexpr std::u16string_view kStamp = u"(##-##-#### ##-##-##)";
  if (text.size() < kStamp.size()) return std::u16string(text);
  const std::u16string_view tail = text.substr(text.size() - kStamp.size());
  for (size_t i = 0; i < kStamp.size(); ++i) {
    const bool fits = kStamp[i] == u'#' ? (tail[i] >= u'0' && tail[i] <= u'9') : tail[i] == kStamp[i];
    if (!fits) return std::u16string(text);
  }
  text.remove_suffix(kStamp.size());
  if (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return std::u16string(text);
}

std::string BufferToHex(const void* data, size_t len, int32_t groupLen, int32_t lineLen) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (!data || len == 0) return out;
  out.reserve(len * 2 + len / 8 + 4);
  const auto* p = static_cast<const uint8_t*>(data);
  int64_t inGroup = 0, inLine = 0;
  for (size_t i = 0; i < len; ++i) {
    if (groupLen > 0 && inGroup == groupLen) {
      out += ' ';
      inGroup = 0;
    }
    if (lineLen > 0 && inLine == lineLen) {
      out += "\r\n";
      inLine = 0;
    }
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
    ++inGroup;
    ++inLine;
  }
  return out;
}

std::u16string BufferToHexStr(const void* data, size_t len, int32_t groupLen, int32_t lineLen) {
  std::string h = BufferToHex(data, len, groupLen, lineLen);
  return std::u16string(h.begin(), h.end());
}

std::u16string ReversedBufferToHex(const void* data, size_t len) {
  if (!data || len == 0) return {};
  const auto* p = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> rev(p, p + len);
  std::reverse(rev.begin(), rev.end());
  return BufferToHexStr(rev.data(), rev.size(), 255, 255);
}

namespace {

template <class Size>
int32_t CopyToOutBufferExT(int32_t errCode, const void* src, size_t srcSize, void* dst, Size* dstSize,
                           TOutType outType) {
  if (outType == TOutType::otRaw) return CopyToOutBuffer(errCode, src, srcSize, dst, dstSize);
  if (!src && srcSize > 0) return errCode;
  std::u16string hex = BufferToHexStr(src, srcSize, 255, 255);
  return CopyToOutBuffer(errCode, hex.data(), hex.size() * sizeof(char16_t), dst, dstSize);
}

}  // namespace

int32_t CopyToOutBufferEx(int32_t errCode, const void* src, size_t srcSize, void* dst, int32_t* dstSize,
                          TOutType outType) {
  return CopyToOutBufferExT(errCode, src, srcSize, dst, dstSize, outType);
}

int32_t CopyToOutBufferEx(int32_t errCode, const void* src, size_t srcSize, void* dst, uint32_t* dstSize,
                          TOutType outType) {
  return CopyToOutBufferExT(errCode, src, srcSize, dst, dstSize, outType);
}

namespace {
template <class Ch>
std::basic_string_view<Ch> BoundedText(const void* p, int32_t sizeInBytes) {
  const auto* text = static_cast<const Ch*>(p);
  if (!text) return {};
  // A negative size is a caller's fault, not "unbounded": reading on could run past its buffer.
  if (sizeInBytes < 0) throw Exception(u"Negative text size " + plat::DecimalText(sizeInBytes));
  size_t limit = sizeInBytes > 0 ? static_cast<size_t>(sizeInBytes) / sizeof(Ch) : SIZE_MAX;
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return {text, n};
}
}  // namespace

std::string_view ParamText(const void* p, int32_t sizeInBytes) { return BoundedText<char>(p, sizeInBytes); }
std::u16string_view ParamText16(const void* p, int32_t sizeInBytes) { return BoundedText<char16_t>(p, sizeInBytes); }

int32_t DetectPemEnvelope(std::string_view text, std::string& beginMarker, std::string& endMarker) {
  static constexpr std::string_view kPairs[][2] = {
      {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"},
      {"-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----"},
      {"-----BEGIN PKCS7-----", "-----END PKCS7-----"},
      {"-----BEGIN NEW CERTIFICATE REQUEST-----", "-----END NEW CERTIFICATE REQUEST-----"},
      {"-----BEGIN X509 CRL-----", "-----END X509 CRL-----"},
  };
  for (const auto& pair : kPairs) {
    size_t pos = text.find(pair[0]);
    if (pos != std::string_view::npos) {
      beginMarker = pair[0];
      endMarker = pair[1];
      return static_cast<int32_t>(pos + 1);
    }
  }
  beginMarker.clear();
  endMarker.clear();
  return 0;
}

std::u16string GetStringFromInverseUnicode(const void* data, int32_t len) {
  if (len < 2 || !data) return {};
  if (len % 2) throw Exception(u"Error in GetStringFromInverseUnicode: invalid length");
  const auto* p = static_cast<const uint8_t*>(data);
  std::u16string s(static_cast<size_t>(len / 2), u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>((p[2 * i] << 8) | p[2 * i + 1]);
  return s;
}

std::string EncodeNameAndData(std::string_view name, const void* data, size_t len) {
  return EncodeBase64(name.data(), name.size()) + "\r\n" + EncodeBase64(data, len);
}

std::string NormalizeTokenSerial(std::string_view serial) {
  std::string s = plat::Cp1251LowerStr(serial);
  s.erase(0, s.find_first_not_of('0') == std::string::npos ? s.size() : s.find_first_not_of('0'));
  return s;
}

std::string JoinReaderDevice(std::string_view reader, std::string_view device) {
  if (reader.empty()) return std::string(device);
  std::string s = "[";
  s += reader;
  s += "]:";
  s += device;
  return s;
}

std::vector<uint8_t> CopyBytes(const std::vector<uint8_t>& bytes) { return bytes; }

std::vector<uint8_t> BufferToBytes(const void* p, int32_t len) {
  if (!p || len <= 0) return {};
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + len);
}

std::string UrlEncodeText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kKept = "!$'()*-.@_";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {
template <class Add>
int32_t SplitUIDs(std::u16string_view uids, Add add) {
  if (uids.empty()) return 0;
  int32_t n = 0;
  size_t start = 0;
  for (;;) {
    size_t semi = uids.find(u';', start);
    add(uids.substr(start, semi == std::u16string_view::npos ? std::u16string_view::npos : semi - start));
    ++n;
    if (semi == std::u16string_view::npos) break;
    start = semi + 1;
  }
  return n;
}
}  // namespace

int32_t DecodeUIDsList(std::u16string_view uids, std::vector<std::u16string>& list) {
  return SplitUIDs(uids, [&](std::u16string_view piece) { list.emplace_back(piece); });
}

int32_t DecodeUIDsList(std::u16string_view uids, TZrANSIStrings& list) {
  return SplitUIDs(uids, [&](std::u16string_view piece) { list.Add(plat::Utf16ToCp1251(piece)); });
}

}  // namespace zrs
