#pragma once
// TRefStringList: a keyed list of texts (ID -> RefID), IDs compared without case. In safe mode
// every operation runs under the list's lock. A RefID (a password) is held in a block of its own
// that never moves and is wiped before it goes: the list growing or shrinking moves only pointers,
// so no copy of a RefID is left behind in freed memory.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zrs {

class TRefStringList {
 public:
  explicit TRefStringList(bool bSafe);
  ~TRefStringList();
  TRefStringList(const TRefStringList&) = delete;
  TRefStringList& operator=(const TRefStringList&) = delete;

  // Unchanged when ID holds exactly this RefID; otherwise ID's entry is replaced by a new one at the end.
  void AddRef(const std::u16string& ID, const std::u16string& RefID);
  bool GetRefID(const std::u16string& ID, std::u16string& RefID) const;
  void RemoveRef(const std::u16string& ID);
  void Clear();
  int Count() const;

 private:
  // The RefID's characters (and a terminating zero) in one heap block, wiped when it goes.
  class TWipedText {
   public:
    explicit TWipedText(std::u16string_view text);
    ~TWipedText();
    TWipedText(const TWipedText&) = delete;
    TWipedText& operator=(const TWipedText&) = delete;
    std::u16string_view View() const { return {chars_.get(), size_}; }

   private:
    std::unique_ptr<char16_t[]> chars_;
    size_t size_;
  };
  struct Entry {
    Entry(const std::u16string& i, const std::u16string& r) : id(i), ref(r) {}
    std::u16string id;
    TWipedText ref;
  };
  int IndexOf(const std::u16string& ID) const;
  void Lock() const;
  void Unlock() const;
  struct TGuard {
    explicit TGuard(const TRefStringList& l) : list(l) { list.Lock(); }
    ~TGuard() { list.Unlock(); }
    const TRefStringList& list;
  };

  std::unique_ptr<std::recursive_mutex> FCritSect;  // none outside safe mode
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace zrs
