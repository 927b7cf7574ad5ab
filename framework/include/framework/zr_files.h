#pragma once
// File search with include and exclude mask lists, and the N-th matching file.
//
// A mask list is a text of masks separated by ",", each trimmed; "+mask" includes, "-mask"
// excludes, a mask without a sign includes. "*.*" anywhere makes the list match every file.
// Masks know "*", "?" and bracket sets ("[a-c]", "[!0-9]") and ignore case.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/rgen_util.h"

namespace zrs {

// A parsed mask list.
class TFileMaskList {
 public:
  explicit TFileMaskList(std::u16string_view masks);
  // True for an empty list, or when (there is no include mask or one matches) and no exclude
  // mask matches.
  bool Matches(std::u16string_view fileName) const;
  bool MatchesAll() const { return includes_.empty() && excludes_.empty(); }

 private:
  std::vector<std::u16string> includes_;
  std::vector<std::u16string> excludes_;
};

// One mask against a name, without regard to case.
bool MatchesMask(std::u16string_view name, std::u16string_view mask);

enum class TPathForm { pfNameOnly, pfFullPath };

// Appends every matching file of dir (full path or bare name), in the order the directory lists
// them; with drRecursive every subdirectory is searched too (subdirectories are not filtered).
// The number appended.
int32_t FindFilesByMasks(std::u16string_view dir, std::u16string_view masks, std::vector<std::u16string>& list,
                         TPathForm pathForm, TDirRecursion recursion);
// The full path of the index-th (from 1) matching file: a directory's plain files first, then
// its subdirectories one after another, depth first. Empty when there are fewer matches.
std::u16string FindFileByMasks(std::u16string_view dir, std::u16string_view masks, TDirRecursion recursion,
                               int32_t index = 1);

}  // namespace zrs
