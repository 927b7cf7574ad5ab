#pragma once
// winprov_utils: general routines of the CryptoAPI engine: base64 of UTF-16 text, hexadecimal
// to bytes, byte reversal, date-time and FILETIME, whole-file reading and directory cleaning.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capi/cryptoapi.h"

namespace zrs {

class TZrANSIStrings;

// True exactly for the GOST R 34.10-2012 public-key OIDs (256 and 512 bits).
bool IsGost2012KeyOID(std::string_view OID);
// Base64 of the UTF-16LE bytes of the text (no terminator).
std::string EncodeStringBase64(std::u16string_view text);
// The ";" list into an 8-bit list; the number of items added.
int32_t DecodeUIDsListToAnsi(std::u16string_view uids, TZrANSIStrings& list);

// A date-time value (days since 1899-12-30, fraction = time of day) and FILETIME, to the
// millisecond, without time-zone change.
FILETIME DateTimeToFileTimeValue(double dateTime);
double FileTimeToDateTimeValue(const FILETIME& ft);
// True for the zero FILETIME, which stands for a date not set.
inline bool IsZeroFileTime(const FILETIME& ft) { return ft.dwLowDateTime == 0 && ft.dwHighDateTime == 0; }

// Two hexadecimal digits per byte. Without a buffer only size is set (to half the text length)
// and the result is false; a buffer smaller than that, an odd length or a pair that is not
// A whole decimal number with an optional sign, at most 4294967295 in size; false otherwise.
bool ParseDecimal(std::u16string_view s, int64_t& v);
// ParseDecimal within the range of int32_t.
bool ParseInt32(std::u16string_view s, int32_t& v);
// hexadecimal give false (bytes before a bad pair stay written).
bool HexToBytes(std::u16string_view hex, uint8_t* buffer, size_t& size);
// The same with the bytes in reverse order (CryptoAPI's order of serial numbers).
bool HexToReversedBytes(std::u16string_view hex, uint8_t* buffer, size_t& size);
// The bytes read as UTF-8; empty below 2 bytes or for bytes that are not UTF-8.
std::u16string Utf8BufferToString(const void* data, size_t size);
void ReverseBytes(uint8_t* data, size_t size);
// The whole file; false for an empty or unreadable file (logged).
bool ReadFileToBytes(std::u16string_view fileName, std::vector<uint8_t>& bytes);

// The folder without its trailing "\\" or "/" (a lone separator stays).
std::u16string_view WithoutTrailingBackslash(std::u16string_view dir);
// Directory walks never follow symbolic links: a link is removed as the link it is.
// Deletes everything inside the directory, and with the flag the directory itself (never a
// drive root "X:"); true when every step succeeded.
bool DeleteDirectoryContents(std::u16string_view dir, bool removeDir);
// Appends the full path of every subdirectory (with the flag, their subdirectories after each);
// the number added.
int32_t ListSubdirectories(std::u16string_view dir, std::vector<std::u16string>& list, bool recursive);
// Deletes the files of dir matching the mask; the number that matched.
int32_t DeleteFilesByMask(std::u16string_view dir, std::u16string_view mask);
// Deletes the directory with everything in it; true when the directory itself was removed.
bool RemoveDirectoryTree(std::u16string_view dir);

}  // namespace zrs
