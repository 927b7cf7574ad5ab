// TMPro2xCryptoEngine: parameters, limits, error texts and the registry of shared wrappers.
#include "mpro2x_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/boundary_guard.h"
#include "framework/debug_log.h"
#include "framework/engine_param_def.h"
#include "framework/exceptions.h"
#include "framework/out_buffer.h"
#include "framework/text_trim.h"
#include "mpro2x_errors.h"
#include "mpro_passwords.h"
#include "platform/text.h"

namespace zrs {

namespace {
using TParamDef = TEngineParamDef;
// Kinds: 1 number range, 2 text of at most N characters, 4 UID text, 7 one of the list,
// 8 values of the list, 10 file matching the masks, 11 directory.
const TParamDef kParams[mpParamCount] = {
    {u"Current certificate", u"", 10, u"*.pem;*.cer"},
    {u"Certificates directory", u"", 11, u"*.pem;*.cer"},
    {u"Private disk/directory", u"", 11, u"*.*"},
    {u"Cipher algorithm", u"RUS-GAMMAR", 7, u"RUS-GAMMAR\r\nDES-EDE3-CBC"},
    {u"Digest algorithm", u"R3410-R3411", 7, u"R3410-R3411\r\nSHA1"},
    {u"Key length", u"1024", 1, u"0..2048"},
    {u"New private key", u"", 10, u"*.*"},
    {u"Encrypt key on password", u"", 2, u"32"},
    {u"Certificate request", u"", 10, u"*.pem"},
    {u"Request signature key", u"", 10, u"*.pem"},
    {u"Country", u"RU", 2, u"2"},
    {u"State or province", u"", 2, u"255"},
    {u"Locality", u"", 2, u"255"},
    {u"Organization", u"", 2, u"255"},
    {u"Organization unit", u"", 2, u"255"},
    {u"Common name", u"", 2, u"255"},
    {u"E-mail address", u"", 2, u"255"},
    {u"Detail error file", u"", 10, u"*.*"},
    {u"Encrypt for UID", u"", 4, u"255"},
    {u"UID Type", u"", 7, u"CN\r\nSN"},
    {u"Request signature type", u"", 7, u"0\r\n1\r\n2\r\n3"},
    {u"Private keys timeout", u"", 1, u"0..2147483640"},
    {u"New Keys Path", u"", 11, u"*.*"},
    {u"Title", u"", 2, u"255"},
    {u"CA directory", u"", 11, u"*.pem;*.cer"},
    {u"CRL directory", u"", 11, u"*.pem;*.crl"},
    {u"Message format", u"1", 1, u"0..1"},
    {u"New keys algorithm", u"", 1, u"0..12"},
    {u"Use hardware digest", u"0", 1, u"0..1"},
    {u"OGRN", u"", 2, u"255"},
    {u"SNILS", u"", 2, u"255"},
    {u"INN", u"", 2, u"255"},
    {u"OGRNIP", u"", 2, u"255"},
    {u"Private key mode", u"0", 1, u"0..1"},
    {u"Certificate verify flag on sign", u"0", 1, u"0..4294967295"},
    {u"Surname", u"", 2, u"64"},
    {u"Given name", u"", 2, u"64"},
    {u"Street address", u"", 2, u"128"},
    {u"Set subject sign tool", u"0", 1, u"0..1"},
    {u"Include signer cert in sign", u"", 1, u"0..1"},
    {u"Key Usage", u"", 8,
     u"DigitalSignature\r\nNonRepudiation\r\nKeyEncipherment\r\nDataEncipherment\r\nKeyAgreement\r\nKeyCertSign\r\n"
     u"CrlSign\r\nEncipherOnly\r\nDecipherOnly"},
    {u"Extended Key Usage", u"", 2, u"255"},
    {u"Certificate Policies", u"", 2, u"255"},
    {u"New Keys Slot", u"", 2, u"255"},
    {u"Token ID", u"", 2, u"255"},
    {u"Set keys password", u"No", 8, u"Yes\r\nNo"},
    {u"Report mode", u"0", 1, u"0..1"},
    {u"Sign EKU restrictions", u"", 2, u"255"},
    {u"INNLE", u"", 2, u"10"},
};

// Accepts an optional sign followed by decimal digits, with blanks around them trimmed. Anything
// else returns false and leaves `out` as it was, so callers choose their own default for empty or
// malformed text.
bool ParseInt64(const std::u16string& text, int64_t& out) {
  std::string s = plat::Utf16ToUtf8(Trim16(text));
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // A lone sign has no digits and would make std::stoll throw.
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  // Eighteen digits reach at most 999999999999999999, which is below the int64_t limit of about
  // 9.22e18, so std::stoll can't overflow. Leading zeros count towards the limit.
  if (s.size() - i > 18) return false;
  out = std::stoll(s);
  return true;
}

// The directory above the one that holds a key file, without its trailing delimiter.
std::u16string UpperKeyDir(const std::u16string& keyFile) {
  // Two delimiters are needed. For "D:\pse\keys\own.key" the last one precedes "own.key" and the
  // one before it precedes "keys", which gives "D:\pse". With a single delimiter, as in
  // "D:\own.key", the result is empty.
  size_t last = keyFile.find_last_of(u"\\/");
  if (last == std::u16string::npos || last == 0) return {};
  size_t prev = keyFile.find_last_of(u"\\/", last - 1);
  return prev == std::u16string::npos ? std::u16string() : keyFile.substr(0, prev);
}

// The registry of shared wrappers; it owns them and goes with the library, taking the
// Message-PRO library with it.
std::atomic<bool> gProcessExiting{false};

class TWrapperRegistry {
 public:
  ~TWrapperRegistry() {
    CryptDebugOut(u"finalization: try FMProSection.Enter");
    {
      // Waits for a lookup in progress, since GetCryptoAPIFor works on the map under the same
      // mutex.
      std::lock_guard<std::mutex> lock(FMProSection);
      CryptDebugOut(u"finalization: FMProSection.Enter");
      if (gProcessExiting) {
        // While the process exits, OpenSSL (which the library works on) may be gone already:
        // the wrappers and the library are left as they are, still reachable.
        static auto* kept = new std::vector<std::unique_ptr<TMProDLL>>();
        // Moving the pointers out leaves empty ones in the map, so the clear below destroys no
        // wrapper in this case.
        for (auto& [key, w] : wrappers_) kept->push_back(std::move(w));
      }
      wrappers_.clear();
      CryptDebugOut(u"finalization: FMProSection.Leave");
    }
    // Comes after the wrappers have been destroyed, because they work through this library. At
    // process exit both stay in place.
    if (!gProcessExiting) UnloadMProDLL();
  }
  // Registered with the first wrapper, so it runs at exit before this registry goes.
  static void NoteExit() { gProcessExiting = true; }
  std::mutex FMProSection;
  // The key is a list of separate fields rather than one joined string, so "AB" + "C" and "A" +
  // "BC" remain different wrappers.
  std::map<std::vector<std::u16string>, std::unique_ptr<TMProDLL>> wrappers_;
};
TWrapperRegistry& Registry() {
  // Built on the first call, and the language makes that safe when several threads arrive
  // together.
  static TWrapperRegistry registry;
  return registry;
}

// For the debug log only. The joined text has no separators, so it can't serve as a key.
std::u16string CriteriaText(const std::vector<std::u16string>& key) {
  std::u16string s;
  for (const auto& k : key) s += k;
  return s;
}
}  // namespace

TMPro2xCryptoEngine::TMPro2xCryptoEngine() {
  // The order of the table gives the parameters their numbers, so it must match TMProParam: a row
  // inserted in the middle would shift every later number.
  for (const auto& p : kParams) AddParam(p.name, p.value);
}

TMProCallbacks TMPro2xCryptoEngine::Callbacks() const {
  return TMProCallbacks{OnPasswordRequest(), OnPasswordRequestEx(), OnPasswordRequestEx2()};
}

size_t TMPro2xCryptoEngine::WrapperCount() {
  TWrapperRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.FMProSection);
  return r.wrappers_.size();
}

