#pragma once
// String lists of 8-bit (code page 1251) strings: TZrANSIStrings (the abstract list with texts,
// names and values, delimiters, files), TZrANSIStringList (items with an object pointer each,
// sorting, duplicates) and TZrANSIStringsEnumerator. Comparison without case goes through the
// code page's own case table, never the process locale.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/exceptions.h"

namespace zrs {

class TStream;
class TZrANSIStrings;
class TZrANSIStringList;

// Index errors, sorted-list misuse and refused duplicates.
class EStringListError : public Exception {
 public:
  explicit EStringListError(std::u16string message) : Exception(std::move(message), "EStringListError") {}
};

class TZrANSIStringsEnumerator {
 public:
  explicit TZrANSIStringsEnumerator(const TZrANSIStrings& strings) : strings_(strings) {}
  std::string GetCurrent() const;
  bool MoveNext();

 private:
  const TZrANSIStrings& strings_;
  int32_t index_ = -1;
};

class TZrANSIStrings {
 public:
  TZrANSIStrings() = default;
  TZrANSIStrings(const TZrANSIStrings&) = delete;
  TZrANSIStrings& operator=(const TZrANSIStrings&) = delete;
  virtual ~TZrANSIStrings() = default;

  // ---- items ----
  virtual int32_t Count() const = 0;
  virtual std::string Get(int32_t index) const = 0;
  virtual void Put(int32_t index, std::string_view s);
  virtual void* GetObject(int32_t index) const;
  virtual void PutObject(int32_t index, void* object);
  virtual void Clear() = 0;
  virtual void Delete(int32_t index) = 0;
  virtual void Insert(int32_t index, std::string_view s) = 0;
  virtual void InsertObject(int32_t index, std::string_view s, void* object);
  virtual int32_t Add(std::string_view s);
  virtual int32_t AddObject(std::string_view s, void* object);
  void Append(std::string_view s) { Add(s); }
  virtual void Exchange(int32_t index1, int32_t index2);
  virtual void Move(int32_t curIndex, int32_t newIndex);
  virtual int32_t Capacity() const { return Count(); }
  virtual void SetCapacity(int32_t) {}
  std::string operator[](int32_t index) const { return Get(index); }

  // ---- search ----
  virtual int32_t IndexOf(std::string_view s) const;
  int32_t IndexOfName(std::string_view name) const;
  int32_t IndexOfObject(const void* object) const;

  // ---- names and values ----
  std::string GetName(int32_t index) const;
  std::string GetValue(std::string_view name) const;
  void SetValue(std::string_view name, std::string_view value);
  std::string GetValueFromIndex(int32_t index) const;
  void SetValueFromIndex(int32_t index, std::string_view value);

  // ---- texts ----
  std::string Text() const;
  void SetText(std::string_view text);
  // A new zero-terminated copy of Text(); the caller releases it with std::free.
  char* GetText() const;
  void SetText(const char* text) { SetText(std::string_view(text ? text : "")); }
  std::string CommaText() const;
  void SetCommaText(std::string_view text);
  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view text);

  // ---- settings ----
  char Delimiter() const { return delimiter_; }
  void SetDelimiter(char c) { delimiter_ = c; }
  char QuoteChar() const { return quoteChar_; }
  void SetQuoteChar(char c) { quoteChar_ = c; }
  char NameValueSeparator() const { return nameValueSeparator_; }
  void SetNameValueSeparator(char c) { nameValueSeparator_ = c; }
  const std::string& LineBreak() const { return lineBreak_; }
  void SetLineBreak(std::string_view s) { lineBreak_ = s; }
  bool StrictDelimiter() const { return strictDelimiter_; }
  void SetStrictDelimiter(bool v) { strictDelimiter_ = v; }

  // ---- bulk ----
  virtual void Assign(const TZrANSIStrings& source);
  void AddStrings(const TZrANSIStrings& source);
  void AddStrings(const std::vector<std::string>& strings);
  void AddStrings(const std::vector<std::string>& strings, const std::vector<void*>& objects);
  // Same count and every item equal byte for byte, whatever the case setting.
  bool Equals(const TZrANSIStrings& other) const;
  std::vector<std::string> ToStringArray() const;
  std::vector<void*> ToObjectArray() const;
  void BeginUpdate();
  void EndUpdate();
  int32_t UpdateCount() const { return updateCount_; }
  TZrANSIStringsEnumerator GetEnumerator() const { return TZrANSIStringsEnumerator(*this); }

