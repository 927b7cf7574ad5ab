// altok_h (token part): sessions, login and PIN entry, the token cache, the own key pair and
// the certificates of the token wrapper.
#include "altok_token.h"

#include <cstring>

#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "framework/zrvk_lib.h"
#include "pkcs11_helpers.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"

namespace zrs::ard {
namespace {

// Finds the token, opens its sessions, takes the PIN and keeps the resulting handles in the object
// for later operations. LockCryptoOperations is the way in: it uses the cached state if that still
// holds, and otherwise has LoadCryptoDataInCache log in again and find the key pair that belongs
// to the own certificate. TokenCache guards the cached state and is taken before sessionWork_,
// which serialises the calls to the token. A successful LockCryptoOperations must be paired with
// UnLockCryptoOperations. Logout resets the handles, and many failed token calls can trigger it
// through CheckTokenExec.
std::u16string Q(std::u16string_view s) { return u"\"" + std::u16string(s) + u"\""; }

// Compared by ReaderMatch with the beginning of the reader name, so text after it, such as a
// number, does not matter.
constexpr char kSafeTouch[] = "SAFETECH SAFETOUCH";

}  // namespace

// ---- TToken ----

std::u16string TToken::DisplayName() const { return PaddedText(FSlotInfo.slotDescription, 64); }
std::u16string TToken::SerialNo() const { return TokenSerialText(FTokenInfo); }
// Tells whether the reader name begins with readerName, ignoring case. "SafeTech SafeTouch 1"
// matches kSafeTouch, a name shorter than the wanted text does not, and an empty readerName
// matches every reader.
bool TToken::ReaderMatch(std::string_view readerName) const {
  const std::string name = plat::Cp1251UpperStr(plat::Utf16ToCp1251(DisplayName()));
  const std::string want = plat::Cp1251UpperStr(readerName);
  return name.compare(0, want.size(), want) == 0;
}

// ---- Construction ----

TARDToken_DLL::TARDToken_DLL(const TUserParam& aParam, int64_t& loadErrorCode) : params_(aParam) {
  // The reason for a failed load goes to the caller in loadErrorCode. The destructor tests dll for
  // null before it logs out.
  dll = LoadDLLForDevice(aParam.DeviceName, loadErrorCode);
  Log(u"Create", u"Init engine");
}

TARDToken_DLL::~TARDToken_DLL() {
  std::lock_guard<std::recursive_mutex> g(sessionWork_);
  if (dll) Logout();
}

// Puts the object address, slot and session before each message, so the lines of several engines
// can be told apart. The text is built before this test is reached, which is why some callers ask
// IsCryptDebugOn themselves.
void TARDToken_DLL::Log(std::u16string_view op, std::u16string_view text) const {
  if (!IsCryptDebugOn()) return;
  CryptDebugOut(u"[" + NumText(reinterpret_cast<intptr_t>(this)) + u"] [" + NumText(FSlotID) + u"][" +
                NumText(FSession) + u"][" + std::u16string(op) + u"] " + std::u16string(text));
}

// Passes the result of a token call to the library object for checking and hands the raw code back
// in errorCode. CKR_FUNCTION_FAILED also logs out unless logoutOnFailure is false. After such a
// failure FSession and the key handles may be 0, so code that goes on must test them.
bool TARDToken_DLL::CheckTokenExec(std::u16string_view proc, int32_t& errorCode, const char* func, CK_RV result,
                                   bool logoutOnFailure) {
  CK_RV code = 0;
  const bool ok = dll->CheckExec(proc, code, func, result);
  errorCode = static_cast<int32_t>(result);
  // Logout reports through dll->CheckExec and not through this method, so a failure during logout
  // cannot start another one.
  if (result == CKR_FUNCTION_FAILED && logoutOnFailure) Logout();
  return ok;
}

// ---- Tokens and sessions ----

int32_t TARDToken_DLL::LoadTokens() {
  if (CK_RV rv = dll->Initialize()) return static_cast<int32_t>(rv);
  FTokenList.clear();
  int32_t err = 0;
  CK_ULONG count = 0;
  if (!CheckTokenExec(u"LoadTokens", err, "C_GetSlotList", dll->C_GetSlotList(CK_TRUE, nullptr, &count))) return err;
  Log(u"LoadTokens", u"Slots count " + NumText(count) + u":");
  if (count == 0) return 0;
  std::vector<CK_SLOT_ID> slots(count);
  if (!CheckTokenExec(u"LoadTokens", err, "C_GetSlotList", dll->C_GetSlotList(CK_TRUE, slots.data(), &count)))
    return err;
  // The second call may report fewer slots than the first if a token was pulled out in between.
  // The unused entries at the end are cut off.
  slots.resize(count);
  Log(u"LoadTokens", u"Slots re-count " + NumText(count) + u":");
  std::vector<TToken> found;
  for (CK_SLOT_ID id : slots) {
    TToken t;
    t.FSlotID = id;
    Log(u"LoadTokens", u"Read info from Slot " + NumText(id));
    if (!CheckTokenExec(u"LoadTokens", err, "C_GetSlotInfo", dll->C_GetSlotInfo(id, &t.FSlotInfo))) return err;
    Log(u"LoadTokens", u"Slot " + NumText(id) + u":\r\n" + SlotInfoText(t.FSlotInfo));
    // A token can also go between listing the slots and reading this one. Such a slot is skipped
    // without failing the whole list.
    if (!IsTokenPresent(t.FSlotInfo)) {
      Log(u"LoadTokens", u"No Token in slot " + NumText(id));
      continue;
    }
    if (!CheckTokenExec(u"LoadTokens", err, "C_GetTokenInfo", dll->C_GetTokenInfo(id, &t.FTokenInfo))) return err;
    Log(u"LoadTokens", u"Token in slot " + NumText(id) + u":\r\n" + TokenInfoText(t.FTokenInfo));
    found.push_back(t);
  }
  for (auto& t : found) {
    Log(u"LoadTokens", u"Add token SerialNo=" + Q(t.SerialNo()));
    FTokenList.push_back(t);
  }
  return 0;
}

// Searches the list that LoadTokens made, so that call must come first. Both serials are
// normalised and compared without regard to case, the first match wins, and index changes only on
// success.
int32_t TARDToken_DLL::FindSlotBySerial(std::string_view serialNo, int& index) {
  Log(u"FindSlotBySerial", u"Try find token SerialNo=" + Q(plat::Cp1251ToUtf16(serialNo)));
  if (serialNo.empty()) return kArdNoSerial;
  const std::string want = NormalizeTokenSerial(serialNo);
  for (size_t i = 0; i < FTokenList.size(); ++i) {
    Log(u"FindSlotBySerial", u"Compare to " + Q(FTokenList[i].SerialNo()));
    if (plat::SameTextCp1251(NormalizeTokenSerial(plat::Utf16ToCp1251(FTokenList[i].SerialNo())), want)) {
      index = static_cast<int>(i);
      Log(u"FindSlotBySerial", u"Found index=" + Q(NumText(index)));
      return 0;
    }
  }
  return kArdTokenNotFound;
}

// Asks one source for the PIN, in a fixed order: the extended callback, the on-screen keyboard
// library, then the plain callback. A source that is present but gives no PIN ends the request as
// cancelled, and the next one is not tried.
int32_t TARDToken_DLL::GetPaswordForToken(std::string& pin, std::u16string_view keyName, const TTokenCall& call) {
  ArdLog(u"GetPaswordForToken - KeyName=" + std::u16string(keyName));
  // The result until take() receives a text that is not empty, so a refusal needs no code of its
  // own in the branches.
  int32_t result = kArdPinCancelled;
  // The callbacks are told 512 characters (the zero included): the buffer holds them all, and
  // the PIN is cut at 255 as the token takes it.
  constexpr int32_t kPinBufferChars = 512;
  char16_t buf[kPinBufferChars];
  std::memset(buf, 0, sizeof buf);
  auto take = [&](std::u16string_view text) {
    // An empty PIN is a cancel: a blank sent to the token would spend a try.
    if (text.empty()) return;
    // Built straight into the caller's wiping holder: a converted temporary moved in would
    // leave a short PIN's bytes behind in its inline buffer.
    plat::SecureWipe(pin.data(), pin.size());
    pin.clear();
    plat::AppendCp1251(text.substr(0, 255), pin);
    result = 0;
  };
  if (call.PassReqEx) {
    ArdLog(u"GetPaswordForToken - call FPasswordCallBackEx");
    const std::u16string name(keyName);
    if (call.PassReqEx(name.c_str(), buf, kPinBufferChars)) {
      // Ends the text whatever the callback wrote, because take() measures it up to the first
      // zero.
      buf[kPinBufferChars - 1] = 0;
      take(buf);
    }
  } else if (LoadKeyboardLib()) {
    ArdLog(u"GetPaswordForToken - call RequestPin");
    // Wiped when it goes out of scope, so the typed PIN does not stay in freed memory.
    plat::TWiped<std::u16string> entered;
    if (RequestPin(keyName, *entered, 255, false) == 0) take(*entered);
  } else if (call.PassReq) {
    ArdLog(u"GetPaswordForToken - call FPasswordCallBack");
    if (call.PassReq(buf, kPinBufferChars)) {
      buf[kPinBufferChars - 1] = 0;
      take(buf);
    }
  } else {
    ArdLog(u"GetPaswordForToken - no PasswordCallBack");
    result = kArdNoPasswordCallback;
  }
  // Every branch comes through here, so the characters are erased after a cancel as well.
  plat::SecureWipe(buf, sizeof buf);
  return result;
}

// Opens a read-write session, logs the user in and records token and reader in the fields. On any
// failure after the reader check Logout undoes what was done, so no half-open state remains. index
// must come from the current FTokenList.
int32_t TARDToken_DLL::Login(int index, int32_t safeDevice, const TTokenCall& call) {
  const TToken& t = FTokenList.at(static_cast<size_t>(index));
  // Checked before a session is opened, so the user is not asked for a PIN in a reader that will
  // be refused.
  if (safeDevice == 1 && !t.ReaderMatch(kSafeTouch)) return kArdSafeTouch;
  int32_t err = 0;
  bool ok = CheckTokenExec(u"Login", err, "C_OpenSession",
                           dll->C_OpenSession(t.FSlotID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &FSession));
  if (ok) {
    Log(u"Login", u"Session " + NumText(FSession) + u" OPENED");
    plat::TWiped<std::string> pin;
    err = GetPaswordForToken(*pin, t.DisplayName() + u" " + t.SerialNo(), call);
    ok = err == 0;
    if (ok) {
      const CK_RV rv = dll->C_Login(FSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin->data()), pin->size());
      // Login state in PKCS#11 belongs to all sessions an application has with a token. If another
      // session has logged in already, this one has the rights too, and the code counts as
      // success.
      if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        Log(u"Login", u"Session " + NumText(FSession) + u" (slot " + NumText(t.FSlotID) + u") ALREADY_LOGGED_IN");
        err = 0;
      } else {
        // No logout inside the check, since the common failure branch below does it once for all
        // steps.
        ok = CheckTokenExec(u"Login", err, "C_Login", rv, false);
      }
    }
  }
  if (ok) {
    FTokenIndex = index;
    FSlotID = t.FSlotID;
    FSafeTouch = t.ReaderMatch(kSafeTouch);
    FReaderName = plat::Utf16ToCp1251(t.DisplayName());
    FHardwareHashOn = false;
    if (FSafeTouch && dll->C_useHardwareHash) {
      // A failure here fails the whole login: ok turns false and the session just opened is closed
      // again.
      ok = CheckTokenExec(u"Login", err, "useHardwareHash", dll->C_useHardwareHash(1), false);
      FHardwareHashOn = ok;
    }
    // One session then serves both signing and verifying. Logout and GetCryptodataFromCache
    // compare the two handles to recognise this.
    if (ok && FVerifySession == 0) FVerifySession = FSession;
  }
  if (!ok) {
    Logout();
    return err;
  }
  Log(u"Login", u"Currently logged: Session=" + NumText(FSession) + u", Slot=" + NumText(FSlotID) + u", Reader=" +
                    plat::Cp1251ToUtf16(FReaderName));
  return 0;
}

