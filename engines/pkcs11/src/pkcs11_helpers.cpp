// U_PKCS11_Helpers: PKCS#11 record texts and owned template values.
#include "pkcs11_helpers.h"

#include "platform/text.h"

namespace zrs::ard {
namespace {

const std::vector<CK_FLAGS> kSlotFlags{0x1, 0x2, 0x4};
const std::vector<std::u16string> kSlotFlagNames{u"CKF_TOKEN_PRESENT", u"CKF_REMOVABLE_DEVICE", u"CKF_HW_SLOT"};
const std::vector<CK_FLAGS> kTokenFlags{0x1,     0x2,     0x4,     0x8,      0x20,     0x40,     0x100,    0x200,   0x400,
                                        0x800,   0x10000, 0x20000, 0x40000,  0x80000,  0x100000, 0x200000, 0x400000,
                                        0x800000};
const std::vector<std::u16string> kTokenFlagNames{
    u"CKF_RNG", u"CKF_WRITE_PROTECTED", u"CKF_LOGIN_REQUIRED", u"CKF_USER_PIN_INITIALIZED",
    u"CKF_RESTORE_KEY_NOT_NEEDED", u"CKF_CLOCK_ON_TOKEN", u"CKF_PROTECTED_AUTHENTICATION_PATH",
    u"CKF_DUAL_CRYPTO_OPERATIONS", u"CKF_TOKEN_INITIALIZED", u"CKF_SECONDARY_AUTHENTICATION",
    u"CKF_USER_PIN_COUNT_LOW", u"CKF_USER_PIN_FINAL_TRY", u"CKF_USER_PIN_LOCKED", u"CKF_USER_PIN_TO_BE_CHANGED",
    u"CKF_SO_PIN_COUNT_LOW", u"CKF_SO_PIN_FINAL_TRY", u"CKF_SO_PIN_LOCKED", u"CKF_SO_PIN_TO_BE_CHANGED"};

}  // namespace

std::u16string NumText(int64_t v) { return plat::DecimalText(v); }

std::u16string PaddedText(const void* field, size_t len) {
  const auto* p = static_cast<const unsigned char*>(field);
  size_t b = 0, e = len;
  while (b < e && p[b] <= ' ') ++b;
  while (e > b && p[e - 1] <= ' ') --e;
  return plat::Cp1251ToUtf16(std::string_view(reinterpret_cast<const char*>(p + b), e - b));
}

std::u16string FlagsText(CK_FLAGS flags, const std::vector<CK_FLAGS>& values, const std::vector<std::u16string>& names) {
  if (values.size() != names.size()) return u"none";
  std::u16string out;
  for (size_t i = 0; i < values.size(); ++i)
    if (flags & values[i]) out += (out.empty() ? u"" : u", ") + names[i];
  return out.empty() ? u"none" : out;
}

std::u16string VersionText(const CK_VERSION& v) { return NumText(v.major) + u"." + NumText(v.minor); }

bool IsTokenPresent(const CK_SLOT_INFO& info) { return (info.flags & CKF_TOKEN_PRESENT) != 0; }

// The serial number ends at a control character inside it (a zero pad, a line break): the token
// list gives one line per token, and a serial number is chosen from it.
std::u16string TokenSerialText(const CK_TOKEN_INFO& info) {
  const auto* p = info.serialNumber;
  const size_t n = sizeof info.serialNumber;
  size_t b = 0;
  while (b < n && p[b] <= ' ') ++b;
  size_t e = b;
  while (e < n && p[e] >= ' ') ++e;
  return PaddedText(p + b, e - b);
}

std::u16string SlotInfoText(const CK_SLOT_INFO& i) {
  return u"Slot description: " + PaddedText(i.slotDescription, 64) + u"\r\nManufacturer: " +
         PaddedText(i.manufacturerID, 32) + u"\r\nFlags: " + FlagsText(i.flags, kSlotFlags, kSlotFlagNames) +
         u"\r\nHardware Version: " + VersionText(i.hardwareVersion) + u"\r\nFirmware Version: " +
         VersionText(i.firmwareVersion);
}

std::u16string TokenInfoText(const CK_TOKEN_INFO& i) {
  auto n = [](CK_ULONG v) { return NumText(v); };
  std::u16string t = u"Token label: " + PaddedText(i.token_label, 32) + u"\r\nManufacturer: " +
                     PaddedText(i.manufacturerID, 32) + u"\r\nToken model: " + PaddedText(i.model, 16) +
                     u"\r\nToken #: " + PaddedText(i.serialNumber, 16) + u"\r\nFlags: " +
                     FlagsText(i.flags, kTokenFlags, kTokenFlagNames) + u"\r\nMax session count: " +
                     n(i.ulMaxSessionCount) + u"\r\nCurrent session count: " + n(i.ulSessionCount) +
                     u"\r\nMax RW session count: " + n(i.ulMaxRwSessionCount) + u"\r\nCurrent RW session count: " +
                     n(i.ulRwSessionCount) + u"\r\nMax PIN length: " + n(i.ulMaxPinLen) + u"\r\nMin PIN length: " +
                     n(i.ulMinPinLen) + u"\r\nTotal public memory: " + n(i.ulTotalPublicMemory) +
                     u"\r\nFree public memory: " + n(i.ulFreePublicMemory) + u"\r\nTotal private memory: " +
                     n(i.ulTotalPrivateMemory) + u"\r\nFree private memory: " + n(i.ulFreePrivateMemory) +
                     u"\r\nHardware Version: " + VersionText(i.hardwareVersion) + u"\r\nFirmware Version: " +
                     VersionText(i.firmwareVersion);
  if (i.flags & CKF_CLOCK_ON_TOKEN) t += u"\r\nTimer #: " + PaddedText(i.utcTime, 16);
  return t;
}

std::u16string SessionStateText(CK_STATE state) {
  static const char16_t* names[] = {u"CKS_RO_PUBLIC_SESSION", u"CKS_RO_USER_FUNCTIONS", u"CKS_RW_PUBLIC_SESSION",
                                    u"CKS_RW_USER_FUNCTIONS", u"CKS_RW_SO_FUNCTIONS"};
  if (state < 5) return names[state];
  return u"CKS_UNKNOWN (" + plat::DecimalText(state) + u")";
}

TAttrTemplate& TAttrTemplate::Bytes(CK_ATTRIBUTE_TYPE t, std::string_view v) {
  types_.push_back(t);
  values_.emplace_back(v);
  return *this;
}

CK_ATTRIBUTE_PTR TAttrTemplate::data() {
  attrs_.clear();
  for (size_t i = 0; i < types_.size(); ++i)
    attrs_.push_back({types_[i], values_[i].empty() ? nullptr : values_[i].data(), values_[i].size()});
  return attrs_.data();
}

}  // namespace zrs::ard
