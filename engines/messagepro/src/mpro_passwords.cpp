// mpro_passwords: the library's password callbacks, the prompt text and the order of the asks.
#include "mpro_passwords.h"

#include <atomic>
#include <mutex>

#include "framework/debug_log.h"
#include "framework/zrvk_lib.h"
#include "mpro_h.h"
#include "password_cache.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"

namespace zrs {

namespace {
std::mutex gStateLock;
TMProCallbacks gInstalled;     // the last engine that obtained a wrapper
std::string gLastKeyPathAsked;  // the key file the library named for a request without a path
bool gBadPassword = false;
std::atomic<bool> gPasswordChange{false};

thread_local TMProCallbacks tCallbacks;
thread_local bool tHasCallbacks = false;


const char16_t* TF(bool v) { return v ? u"True" : u"False"; }

// UTF-8 of the text's code-page form, cut to at most `size` bytes without splitting a character.
std::string LibraryPassword(const std::u16string& password, int32_t size) {
  plat::TWiped<std::string> cp(plat::Utf16ToCp1251(password));
  std::string utf8 = plat::Utf16ToUtf8(plat::Cp1251ToUtf16(*cp));
  size_t n = std::min(utf8.size(), static_cast<size_t>(std::max(size, 0)));
  while (n > 0 && n < utf8.size() && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
  std::string out = utf8.substr(0, n);
  plat::SecureWipe(utf8.data(), utf8.capacity());
  return out;
}
}  // namespace

TMProCallbacks CurrentPasswordCallbacks() {
  if (tHasCallbacks) return tCallbacks;
  std::lock_guard<std::mutex> lock(gStateLock);
  return gInstalled;
}

TMProCallbackScope::TMProCallbackScope(const TMProCallbacks& callbacks) : saved_(tCallbacks), hadSaved_(tHasCallbacks) {
  tCallbacks = callbacks;
  tHasCallbacks = true;
}

TMProCallbackScope::~TMProCallbackScope() {
  tCallbacks = saved_;
  tHasCallbacks = hadSaved_;
}

void SetInternalPasswordCallback(const TMProCallbacks& callbacks) {
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    gInstalled = callbacks;
  }
  if (!IsMProLoaded()) return;
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, SetKeysPasswordCallbackFun, MProKeyPasswordCallback);
  ZRS_OUTSIDE_CALL(f, SetPrivateKeyErrorCallbackFun, MProPrivateKeyErrorCallback);
  ZRS_OUTSIDE_CALL(f, SetKeysNewPasswordCallbackFun, MProKeyPasswordCallback);
  ZRS_OUTSIDE_CALL(f, Set_eTokenPasswordCallbackFun, MProKeyPasswordCallback);
  ZRS_OUTSIDE_CALL(f, Set_ruTokenPasswordCallbackFun, MProKeyPasswordCallback);
  ZRS_OUTSIDE_CALL(f, Set_PKCS11TokenPasswordCallbackFun, MProKeyPasswordCallback);
  ZRS_OUTSIDE_CALL(f, Set_iKeyPasswordCallbackFun, MProKeyPasswordCallback);
  ZRS_OUTSIDE_CALL(f, SetPSEPasswordCallbackFun, MProPSEPasswordCallback);
  ZRS_OUTSIDE_CALL(f, SetPSEErrorCallbackFun, MProPSEErrorCallback);
}

void InitKeyPasswordState(TMProDLL& wrapper) {
  wrapper.SetBadKeyPassword(false);
  std::lock_guard<std::mutex> lock(gStateLock);
  gLastKeyPathAsked.clear();
  gBadPassword = false;
}

void SetKeyPasswordState(TMProDLL& wrapper) {
  bool bad;
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    bad = gBadPassword;
    gLastKeyPathAsked.clear();
    gBadPassword = false;
  }
  if (bad) wrapper.SetBadKeyPassword(true);
}

void SetPasswordChangeFlag(bool on) { gPasswordChange.store(on); }

extern "C" int32_t MProKeyPasswordCallback(char* buffer, int32_t size, int32_t isNew, const char* path) {
  try {
    return PasswordCallbackEx(buffer, size, isNew == 1, false, path);
  } catch (...) {
    return -1;  // nothing may unwind into the library
  }
}

extern "C" int32_t MProPSEPasswordCallback(char* buffer, int32_t size, int32_t isNew, const char* path) {
  try {
    return PasswordCallbackEx(buffer, size, isNew == 1, true, path);
  } catch (...) {
    return -1;
  }
}

extern "C" int32_t MProPrivateKeyErrorCallback(int32_t code, const char* path) {
  try {
    const std::string p = path ? path : "";
    PasswordCache().RemovePassword(false, plat::Cp1251ToUtf16(p));
    std::lock_guard<std::mutex> lock(gStateLock);
    if (code == MP_E_READ_KEY_FILE && !p.empty() && p == gLastKeyPathAsked) gBadPassword = true;
  } catch (...) {
  }
  return 0;
}

extern "C" int32_t MProPSEErrorCallback(int32_t, const char* path) {
  try {
    PasswordCache().RemovePassword(true, plat::Cp1251ToUtf16(path ? path : ""));
  } catch (...) {
  }
  return 0;
}