// Closes the sessions and forgets the handles, whatever the token answers. The returned code is
// that of the last call made, or 0 if nothing was open. The own certificate in SelfPubData is
// kept, so a later login can use it.
int32_t TARDToken_DLL::Logout() {
  CK_RV last = 0;
  CK_RV code = 0;
  // A verification session of its own is closed first. If both fields hold the same handle, say 5,
  // this part is skipped and session 5 is closed once below.
  if (FVerifySession != 0 && FVerifySession != FSession) {
    last = dll->C_CloseSession(FVerifySession);
    dll->CheckExec(u"Logout", code, "C_CloseSession", last);
    FVerifySession = 0;
  }
  if (FSession != 0) {
    FTokenIndex = -1;
    FSlotID = 0;
    Log(u"Logout", u"Start Logout Session " + NumText(FSession));
    // Must come before C_CloseSession, because it needs the session handle to be still valid.
    last = dll->C_Logout(FSession);
    dll->CheckExec(u"Logout", code, "C_Logout", last);
    last = dll->C_CloseSession(FSession);
    dll->CheckExec(u"Logout", code, "C_CloseSession", last);
    // The verification session that was the signing session is closed with it.
    if (FVerifySession == FSession) FVerifySession = 0;
    // Object handles were obtained through this session and are looked up again after the next
    // login. Zero marks them as missing for GetCryptodataFromCache.
    FSession = FPrivateKey = FPublicKey = FhSelfCrt = 0;
  }
  return static_cast<int32_t>(last);
}

