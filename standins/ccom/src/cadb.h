#pragma once
// Cadb: files and token objects by name ("ETOKEN0:/0001/AAAA" or a disk path).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ccom::cadb {

// Bytes read (the whole object, which must fit in cap); throws on failure.
size_t Read(std::string_view name, void* buf, size_t cap);
std::string ReadAll(std::string_view name, size_t limit);
// Writes the object (parents created), replacing it; returns the bytes written.
size_t Write(std::string_view name, const void* data, size_t len);
bool Exists(std::string_view name);
// mode: 0 existence, 2 write, 4 read, 6 read and write.
bool Access(std::string_view name, int mode);
// Bytes removed; 0 when there was nothing to remove.
size_t Erase(std::string_view name);
bool RemoveDir(std::string_view name);

// Objects of one folder replaced as one unit (a key container): each is written into a fresh
// folder beside them, that folder is committed by one rename, and its objects are then moved
// over the old ones. An interruption before the commit leaves the old unit, one after it the
// new one, which the next ReadGroup or WriteGroup completes. seam names the steps for
// ZRS_CCOM_KILL.
struct GroupObject {
  std::string name;
  std::string data;
};
// Writers of one folder take its lock across processes, and the next writer or reader removes
// what a killed writer left (its staging folder, its temporary files).
void WriteGroup(const std::vector<GroupObject>& objects, const char* seam);
// The objects of a unit (one folder), read under the folder's lock after a committed unit was
// completed: never part of one unit and part of another. Each at most limit bytes.
std::vector<std::string> ReadGroup(const std::vector<std::string>& names, size_t limit);

}  // namespace ccom::cadb
