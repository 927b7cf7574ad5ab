// StrPair: the owning list of text pairs.
#include "str_pair.h"

#include <stdexcept>

namespace zrs {

// Getters and setters of the class share this one range check. The method is const yet returns a
// modifiable pair, because the constness of the list covers its pointers and not the pairs they
// own.
TStringPair& TStringPairList::At(int32_t Index) const {
  if (Index < 0 || Index >= GetCount())
    throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
  return *FList[size_t(Index)];
}

// Each pair has its own heap block, so the returned pointer stays good while later additions grow
// the vector. It ends with Delete, Clear, Assign into this list or the list itself.
TStringPair* TStringPairList::Add() {
  FList.push_back(std::make_unique<TStringPair>());
  return FList.back().get();
}

TStringPair* TStringPairList::AddPair(std::u16string_view SourceString, std::u16string_view TargetString) {
  TStringPair* p = Add();
  p->FSource = SourceString;
  p->FTarget = TargetString;
  return p;
}

void TStringPairList::Delete(int32_t Index) {
  // Called only for its range check: erasing at a bad position would be undefined behaviour
  // instead of an exception.
  At(Index);
  FList.erase(FList.begin() + Index);
}

void TStringPairList::Assign(const TStringPairList& SourceList) {
  // Without this exit, Clear would destroy the pairs about to be copied.
  if (&SourceList == this) return;
  Clear();
  for (const auto& p : SourceList.FList) Add()->Assign(*p);
}

int32_t TStringPairList::FindBySource(std::u16string_view Value) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i]->FSource == Value) return int32_t(i);
  return -1;
}

int32_t TStringPairList::FindByTarget(std::u16string_view Value) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i]->FTarget == Value) return int32_t(i);
  return -1;
}

// Compares addresses, not texts: an equal pair stored elsewhere gives -1.
int32_t TStringPairList::IndexOf(const TStringPair* Item) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i].get() == Item) return int32_t(i);
  return -1;
}

}  // namespace zrs
