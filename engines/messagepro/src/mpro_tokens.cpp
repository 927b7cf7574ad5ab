// mpro_tokens: token paths, the slot that holds a key store, token identifiers and slot names,
// the token check before signing, and logging tokens out.
#include <string>

#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "mpro_h.h"
#include "mpro_threads.h"
#include "platform/text.h"

namespace zrs {

namespace {
const char16_t* const kFamilies[] = {u"ETOKEN", u"RUTOKEN", u"IKEY", u"PKCS11"};
}  // namespace

std::u16string GetTokenPrefix(std::u16string_view path) {
  const std::u16string up = plat::UpperCase16(path);
  static const std::pair<const char16_t*, const char16_t*> kFamilies[] = {
      {u"ETOKEN:", u"ETOKEN"},
      {u"RUTOKEN:", u"RUTOKEN"},
      {u"IKEY:", u"IKEY"},
      {u"PKCS11:\\RTPKCS11ECP", u"PKCS11:\\RTPKCS11ECP"},
      {u"PKCS11:\\ETPKCS11G", u"PKCS11:\\JCPKCS11"},
      {u"PKCS11:\\JCPKCS11", u"PKCS11:\\JCPKCS11"},
  };
  for (const auto& [prefix, family] : kFamilies)
    if (up.rfind(prefix, 0) == 0) return family;
  return {};
}

std::u16string NormalizeTokenPath(std::u16string_view path) {
  std::u16string up = plat::UpperCase16(path);
  if (up.rfind(u"PKCS11", 0) == 0) {
    const std::u16string from = u"ETPKCS11G", to = u"JCPKCS11";
    for (size_t p = up.find(from); p != std::u16string::npos; p = up.find(from, p + to.size()))
      up.replace(p, from.size(), to);
  }
  return up;
}

bool IsTokenPath(std::u16string_view path) {
  const std::u16string up = plat::UpperCase16(path);
  for (const char16_t* f : kFamilies)
    if (up.rfind(f, 0) == 0) return true;
  return false;
}

bool ParseTokenPath(std::u16string_view path, std::u16string& family, std::u16string& rest, int32_t& slot) {
  const std::u16string up = plat::UpperCase16(path);
  family.clear();
  for (const char16_t* f : kFamilies)
    if (up.rfind(f, 0) == 0) family = f;
  if (family.empty()) return false;
  slot = -1;
  rest.clear();
  const size_t colon = path.find(u':');
  if (colon == std::u16string_view::npos) return true;
  const std::u16string digits(path.substr(family.size(), colon - family.size()));
  if (!digits.empty() && digits.size() < 9 && digits.find_first_not_of(u"0123456789") == std::u16string::npos)
    slot = std::stoi(plat::Utf16ToUtf8(digits));
  rest = path.substr(colon + 1);
  return true;
}

std::u16string GetKeyFileStoreDir(std::u16string_view path) {
  const size_t last = path.find_last_of(u"\\/");
  if (last == std::u16string_view::npos) return {};
  if (plat::UpperCase16(path.substr(0, 6)) == u"PKCS11") return std::u16string(path.substr(0, last + 1));
  if (last == 0) return {};
  const size_t prev = path.find_last_of(u"\\/", last - 1);
  return prev == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, prev + 1));
}

std::u16string TMProDLL::GetKeyLocation() const {
  const TMProSecKeysParams p = Params();
  return p.UseRealSecKey ? p.RealSecKey : p.RealSecDir;
}

void TMProDLL::SetRealLocation(const std::u16string& location) {
  std::lock_guard<std::mutex> lock(FParamsLock);
  if (FParams.UseRealSecKey)
    FParams.RealSecKey = location;
  else
    FParams.RealSecDir = location;
}

int32_t TMProDLL::FileOrDirectoryExists(const std::u16string& Path) {
  ZRS_OUTSIDE_CALL(MPro(), ClearLastTokenError);
  EnsureInitialized();
  const int32_t r = ZRS_OUTSIDE_CALL(MPro(), FileExists, plat::Utf16ToCp1251(Path).c_str());
  Log(u"SYNC_FileOrDirectoryExists for " + Path + u" = " + plat::DecimalText(r));
  return r;
}