// The order matters: the old session is closed before the list is rebuilt, and the index is
// searched in the new list right before Login uses it.
int32_t TARDToken_DLL::InitTokenWork(std::string_view serialNo, int32_t safeDevice, const TTokenCall& call) {
  if (CK_RV rv = dll->Initialize()) return static_cast<int32_t>(rv);
  Logout();
  if (int32_t r = LoadTokens()) return r;
  int index = -1;
  if (int32_t r = FindSlotBySerial(serialNo, index)) return r;
  return Login(index, safeDevice, call);
}

// Opens a session without login or write access, which is enough for digests and for public
// session objects. Logout runs first and also drops a loaded private key, so a later signing
// operation has to log in again.
int32_t TARDToken_DLL::OpenSessionForVerify() {
  if (CK_RV rv = dll->Initialize()) return static_cast<int32_t>(rv);
  Logout();
  if (int32_t r = LoadTokens()) return r;
  int index = -1;
  // The serial comes from the parameters of the engine, as this method gets no call parameters.
  if (int32_t r = FindSlotBySerial(params_.SerialNo, index)) return r;
  int32_t err = 0;
  const TToken& t = FTokenList[static_cast<size_t>(index)];
  if (!CheckTokenExec(u"OpenSessionForVerify", err, "C_OpenSession",
                      dll->C_OpenSession(t.FSlotID, CKF_SERIAL_SESSION, nullptr, nullptr, &FVerifySession)))
    return err;
  FTokenIndex = index;
  FSlotID = t.FSlotID;
  Log(u"OpenSessionForVerify",
      u"Verify Session " + NumText(FVerifySession) + u" OPENED (SlotID=" + NumText(FSlotID) + u")");
  return 0;
}

