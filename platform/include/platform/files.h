#pragma once
// The file-system boundary. Paths keep Windows semantics everywhere else; here "\" becomes "/"
// and, when the exact path does not exist, each component is matched without case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// A drive letter ("A:\\keys") names the per-user folder of that drive (GetDriveDir); a path
// that holds a NUL names nothing: every file operation on it fails.
std::string MapPath(std::u16string_view path);
std::string MapPath8(std::string_view utf8Path);

bool FileExists(std::u16string_view path);       // a regular file
bool DirectoryExists(std::u16string_view path);
std::optional<uint64_t> FileSize(std::u16string_view path);
bool DeleteFile(std::u16string_view path);
bool RemoveDirectory(std::u16string_view path);
bool CreateDirectory(std::u16string_view path, unsigned mode = 0777);
bool ForceDirectories(std::u16string_view path, unsigned mode = 0777);
// Renames; with replace false an existing target is left alone and the call fails.
bool RenameFile(std::u16string_view from, std::u16string_view to, bool replace);

bool ReadFileBytes(std::u16string_view path, std::string& out);
// Writes a temporary file beside the target and renames it over the target, so the
// old file survives any failure. A replaced file keeps its permissions, and a symbolic link
// keeps pointing at the file, which gets the new contents; mode is for a new file.
// The temporary file is named "<target>.zrs-tmp-<writer tag>-<random>" (TempFileWriterTag). The
// folder is synced after the rename, so that the new file is what a crash leaves.
bool WriteFileAtomic(std::u16string_view path, std::string_view data, unsigned mode = 0666);
// The same, but the file is put in place only where none is: false (EEXIST) when one is, which
// stays as it was.
bool CreateFileAtomic(std::u16string_view path, std::string_view data, unsigned mode = 0666);
// How a temporary file names its writer: "<process id>-<its start in clock ticks since boot>-
// <this process's PID namespace>".
std::string TempFileWriterTag(long pid, uint64_t startTicks);
// The tag of process pid as it runs now (start 0 when no such process runs).
std::string TempFileWriterTag(long pid);
// Removes the temporary files of WriteFileAtomic in dir that a killed writer left: those of this
// PID namespace whose process has ended or whose number now belongs to a process that started at
// another time. Files of live writers, of writers in another PID namespace (a sandbox sharing the
// folder) and names that do not tell (earlier versions') stay. The number removed.
size_t RemoveStaleTempFiles(std::u16string_view dir);
// Creates a new file exclusively; false when it exists or cannot be created.
bool CreateFileExclusive(std::u16string_view path, std::string_view data, unsigned mode = 0666);

// An exclusive lock across processes (and across threads: each object opens the path anew),
// held from construction to destruction. A folder is locked itself, so a store's folder needs
// no file of its own; any other path names a lock file, created 0600 when missing and kept.
class FileLock {
 public:
  explicit FileLock(std::u16string_view path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes every byte to an open descriptor, resuming after interrupted and partial writes.
bool WriteAllToFd(int fd, std::string_view data);

struct DirEntry {
  std::u16string name;
  bool isDirectory = false;  // also for a link to a directory
  bool isLink = false;       // a symbolic link: recursive searches do not descend into it
  uint64_t size = 0;
  int64_t mtime = 0;  // seconds since the epoch
};
// Entries of a folder (without "." and ".."), in the order the file system gives them.
std::vector<DirEntry> ListDirectory(std::u16string_view dir);

// Windows-style path pieces (both "\" and "/" separate).
std::u16string ExtractFileName(std::u16string_view path);
std::u16string ExtractFileDir(std::u16string_view path);  // without the trailing separator
std::u16string IncludeTrailingBackslash(std::u16string_view path);

}  // namespace plat
