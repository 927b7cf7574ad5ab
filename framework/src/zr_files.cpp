/*
 * Finds files whose names fit a comma-separated mask list, ignoring case. The mask string is
 * parsed into include and exclude lists, and the directory walk asks them about each file name.
 * Single masks are tested by a recursive matcher for *, ? and bracket sets. One walk gathers all
 * matches, the other stops at the match with a given number; both pass over linked directories and
 * respect a depth limit.
 */
#include "framework/zr_files.h"

#include "platform/files.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Strips control characters as well as spaces, since everything up to the space code counts as
// blank.
std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && s.front() <= u' ') s.remove_prefix(1);
  while (!s.empty() && s.back() <= u' ') s.remove_suffix(1);
  return s;
}

// A bracket set at mask[i] (just past "["): whether c is in it; i moves past "]".
// An unterminated set is taken as the literal "[".
bool MatchSet(std::u16string_view mask, size_t& i, char16_t c, bool& valid) {
  size_t j = i;
  bool negate = j < mask.size() && mask[j] == u'!';
  if (negate) ++j;
  bool hit = false;
  bool first = true;
  // A "]" in first place is a member of the set, not its end, so "[]a]" matches "]" or "a".
  while (j < mask.size() && (mask[j] != u']' || first)) {
    char16_t lo = plat::Upper16(mask[j]);
    char16_t hi = lo;
    // A hyphen right before the closing bracket is an ordinary character: "[a-c]" is a range,
    // while "[a-]" holds a and the hyphen.
    if (j + 2 < mask.size() && mask[j + 1] == u'-' && mask[j + 2] != u']') {
      hi = plat::Upper16(mask[j + 2]);
      j += 2;
    }
    if (c >= lo && c <= hi) hit = true;
    ++j;
    first = false;
  }
  if (j >= mask.size()) {
    valid = false;
    return false;
  }
  valid = true;
  i = j + 1;
  return hit != negate;
}

bool Match(std::u16string_view name, size_t n, std::u16string_view mask, size_t m) {
  while (m < mask.size()) {
    char16_t mc = mask[m];
    if (mc == u'*') {
      while (m < mask.size() && mask[m] == u'*') ++m;
      if (m == mask.size()) return true;
      // Tries the rest of the mask at each later position: for "*.txt" and "ab.txt" the match
      // succeeds at k = 2.
      for (size_t k = n; k <= name.size(); ++k)
        if (Match(name, k, mask, m)) return true;
      return false;
    }
    if (n >= name.size()) return false;
    char16_t c = plat::Upper16(name[n]);
    if (mc == u'?') {
      ++m;
    } else if (mc == u'[') {
      size_t i = m + 1;
      bool valid = false;
      bool in = MatchSet(mask, i, c, valid);
      if (valid) {
        if (!in) return false;
        m = i;
      } else {
        if (c != u'[') return false;
        ++m;
      }
    } else {
      if (plat::Upper16(mc) != c) return false;
      ++m;
    }
    ++n;
  }
  // The mask must use up the whole name, so "a" does not match "ab".
  return n == name.size();
}

}  // namespace

bool MatchesMask(std::u16string_view name, std::u16string_view mask) { return Match(name, 0, mask, 0); }

// A leading "-" excludes and a "+" or no sign includes: "*.txt, -tmp*" takes text files except
// those starting with tmp. Empty entries are skipped.
TFileMaskList::TFileMaskList(std::u16string_view masks) {
  bool all = false;
  size_t start = 0;
  while (start <= masks.size()) {
    size_t comma = masks.find(u',', start);
    if (comma == std::u16string_view::npos) comma = masks.size();
    std::u16string_view m = Trim(masks.substr(start, comma - start));
    start = comma + 1;
    bool exclude = false;
    if (!m.empty() && (m[0] == u'+' || m[0] == u'-')) {
      exclude = m[0] == u'-';
      m = Trim(m.substr(1));
    }
    if (m.empty()) continue;
    if (m == u"*.*") all = true;
    (exclude ? excludes_ : includes_).emplace_back(m);
  }
  if (all) {
    // One "*.*" anywhere cancels the other masks, exclusions too, leaving the same empty lists as
    // an empty mask string.
    includes_.clear();
    excludes_.clear();
  }
}

bool TFileMaskList::Matches(std::u16string_view fileName) const {
  if (MatchesAll()) return true;
  // With exclusions alone, each name starts out as included, so "-*.bak" means everything but
  // those files.
  bool included = includes_.empty();
  for (const auto& m : includes_)
    if (MatchesMask(fileName, m)) {
      included = true;
      break;
    }
  if (!included) return false;
  for (const auto& m : excludes_)
    if (MatchesMask(fileName, m)) return false;
  return true;
}

namespace {

int32_t CollectByMasks(std::u16string_view dir, const TFileMaskList& masks, std::vector<std::u16string>& list,
                       TPathForm pathForm, TDirRecursion recursion, int depth = 0) {
  int32_t n = 0;
  if (depth > kMaxSearchDepth) return 0;
  for (const auto& e : plat::ListDirectory(dir)) {
    std::u16string full = JoinPath(dir, e.name);
    if (e.isDirectory) {
      // Linked directories are not entered, since a link to a parent would lead the walk round in
      // circles.
      if (recursion == TDirRecursion::drRecursive && !e.isLink)
        n += CollectByMasks(full, masks, list, pathForm, recursion, depth + 1);
      continue;
    }
    if (!masks.Matches(e.name)) continue;
    // Matches are appended and list is not cleared; the result counts just the files added by this
    // call.
    list.push_back(pathForm == TPathForm::pfFullPath ? std::move(full) : e.name);
    ++n;
  }
  return n;
}

// Counts matches down to zero; the file where the count runs out, or empty.
std::u16string NthByMasks(std::u16string_view dir, const TFileMaskList& masks, TDirRecursion recursion,
                          int32_t& left, int depth = 0) {
  if (depth > kMaxSearchDepth) return {};
  // Kept for two passes: files here are counted before any subdirectory is entered. CollectByMasks
  // follows the listing order instead, so the two may number files differently.
  auto entries = plat::ListDirectory(dir);
  for (const auto& e : entries) {
    if (e.isDirectory || !masks.Matches(e.name)) continue;
    if (--left == 0) return JoinPath(dir, e.name);
  }
  if (recursion == TDirRecursion::drRecursive)
    for (const auto& e : entries) {
      if (!e.isDirectory || e.isLink) continue;
      // left is shared by reference, so counting goes on across directories instead of starting
      // again in each.
      std::u16string found = NthByMasks(JoinPath(dir, e.name), masks, recursion, left, depth + 1);
      if (!found.empty()) return found;
    }
  return {};
}

}  // namespace

int32_t FindFilesByMasks(std::u16string_view dir, std::u16string_view masks, std::vector<std::u16string>& list,
                         TPathForm pathForm, TDirRecursion recursion) {
  if (!plat::DirectoryExists(dir)) return 0;
  return CollectByMasks(dir, TFileMaskList(masks), list, pathForm, recursion);
}

std::u16string FindFileByMasks(std::u16string_view dir, std::u16string_view masks, TDirRecursion recursion,
                               int32_t index) {
  // Numbering starts at 1; a smaller index or a missing directory gives an empty string.
  if (index < 1 || !plat::DirectoryExists(dir)) return {};
  int32_t left = index;
  return NthByMasks(dir, TFileMaskList(masks), recursion, left);
}

}  // namespace zrs
