// TRefStringList: keyed texts with wiping in safe mode.
#include "ref_string_list.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "platform/text.h"

namespace zrs {

TRefStringList::TRefStringList(bool bSafe)
    : FCritSect(bSafe ? std::make_unique<std::recursive_mutex>() : nullptr) {}

TRefStringList::~TRefStringList() { Clear(); }

void TRefStringList::Lock() const {
  if (FCritSect) FCritSect->lock();
}
void TRefStringList::Unlock() const {
  if (FCritSect) FCritSect->unlock();
}

TRefStringList::TWipedText::TWipedText(std::u16string_view text)
    : chars_(std::make_unique<char16_t[]>(text.size() + 1)), size_(text.size()) {
  std::copy(text.begin(), text.end(), chars_.get());
}

TRefStringList::TWipedText::~TWipedText() { OPENSSL_cleanse(chars_.get(), (size_ + 1) * sizeof(char16_t)); }

int TRefStringList::IndexOf(const std::u16string& ID) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (plat::SameText16(entries_[i]->id, ID)) return static_cast<int>(i);
  return -1;
}

void TRefStringList::AddRef(const std::u16string& ID, const std::u16string& RefID) {
  TGuard lock(*this);
  int i = IndexOf(ID);
  if (i >= 0 && entries_[static_cast<size_t>(i)]->ref.View() == RefID) return;
  auto entry = std::make_unique<Entry>(ID, RefID);
  if (i >= 0) entries_.erase(entries_.begin() + i);
  entries_.push_back(std::move(entry));
}

bool TRefStringList::GetRefID(const std::u16string& ID, std::u16string& RefID) const {
  TGuard lock(*this);
  int i = IndexOf(ID);
  if (i >= 0) RefID.assign(entries_[static_cast<size_t>(i)]->ref.View());
  return i >= 0;
}

void TRefStringList::RemoveRef(const std::u16string& ID) {
  TGuard lock(*this);
  int i = IndexOf(ID);
  if (i >= 0) entries_.erase(entries_.begin() + i);
}

void TRefStringList::Clear() {
  TGuard lock(*this);
  entries_.clear();
}

int TRefStringList::Count() const {
  TGuard lock(*this);
  return static_cast<int>(entries_.size());
}

}  // namespace zrs