int32_t TMPro2xCryptoEngine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, char16_t* aParamInfo,
                                          int32_t& aInfoLength) {
  // Parameter numbers start at 1 while the table starts at 0, so number 3, the private disk, is
  // read from kParams[2].
  if (aParamNum < 1 || aParamNum > mpParamCount) return kMProParamIndex;
  return GuardedCall("GetParamInfo", this, kMProException, [&] {
    const TParamDef& p = kParams[aParamNum - 1];
    aParamType = p.kind;
    return CopyTextToOutBuffer(kMProBadArgument, std::u16string_view(p.info), aParamInfo, aInfoLength,
                               TOutUnit::Chars, TOutZero::Counted);
  });
}

void TMPro2xCryptoEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  if (!ErrorStr) return;
  // The first 260 bytes are cleared whatever follows; the text is cut to 260 characters.
  constexpr auto kCapacity = TOutCapacity::WithoutZero(260);
  GuardedProcedure("GetCryptoErrorString", nullptr, [&] {
    std::memset(ErrorStr, 0, 260);
    std::u16string text;
    if (MProEngineErrorText(ErrorCode, text)) {
      // These two codes come from exceptions, so the exception text filed earlier is appended to
      // the general message.
      if (ErrorCode == kMProException || ErrorCode == kMProNotInitialized) text += FiledCause().LastExceptionInfo();
    } else if (ErrorCode != 0) {
      TMProDLL* wrapper = nullptr;
      // Without a wrapper there is no library text to fetch, and the caller is left with the
      // cleared buffer.
      if (GetCryptoAPI(wrapper) != 0 || !wrapper) return;
      std::u16string last;
      wrapper->GetLastErrorMessage(last);
      text = MProWrapperErrorText(ErrorCode, last);
    }
    CopyTextCut(text, ErrorStr, kCapacity);
  });
}

