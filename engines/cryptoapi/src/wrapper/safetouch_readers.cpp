// safetouch_readers: SafeTouch reader set-up around key generation and the token-ID check.
#include "safetouch_readers.h"

#include "capi_texts.h"
#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"
#include "signing_context.h"
#include "framework/rgen_util.h"
#include "framework/scard_info.h"
#include "framework/zr_ansi_strings.h"
#include "token_id.h"

namespace zrs {

namespace {

// Supports key generation behind a SafeTouch reader and checks that a key sits on the expected
// token. For key generation, the PC/SC reader names are listed and matched, and then either the
// provider's carrier types are switched or the container name is qualified with the reader. The
// Changed flag set by the start step has to reach the finish step, which writes the carrier types
// again only when it is true. The token check reads the serial through the key's own context and
// either hands it back or compares it with the expected one.
constexpr DWORD kPP_CarrierTypes = 217;
constexpr DWORD kPP_UniqueContainer = 36;

int32_t SetCarrierTypes(TCryptoAPI20_DLL& dll, uint32_t first, uint32_t second, const char16_t* acquireStep,
                        const char16_t* setStep) {
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  if (!a.CryptAcquireContext(&prov, nullptr, dll.ProviderNameOrNil(), dll.FProviderType, CRYPT_VERIFYCONTEXT))
    return LastCryptoError(acquireStep);
  // CryptSetProvParam takes no length, so the two values must lie next to each other as one 8-byte
  // block; the finish step passes 7 and 3.
  uint32_t values[2] = {first, second};
  int32_t result = 0;
  // The error is taken before the context is released, because CryptReleaseContext may overwrite
  // the thread's last error.
  if (!a.CryptSetProvParam(prov, kPP_CarrierTypes, reinterpret_cast<const BYTE*>(values), 0))
    result = LastCryptoError(setStep);
  a.CryptReleaseContext(prov, 0);
  return result;
}

}  // namespace

// Clears the list first, so a false result leaves it empty. True with an empty list means that the
// listing worked but found no reader.
bool SCardFillReaders(std::vector<std::string>& Readers) {
  Readers.clear();
  if (!IsWinSCardLoaded()) return false;
  TSCardContext context = 0;
  if (int32_t r = SCardEstablishUserContext(context)) {
    CryptDebugOut(u"SCardFillReaders - Error " + plat::DecimalText(r) + u" on SCardEstablishContext");
    return false;
  }
  TZrANSIStringList list;
  bool ok = FillReadersList(context, list) == 0;
  SCardReleaseUserContext(context);
  for (int32_t i = 0; ok && i < list.Count(); ++i) Readers.push_back(list.Get(i));
  return ok;
}

// Both sides are upper-cased in code page 1251 and compared as a substring, so "Safetech SAFETOUCH
// 0" matches. With several such readers the first in list order wins, and its name is returned in
// its original spelling.
std::string MatchSafeTouchReader(const std::vector<std::string>& Readers) {
  static const std::string kPattern = plat::Cp1251UpperStr("SAFETECH SafeTouch");
  for (const std::string& r : Readers) {
    CryptDebugOut(u"FindSafeTouchReader - Reader " + AnsiText(r));
    if (plat::Cp1251UpperStr(r).find(kPattern) != std::string::npos) return r;
  }
  return {};
}

int32_t FindSafeTouchReader(std::string& ReaderName) {
  ReaderName.clear();
  std::vector<std::string> readers;
  if (!SCardFillReaders(readers)) return kCapiReadersNotListed;
  ReaderName = MatchSafeTouchReader(readers);
  return ReaderName.empty() ? kCapiSafeTouchNotFound : 0;
}

// Does nothing when no hardware digest is asked for or the provider type is PROV_TUMAR_CSP.
// Otherwise a missing SafeTouch reader ends the set-up with 93 or 94 before the provider is
// opened.
int32_t StartSetupReadersOnKeyGen(TCryptoAPI20_DLL& dll, const TKeyGenParameters& KG, bool& Changed,
                                  std::u16string& ContainerName) {
  Changed = false;
  if (KG.UseHardwareDigest == 0 || dll.FProviderType == PROV_TUMAR_CSP) return 0;
  CryptDebugOut(u"StartSetupReadersOnKeyGen - ProviderName=" + dll.FProviderName);
  std::string reader;
  if (int32_t r = FindSafeTouchReader(reader)) return r;
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  if (!a.CryptAcquireContext(&prov, nullptr, dll.ProviderNameOrNil(), dll.FProviderType, CRYPT_VERIFYCONTEXT))
    return LastCryptoError(u"StartSetupReadersOnKeyGen - FCryptAcquireContext");
  int32_t result = 0;
  BYTE saved[8];
  DWORD len = sizeof saved;
  // The read is a probe that picks the method: success leads to setting the carrier types, and any
  // failure leads to the qualified container name.
  if (a.CryptGetProvParam(prov, kPP_CarrierTypes, saved, &len, 0)) {
    // Set before the write, so that the finish step resets the carrier types even when this write
    // fails.
    Changed = true;
    uint32_t values[2] = {2, 1};
    if (!a.CryptSetProvParam(prov, kPP_CarrierTypes, reinterpret_cast<const BYTE*>(values), 0))
      result = LastCryptoError(u"StartSetupReadersOnKeyGen - FCryptSetProvParam");
  } else {
    // Saved first, since building the strings below could change the last error.
    uint32_t code = plat::GetLastError();
    // Reader "SAFETECH SafeTouch 0" and container "key1" give "\\.\SAFETECH SafeTouch 0\key1".
    // ContainerName is changed in place, so the caller must create the key under the new name.
    ContainerName = u"\\\\.\\" + AnsiText(reader) + u"\\" + ContainerName;
    CryptDebugOut(u"StartSetupReadersOnKeyGen - FCryptGetProvParam not support PP_CARRIER_TYPES " +
                  plat::DecimalText(code));
  }
  a.CryptReleaseContext(prov, 0);
  return result;
}

int32_t FinishSetupReadersOnKeyGen(TCryptoAPI20_DLL& dll, bool Changed) {
  if (!Changed) return 0;
  return SetCarrierTypes(dll, 7, 3, u"FinishSetupReadersOnKeyGen - FCryptAcquireContext",
                         u"FinishSetupReadersOnKeyGen - FCryptSetProvParam");
}

// TokenID is both input and output: an empty one receives the serial that was read, a filled one
// is compared and left as it is. Check matters only for an empty TokenID, where false skips the
// reading altogether.
int32_t CheckSecretKeyDeviceID(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, std::u16string_view ProvName, bool Check,
                               int32_t& TokenErrorCode, std::string& TokenID, std::string DeviceName) {
  TokenErrorCode = 0;
  if (!Check && TokenID.empty()) return 0;
  if (DeviceName.empty()) ReadProvParamText(dll, hProv, kPP_UniqueContainer, DeviceName);
  CryptDebugOut(u"CheckSecretKeyDeviceID - ProvName=" + std::u16string(ProvName) + u", DeviceName=" +
                AnsiText(DeviceName) + u", TokenID=" + AnsiText(TokenID));
  std::string read;
  if (int32_t r = IGetTokenID(dll, hProv, ProvName, DeviceName, TokenErrorCode, read)) return r;
  CryptDebugOut(u"CheckSecretKeyDeviceID - Read TokenID=" + AnsiText(read));
  if (TokenID.empty()) {
    TokenID = read;
    return 0;
  }
  // Both serials are normalised before the comparison, which also ignores case, so differences in
  // notation alone do not count as another token.
  if (plat::SameTextCp1251(NormalizeTokenSerial(read), NormalizeTokenSerial(TokenID))) return 0;
  CryptDebugOut(u"CheckSecretKeyDeviceID - Read TokenID=" + AnsiText(read) + u" is not equals to " + AnsiText(TokenID));
  return kCapiTokenSerialMismatch;
}

int32_t CheckSecretKeyDeviceID(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, const std::string& TokenID) {
  if (TokenID.empty()) return 0;
  // A copy is needed because the longer overload takes TokenID by non-const reference. It is not
  // empty here, so that overload compares and never fills it, and Check can be false.
  std::string expected = TokenID;
  int32_t tokenError = 0;
  // The cached key may be dropped by another thread meanwhile: the operation's own context (it
  // holds a reference) is asked, and the cached device name is read under the key lock.
  std::string device;
  {
    std::lock_guard<std::recursive_mutex> g(dll.KeyOperationLock());
    // The cached name belongs to the cached context only. For another handle device stays empty,
    // and the longer overload asks the provider for the name.
    if (hProv == dll.FSignCryptoProv) device = dll.FSignDeviceName;
  }
  // Called after the lock is released, so reading the token does not hold up other users of the
  // key lock.
  return CheckSecretKeyDeviceID(dll, hProv, dll.FProviderName, false, tokenError, expected, device);
}

}  // namespace zrs