// Asks the token about the session and does not rely on the stored handle, so a token that was
// pulled out is noticed before it is used.
bool TARDToken_DLL::CheckSession(CK_SESSION_HANDLE session, bool needUser) {
  if (session == 0) return false;
  CK_SESSION_INFO info{};
  if (dll->C_GetSessionInfo(session, &info) != CKR_OK) {
    Log(u"CheckSession", u"Get Session " + NumText(session) + u" info failed");
    return false;
  }
  if (IsCryptDebugOn())
    Log(u"CheckSession", u"Session " + NumText(session) + u" state is " + SessionStateText(info.state));
  // This is the state Login produces with a read-write session and CKU_USER. A session opened by
  // OpenSessionForVerify does not reach it by itself.
  if (needUser && info.state != CKS_RW_USER_FUNCTIONS) {
    Log(u"CheckSession", u"No access to Session " + NumText(session));
    return false;
  }
  return true;
}

int32_t TARDToken_DLL::GetTokenSerialList(std::u16string& list) {
  std::lock_guard<std::recursive_mutex> g(sessionWork_);
  list.clear();
  if (int32_t r = LoadTokens()) return r;
  // The separator goes before each serial but the first, so the list has no line break at its end.
  for (const auto& t : FTokenList) list += (list.empty() ? u"" : u"\r\n") + t.SerialNo();
  return 0;
}

// FSafeTouch is set at login, while the demand comes with each call. A cached session may
// therefore have been opened for a call that did not ask for this reader.
int32_t TARDToken_DLL::CheckSafeTouch(const TTokenCall& call) const {
  return call.Params.SafeDevice == 1 && !FSafeTouch ? kArdSafeTouch : 0;
}

// ---- The token cache ----

bool TARDToken_DLL::IsKeyCacheExpired(const TTokenCall& call) const {
  const int32_t lrk = call.Params.LRK_TO, lok = call.Params.LOK_TO;
  // A zero in either limit means no caching: the key is loaded anew for each operation that needs
  // it.
  if (lrk == 0 || lok == 0) return true;
  const auto now = std::chrono::steady_clock::now();
  return now - LRKtime > std::chrono::seconds(lrk) || now - LOKtime > std::chrono::seconds(lok);
}

