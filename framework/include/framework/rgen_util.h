#pragma once
// Small routines that the framework and every engine share: directories and files, numbered
// files, hex dumps, the one copy into a caller's buffer (the size-query protocol), PEM
// envelope detection, UID lists and token/reader names. Paths keep Windows semantics.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/out_buffer.h"

namespace zrs {

class TZrANSIStrings;

// ---- Directories and files ----

// "" stays ""; a text ending in "\" is unchanged; a single letter becomes "X:\"; else "\" is appended.
std::u16string AppendDirDelimiter(std::u16string_view path);
// dir, a "\" unless dir is empty or already ends in "\" or "/", and name.
std::u16string JoinPath(std::u16string_view dir, std::u16string_view name);
// Creates the directory and its missing parents, each for the user only (0700); true when it
// exists afterwards. A text of at most two characters (a drive) counts as existing; an empty
// text is false. Folders already there keep their permissions.
bool CreateDirTree(std::u16string_view dir);
// Reads the whole file into buffer when size (the capacity) holds it, and sets size to the file
// size; false with size unchanged when it does not fit; errors are logged and give false.
bool ReadFileToBuffer(std::u16string_view fileName, void* buffer, uint32_t& size);
// Replaces the file with size bytes. The bytes go to a temporary file beside it that is then
// renamed over it, so a failed write leaves the old file as it was. A replaced file keeps its
// permissions and a link stays a link; a new file is readable by the user only (0600).
bool WriteBufferToFile(std::u16string_view fileName, const void* buffer, uint32_t size);
// 1 when the source was read whole and the target replaced with it, else 0. An unreadable
// source leaves the target untouched.
int32_t CopyFileViaMemory(std::u16string_view source, std::u16string_view target);

// For a mask with one "*" ("key*.dat"): 1 + the largest number that stands at the "*" (up to
// the name's first ".") among the plain files of dir that match the mask; 1 when none; 0 when
// the mask has no "*" or dir does not exist. Only all-digit numbers count.
int32_t GetNextFileNumber(std::u16string_view dir, std::u16string_view mask);
// 1 + the largest all-digit three-character ending among the files baseName.*; 1 when there is
// none; 0 when dir does not exist.
int32_t GetNextExtNumber(std::u16string_view dir, std::u16string_view baseName);

// How a numbered file's number is written ("sk%.6d" callers pass their own).
using TFileNumberFormat = std::u16string (*)(int32_t number);
std::u16string PlainFileNumber(int32_t number);
// Writes data to a new file dir\mask with the "*" replaced by the next free number, created
// exclusively and readable by the user only (0600): when another writer takes that name first,
// the next number is tried. The full name of the file written, or empty on failure (logged).
std::u16string WriteNumberedFile(std::u16string_view dir, std::u16string_view mask, std::string_view data,
                                 TFileNumberFormat format = PlainFileNumber);
// Copies a file to dir\mask under the next free number in the same way; an unreadable source
// creates nothing. The new full name, or empty on failure (logged).
std::u16string CopyToNumberedFile(std::u16string_view source, std::u16string_view dir, std::u16string_view mask,
                                  TFileNumberFormat format = PlainFileNumber);
// Moves a file to dir\mask under the next free number without ever replacing a file. The new
// full name, or empty on failure (logged).
std::u16string MoveToNumberedFile(std::u16string_view source, std::u16string_view dir, std::u16string_view mask,
                                  TFileNumberFormat format = PlainFileNumber);

// Appends the full path of every file of dir whose name ends in ext (three characters, no
// point, any case); names beginning with "." are skipped.
enum class TDirRecursion { drTopOnly, drRecursive };
// Recursive searches do not descend into linked directories (two links back to a parent would
// never end, one would return the same files again and again), and go no deeper than this.
constexpr int kMaxSearchDepth = 64;
void FindFilesByExtension(std::u16string_view dir, std::u16string_view ext, std::vector<std::u16string>& list,
                          TDirRecursion recursion);

// The decimal text padded with leading "0" to 3 (5) characters; longer numbers keep every digit.
std::u16string IntToStrPad3(int32_t n);
std::u16string IntToStrPad5(int32_t n);
// Drops a trailing time stamp "(dd-mm-yyyy hh-nn-ss)" and the blank before it; nothing else.
std::u16string StripTimeStampSuffix(std::u16string_view text);

// ---- Hex ----

// Two upper-case hex digits per byte; a blank before a byte that would be the (groupLen+1)-th of
// its group, CR LF before one that would be the (lineLen+1)-th of its line (blank first when
// both). A length of 0 or less means no groups (lines).
std::string BufferToHex(const void* data, size_t len, int32_t groupLen, int32_t lineLen);
std::u16string BufferToHexStr(const void* data, size_t len, int32_t groupLen, int32_t lineLen);
// Hex of the bytes in reverse order, one unbroken run (serial numbers stored little-endian).
std::u16string ReversedBufferToHex(const void* data, size_t len);

// ---- Output buffers: the size-query protocol ----
// CopyToOutBuffer and the other writers into a caller's buffer are in out_buffer.h.

// What CopyToOutBufferEx hands out: 1 the raw bytes; any other value the BufferToHex text of the
// bytes (groups and lines of 255) as UTF-16, 2 bytes per character, no terminating zero.
enum class TOutType : int32_t { otRaw = 1, otHex = 2 };
constexpr TOutType OutTypeFromInt(int32_t v) { return v == 1 ? TOutType::otRaw : TOutType::otHex; }
int32_t CopyToOutBufferEx(int32_t errCode, const void* src, size_t srcSize, void* dst, int32_t* dstSize,
                          TOutType outType);
int32_t CopyToOutBufferEx(int32_t errCode, const void* src, size_t srcSize, void* dst, uint32_t* dstSize,
                          TOutType outType);

// ---- PEM and texts ----

// The 1-based position of the BEGIN marker of the first pair (certificate, certificate request,
// PKCS7, new certificate request, X509 CRL; in that order) that occurs in text, with both
// markers set; 0 and empty markers when none occurs.
int32_t DetectPemEnvelope(std::string_view text, std::string& beginMarker, std::string& endMarker);
// A text handed in as parameter data: it ends at its first zero, and a positive size (in bytes)
// bounds the read; size 0 reads to the zero; a negative size raises; null is empty.
std::string_view ParamText(const void* p, int32_t sizeInBytes);
std::u16string_view ParamText16(const void* p, int32_t sizeInBytes);
// Big-endian UTF-16 bytes as a string; a length below 2 gives ""; an odd length raises.
std::u16string GetStringFromInverseUnicode(const void* data, int32_t len);
// Base64 of the name, CR LF, Base64 of the data.
std::string EncodeNameAndData(std::string_view name, const void* data, size_t len);
// Lower case without leading "0": the form in which token serials are compared.
std::string NormalizeTokenSerial(std::string_view serial);
// "[reader]:device", or the device alone when the reader is empty.
std::string JoinReaderDevice(std::string_view reader, std::string_view device);
std::vector<uint8_t> CopyBytes(const std::vector<uint8_t>& bytes);
// A copy of caller memory; empty for null or a length of 0 or less.
std::vector<uint8_t> BufferToBytes(const void* p, int32_t len);
// Letters, digits and ! $ ' ( ) * - . @ _ as they are, a blank as "+", other bytes as "%xx".
std::string UrlEncodeText(std::string_view text);
// base + index * itemSize: an element of a record array.
inline void* GetItemPtr(void* base, intptr_t index, intptr_t itemSize) {
  return static_cast<uint8_t*>(base) + index * itemSize;
}
inline const void* GetItemPtr(const void* base, intptr_t index, intptr_t itemSize) {
  return static_cast<const uint8_t*>(base) + index * itemSize;
}

// ---- UID lists ----

// Appends every piece between ";" (empty pieces included: "a;;b" gives three, "a;" two) and
// returns the number appended; "" appends nothing. The list is not cleared.
int32_t DecodeUIDsList(std::u16string_view uids, std::vector<std::u16string>& list);
// The same into an 8-bit list (pieces converted to code page 1251).
int32_t DecodeUIDsList(std::u16string_view uids, TZrANSIStrings& list);

}  // namespace zrs