int32_t TMPro2xCryptoEngine::GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) {
  // The signing UID and the encryption UID are the same here, so the text is simply copied. One
  // that exceeds GetMaxUIDLength() gives kMProStringLength instead of a shortened UID, which would
  // name someone else or nobody.
  if (!SignUID || !EncodeUID) return kMProBadArgument;
  return CopyTextWhole(std::u16string_view(SignUID), EncodeUID, TOutCapacity::WithoutZero(GetMaxUIDLength()))
             ? 0
             : kMProStringLength;
}

void TMPro2xCryptoEngine::GetLastErrorMessage(char16_t* ErrorStr) {
  if (!ErrorStr) return;
  TMProDLL* wrapper = nullptr;
  // When no wrapper can be had, the caller's buffer stays as it was.
  if (GetCryptoAPI(wrapper) != 0 || !wrapper) return;
  std::u16string text;
  wrapper->GetLastErrorMessage(text);
  CopyTextCut(text, ErrorStr, TOutCapacity::WithoutZero(260));
}

int32_t TMPro2xCryptoEngine::SetCallBackFunction(int32_t aFlags, void* aData) {
  // aData is itself the function pointer, not the address of a variable that holds one.
  if (aFlags == 0) SetPasswordRequestEx(reinterpret_cast<TPassRequestExFunc>(aData));
  if (aFlags == 5) SetOnPasswordRequestEx2(reinterpret_cast<TPassRequestEx2Func>(aData));
  return 0;
}

int32_t TMPro2xCryptoEngine::ImportNeedThreadFlag(bool aNeedThread) {
  return GuardedCall("ImportNeedThreadFlag", this, kMProException, [&] {
    TMProDLL* wrapper = nullptr;
    if (int32_t r = GetCryptoAPI(wrapper)) return r;
    return wrapper->ImportNeedThreadFlag(aNeedThread);
  });
}