int32_t TMProDLL::IGetTokenSlot(const std::u16string& Path, const std::u16string& TokenPrefix, int32_t DefaultSlot) {
  Log(u"IGetTokenSlot -  " + Path + u" " + TokenPrefix + u" " + plat::DecimalText(DefaultSlot));
  if (TokenPrefix.empty()) return -1;
  auto candidate = [&](int32_t n) {
    const size_t p = TokenPrefix.find(u':');
    if (p != std::u16string::npos) return Path.substr(0, p) + plat::DecimalText(n) + Path.substr(p);
    const size_t colon = Path.find(u':');
    return TokenPrefix + plat::DecimalText(n) + u":" +
           (colon == std::u16string::npos ? std::u16string() : Path.substr(colon + 1));
  };
  if (DefaultSlot != -1 && FileOrDirectoryExists(candidate(DefaultSlot)) != 0) return DefaultSlot;
  int32_t slot = -1;
  for (int32_t n = 0; n <= 9 && slot < 0; ++n)
    if (FileOrDirectoryExists(candidate(n)) != 0) slot = n;
  Log(u"IGetTokenSlot - TokenSlot for " + Path + u" = " + plat::DecimalText(slot));
  return slot;
}

int32_t TMProDLL::GetTokenSlot(const std::u16string& Path, const std::u16string& TokenPrefix, int32_t DefaultSlot) {
  if (!NeedThread()) return IGetTokenSlot(Path, TokenPrefix, DefaultSlot);
  int32_t slot = -1;
  RunInWorkerThread([&] { slot = IGetTokenSlot(Path, TokenPrefix, DefaultSlot); });
  return slot;
}

void TMProDLL::ResolveTokenPath(const std::u16string& IniSecDir, const std::u16string& TokenPrefix,
                                std::u16string& Location, int32_t& TokenSlot) {
  Location = IniSecDir;
  if (TokenPrefix.empty()) return;
  TokenSlot = GetTokenSlot(IniSecDir, TokenPrefix, TokenSlot);
  if (TokenSlot == -1) return;
  const size_t p = TokenPrefix.find(u':');
  if (p != std::u16string::npos) {
    Location = IniSecDir.substr(0, p) + plat::DecimalText(TokenSlot) + IniSecDir.substr(p);
  } else {
    const size_t colon = IniSecDir.find(u':');
    Location = TokenPrefix + plat::DecimalText(TokenSlot) + u":" +
               (colon == std::u16string::npos ? u"" : IniSecDir.substr(colon + 1));
  }
}

int32_t TMProDLL::GetTokenInfoText(const std::u16string& Path, int32_t InfoType, std::string& Info) {
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  const std::string path = plat::Utf16ToCp1251(Path);
  int32_t len = 0;
  int32_t r = ZRS_OUTSIDE_CALL(f, GetTokenInfo, path.c_str(), InfoType, nullptr, &len);
  if (r == 0) {
    std::string buf(static_cast<size_t>(std::max(len, 0)) + 1, '\0');
    int32_t cap = len;
    r = ZRS_OUTSIDE_CALL(f, GetTokenInfo, path.c_str(), InfoType, buf.data(), &cap);
    if (r == 0) Info.assign(buf.data(), static_cast<size_t>(std::min(std::max(cap, 0), len)));
  }
  if (r == 0)
    Log(u"GetTokenInfo - read info of type " + plat::DecimalText(InfoType) + u" from " + Path + u": " +
        plat::Cp1251ToUtf16(Info));
  else
    Log(u"GetTokenInfo - error " + plat::DecimalText(r) + u" read info of type " + plat::DecimalText(InfoType) +
        u" from " + Path);
  return r;
}

int32_t TMProDLL::GetTokenReaderName(const std::u16string& Path, std::string& ReaderName) {
  const int32_t r = GetTokenInfoText(Path, MP_TOKEN_SLOT_NAME, ReaderName);
  Log(u"GetTokenReaderName - TOKEN_SLOT_NAME_PARAM = " + plat::Cp1251ToUtf16(ReaderName));
  return r;
}

