/*
 * Implements an ordered list of byte strings with an optional object pointer for each item. The
 * base class builds searching, name and value access, and conversion to and from line-broken or
 * delimited text on a few overridable calls such as Get, Insert and Delete. The list class keeps
 * the items in a vector and adds sorting, duplicate rules and object ownership. Bulk edits run
 * between BeginUpdate and EndUpdate, whose shared counter folds their notifications into one pair.
 * Loaded text passes from a stream into SetText and on to Add.
 */
#include "framework/zr_ansi_strings.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/streams.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs {

namespace {

constexpr const char16_t* kIndexError = u"List index out of bounds (%d)";
constexpr const char16_t* kSortedListError = u"Operation not allowed on sorted list";
constexpr const char16_t* kDuplicateString = u"String list does not allow duplicates";
constexpr const char16_t* kCapacityError = u"List capacity out of bounds (%d)";

// Restores a list's delimiter settings when CommaText is done with them.
struct CommaSettings {
  explicit CommaSettings(TZrANSIStrings& s)
      : s_(s), delimiter_(s.Delimiter()), quote_(s.QuoteChar()), strict_(s.StrictDelimiter()) {
    s.SetDelimiter(',');
    s.SetQuoteChar('"');
    s.SetStrictDelimiter(false);
  }
  // Runs on exceptions as well, so a failed parse cannot leave the list with comma settings.
  ~CommaSettings() {
    s_.SetDelimiter(delimiter_);
    s_.SetQuoteChar(quote_);
    s_.SetStrictDelimiter(strict_);
  }
  TZrANSIStrings& s_;
  char delimiter_, quote_;
  bool strict_;
};

// Pairs BeginUpdate with EndUpdate even when an edit throws; otherwise the counter would stay
// raised and silence later notifications.
struct UpdateScope {
  explicit UpdateScope(TZrANSIStrings& s) : s_(s) { s_.BeginUpdate(); }
  ~UpdateScope() { s_.EndUpdate(); }
  TZrANSIStrings& s_;
};

// The cast keeps bytes from 0x80 up from turning negative where char is signed, which would class
// Cyrillic letters as blanks.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

// ---- enumerator ----

std::string TZrANSIStringsEnumerator::GetCurrent() const { return strings_.Get(index_); }

// Count is read afresh on each step, so items appended during the walk are visited too.
bool TZrANSIStringsEnumerator::MoveNext() {
  if (index_ < strings_.Count() - 1) {
    ++index_;
    return true;
  }
  return false;
}

// ---- TZrANSIStrings ----

void TZrANSIStrings::Error(const char16_t* format, int32_t index) {
  std::u16string msg(format);
  size_t p = msg.find(u"%d");
  if (p != std::u16string::npos) {
    std::string n = std::to_string(index);
    msg.replace(p, 2, std::u16string(n.begin(), n.end()));
  }
  throw EStringListError(msg);
}

// The limit itself is out of range, so on an empty list with limit 0 every index throws.
void TZrANSIStrings::CheckIndex(int32_t index, int32_t limit) const {
  if (index < 0 || index >= limit) Error(kIndexError, index);
}

// Fallback for lists without a direct way to replace text: the object is fetched first, because
// Delete removes it along with the string.
void TZrANSIStrings::Put(int32_t index, std::string_view s) {
  void* object = GetObject(index);
  Delete(index);
  InsertObject(index, s, object);
}

// The base class stores no objects; a descendant that does must override both of these.
void* TZrANSIStrings::GetObject(int32_t) const { return nullptr; }
void TZrANSIStrings::PutObject(int32_t, void*) {}

void TZrANSIStrings::InsertObject(int32_t index, std::string_view s, void* object) {
  Insert(index, s);
  PutObject(index, object);
}

int32_t TZrANSIStrings::Add(std::string_view s) {
  int32_t index = Count();
  Insert(index, s);
  return index;
}

int32_t TZrANSIStrings::AddObject(std::string_view s, void* object) {
  int32_t index = Add(s);
  PutObject(index, object);
  return index;
}

void TZrANSIStrings::Exchange(int32_t index1, int32_t index2) {
  UpdateScope u(*this);
  // The first item's string and object are saved before being overwritten, since the second half
  // of the swap needs them.
  std::string s = Get(index1);
  void* o = GetObject(index1);
  Put(index1, Get(index2));
  PutObject(index1, GetObject(index2));
  Put(index2, s);
  PutObject(index2, o);
}

void TZrANSIStrings::Move(int32_t curIndex, int32_t newIndex) {
  if (curIndex == newIndex) return;
  CheckIndex(curIndex, Count());
  CheckIndex(newIndex, Count());
  UpdateScope u(*this);
  std::string s = Get(curIndex);
  void* o = GetObject(curIndex);
  PutObject(curIndex, nullptr);  // an owning list must not free the moving object
  Delete(curIndex);
  // newIndex counts positions after the removal: moving 0 to 2 in a, b, c, d leaves b, c, d and
  // then gives b, c, a, d.
  InsertObject(newIndex, s, o);
}

int32_t TZrANSIStrings::IndexOf(std::string_view s) const {
  for (int32_t i = 0, n = Count(); i < n; ++i)
    if (CompareStrings(Get(i), s) == 0) return i;
  return -1;
}

// Compares the part before the first separator. An item without a separator has no name and cannot
// match, not even an empty name.
int32_t TZrANSIStrings::IndexOfName(std::string_view name) const {
  for (int32_t i = 0, n = Count(); i < n; ++i) {
    std::string s = Get(i);
    size_t p = s.find(nameValueSeparator_);
    if (p != std::string::npos && CompareStrings(std::string_view(s).substr(0, p), name) == 0) return i;
  }
  return -1;
}

// Searching for nullptr finds the first item that has no object.
int32_t TZrANSIStrings::IndexOfObject(const void* object) const {
  for (int32_t i = 0, n = Count(); i < n; ++i)
    if (GetObject(i) == object) return i;
  return -1;
}

std::string TZrANSIStrings::GetName(int32_t index) const {
  std::string s = Get(index);
  size_t p = s.find(nameValueSeparator_);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TZrANSIStrings::GetValue(std::string_view name) const {
  int32_t i = IndexOfName(name);
  if (i < 0) return {};
  std::string s = Get(i);
  // IndexOfName has made sure a separator exists. Only the first one splits, so with '=' the item
  // a=b=c has the value b=c.
  return s.substr(s.find(nameValueSeparator_) + 1);
}

// An empty value removes the item instead of storing a bare name. Otherwise the item is replaced,
// or appended if the name is new.
void TZrANSIStrings::SetValue(std::string_view name, std::string_view value) {
  int32_t i = IndexOfName(name);
  if (!value.empty()) {
    std::string item(name);
    item += nameValueSeparator_;
    item += value;
    if (i < 0) i = Add("");
    Put(i, item);
  } else if (i >= 0) {
    Delete(i);
  }
}

std::string TZrANSIStrings::GetValueFromIndex(int32_t index) const {
  if (index < 0) return {};
  std::string s = Get(index);
  size_t p = s.find(nameValueSeparator_);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

// A negative index with a value appends a new item. Its name is empty, so the item begins with the
// separator.
void TZrANSIStrings::SetValueFromIndex(int32_t index, std::string_view value) {
  if (!value.empty()) {
    if (index < 0) index = Add("");
    std::string item = GetName(index);
    item += nameValueSeparator_;
    item += value;
    Put(index, item);
  } else if (index >= 0) {
    Delete(index);
  }
}

// A line break follows every item, the last included. SetText adds no item for that final break,
// so plain lines survive the round trip.
std::string TZrANSIStrings::Text() const {
  std::string out;
  for (int32_t i = 0, n = Count(); i < n; ++i) {
    out += Get(i);
    out += lineBreak_;
  }
  return out;
}

void TZrANSIStrings::SetText(std::string_view text) {
  UpdateScope u(*this);
  Clear();
  if (lineBreak_ == "\r\n") {
    // A line ends at CR, LF or CR LF; at most one CR and then one LF are taken after it.
    size_t i = 0;
    while (i < text.size()) {
      size_t start = i;
      while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
      // Two breaks in a row give an empty item: "a\r\n\r\nb" yields a, an empty string and b,
      // while "a\r\n" yields just a.
      Add(text.substr(start, i - start));
      if (i < text.size() && text[i] == '\r') ++i;
      if (i < text.size() && text[i] == '\n') ++i;
    }
  } else if (lineBreak_.empty()) {
    // With no line break defined, the whole text is one item.
    if (!text.empty()) Add(text);
  } else {
    size_t i = 0;
    while (i < text.size()) {
      size_t p = text.find(lineBreak_, i);
      if (p == std::string_view::npos) {
        Add(text.substr(i));
        break;
      }
      Add(text.substr(i, p - i));
      i = p + lineBreak_.size();
    }
  }
}

// Returns a malloc block with a terminating zero, which the caller must release with free.
char* TZrANSIStrings::GetText() const {
  std::string t = Text();
  char* p = static_cast<char*>(std::malloc(t.size() + 1));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, t.c_str(), t.size() + 1);
  return p;
}

std::string TZrANSIStrings::DelimitedText() const {
  int32_t n = Count();
  // A lone empty item is written as two quote characters. An empty result would read back as a
  // list with no items.
  if (n == 1 && Get(0).empty()) return std::string(2, quoteChar_);
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    std::string s = Get(i);
    bool quote = false;
    for (char c : s)
      if (c == quoteChar_ || c == delimiter_ || (!strictDelimiter_ && IsBlankOrControl(c))) {
        quote = true;
        break;
      }
    if (i) out += delimiter_;
    if (quote) {
      out += quoteChar_;
      for (char c : s) {
        out += c;
        // A quote inside a quoted item is doubled, so with the usual comma settings the item d"e
        // is written as "d""e".
        if (c == quoteChar_) out += c;
      }
      out += quoteChar_;
    } else {
      out += s;
    }
  }
  return out;
}

void TZrANSIStrings::SetDelimitedText(std::string_view text) {
  UpdateScope u(*this);
  Clear();
  size_t i = 0, n = text.size();
  auto skipBlanks = [&] {
    // Zero bytes are not skipped here; the end of the main loop deals with them.
    if (!strictDelimiter_)
      while (i < n && text[i] != '\0' && IsBlankOrControl(text[i])) ++i;
  };
  skipBlanks();
  while (i < n) {
    std::string s;
    if (text[i] == quoteChar_) {
      ++i;
      while (i < n) {
        if (text[i] == quoteChar_) {
          // Two quotes in a row stand for one quote inside the item, while a single one closes it.
          // If the text ends first, what was read so far becomes the item.
          if (i + 1 < n && text[i + 1] == quoteChar_) {
            s += quoteChar_;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        s += text[i++];
      }
    } else {
      size_t start = i;
      while (i < n && text[i] != delimiter_ && (strictDelimiter_ || !IsBlankOrControl(text[i]))) ++i;
      s.assign(text.substr(start, i - start));
    }
    Add(s);
    skipBlanks();
    if (i < n && text[i] == delimiter_) {
      // A delimiter at the very end announces one more, empty item: "a,b," gives a, b and an empty
      // string.
      if (i + 1 == n) Add("");
      ++i;
      skipBlanks();
    } else if (i < n && !strictDelimiter_ && text[i] != delimiter_ && text[i] != quoteChar_ &&
               IsBlankOrControl(text[i])) {
      ++i;  // a zero byte ends nothing here; step over it
    }
  }
}

std::string TZrANSIStrings::CommaText() const {
  // DelimitedText reads its settings from the list, so they are swapped in place and put back.
  // This const call therefore writes to the list while it runs.
  CommaSettings c(const_cast<TZrANSIStrings&>(*this));
  return DelimitedText();
}

void TZrANSIStrings::SetCommaText(std::string_view text) {
  CommaSettings c(*this);
  SetDelimitedText(text);
}

void TZrANSIStrings::Assign(const TZrANSIStrings& source) {
  if (&source == this) return;
  UpdateScope u(*this);
  Clear();
  // The separators and quoting rules come along with the items. Object pointers are copied as
  // pointers, so both lists then refer to the same objects.
  delimiter_ = source.delimiter_;
  quoteChar_ = source.quoteChar_;
  nameValueSeparator_ = source.nameValueSeparator_;
  lineBreak_ = source.lineBreak_;
  strictDelimiter_ = source.strictDelimiter_;
  AddStrings(source);
}

void TZrANSIStrings::AddStrings(const TZrANSIStrings& source) {
  // A copy first: adding a list to itself must not chase its own growth.
  std::vector<std::string> s = source.ToStringArray();
  std::vector<void*> o = source.ToObjectArray();
  AddStrings(s, o);
}

void TZrANSIStrings::AddStrings(const std::vector<std::string>& strings) {
  UpdateScope u(*this);
  for (const auto& s : strings) Add(s);
}

void TZrANSIStrings::AddStrings(const std::vector<std::string>& strings, const std::vector<void*>& objects) {
  // Checked before anything is added, so a mismatch leaves the list unchanged.
  if (strings.size() != objects.size()) throw EStringListError(u"Strings and objects differ in number");
  UpdateScope u(*this);
  for (size_t i = 0; i < strings.size(); ++i) AddObject(strings[i], objects[i]);
}

// Compares bytes exactly, without CompareStrings, so a difference in case makes lists unequal.
// Objects are ignored.
bool TZrANSIStrings::Equals(const TZrANSIStrings& other) const {
  int32_t n = Count();
  if (n != other.Count()) return false;
  for (int32_t i = 0; i < n; ++i)
    if (Get(i) != other.Get(i)) return false;
  return true;
}

std::vector<std::string> TZrANSIStrings::ToStringArray() const {
  std::vector<std::string> v;
  v.reserve(static_cast<size_t>(Count()));
  for (int32_t i = 0, n = Count(); i < n; ++i) v.push_back(Get(i));
  return v;
}

std::vector<void*> TZrANSIStrings::ToObjectArray() const {
  std::vector<void*> v;
  v.reserve(static_cast<size_t>(Count()));
  for (int32_t i = 0, n = Count(); i < n; ++i) v.push_back(GetObject(i));
  return v;
}

void TZrANSIStrings::BeginUpdate() {
  // Only the outermost call announces the change, and it does so before the counter rises.
  if (updateCount_ == 0) SetUpdateState(true);
  ++updateCount_;
}

void TZrANSIStrings::EndUpdate() {
  // A surplus EndUpdate is ignored, which keeps the counter from going negative.
  if (updateCount_ <= 0) return;
  if (--updateCount_ == 0) SetUpdateState(false);
}

// The file is read in full before the list is touched, so a failed read keeps the old items.
void TZrANSIStrings::LoadFromFile(std::u16string_view fileName) {
  std::string bytes;
  if (!plat::ReadFileBytes(fileName, bytes))
    throw EStreamError(u"Cannot open file \"" + std::u16string(fileName) + u"\". " + plat::GetLastErrorText(),
                       "EFOpenError");
  TMemoryStream s(bytes);
  LoadFromStream(s);
}

void TZrANSIStrings::LoadFromStream(TStream& stream) {
  UpdateScope u(*this);
  // SetText opens an update of its own, but nested inside this one it sends no second
  // notification.
  SetText(stream.ReadRest());
}

void TZrANSIStrings::SaveToFile(std::u16string_view fileName) const {
  if (!plat::WriteFileAtomic(fileName, Text()))
    throw EStreamError(u"Cannot create file \"" + std::u16string(fileName) + u"\". " + plat::GetLastErrorText(),
                       "EFCreateError");
}

void TZrANSIStrings::SaveToStream(TStream& stream) const {
  std::string t = Text();
  stream.WriteBuffer(t.data(), static_cast<int64_t>(t.size()));
}

int32_t TZrANSIStrings::CompareStrings(std::string_view a, std::string_view b) const {
  return plat::CompareTextCp1251(a, b);
}

// ---- TZrANSIStringList ----

TZrANSIStringList::TZrANSIStringList(TObjectDeleter ownsObjectsWith) : deleter_(std::move(ownsObjectsWith)) {}

TZrANSIStringList::~TZrANSIStringList() {
  // Handlers are dropped first, so nothing the deleter does can call back into them while the list
  // is being destroyed.
  OnChanging = nullptr;
  OnChange = nullptr;
  if (deleter_)
    for (auto& it : items_) FreeObject(it.object);
}

void TZrANSIStringList::FreeObject(void* object) {
  if (deleter_ && object) deleter_(object);
}

void TZrANSIStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(*this);
}

void TZrANSIStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(*this);
}

void TZrANSIStringList::SetUpdateState(bool updating) {
  if (updating) {
    if (OnChanging) OnChanging(*this);
  } else if (OnChange) {
    OnChange(*this);
  }
}

std::string TZrANSIStringList::Get(int32_t index) const {
  CheckIndex(index, Count());
  return items_[static_cast<size_t>(index)].s;
}

// Changes the text in place and leaves the object alone, unlike the base version, whose Delete
// would free an owned object. A sorted list refuses, as the new text might belong elsewhere.
void TZrANSIStringList::Put(int32_t index, std::string_view s) {
  if (sorted_) Error(kSortedListError, 0);
  CheckIndex(index, Count());
  Changing();
  items_[static_cast<size_t>(index)].s = s;
  Changed();
}

void* TZrANSIStringList::GetObject(int32_t index) const {
  CheckIndex(index, Count());
  return items_[static_cast<size_t>(index)].object;
}

// The previous object is not freed, even in an owning list. The base Move relies on this to detach
// an object before deleting its item.
void TZrANSIStringList::PutObject(int32_t index, void* object) {
  CheckIndex(index, Count());
  Changing();
  items_[static_cast<size_t>(index)].object = object;
  Changed();
}

void TZrANSIStringList::Clear() {
  if (items_.empty()) return;
  Changing();
  std::vector<Item> old;
  // Items leave the list before their objects are freed, so a deleter that looks at the list finds
  // it empty.
  old.swap(items_);
  capacity_ = 0;
  for (auto& it : old) FreeObject(it.object);
  Changed();
}

void TZrANSIStringList::Delete(int32_t index) {
  CheckIndex(index, Count());
  Changing();
  void* object = items_[static_cast<size_t>(index)].object;
  items_.erase(items_.begin() + index);
  FreeObject(object);
  Changed();
}

void TZrANSIStringList::Insert(int32_t index, std::string_view s) { InsertObject(index, s, nullptr); }

// A sorted list chooses positions itself, so inserting at a given index is refused. An index equal
// to Count is allowed and appends.
void TZrANSIStringList::InsertObject(int32_t index, std::string_view s, void* object) {
  if (sorted_) Error(kSortedListError, 0);
  if (index < 0 || index > Count()) Error(kIndexError, index);
  InsertItem(index, s, object);
}

int32_t TZrANSIStringList::Add(std::string_view s) { return AddObject(s, nullptr); }

int32_t TZrANSIStringList::AddObject(std::string_view s, void* object) {
  int32_t index = Count();
  // Find sets index to the place that keeps the order, whether or not the string exists. An
  // unsorted list skips this test and accepts duplicates under any setting.
  if (sorted_ && Find(s, index)) {
    // Neither the string nor the object is stored; the caller gets the index of the existing item.
    if (duplicates_ == TDuplicates::dupIgnore) return index;
    if (duplicates_ == TDuplicates::dupError) Error(kDuplicateString, 0);
  }
  InsertItem(index, s, object);
  return index;
}

void TZrANSIStringList::Grow() {
  // Grows by 4 up to capacity 8, by 16 up to 64 and then by a quarter: 0, 4, 8, 12, 28, 44, 60,
  // 76, 95.
  int32_t delta = capacity_ > 64 ? capacity_ / 4 : (capacity_ > 8 ? 16 : 4);
  SetCapacity(capacity_ + delta);
}

void TZrANSIStringList::SetCapacity(int32_t capacity) {
  if (capacity < Count()) Error(kCapacityError, capacity);
  items_.reserve(static_cast<size_t>(capacity));
  capacity_ = capacity;
}

void TZrANSIStringList::InsertItem(int32_t index, std::string_view s, void* object) {
  Changing();
  if (Count() == capacity_) Grow();
  items_.insert(items_.begin() + index, Item{std::string(s), object});
  Changed();
}

void TZrANSIStringList::Exchange(int32_t index1, int32_t index2) {
  CheckIndex(index1, Count());
  CheckIndex(index2, Count());
  Changing();
  ExchangeItems(index1, index2);
  Changed();
}

void TZrANSIStringList::Move(int32_t curIndex, int32_t newIndex) {
  // Refused before anything is removed: the item must not be lost.
  if (sorted_ && curIndex != newIndex) Error(kSortedListError, 0);
  if (curIndex == newIndex) return;
  CheckIndex(curIndex, Count());
  CheckIndex(newIndex, Count());
  Changing();
  Item it = std::move(items_[static_cast<size_t>(curIndex)]);
  items_.erase(items_.begin() + curIndex);
  items_.insert(items_.begin() + newIndex, std::move(it));
  Changed();
}

int32_t TZrANSIStringList::IndexOf(std::string_view s) const {
  // The binary search in Find needs sorted items, so an unsorted list is scanned from the start.
  if (!sorted_) return TZrANSIStrings::IndexOf(s);
  int32_t index;
  return Find(s, index) ? index : -1;
}

// Binary search that also yields the insertion point: looking for d in a, c, e returns false with
// index 2.
bool TZrANSIStringList::Find(std::string_view s, int32_t& index) const {
  bool found = false;
  int32_t l = 0, h = Count() - 1;
  while (l <= h) {
    int32_t i = (l + h) >> 1;
    int32_t c = CompareStrings(items_[static_cast<size_t>(i)].s, s);
    if (c < 0) {
      l = i + 1;
    } else {
      h = i - 1;
      if (c == 0) {
        found = true;
        // Without duplicates the first hit is final, and setting l to i ends the loop. With
        // dupAccept the search goes on to the left, so index ends at the first of the equal items.
        if (duplicates_ != TDuplicates::dupAccept) l = i;
      }
    }
  }
  index = l;
  return found;
}

int32_t TZrANSIStringList::CompareStrings(std::string_view a, std::string_view b) const {
  int32_t c = plat::CompareTextCp1251(a, b);
  // Case matters only between strings that are otherwise equal, so with caseSensitive_ set "ab"
  // sorts before "aB", yet both come before "ac".
  if (c != 0 || !caseSensitive_) return c;
  // Same letters: the first place where the case differs decides, lower case first.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return plat::Cp1251Lower(a[i]) == a[i] ? -1 : 1;
  return 0;
}

void TZrANSIStringList::QuickSort(int32_t l, int32_t r, TStringListSortCompare compare) {
  int32_t i, j;
  do {
    i = l;
    j = r;
    int32_t p = (l + r) >> 1;
    do {
      // The bounds keep a compare function that contradicts itself inside the list.
      while (i < r && compare(*this, i, p) < 0) ++i;
      while (j > l && compare(*this, j, p) > 0) --j;
      if (i <= j) {
        if (i != j) ExchangeItems(i, j);
        // compare takes positions, not values, so p must follow the pivot item whenever an
        // exchange moves it.
        if (p == i) p = j;
        else if (p == j) p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    if (l < j) QuickSort(l, j, compare);
    // The left part is sorted by recursion and the right part by the outer loop, which saves a
    // call level.
    l = i;
  } while (i < r);
}

void TZrANSIStringList::CustomSort(TStringListSortCompare compare) {
  if (sorted_ || Count() < 2 || !compare) return;
  Changing();
  QuickSort(0, Count() - 1, compare);
  Changed();
}

void TZrANSIStringList::Sort() {
  // Goes through CompareStrings, so the order agrees with what Find later expects.
  CustomSort([](const TZrANSIStringList& list, int32_t a, int32_t b) {
    return list.CompareStrings(list.items_[static_cast<size_t>(a)].s, list.items_[static_cast<size_t>(b)].s);
  });
}

void TZrANSIStringList::SetSorted(bool v) {
  if (v == sorted_) return;
  // Must come before the flag is set, because CustomSort does nothing on a list already marked as
  // sorted.
  if (v) Sort();
  sorted_ = v;
}

void TZrANSIStringList::SetCaseSensitive(bool v) {
  if (v == caseSensitive_) return;
  caseSensitive_ = v;
  if (sorted_) {
    // Clearing the flag makes SetSorted do a real sort; otherwise it would return at once and
    // leave the items in the old order.
    sorted_ = false;
    SetSorted(true);
  }
}

}  // namespace zrs