void TMPro2xCryptoEngine::ResetAllKeys() {
  TMProDLL* wrapper = nullptr;
  // Only the wrapper of the current parameter set is cleared. Other engine objects with the same
  // key share that wrapper and so lose their cached keys too, while wrappers of other sets keep
  // theirs.
  if (GetCryptoAPI(wrapper) == 0 && wrapper) wrapper->ClearEngineCash();
}

// Reads the parameters afresh on each call, so a changed value takes effect with the next
// operation. A change to a field of the registry key leads that operation to another wrapper.
TMProSecKeysParams TMPro2xCryptoEngine::BuildParams() const {
  TMProSecKeysParams p;
  p.SelfCert = ExpandRootPath(ParamValue(mpCurrentCertificate));
  p.PubDir = ExpandRootDir(ParamValue(mpCertificatesDirectory));
  const std::u16string secDir = ParamValue(mpPrivateDisk);
  // In mode 1 the private disk parameter names the key file itself, not a directory. That is why
  // it's kept unexpanded and why the CA and CRL defaults below start from UpperKeyDir.
  if (Trim16(ParamValue(mpPrivateKeyMode)) == u"1") {
    p.UseRealSecKey = true;
    p.RealSecKey = secDir;
  }
  p.IniSecDir = secDir;
  p.TokenPrefix = GetTokenPrefix(secDir);
  p.TokenSlot = -1;
  // Token locations aren't file paths, so they are normalized instead of being expanded against
  // the root directory.
  if (!p.UseRealSecKey) p.IniSecDir = p.TokenPrefix.empty() ? ExpandRootDir(secDir) : NormalizeTokenPath(secDir);
  p.CADir = ExpandRootDir(ParamValue(mpCADirectory));
  p.CRLDir = ExpandRootDir(ParamValue(mpCRLDirectory));
  p.CipherAlg = ParamValue(mpCipherAlgorithm);
  p.DigestAlg = ParamValue(mpDigestAlgorithm);
  p.UIDType = ParamValue(mpUIDType);
  // The default folders are derived only for keys on disk with an own certificate set. With the
  // key directory "D:\pse\" the trailing delimiter is dropped first, and an empty CA directory
  // becomes "D:\pse\CA\". A directory that was configured is never replaced.
  if (p.TokenPrefix.empty() && !p.SelfCert.empty()) {
    std::u16string keyDir = p.UseRealSecKey ? UpperKeyDir(secDir) : p.IniSecDir;
    while (!keyDir.empty() && (keyDir.back() == u'\\' || keyDir.back() == u'/')) keyDir.pop_back();
    if (Trim16(p.CADir).empty()) p.CADir = keyDir + u"\\CA\\";
    if (Trim16(p.CRLDir).empty()) p.CRLDir = keyDir + u"\\CRL\\";
  }
  const std::u16string hw = Trim16(ParamValue(mpUseHardwareDigest));
  // Any text other than blank or "0" switches the hardware digest on, whereas the signer
  // certificate flag below requires exactly "1".
  p.UseHardwareDigest = !hw.empty() && hw != u"0";
  p.IncludeCertInSign = Trim16(ParamValue(mpIncludeSignerCert)) == u"1";
  int64_t flags = 0;
  // The value is narrowed to its low 32 bits, so "4294967295" and "-1" both give 0xFFFFFFFF. Empty
  // or malformed text gives 0x80000000, not 0.
  p.CertificateVerifyFlagOnSign = ParseInt64(ParamValue(mpCertificateVerifyFlagOnSign), flags)
                                      ? static_cast<uint32_t>(static_cast<uint64_t>(flags))
                                      : 0x80000000u;
  int64_t timeout = 0;
  // Only an explicit -1 turns the time-out check off; an empty or malformed value leaves it on.
  p.CheckKeyTimeOut = !(ParseInt64(ParamValue(mpPrivateKeysTimeout), timeout) && timeout == -1);
  p.TokenID = plat::Utf16ToCp1251(Trim16(ParamValue(mpTokenID)));
  p.Sign_EKU_restriction = ParamValue(mpSignEKURestrictions);
  return p;
}