  // Range-for over the items.
  class const_iterator {
   public:
    const_iterator(const TZrANSIStrings* s, int32_t i) : s_(s), i_(i) {}
    std::string operator*() const { return s_->Get(i_); }
    const_iterator& operator++() { ++i_; return *this; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    const TZrANSIStrings* s_;
    int32_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, Count()}; }

  // ---- files: bytes as they are, no byte-order mark, no conversion ----
  void LoadFromFile(std::u16string_view fileName);
  void LoadFromStream(TStream& stream);
  void SaveToFile(std::u16string_view fileName) const;
  void SaveToStream(TStream& stream) const;

  // <0, 0, >0; without case here, as the list's CaseSensitive says in TZrANSIStringList.
  virtual int32_t CompareStrings(std::string_view a, std::string_view b) const;

 protected:
  // Called with true when the first BeginUpdate starts and false when the last EndUpdate ends.
  virtual void SetUpdateState(bool /*updating*/) {}
  [[noreturn]] static void Error(const char16_t* format, int32_t index);
  void CheckIndex(int32_t index, int32_t limit) const;

 private:
  char delimiter_ = ',';
  char quoteChar_ = '"';
  char nameValueSeparator_ = '=';
  std::string lineBreak_ = "\r\n";
  bool strictDelimiter_ = false;
  int32_t updateCount_ = 0;
};

enum class TDuplicates { dupIgnore, dupAccept, dupError };

// Frees the object of an item that an owning list removes.
using TObjectDeleter = std::function<void(void*)>;
using TStringListSortCompare = int32_t (*)(const TZrANSIStringList& list, int32_t index1, int32_t index2);

class TZrANSIStringList : public TZrANSIStrings {
 public:
  TZrANSIStringList() = default;
  // An object-owning list: removed items' objects are freed with the deleter.
  explicit TZrANSIStringList(TObjectDeleter ownsObjectsWith);
  ~TZrANSIStringList() override;

  int32_t Count() const override { return static_cast<int32_t>(items_.size()); }
  std::string Get(int32_t index) const override;
  void Put(int32_t index, std::string_view s) override;
  void* GetObject(int32_t index) const override;
  void PutObject(int32_t index, void* object) override;
  void Clear() override;
  void Delete(int32_t index) override;
  void Insert(int32_t index, std::string_view s) override;
  void InsertObject(int32_t index, std::string_view s, void* object) override;
  int32_t Add(std::string_view s) override;
  int32_t AddObject(std::string_view s, void* object) override;
  void Exchange(int32_t index1, int32_t index2) override;
  void Move(int32_t curIndex, int32_t newIndex) override;
  int32_t Capacity() const override { return capacity_; }
  void SetCapacity(int32_t capacity) override;

  int32_t IndexOf(std::string_view s) const override;
  // Binary search of a sorted list: true when found, index of the match or insertion point.
  bool Find(std::string_view s, int32_t& index) const;

  virtual void Sort();
  virtual void CustomSort(TStringListSortCompare compare);
  int32_t CompareStrings(std::string_view a, std::string_view b) const override;

  bool Sorted() const { return sorted_; }
  void SetSorted(bool v);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates d) { duplicates_ = d; }
  bool CaseSensitive() const { return caseSensitive_; }
  void SetCaseSensitive(bool v);
  bool OwnsObjects() const { return static_cast<bool>(deleter_); }

  std::function<void(TZrANSIStringList&)> OnChanging;
  std::function<void(TZrANSIStringList&)> OnChange;

 protected:
  void SetUpdateState(bool updating) override;
  virtual void Changing();
  virtual void Changed();

 private:
  struct Item {
    std::string s;
    void* object = nullptr;
  };
  void InsertItem(int32_t index, std::string_view s, void* object);
  void Grow();
  void QuickSort(int32_t l, int32_t r, TStringListSortCompare compare);
  void ExchangeItems(int32_t i, int32_t j) { std::swap(items_[i], items_[j]); }
  void FreeObject(void* object);

  std::vector<Item> items_;
  int32_t capacity_ = 0;
  bool sorted_ = false;
  TDuplicates duplicates_ = TDuplicates::dupIgnore;
  bool caseSensitive_ = false;
  TObjectDeleter deleter_;
};

}  // namespace zrs
