// zrvk_lib.cpp (ZrVKLib): the fixed sequence of calls into the on-screen keyboard library.
#include "framework/zrvk_lib.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "framework/debug_log.h"
#include "platform/outside_library.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"
#include "zrvk/zrvk.h"

namespace zrs {
namespace {

constexpr char16_t kKeyboardLibName[] = u"ZrVK.DLL";
constexpr char16_t kField[] = u"Pass";

// The keyboard library. A missing entry point is a status of its own (kZrVKNo...), so every
// one is optional; the keyboard's statuses are handed back as they are.
class TZrVKLibrary : public plat::TOutsideLibrary {
 public:
  explicit TZrVKLibrary(std::u16string_view file) : TOutsideLibrary(file) {
    BindOptional("NewForm", NewForm);
    BindOptional("SetParamData", SetParamData);
    BindOptional("Show", Show);
    BindOptional("GetInputValue", GetInputValue);
    BindOptional("Close", Close);
    BindOptional("CanShow", CanShow);
  }
  int32_t Check(const char*, int32_t status) const { return status; }
  TZrVKForm Check(const char*, TZrVKForm form) const { return form; }

  TZrVKNewForm NewForm = nullptr;
  TZrVKSetParamData SetParamData = nullptr;
  TZrVKShow Show = nullptr;
  TZrVKGetInputValue GetInputValue = nullptr;
  TZrVKClose Close = nullptr;
  TZrVKCanShow CanShow = nullptr;
};

// The unit's one keyboard library, loaded until the end of the next request. Requests are
// serialised: a second one waits rather than sharing (and unloading) the library under the first.
std::recursive_mutex gMutex;
std::unique_ptr<TZrVKLibrary> gKeyboard;

}  // namespace

bool LoadKeyboardLib() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  if (!gKeyboard) {
    auto lib = std::make_unique<TZrVKLibrary>(plat::GetSelfModuleDir() + kKeyboardLibName);
    if (!lib->IsLibraryLoaded()) lib = std::make_unique<TZrVKLibrary>(kKeyboardLibName);
    if (!lib->IsLibraryLoaded()) {
      CryptDebugOut(u"LoadKeyboardLib - can not load ZrVK.DLL: " + lib->LoadError());
      return false;
    }
    gKeyboard = std::move(lib);
  }
  // A keyboard that cannot be shown (no display) is not available: the caller asks its next
  // password source instead of taking the keyboard's refusal for the user's cancel.
  if (gKeyboard->CanShow && ZRS_OUTSIDE_CALL(*gKeyboard, CanShow) == 0) {
    CryptDebugOut(u"LoadKeyboardLib - ZrVK.DLL can not show the keyboard");
    gKeyboard.reset();
    return false;
  }
  return true;
}

int32_t RequestPassword(std::u16string_view caption, std::u16string_view prompt, std::u16string_view hint, bool flag,
                        int32_t maxLen, std::u16string& value) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  if (!LoadKeyboardLib()) return kZrVKNotLoaded;
  TZrVKLibrary& vk = *gKeyboard;
  int32_t status = 0;
  if (!vk.NewForm) {
    status = kZrVKNoEntry;
  } else {
    TZrVKForm form = ZRS_OUTSIDE_CALL(vk, NewForm);
    const std::u16string promptText(prompt), captionText(caption), hintText(hint);
    if (!vk.SetParamData) {
      status = kZrVKNoSetParamData;
    } else {
      status = ZRS_OUTSIDE_CALL(vk, SetParamData, form, zrvk::kParamPrompt, 1, promptText.c_str(), kField);
      if (status == 0 && maxLen != -1)
        status = ZRS_OUTSIDE_CALL(vk, SetParamData, form, zrvk::kParamMaxLength, maxLen, nullptr, kField);
      if (status == 0)
        status = ZRS_OUTSIDE_CALL(vk, SetParamData, form, zrvk::kParamSystemKeyboard, 0, flag ? u"TRUE" : u"FALSE",
                                  nullptr);
      if (status == 0)
        status = ZRS_OUTSIDE_CALL(vk, SetParamData, form, zrvk::kParamCaption, 0, captionText.c_str(), nullptr);
      if (status == 0)
        status = ZRS_OUTSIDE_CALL(vk, SetParamData, form, zrvk::kParamHint, 0, hintText.c_str(), nullptr);
    }
    if (status == 0) status = vk.Show ? ZRS_OUTSIDE_CALL(vk, Show, form) : kZrVKNoShow;
    plat::TWiped<std::u16string> text;
    if (status == 0) {
      int32_t length = 0;
      status = vk.GetInputValue ? ZRS_OUTSIDE_CALL(vk, GetInputValue, form, kField, nullptr, &length) : kZrVKNoEntry;
      if (status == 0 && length < 0) status = zrvk::kBadParameter;
      if (status == 0) {
        text->assign(static_cast<size_t>(length), u'\0');
        status = ZRS_OUTSIDE_CALL(vk, GetInputValue, form, kField, text->data(), &length);
        text->resize(static_cast<size_t>(std::clamp<int32_t>(length, 0, static_cast<int32_t>(text->size()))));
      }
    }
    if (vk.Close) vk.Close(form);
    else if (status == 0) status = kZrVKNoEntry;
    if (status == 0) {
      plat::SecureWipe(value.data(), value.capacity() * sizeof(char16_t));
      value.assign(*text);
    }
  }
  if (status != 0) CryptDebugOut(u"RequestPassword - keyboard status " + plat::DecimalText(status));
  gKeyboard.reset();
  return status;
}

int32_t RequestPin(std::u16string_view keyName, std::u16string& pin, int32_t maxLen, bool flag) {
  return RequestPassword(u"Password", u"Pin code for the key: " + std::u16string(keyName),
                         u"You may use system keyboard, but it is not recommended...", flag, maxLen == -1 ? 255 : maxLen,
                         pin);
}

}  // namespace zrs
