#pragma once
// StrPair: ordered lists of (source, target) text pairs, such as OID-to-name tables.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zrs {

struct TStringPair {
  std::u16string FSource;
  std::u16string FTarget;
  void Assign(const TStringPair& SourcePair) {
    FSource = SourcePair.FSource;
    FTarget = SourcePair.FTarget;
  }
};

// Owns its pairs; indices are 0-based and an invalid one throws std::out_of_range.
class TStringPairList {
 public:
  int32_t GetCount() const { return int32_t(FList.size()); }
  const std::u16string& GetSource(int32_t Index) const { return At(Index).FSource; }
  const std::u16string& GetTarget(int32_t Index) const { return At(Index).FTarget; }
  void SetSource(int32_t Index, std::u16string_view Value) { At(Index).FSource = Value; }
  void SetTarget(int32_t Index, std::u16string_view Value) { At(Index).FTarget = Value; }
  TStringPair* GetItems(int32_t Index) { return &At(Index); }
  TStringPair* Add();
  TStringPair* AddPair(std::u16string_view SourceString, std::u16string_view TargetString);
  void Delete(int32_t Index);
  void Clear() { FList.clear(); }
  void Assign(const TStringPairList& SourceList);
  // First exact (case-sensitive) match, else -1.
  int32_t FindBySource(std::u16string_view Value) const;
  int32_t FindByTarget(std::u16string_view Value) const;
  int32_t IndexOf(const TStringPair* Item) const;

 private:
  TStringPair& At(int32_t Index) const;
  std::vector<std::unique_ptr<TStringPair>> FList;
};

}  // namespace zrs