bool TMProDLL::DetectTokenSlotForNewPSE(const std::u16string& name, std::u16string& path) {
  Log(u"DetectTokenSlotForNewPSE - detect " + name + u" for " + path);
  std::u16string family, rest;
  int32_t slot = -1;
  if (name.empty() || !ParseTokenPath(path, family, rest, slot) || slot != -1) return true;
  const std::u16string wanted = plat::UpperCase16(name);
  for (int32_t n = 0; n <= 9; ++n) {
    const std::u16string candidate = family + plat::DecimalText(n) + u":" + rest;
    std::string slotName;
    if (GetTokenInfoText(candidate, MP_TOKEN_SLOT_NAME, slotName) != 0) continue;
    Log(u"DetectTokenSlotForNewPSE - " + candidate + u": TOKEN_SLOT_NAME_PARAM = " + plat::Cp1251ToUtf16(slotName));
    if (plat::UpperCase16(plat::Cp1251ToUtf16(slotName)).find(wanted) != std::u16string::npos) {
      path = candidate;
      Log(u"DetectTokenSlotForNewPSE - detected " + path);
      return true;
    }
  }
  Log(u"DetectTokenSlotForNewPSE - not detected " + name + u" for " + path);
  return false;
}

int32_t TMProDLL::IGetTokenID(const std::u16string& aPath, std::string& sID) {
  std::string raw;
  const int32_t r = GetTokenInfoText(aPath, MP_TOKEN_ID, raw);
  sID = NormalizeTokenSerial(raw);
  Log(u"IGetTokenID (" + aPath + u"): " + plat::Cp1251ToUtf16(sID));
  return r;
}

int32_t TMProDLL::CheckSecretKeyDeviceID(const std::u16string& TokenPrefix, const std::u16string& aPath,
                                         std::string& TokenID, bool bGenerate) {
  if (TokenPrefix.empty() || (TokenID.empty() && !bGenerate)) return 0;
  Log(u"CheckSecretKeyDeviceID - TokenPrefix=" + TokenPrefix + u", aPath=" + aPath + u", TokenID=" +
      plat::Cp1251ToUtf16(TokenID));
  std::string read;
  if (int32_t r = IGetTokenID(aPath, read)) return r;
  Log(u"CheckSecretKeyDeviceID - Read TokenID=" + plat::Cp1251ToUtf16(read));
  if (TokenID.empty()) {
    TokenID = read;  // a new key: the token it lands on becomes the expected one
    return 0;
  }
  if (plat::SameText16(plat::Cp1251ToUtf16(NormalizeTokenSerial(TokenID)), plat::Cp1251ToUtf16(read))) return 0;
  Log(u"CheckSecretKeyDeviceID - Read TokenID=" + plat::Cp1251ToUtf16(read) + u" is not equals to " +
      plat::Cp1251ToUtf16(TokenID));
  return -131;
}

bool TMProDLL::IsTokenPinRequired(const std::u16string& Path) {
  if (plat::UpperCase16(Path).rfind(u"PKCS11", 0) != 0) return false;
  ZRS_OUTSIDE_CALL(MPro(), ClearLastTokenError);
  EnsureInitialized();
  const bool required = ZRS_OUTSIDE_CALL(MPro(), TokenPinRequired, plat::Utf16ToCp1251(Path).c_str()) != 0;
  Log(u"IsTokenPinRequired for " + Path + u" result=" + (required ? u"True" : u"False"));
  return required;
}

int32_t TMProDLL::LogoutToken() {
  const TMProSecKeysParams p = Params();
  if (p.TokenPrefix.empty()) return 0;
  TMProLibrary& f = MPro();
  const std::u16string location = GetKeyLocation();
  if (!f.LogoutToken) {
    Log(u"LogoutToken not supported by mespro3.dll");
    return 0;
  }
  if (ZRS_OUTSIDE_CALL(f, LogoutToken, plat::Utf16ToCp1251(location).c_str()) != 0) {
    Log(u"LogoutToken - success logout from " + location);
    return 0;
  }
  const int32_t code = f.GetLastTokenError ? ZRS_OUTSIDE_CALL(f, GetLastTokenError) : -128;
  Log(u"LogoutToken - error " + plat::DecimalText(code) + u" logout from " + location);
  return code;
}

}  // namespace zrs
