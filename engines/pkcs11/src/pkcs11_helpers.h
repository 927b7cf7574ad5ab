#pragma once
// U_PKCS11_Helpers: texts of PKCS#11 records for the debug log, flag and session-state names,
// and template attributes that own their value buffers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11/pkcs11_consts.h"

namespace zrs::ard {

// Decimal text of a number for the log. PKCS#11 numbers (CK_ULONG) pass as signed, so that
// CK_UNAVAILABLE_INFORMATION reads "-1".
std::u16string NumText(int64_t v);
// The first len bytes of a blank-padded field (code page 1251), without leading and trailing
// blanks and control characters.
std::u16string PaddedText(const void* field, size_t len);
// Names of the set bits in table order, joined by ", "; "none" when no listed bit is set.
std::u16string FlagsText(CK_FLAGS flags, const std::vector<CK_FLAGS>& values, const std::vector<std::u16string>& names);
std::u16string VersionText(const CK_VERSION& v);
bool IsTokenPresent(const CK_SLOT_INFO& info);
// The token's serial number: its field without blanks around, up to a control character.
std::u16string TokenSerialText(const CK_TOKEN_INFO& info);
std::u16string SlotInfoText(const CK_SLOT_INFO& info);
std::u16string TokenInfoText(const CK_TOKEN_INFO& info);
std::u16string SessionStateText(CK_STATE state);

// A template of attributes whose values the template owns; attributes keep their order.
class TAttrTemplate {
 public:
  TAttrTemplate& Bytes(CK_ATTRIBUTE_TYPE t, std::string_view v);
  TAttrTemplate& Bool(CK_ATTRIBUTE_TYPE t, bool v) { return Bytes(t, std::string(1, v ? '\1' : '\0')); }
  TAttrTemplate& Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
    return Bytes(t, std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
  }
  // An 8-bit text without its zero; an empty text gives an empty value.
  TAttrTemplate& Text(CK_ATTRIBUTE_TYPE t, std::string_view v) { return Bytes(t, v); }
  CK_ATTRIBUTE_PTR data();
  CK_ULONG size() const { return static_cast<CK_ULONG>(types_.size()); }

 private:
  std::vector<CK_ATTRIBUTE_TYPE> types_;
  std::vector<std::string> values_;
  std::vector<CK_ATTRIBUTE> attrs_;
};

}  // namespace zrs::ard