int32_t TMPro2xCryptoEngine::GetCryptoAPI(TMProDLL*& wrapper, bool generic) {
  return GetCryptoAPIFor(BuildParams(), wrapper, generic);
}

int32_t TMPro2xCryptoEngine::GetCryptoAPIFor(const TMProSecKeysParams& params, TMProDLL*& wrapper, bool generic) {
  // Cleared first, so a failed lookup doesn't leave the caller holding an old pointer.
  wrapper = nullptr;
  // Every field that changes what the wrapper does is part of the key (the cipher and the
  // digest too: they are set once in the library for the wrapper), compared without case.
  std::vector<std::u16string> key;
  // The generic key has one element and an ordinary key has eleven, so the two kinds can't
  // collide. All generic requests share one wrapper, whatever their parameters.
  if (generic) {
    key.push_back(u"Fake Crypto Engine");
  } else {
    for (const std::u16string* f : {&params.SelfCert, &params.PubDir, &params.IniSecDir, &params.CADir, &params.CRLDir,
                                    &params.UIDType, &params.CipherAlg, &params.DigestAlg, &params.RealSecKey})
      key.push_back(plat::UpperCase16(*f));
    key.push_back(params.UseHardwareDigest ? u"-1" : u"0");
    key.push_back(params.UseRealSecKey ? u"-1" : u"0");
  }
  TWrapperRegistry& r = Registry();
  CryptDebugOut(u"GetCryptoAPI: try FMProSection.Enter");
  // Held during creation as well, so two threads asking for the same new key end up with one
  // wrapper between them.
  std::lock_guard<std::mutex> lock(r.FMProSection);
  CryptDebugOut(u"GetCryptoAPI: FMProSection.Enter");
  // Declared after the lock and therefore destroyed before it: the log line is written on every
  // way out, while the mutex is still held.
  struct Leave {
    ~Leave() { CryptDebugOut(u"GetCryptoAPI: FMProSection.Leave"); }
  } leave;
  try {
    auto it = r.wrappers_.find(key);
    if (it == r.wrappers_.end()) {
      CryptDebugOut(u"GetCryptoAPI: Create new by Criteria: " + CriteriaText(key));
      auto created = std::make_unique<TMProDLL>(params);
      // On either failure the new wrapper is destroyed and not filed, so the next call tries again
      // from the start.
      if (!created->IsLibraryLoaded()) return kMProLibraryNotLoaded;
      if (!created->IsAllFunctionInited()) return kMProFunctionsMissing;
      it = r.wrappers_.emplace(key, std::move(created)).first;
      // A function-level static registers the exit handler just once. The registry is already
      // built at this point, and exit handlers run in reverse order, which sets the flag before
      // the registry's destructor reads it.
      static const bool exitNoted = (std::atexit(&TWrapperRegistry::NoteExit), true);
      (void)exitNoted;
    } else {
      CryptDebugOut(u"GetCryptoAPI: Already exist by Criteria: " + CriteriaText(key));
    }
    // The registry keeps ownership and drops wrappers only when it is itself destroyed. Callers
    // may use the pointer after the lock is released but must not delete it.
    wrapper = it->second.get();
    // The options of this engine object travel with its operations (TMProOptionsScope); the
    // shared wrapper keeps only what its key names.
    if (generic) wrapper->SetParams(params);
    // The library reaches the callbacks of the engine that obtained a wrapper last; an
    // operation of an engine routes its own requests to its own callbacks (TMProCallbackScope).
    SetInternalPasswordCallback(Callbacks());
    return 0;
  } catch (const std::exception& e) {
    FiledCause().SetLastExceptionInfo(u"TMProCryptoEngine.GetCryptoAPI: " + ExceptionClassName(e) + u": " +
                                      ExceptionMessage(e));
    // The pointer shows how far the lookup got: still null means the wrapper wasn't obtained
    // (-100), set means a later step threw (-102).
    return wrapper ? kMProException : kMProNotInitialized;
  }
}

}  // namespace zrs