// Tells whether everything the operation asks for is ready. It calls the token through
// CheckSession and changes LOKtime, so callers hold sessionWork_.
bool TARDToken_DLL::GetCryptodataFromCache(bool needKey, bool needStore, bool needVerify, const TTokenCall& call) {
  if (!dll->Initialized()) return false;
  if (needStore && !PubStore.IsDirLoaded()) return false;
  if (needKey && !CheckSession(FSession, true)) return false;
  // When the key is needed too and both handles are equal, the line above has already checked this
  // session, and a second query is spared.
  if (needVerify && (!needKey || FVerifySession != FSession) && !CheckSession(FVerifySession, false)) return false;
  if (needKey) {
    // The cached handles belong to the previous own certificate. Using them would sign with a key
    // that does not match the new one.
    if (FSelfPubKeyChanged) {
      Log(u"GetCryptodataFromCache", u"Self PubKey Changed");
      return false;
    }
    if (FSession && FPrivateKey && FPublicKey && FhSelfCrt) {
      if (IsKeyCacheExpired(call)) {
        Log(u"GetCryptodataFromCache", u"SecKey Timeout is finised");
        return false;
      }
      // Only the idle time starts again. LRKtime stays, so frequent use cannot extend the life of
      // the key beyond LRK_TO.
      LOKtime = std::chrono::steady_clock::now();
      return true;
    }
    Log(u"GetCryptodataFromCache", u"Secret CryptodataCache not Exists");
    return false;
  }
  if (needVerify && FVerifySession == 0) {
    Log(u"GetCryptodataFromCache", u"VerifySession CryptodataCache not Exists");
    return false;
  }
  return true;
}

// Loads what is missing and returns 0 when it is in place. The locks are local, so the caller
// holds none of them afterwards and must take the read lock again itself.
int32_t TARDToken_DLL::LoadCryptoDataInCache(bool needKey, bool needStore, bool needVerify, const TTokenCall& call) {
  // Waits until running operations have released their read locks, so sessions and handles are not
  // replaced under them.
  TWriteLock w(TokenCache);
  std::lock_guard<std::recursive_mutex> g(sessionWork_);
  // Another thread may have loaded the data while this one waited for the write lock. Without this
  // second look the user could be asked for the PIN twice.
  if (GetCryptodataFromCache(needKey, needStore, needVerify, call)) return 0;
  Log(u"LoadCryptoDataInCache", u"Cache not Exist");
  int32_t r = 0;
  if (needKey) {
    r = LoadSelfPrivateKey(call);
    if (r == 0) {
      LRKtime = LOKtime = std::chrono::steady_clock::now();
      Log(u"LoadCryptoDataInCache", u"Self Private Key Loaded");
    }
  } else if (needVerify) {
    r = OpenSessionForVerify();
    if (r == 0) Log(u"LoadCryptoDataInCache", u"VerifySession opened");
  }
  // The correspondents' directory is not read by this engine: the store is ready at once.
  if (r == 0 && needStore && !PubStore.IsDirLoaded()) {
    PubStore.StartDirLoad();
    PubStore.CommitDirLoad();
  }
  Log(u"LoadCryptoDataInCache", u"Result=" + NumText(r));
  return r;
}

// Returns true with TokenCache locked for reading, or false with no lock held and the reason in
// errorCode. The quick path needs only the read lock, so several threads can pass it while the
// cache is valid.
bool TARDToken_DLL::LockCryptoOperations(bool needKey, bool needStore, int32_t& errorCode, bool needVerify,
                                         const TTokenCall& call) {
  TokenCache.BeginRead();
  {
    std::lock_guard<std::recursive_mutex> g(sessionWork_);
    if (GetCryptodataFromCache(needKey, needStore, needVerify, call)) {
      errorCode = 0;
      return true;
    }
  }
  // Must be released before loading, which takes the write lock: a thread that waits for its own
  // read lock would never go on.
  TokenCache.EndRead();
  errorCode = LoadCryptoDataInCache(needKey, needStore, needVerify, call);
  if (errorCode != 0) return false;
  TokenCache.BeginRead();
  return true;
}

void TARDToken_DLL::UnLockCryptoOperations() { TokenCache.EndRead(); }

// Goes through the full preparation and not just a lookup, so it can open a session and ask for
// the PIN. The loaded key stays cached for the next operation if the time limits allow.
bool TARDToken_DLL::CheckSelfPrivKeyExist(const TTokenCall& call, int32_t& errorCode) {
  if (!LockCryptoOperations(true, true, errorCode, false, call)) return false;
  UnLockCryptoOperations();
  return true;
}

// ---- Keys ----