int32_t PasswordCallbackEx(char* buffer, int32_t size, bool isNew, bool isPSE, const char* path) {
  CryptDebugOut(std::u16string(u"PasswordCallbackEx: bPSE=") + TF(isPSE) + u", bNew=" + TF(isNew));
  if (!buffer || size <= 0) return -1;
  std::string pathText = path ? path : "";
  if (!pathText.empty()) {
    CryptDebugOut(u"PasswordCallbackEx - Read from u: aPathStr=" + plat::Cp1251ToUtf16(pathText));
  } else if (IsMProLoaded() && MPro().GetKeyFileNameForPassword) {
    const char* asked = ZRS_OUTSIDE_CALL(MPro(), GetKeyFileNameForPassword);
    pathText = asked ? asked : "";
    {
      std::lock_guard<std::mutex> lock(gStateLock);
      gLastKeyPathAsked = pathText;
    }
    CryptDebugOut(u"PasswordCallbackEx - Read from GetKeyFileNameForPassword: aPathStr=" + plat::Cp1251ToUtf16(pathText));
  }
  const std::u16string pathW = plat::Cp1251ToUtf16(pathText);
  plat::TWiped<std::u16string> password;
  int32_t result = 0;
  if (!isNew && PasswordCache().GetPassword(isPSE, pathW, *password)) {
    CryptDebugOut(u"PasswordCallbackEx - Password for " + pathW + u" read from cache");
    result = static_cast<int32_t>(password->size());
  } else {
    std::u16string name;
    PasswordCache().GetName(pathW, name);
    CryptDebugOut(u"GetPaswordForTokenEx Path=" + pathW + u", CN=" + name + u", bNewKey=" + TF(isNew) +
                  u", OnChangePassword=" + TF(gPasswordChange.load()));
    bool onDisk = false;
    const std::u16string keyName = PromptKeyName(pathW, name, onDisk);
    CryptDebugOut(u"GetPaswordForTokenEx for " + keyName);
    result = GetPasswordEx(*password, size, keyName, onDisk, isPSE);
    if (result <= 0) return result;
    if (!isNew) PasswordCache().SetPassword(isPSE, pathW, *password);
  }
  const std::string answer = LibraryPassword(*password, size);
  std::copy(answer.begin(), answer.end(), buffer);
  buffer[answer.size()] = 0;
  const int32_t length = static_cast<int32_t>(answer.size());
  plat::SecureWipe(const_cast<char*>(answer.data()), answer.size());
  return length;
}

std::u16string PromptKeyName(const std::u16string& path, const std::u16string& name, bool& onDisk) {
  const std::u16string up = plat::UpperCase16(path);
  std::u16string keyName;
  const bool token = up.rfind(u"ETOKEN", 0) == 0 || up.rfind(u"RUTOKEN", 0) == 0 || up.rfind(u"IKEY", 0) == 0 ||
                     up.rfind(u"PKCS11", 0) == 0;
  auto lastComponent = [](std::u16string s) {
    while (!s.empty() && (s.back() == u'\\' || s.back() == u'/')) s.pop_back();
    size_t p = s.find_last_of(u"\\/:");
    return p == std::u16string::npos ? s : s.substr(p + 1);
  };
  auto dirPart = [](std::u16string s) {
    while (!s.empty() && (s.back() == u'\\' || s.back() == u'/')) s.pop_back();
    size_t p = s.find_last_of(u"\\/");
    return p == std::u16string::npos ? std::u16string() : s.substr(0, p);
  };
  if (token) {
    onDisk = false;
    keyName = up.rfind(u"PKCS11", 0) == 0 ? lastComponent(path) : lastComponent(dirPart(path));
  } else {
    onDisk = true;
    for (size_t i = 0; i < path.size(); i += 35) keyName += u"\r\n" + path.substr(i, 35);
  }
  if (!name.empty()) keyName = name + u"\r\n" + keyName;
  return keyName;
}

int32_t GetPasswordEx(std::u16string& password, int32_t size, const std::u16string& keyName, bool onDisk,
                      bool isPSE) {
  const TMProCallbacks cb = CurrentPasswordCallbacks();
  std::u16string buf(static_cast<size_t>(size) + 1, u'\0');
  auto take = [&](plat::BOOL32 ok, const char16_t* done) {
    int32_t r = -1;
    if (ok) {
      password.assign(buf.c_str());
      r = static_cast<int32_t>(password.size());
    }
    plat::SecureWipe(buf.data(), buf.size() * sizeof(char16_t));
    CryptDebugOut(std::u16string(done) + plat::DecimalText(r));
    return r;
  };
  if (cb.ex2) {
    const int32_t flags = isPSE ? 0 : 1;
    CryptDebugOut(u"GetPasswordEx. beg-Call FPasswordEx2CallBack Flags=" + plat::DecimalText(flags));
    return take(cb.ex2(keyName.c_str(), buf.data(), size, flags), u"GetPasswordEx. end-Call FPasswordEx2CallBack. Result=");
  }
  if (cb.ex) {
    CryptDebugOut(u"GetPasswordEx. beg-Call FPasswordExCallBack");
    return take(cb.ex(keyName.c_str(), buf.data(), size), u"GetPasswordEx. end-Call FPasswordExCallBack. Result=");
  }
  if (LoadKeyboardLib()) {
    CryptDebugOut(u"GetPaswordForTokenEx. beg-Call RequestPin");
    plat::TWiped<std::u16string> typed;
    int32_t r = -1;
    if (RequestPin(keyName, *typed, size, onDisk) == 0) {
      if (typed->size() > static_cast<size_t>(size)) typed->resize(static_cast<size_t>(size));
      password.assign(*typed);
      r = static_cast<int32_t>(password.size());
    }
    CryptDebugOut(u"GetPaswordForTokenEx. end-Call RequestPin. Result=" + plat::DecimalText(r));
    return r;
  }
  if (cb.plain) {
    CryptDebugOut(u"GetPasswordEx. beg-Call FPasswordCallBack");
    return take(cb.plain(buf.data(), size), u"GetPasswordEx. end-Call FPasswordCallBack. Result=");
  }
  return -1;
}

}  // namespace zrs