int32_t TARDToken_DLL::LoadSelfPrivateKey(const TTokenCall& call) {
  if (SelfPubData.Buf.empty()) {
    if (call.Params.PubKey.empty()) return kArdNoOwnCert;
    // Read from the file only if no own certificate is loaded yet, so one given through
    // LoadSelfPubKeyBuffer takes precedence.
    if (int32_t r = ILoadSelfPubKeyFromFile(call.Params.PubKey)) return r;
  }
  if (int32_t r = InitTokenWork(params_.SerialNo, call.Params.SafeDevice, call)) return r;
  PubStore.AddCertificate(SelfPubData.Buf.data(), static_cast<int32_t>(SelfPubData.Buf.size()), SelfPubData.Info);
  if (int32_t r = LoadKeyPair()) return r;
  const std::string uid = plat::Utf16ToCp1251(SelfPubData.Info.UID);
  if (int32_t r = FindCertByName(uid, FhSelfCrt)) return r;
  // FindCertByName returns 0 with a zero handle when the token has no such certificate. It is then
  // written to the token, since the PKCS#7 signing call needs its handle.
  if (FhSelfCrt == 0)
    if (int32_t r = LoadCER(SelfPubData.Buf, SelfPubData.Info, FhSelfCrt, uid)) return r;
  // Cleared only after every step has succeeded, so a load that failed halfway does not make the
  // cache look current.
  FSelfPubKeyChanged = false;
  return 0;
}

// Finds the public key by its value and then the private key by the CKA_ID both share, because the
// private key cannot be compared with the certificate directly.
int32_t TARDToken_DLL::LoadKeyPair() {
  if (int32_t r = FindTokenPublicKey(FPublicKey, SelfPubData.Info.PubData)) return r;
  std::string id, type;
  if (int32_t r = ReadAttribute(FPublicKey, CKA_ID, id)) return r;
  if (int32_t r = ReadAttribute(FPublicKey, CKA_KEY_TYPE, type)) return r;
  FPublicKeyType = 0;
  // The attribute is copied only if it has exactly the size of CK_ULONG. With another length the
  // key type stays 0.
  if (type.size() == sizeof(CK_ULONG)) std::memcpy(&FPublicKeyType, type.data(), sizeof(CK_ULONG));
  TAttrTemplate t;
  t.Bytes(CKA_ID, id).Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
  int32_t r = FindObject(t, FPrivateKey);
  // Replaces the general "not found" with one that tells that the public key is there but its
  // private key is not.
  return r == kArdObjectNotFound ? kArdPrivKeyNotOnToken : r;
}

// Returns the first object that matches the template, or kArdObjectNotFound. Further matches are
// not noticed, so the template has to be specific enough.
int32_t TARDToken_DLL::FindObject(TAttrTemplate& tmpl, CK_OBJECT_HANDLE& handle) {
  handle = 0;
  int32_t err = 0;
  if (!CheckTokenExec(u"FindObject", err, "C_FindObjectsInit", dll->C_FindObjectsInit(FSession, tmpl.data(), tmpl.size())))
    return err;
  CK_ULONG n = 0;
  CK_OBJECT_HANDLE h = 0;
  bool ok = CheckTokenExec(u"FindObject", err, "C_FindObjects", dll->C_FindObjects(FSession, &h, 1, &n));
  int32_t ignored = 0;
  // Called after a failed search too, since an open search makes the next C_FindObjectsInit on
  // this session fail. Its result goes to a separate variable to keep the one of C_FindObjects.
  CheckTokenExec(u"FindObject", ignored, "C_FindObjectsFinal", dll->C_FindObjectsFinal(FSession));
  if (!ok) return err;
  if (n > 0 && h != 0) {
    handle = h;
    return 0;
  }
  return kArdObjectNotFound;
}

// A missing key is an answer, not an error: exists is false and the result 0. With any other error
// exists is false too, so the result must be looked at first.
int32_t TARDToken_DLL::PrivKeyExist(std::string_view id, bool& exists) {
  TAttrTemplate t;
  t.Bytes(CKA_ID, id).Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
  CK_OBJECT_HANDLE h = 0;
  int32_t r = FindObject(t, h);
  exists = r == 0;
  return r == kArdObjectNotFound ? 0 : r;
}

// Asks twice, first with a null pointer for the length and then for the bytes. The value comes
// back as the token stores it, so a number is in the byte order of the machine and has the size of
// CK_ULONG.
int32_t TARDToken_DLL::ReadAttribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, std::string& value) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  int32_t err = 0;
  if (!CheckTokenExec(u"ExtractKeyAttribute", err, "C_GetAttributeValue", dll->C_GetAttributeValue(FSession, h, &a, 1)))
    return err;
  value.assign(a.ulValueLen, '\0');
  a.pValue = value.data();
  if (!CheckTokenExec(u"ExtractKeyAttribute", err, "C_GetAttributeValue", dll->C_GetAttributeValue(FSession, h, &a, 1)))
    return err;
  // The second call sets the length again, and the string is cut to what was really written.
  value.resize(a.ulValueLen);
  return 0;
}

// Compares the stored value of every public key on the token with the key from the certificate,
// byte by byte. handle is set only when one is equal.
int32_t TARDToken_DLL::FindTokenPublicKey(CK_OBJECT_HANDLE& handle, const TBytes& pubKey) {
  TAttrTemplate t;
  t.Bool(CKA_TOKEN, true).Ulong(CKA_CLASS, CKO_PUBLIC_KEY);
  int32_t err = 0;
  if (!CheckTokenExec(u"FindTokenPublicKey", err, "C_FindObjectsInit", dll->C_FindObjectsInit(FSession, t.data(), t.size())))
    return err;
  int32_t result = kArdPubKeyNotOnToken;
  // Every candidate's value is read within the search; the search is ended before the result.
  std::vector<CK_OBJECT_HANDLE> candidates;
  for (;;) {
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    // Logout is held back here, as it would close the session before C_FindObjectsFinal ends the
    // search. Keys gathered before the failure are still compared.
    if (!CheckTokenExec(u"FindTokenPublicKey", err, "C_FindObjects", dll->C_FindObjects(FSession, &h, 1, &n), false)) {
      Log(u"FindTokenPublicKey",
          u"Can not find public key on token: " + BufferToHexStr(pubKey.data(), pubKey.size(), 255, 255));
      break;
    }
    if (n == 0) break;
    candidates.push_back(h);
  }
  int32_t ignored = 0;
  CheckTokenExec(u"FindTokenPublicKey", ignored, "C_FindObjectsFinal", dll->C_FindObjectsFinal(FSession), false);
  for (CK_OBJECT_HANDLE h : candidates) {
    std::string value;
    // A key whose value cannot be read is passed over, so one odd object does not hide the right
    // one behind it.
    if (ReadAttribute(h, CKA_VALUE, value) != 0) continue;
    if (value.size() == pubKey.size() && std::memcmp(value.data(), pubKey.data(), value.size()) == 0) {
      handle = h;
      result = 0;
      break;
    }
  }
  return result;
}

// Looks for a certificate whose CKA_ID is the serial as text, the form in which LoadCER writes it.
// Finding none gives 0 and a zero handle, so callers must test the handle as well as the result.
int32_t TARDToken_DLL::FindCertByName(std::string_view uid, CK_OBJECT_HANDLE& handle) {
  handle = 0;
  TAttrTemplate t;
  t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_ID, uid);
  int32_t err = 0;
  if (!CheckTokenExec(u"FindCertByName", err, "C_FindObjectsInit", dll->C_FindObjectsInit(FSession, t.data(), t.size())))
    return err;
  int32_t result = 0;
  for (;;) {
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    if (!CheckTokenExec(u"FindCertByName", err, "C_FindObjects", dll->C_FindObjects(FSession, &h, 1, &n))) {
      result = err;
      break;
    }
    if (n == 0) break;
    if (h != 0) {
      handle = h;
      break;
    }
  }
  // A failed C_FindObjects may have logged out and zeroed FSession. There is then no search left
  // to end.
  if (FSession) {
    int32_t ignored = 0;
    CheckTokenExec(u"FindCertByName", ignored, "C_FindObjectsFinal", dll->C_FindObjectsFinal(FSession), false);
  }
  return result;
}

// Stores the certificate on the token permanently and returns its handle. It is taken by value
// because the second attempt rewrites the bytes.
int32_t TARDToken_DLL::LoadCER(TBytes cert, const TCertInfo& info, CK_OBJECT_HANDLE& handle, std::string_view uid) {
  auto create = [&](const TBytes& der) {
    TAttrTemplate t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE)
        .Text(CKA_ID, uid)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Bytes(CKA_VALUE, std::string_view(reinterpret_cast<const char*>(der.data()), der.size()))
        .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    // For this library the serial number and subject are added to the template, in DER form from
    // the parsed certificate.
    if (dll->IsJaCarta2())
      t.Bytes(CKA_SERIAL_NUMBER, std::string(info.derSerial.begin(), info.derSerial.end()))
          .Bytes(CKA_SUBJECT, std::string(info.derSubject.begin(), info.derSubject.end()));
    int32_t err = 0;
    CheckTokenExec(dll->IsJaCarta2() ? u"LoadCERJC2" : u"DoLoad", err, "C_CreateObject",
                   dll->C_CreateObject(FSession, t.data(), t.size(), &handle));
    return err;
  };
  int32_t r = create(cert);
  // If the token refuses the bytes as given, they are decoded from their text form and tried once
  // more. When there is nothing to decode, the first error is returned.
  if (r != 0 && UnMimeCert(cert)) r = create(cert);
  return r;
}

// ---- Certificates ----

int32_t TARDToken_DLL::ILoadSelfPubKeyBuffer(TBytes cert) {
  // The parser takes DER or PEM and leaves the DER in the buffer.
  TCertInfo info;
  const int32_t r = IntelGetCertInfo(cert, info);
  // Loading the same certificate again changes nothing, so the cached key stays in use and no new
  // login is needed.
  if (r == 0 && !SelfPubData.Buf.empty() && SelfPubData.Buf == cert) return 0;
  SelfPubData.Buf.clear();
  SelfPubData.Info = TCertInfo();
  if (r) return r;
  SelfPubData.Buf = cert;
  SelfPubData.Info = info;
  // Makes GetCryptodataFromCache refuse the cached key, so the next operation that needs one loads
  // the pair of this certificate.
  FSelfPubKeyChanged = true;
  return 0;
}

int32_t TARDToken_DLL::ILoadSelfPubKeyFromFile(std::u16string_view fileName) {
  TBytes data;
  // Returns before SelfPubData is touched, so an unreadable file leaves the certificate loaded
  // earlier in place.
  if (!ReadFileToBytes(std::u16string(fileName).c_str(), data)) return kArdOwnCertRead;
  return ILoadSelfPubKeyBuffer(std::move(data));
}

int32_t TARDToken_DLL::LoadSelfPubKeyBuffer(const void* buf, int32_t len) {
  if (!buf || len <= 0) return kArdBadArgument;
  // SelfPubData is read by other threads under the read lock, so it is replaced only under the
  // write lock. The token is not called here and follows at the next load.
  TWriteLock w(TokenCache);
  const auto* p = static_cast<const uint8_t*>(buf);
  int32_t r = ILoadSelfPubKeyBuffer(TBytes(p, p + len));
  Log(u"LoadSelfPubKeyBuffer", u"Result=" + NumText(r));
  return r;
}

// Adds a certificate to PubStore only. The own certificate and the cached key are not affected, so
// no new login follows from it.
int32_t TARDToken_DLL::LoadPubKeyBuffer(const void* buf, int32_t len) {
  if (!buf || len <= 0) return kArdBadArgument;
  const auto* p = static_cast<const uint8_t*>(buf);
  TBytes cert(p, p + len);
  TCertInfo info;
  if (int32_t r = IntelGetCertInfo(cert, info)) return r;
  PubStore.AddCertificate(cert.data(), static_cast<int32_t>(cert.size()), info);
  return 0;
}

// Looks at the own certificate first and then in the store, and gives the caller a copy that stays
// valid after the locks are released.
int32_t TARDToken_DLL::FindCertInStore(std::u16string_view uid, TBytes& cert) {
  {
    TReadLock r(TokenCache);
    if (!SelfPubData.Buf.empty() && plat::SameText16(SelfPubData.Info.UID, uid)) {
      cert = SelfPubData.Buf;
      return 0;
    }
  }
  // A serial that certificates of several issuers share names none of them, as in a signature.
  TCertInfo only;
  if (!PubStore.GetOnlyCertificateInfo(uid, only))
    return PubStore.IsCertificateExists(uid) ? kArdSignerNotFound : kArdCertNotInStore;
  const void* stored = nullptr;
  int32_t size = 0;
  // Gives a pointer into the store that may be used only until UnLockCertificate, so the bytes are
  // copied before that.
  if (!PubStore.LockCertificate(uid, stored, size)) return kArdCertNotInStore;
  const auto* p = static_cast<const uint8_t*>(stored);
  try {
    cert.assign(p, p + size);
  } catch (...) {
    PubStore.UnLockCertificate();
    throw;
  }
  PubStore.UnLockCertificate();
  return 0;
}

// A configured file name is enough for true. The file is not opened, so it may still prove missing
// or unreadable when the key is loaded.
bool TARDToken_DLL::CheckSelfCertificateLoaded() {
  TReadLock r(TokenCache);
  return !params_.PubKey.empty() || !SelfPubData.Buf.empty();
}

int32_t TARDToken_DLL::GetCurrentUID(std::u16string& uid) {
  // The configured file comes before a certificate loaded from memory and is read anew on each
  // call, so a replaced file shows at once. SelfPubData is not changed by this.
  if (!params_.PubKey.empty()) {
    TBytes data;
    if (!ReadFileToBytes(params_.PubKey.c_str(), data)) return kArdCertRead;
    TCertInfo info;
    if (int32_t r = IntelGetCertInfo(data, info)) return r;
    uid = info.UID;
    return 0;
  }
  TReadLock r(TokenCache);
  if (SelfPubData.Buf.empty()) return kArdNoCurrentCert;
  uid = SelfPubData.Info.UID;
  return 0;
}

}  // namespace zrs::ard
