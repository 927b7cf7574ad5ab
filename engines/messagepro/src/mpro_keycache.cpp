// mpro_keycache: what a wrapper keeps loaded in the library (own keys, CAs, own certificate,
// CRLs, correspondents' certificates), when it counts as valid, and how it is (re)loaded.
#include <string>

#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "mpro_h.h"
#include "mpro_passwords.h"
#include "password_cache.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zrs {

namespace {

// A moment of the monotonic clock as the whole seconds left until it from `now` ("600s"; 0 or
// negative once it has passed).
std::u16string SecondsLeft(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point now) {
  return plat::DecimalText(std::chrono::round<std::chrono::seconds>(at - now).count()) + u"s";
}

// Takes the extension without its dot, as in "cer". The length check comes first because size() -
// 3 on a shorter name would wrap round to a huge position.
bool EndsWith3(const std::u16string& name, std::u16string_view ext) {
  return name.size() >= 3 && plat::SameText16(std::u16string_view(name).substr(name.size() - 3), ext);
}
}  // namespace

bool IsEKUAllowed(const std::u16string& restriction, const std::u16string& usage) {
  // Without a configured restriction, or without a usage in the certificate, there is nothing to
  // forbid.
  if (usage.empty() || restriction.empty()) return true;
  std::vector<std::u16string> items;
  DecodeUIDsList(restriction, items);
  // Separators on both ends make the search match whole identifiers: a restriction on 1.2.3 does
  // not hit a usage of 1.2.33, because ";1.2.3;" does not occur in ";1.2.33;".
  const std::u16string all = u";" + usage + u";";
  for (const auto& item : items)
    if (!item.empty() && all.find(u";" + item + u";") != std::u16string::npos) return false;
  return true;
}

// Reads the serial number and common name from a certificate in memory and derives the UID under
// which the stores keep it: the serial number when UIDType is SN, otherwise the common name. The
// three outputs are written only when the library returns 0, so callers must check the result
// before using them.
int32_t TMProDLL::ParseCertificate(const void* CertBuffer, int32_t CertSize, std::u16string& UID, std::u16string& SN,
                                   std::u16string& CN) {
  TMProLibrary& f = MPro();
  MP_CERT_INFO info{};
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  EnsureInitialized();
  const int32_t r = ZRS_OUTSIDE_CALL(f, GetCertificateInfoBufferEx, CertBuffer, CertSize, &info);
  Log(u"ParseCertificate - GetCertInfoBufferEX Result=" + plat::DecimalText(r));
  if (r == 0) {
    SN = plat::Cp1251ToUtf16(info.serial ? info.serial : "");
    CN = plat::Utf8ToUtf16(info.commonName ? info.commonName : "");
    UID = Params().UIDType == u"SN" ? SN : CN;
    Log(u"ParseCertificate. UID=" + UID);
  }
  ZRS_OUTSIDE_CALL(f, FreeCertificateInfo, &info);
  Log(u"ParseCertificate. Result=" + plat::DecimalText(r));
  return r;
}

int32_t TMProDLL::ReloadCertificate(const void* CertBuffer, int32_t CertSize) {
  std::u16string uid, sn, cn;
  const int32_t r = ParseCertificate(CertBuffer, CertSize, uid, sn, cn);
  if (r != 0) return r;
  CertStorePub.AddCertificate(uid, sn, CertBuffer, CertSize);
  return 0;
}

// Works straight from the file but follows the same UID rule as ParseCertificate, so a UID found
// here can be compared with those in the stores.
int32_t TMProDLL::GetUIDByCertFile(const std::u16string& FileName, std::u16string& UID) {
  TMProLibrary& f = MPro();
  EnsureInitialized();
  if (Params().UIDType == u"SN") {
    char* serial = ZRS_OUTSIDE_CALL(f, GetCertificateSerial, plat::Utf16ToCp1251(FileName).c_str());
    if (!serial) return ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
    UID = plat::Cp1251ToUtf16(serial);
    ZRS_OUTSIDE_CALL(f, FreeBuffer, serial);
    return 0;
  }
  MP_CERT_INFO info{};
  const int32_t r = ZRS_OUTSIDE_CALL(f, GetCertificateInfoEx, plat::Utf16ToCp1251(FileName).c_str(), &info);
  if (r == 0) UID = plat::Utf8ToUtf16(info.commonName ? info.commonName : "");
  ZRS_OUTSIDE_CALL(f, FreeCertificateInfo, &info);
  return r;
}

// A configured certificate file wins over one held in memory, the same order that
// CheckSelfPrivateKeyPresent and KeysRenewal follow.
int32_t TMProDLL::GetCurrentUID(std::u16string& UID) {
  const std::u16string self = Params().SelfCert;
  if (!self.empty()) return GetUIDByCertFile(self, UID);
  auto held = SelfCertificate();
  if (!held) return MP_E_NO_CURRENT_CERT;
  UID = held->UID;
  return 0;
}

// Hands out a copy taken under FSelfCertLock, so the caller can go on using the bytes after
// another thread has replaced the certificate. Empty bytes mean that none is held.
std::optional<TCertData> TMProDLL::SelfCertificate() {
  std::lock_guard<std::mutex> lock(FSelfCertLock);
  if (SelfCertData.Bytes.empty()) return std::nullopt;
  return SelfCertData;
}

bool TMProDLL::CheckSelfCertificateLoaded() { return !Params().SelfCert.empty() || SelfCertificate().has_value(); }

// Makes a certificate from memory the wrapper's own. Parsing and reading the extended key usage,
// the steps that can return an error, come before SelfCertData is replaced, so a refused
// certificate leaves the previous one in place.
int32_t TMProDLL::LoadSelfCertificate(const void* CertBuffer, int32_t CertSize) {
  std::u16string uid, sn, cn;
  int32_t r = ParseCertificate(CertBuffer, CertSize, uid, sn, cn);
  if (r != 0) return r;
  // Cryptographic operations hold the read side of this lock, so none of them runs while the
  // certificate and the cache flags change. FSelfCertLock is taken inside it, and for short
  // stretches only.
  TWriteLock lock(MesproCache);
  Log(u"MesproCache.BeginWrite. LoadSelfCertificate");
  {
    std::lock_guard<std::mutex> self(FSelfCertLock);
    // The same UID and serial number count as the same certificate: the cache stays valid and no
    // keys are loaded again.
    if (!SelfCertData.Bytes.empty() && SelfCertData.UID == uid && SelfCertData.SN == sn) return 0;
  }
  const std::string bytes(static_cast<const char*>(CertBuffer), static_cast<size_t>(CertSize));
  std::u16string eku;
  r = GetExtKeyUsageByCert(CertBuffer, CertSize, eku);
  if (r != 0) {
    Log(u"LoadSelfCertificate - Can not GetExtKeyUsageByCert (code " + plat::DecimalText(r) + u")");
    return r;
  }
  {
    std::lock_guard<std::mutex> self(FSelfCertLock);
    SelfCertData = TCertData{bytes, uid, sn, cn, eku};
  }
  CertStorePub.AddCertificate(uid, sn, bytes.data(), static_cast<int32_t>(bytes.size()));
  InvalidateCache();  // the next operation loads the keys of the new certificate
  return 0;
}

// A new CA goes to the library first and into CertStoreCA only when the library took it.
// RepaireCryptoParamsForContext later adds the stored ones again when the public part of the cache
// has to be rebuilt.
int32_t TMProDLL::LoadCACertificate(const void* CertBuffer, int32_t CertSize) {
  Log(u"LoadCACertificate - Start");
  std::u16string uid, sn, cn;
  int32_t r = ParseCertificate(CertBuffer, CertSize, uid, sn, cn);
  if (r != 0) return r;
  Log(u"LoadCACertificate - ParseCertificate OK: UID=" + uid + u", SN=" + sn + u", CN=" + cn);
  if (CertStoreCA.IsCertificateExists(sn)) {
    Log(u"AddCAToStore - Certificate SN=" + sn + u" already exists");
  } else {
    EnsureInitialized();
    r = ZRS_OUTSIDE_CALL(MPro(), AddCAFromBuffer, CertBuffer, CertSize);
    if (r != 0) {
      Log(u"AddCAToStore - FAddCAFromBuffer SN=" + sn + u" error " + plat::DecimalText(r));
      return r;
    }
    CertStoreCA.AddCertificate(sn, sn, CertBuffer, CertSize);
    Log(u"AddCAToStore - OK: SN=" + sn);
  }
  Log(u"LoadCACertificate - AddCAToStore OK: SN=" + sn);
  return 0;
}

// Checks a certificate against the configured key store and gives 0 for a match, -119 for none.
// For a token the path and slot are resolved anew first, and the slot is written back to FParams
// under its lock.
int32_t TMProDLL::CertificateBufAndPSePrivateKeysMatch(const void* CertBuf, int32_t CertBufSize) {
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  if (int32_t r = InitializeThreadData()) return r;
  const TMProSecKeysParams p = Params();
  std::u16string location = p.IniSecDir;
  int32_t slot = p.TokenSlot;
  if (!p.TokenPrefix.empty()) {
    ResolveTokenPath(p.IniSecDir, p.TokenPrefix, location, slot);
    std::lock_guard<std::mutex> lock(FParamsLock);
    FParams.TokenSlot = slot;
  }
  // The library answers non-zero for a match, unlike the calls around it, where 0 means success.
  const int32_t match = ZRS_OUTSIDE_CALL(f, CertAndPSEPrivateKeysMatchBuffer, CertBuf, CertBufSize,
                                         plat::Utf16ToCp1251(location).c_str(), nullptr);
  if (match == 0) return -119;
  PasswordCache().RemoveAllPasswords();
  return 0;
}

// With a key file configured and no token the path is already known and no library call is needed.
// Otherwise the secret keys are loaded under the lock, and CheckSelfPrivateKeyPresent has the
// library write the matching file name into path.
int32_t TMProDLL::GetSecKeyPath(TTime NewSKeyTimeOut, std::u16string& sPath) {
  const TMProSecKeysParams p = Params();
  if (p.TokenPrefix.empty() && p.UseRealSecKey) {
    sPath = p.RealSecKey;
    return 0;
  }
  TCryptoOperationsLock lock(*this, true, false, NewSKeyTimeOut);
  if (!lock.Locked()) return lock.Result();
  char path[1024] = {0};
  if (int32_t r = CheckSelfPrivateKeyPresent(path)) return r;
  path[sizeof path - 1] = 0;
  sPath = plat::Cp1251ToUtf16(path);
  return 0;
}

// The callback must return exactly 1 for the key to be erased. Without a callback, or on another
// answer, nothing is deleted and the result is still 0, so 0 alone does not prove that the key is
// gone. A path that does not exist gives -10.
int32_t TMProDLL::DeleteSelfKey(TTime NewSKeyTimeOut, TDelKeyRequestFunc AskDelKeyRequest, void* aData, int32_t aSize) {
  Log(u"DeleteSelfKey - start");
  std::u16string path;
  if (int32_t r = GetSecKeyPath(NewSKeyTimeOut, path)) {
    Log(u"DeleteSelfKey - error " + plat::DecimalText(r) + u" detect key file");
    return r;
  }
  if (FileOrDirectoryExists(path) == 0) {
    Log(u"DeleteSelfKey - key " + path + u" not found");
    return -10;
  }
  // The user's key goes only after the user confirmed it.
  if (!AskDelKeyRequest || AskDelKeyRequest(path.c_str(), aData, aSize) != 1) {
    Log(u"DeleteSelfKey - delete key " + path + u" not confirmed");
    return 0;
  }
  const int32_t r = ZRS_OUTSIDE_CALL(MPro(), EraseAndRemoveFile, plat::Utf16ToCp1251(path).c_str());
  if (r == 0) {
    Log(u"DeleteSelfKey - key " + path + u" deleted");
    TWriteLock lock(MesproCache);  // the cache flags change only while no operation reads them
    InvalidateCache();
  }
  return r;
}

// Asks for the public part of the cache only, so private keys are not loaded for it. The lock
// object holds the read side until the library has answered.
int32_t TMProDLL::VerifyCertificate(TTime NewSKeyTimeOut, const void* Cert, int32_t Len) {
  TCryptoOperationsLock lock(*this, false, false, NewSKeyTimeOut);
  if (!lock.Locked()) return lock.Result();
  TMProLibrary& f = MPro();
  if (!f.VerifyCertificateBuffer) return MP_E_NOT_SUPPORTED;
  return ZRS_OUTSIDE_CALL(f, VerifyCertificateBuffer, Cert, Len);
}

int32_t TMProDLL::GetCRLIssuerName(const std::u16string& CRL_File, std::u16string& Name) {
  TMProLibrary& f = MPro();
  if (int32_t r = InitializeThreadData()) return r;
  char* issuer = ZRS_OUTSIDE_CALL(f, GetCRLIssuer, plat::Utf16ToCp1251(CRL_File).c_str());
  if (!issuer) return MP_E_NULL_PARAM;
  Name = plat::Utf8ToUtf16(issuer);
  ZRS_OUTSIDE_CALL(f, FreeBuffer, issuer);
  return 0;
}

int32_t TMProDLL::GetExtKeyUsageByCert(const void* Cert, int32_t Ln, std::u16string& EKU) {
  TMProLibrary& f = MPro();
  MP_CERT_CTX* ctx = ZRS_OUTSIDE_CALL(f, MP_GetCertificateContext, MP_ID_BUFFER, Cert, Ln);
  if (!ctx) return ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
  GetExtKeyUsageByContext(ctx, EKU);
  ZRS_OUTSIDE_CALL(f, MP_FreeCertificateContext, ctx);
  return 0;
}

int32_t TMProDLL::GetExtKeyUsageByCertFile(const std::u16string& CertPath, std::u16string& EKU) {
  std::string bytes;
  if (!plat::ReadFileBytes(CertPath, bytes) || bytes.size() > kMaxCertificateLength) return MP_E_READ_CERT;
  return GetExtKeyUsageByCert(bytes.data(), static_cast<int32_t>(bytes.size()), EKU);
}

// Marks both parts as not loaded and the key time as run out without touching the library; the
// next LockCryptoOperations then loads anew. The callers here hold the write side of MesproCache.
void TMProDLL::InvalidateCache() {
  FSecCryptodataCacheExists = false;
  FPubCryptodataCacheExists = false;
  SKeyTimeOut = std::chrono::steady_clock::now();
}

void TMProDLL::ClearEngineCash() {
  {
    TWriteLock lock(MesproCache);
    Log(u"MesproCache.BeginWrite. ClearEngineCash");
    if (FSecCryptodataCacheExists) InvalidateCache();
    if (IsMProLoaded()) ZRS_OUTSIDE_CALL(MPro(), ClearCAs);
  }
  CertStoreCA.Clear();
  Log(u"ClearEngineCash - CertStoreCA.Clear called");
}

// True when no key location is set, when IsTokenPinRequired says so for a token, or when the path
// does not exist. GetCryptodataFromCache takes true as a miss, so keys loaded earlier do not count
// once their medium is gone.
bool TMProDLL::IsPrivateKeyRequired() {
  const std::u16string given = GetKeyLocation();
  const std::u16string location = plat::UpperCase16(given);
  bool required;
  if (location.empty())
    required = true;
  else if (location.rfind(u"PKCS11", 0) == 0)
    required = IsTokenPinRequired(location);
  else  // Paths match without case either way; under the spelling given, no folder on the way is listed.
    required = FileOrDirectoryExists(given) == 0;
  Log(u"IsPrivateKeyRequired for " + location + u" result=" + (required ? u"True" : u"False"));
  return required;
}

// Decides whether what is loaded is enough for an operation; the callers hold MesproCache for
// reading or writing. The public part is tested first, then, if secret keys are needed, their
// flag, the key medium and the time limit. On false the caller has to load.
bool TMProDLL::GetCryptodataFromCache(bool needSec, bool needPubDir) {
  if (!FPubCryptodataCacheExists || (needPubDir && !CertStorePub.IsDirLoaded())) return false;
  if (!needSec) return true;
  if (!FSecCryptodataCacheExists || IsPrivateKeyRequired()) return false;
  const TMProSecKeysParams p = Params();
  // The time limit applies only with CheckKeyTimeOut set and no hardware digest; otherwise the
  // loaded keys count as valid until the cache is invalidated.
  if (p.UseHardwareDigest || !p.CheckKeyTimeOut) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < SKeyTimeOut) return true;
  Log(u"GetCryptodataFromCache. Timeout SKeyTimeOut=" + SecondsLeft(SKeyTimeOut, now) + u" is finised");
  LogoutToken();
  return false;
}

// The call that initialises locked_ also writes result_, so result_ has to be declared before
// locked_ in the class: members are initialised in declaration order, and a default value set
// later would overwrite the error code.
TCryptoOperationsLock::TCryptoOperationsLock(TMProDLL& w, bool needSec, bool needPubDir,
                                             std::chrono::steady_clock::time_point timeOut)
    : w_(w), locked_(w.LockCryptoOperations(needSec, needPubDir, result_, timeOut)) {}

TCryptoOperationsLock::~TCryptoOperationsLock() {
  if (locked_) w_.UnLockCryptoOperations();
}

// On true the read side of MesproCache is held and must be given back with UnLockCryptoOperations.
// On false nothing is held and result has the error; on success result is not written.
bool TMProDLL::LockCryptoOperations(bool needSec, bool needPubDir, int32_t& result, TTime NewSKeyTimeOut) {
  ZRS_OUTSIDE_CALL(MPro(), ClearLastTokenError);
  if (int32_t r = ApplyThreadSettings()) {
    result = r;
    return false;
  }
  MesproCache.BeginRead();
  if (GetCryptodataFromCache(needSec, needPubDir)) return true;
  // LoadCryptoDataInCache takes the write side of the same lock, so this thread has to stop
  // reading first.
  MesproCache.EndRead();
  const int32_t r = LoadCryptoDataInCache(needSec, needPubDir, true, NewSKeyTimeOut);
  if (r != 0) {
    result = r;
    return false;
  }
  MesproCache.BeginRead();
  return true;
}

// Loads what the cache lacks for the operation. The location is settled before the key check, and
// the key check comes before KeysRenewal. The flags are raised only after KeysRenewal gave 0, so a
// failed load is not mistaken for a filled cache.
int32_t TMProDLL::LoadCryptoDataInCache(bool needSec, bool needPubDir, bool wipePasswords, TTime NewSKeyTimeOut) {
  TWriteLock lock(MesproCache);
  int32_t result = -102;
  // Asked again under the write lock, because another thread may have loaded the data after this
  // one gave up its read lock.
  if (GetCryptodataFromCache(needSec, needPubDir)) return 0;
  Log(u"LoadCryptoDataInCache. Cache not Exist");
  PasswordCache().SetEnabled(needSec);
  struct Disable {
    ~Disable() { PasswordCache().Disable(); }
  } disable;
  // The steps run in a lambda so that an early return from one of them still reaches the log line
  // with the result.
  [&] {
    if ((result = RepaireCryptoParamsForContext(needSec)) != 0) return;
    Log(u"LoadCryptoDataInCache. CryptoParamsForContext Repaired");
    if (needSec) {
      LogoutToken();
      if ((result = CheckSelfPrivateKeyPresent(nullptr)) != 0) return;
      Log(u"LoadCryptoDataInCache. Self Private Key Present");
    }
    if ((result = KeysRenewal(needSec, wipePasswords)) != 0) return;
    Log(u"LoadCryptoDataInCache. Keys Renewal");
    if (needSec) FSecCryptodataCacheExists = true;
    FPubCryptodataCacheExists = true;
    SKeyTimeOut = NewSKeyTimeOut;
    Log(u"LoadCryptoDataInCache. Set SKeyTimeOut=" + SecondsLeft(SKeyTimeOut, std::chrono::steady_clock::now()));
    if (needPubDir) LoadPublicDirectory();
    result = 0;
  }();
  Log(u"LoadCryptoDataInCache. Result=" + plat::DecimalText(result));
  return result;
}

// Adds private keys, CAs, the own certificate and CRLs to the library in that order and stops at
// the first error. Private keys are added on each call that needs them, the rest only while the
// public flag is unset, so going from public to secret use does not add CAs and CRLs a second
// time.
int32_t TMProDLL::KeysRenewal(bool needSec, bool wipePasswords) {
  Log(std::u16string(u"KeysRenewal Start ") + (needSec ? u"True" : u"False"));
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  if (int32_t r = InitializeThreadData()) return r;
  InitKeyPasswordState(*this);
  int32_t r = 0;
  [&] {
    if (needSec && (r = AddPrivateKeys(wipePasswords)) != 0) return;
    if (FPubCryptodataCacheExists) return;
    const TMProSecKeysParams p = Params();
    if (!p.CADir.empty()) {
      Log(u"FAddCAs " + p.CADir);
      r = ZRS_OUTSIDE_CALL(f, AddCAs, plat::Utf16ToCp1251(p.CADir).c_str());
      if (r == MP_E_NO_CA_FILE) r = 0;  // a folder without CA files is not an error
      if (r != 0) return;
    }
    if (!p.SelfCert.empty() && (r = ZRS_OUTSIDE_CALL(f, AddCertificate, plat::Utf16ToCp1251(p.SelfCert).c_str())) != 0)
      return;
    // An own certificate held as a buffer is known to the library only when added to it: the
    // signer is named by its serial number.
    if (p.SelfCert.empty())
      if (auto held = SelfCertificate())
        if ((r = ZRS_OUTSIDE_CALL(f, AddCertificateFromBuffer, held->Bytes.data(),
                                  static_cast<int32_t>(held->Bytes.size()))) != 0)
          return;
    if (!p.CRLDir.empty()) r = ZRS_OUTSIDE_CALL(f, AddCRLs, plat::Utf16ToCp1251(p.CRLDir).c_str());
  }();
  SetKeyPasswordState(*this);
  Log(u"KeysRenewal Result=" + plat::DecimalText(r));
  return r;
}

namespace {
// The own certificate's common name, shown with key passwords.
std::u16string OwnCN(TMProDLL& w) {
  std::u16string cn;
  const std::u16string self = w.Params().SelfCert;
  if (self.empty()) {
    auto held = w.SelfCertificate();
    return held ? held->CN : cn;
  }
  MP_CERT_INFO info{};
  if (ZRS_OUTSIDE_CALL(MPro(), GetCertificateInfoEx, plat::Utf16ToCp1251(self).c_str(), &info) == 0)
    cn = plat::Utf8ToUtf16(info.commonName ? info.commonName : "");
  ZRS_OUTSIDE_CALL(MPro(), FreeCertificateInfo, &info);
  return cn;
}

std::u16string KeyStoreDir(const TMProSecKeysParams& p) {
  return p.UseRealSecKey ? GetKeyFileStoreDir(p.RealSecKey) : p.RealSecDir;
}
}  // namespace

// Loads one key file or a whole store. The own common name is given to the password cache before
// the library call, since a password may be asked for while that call runs.
int32_t TMProDLL::AddPrivateKeys(bool wipePasswords) {
  const TMProSecKeysParams p = Params();
  TMProLibrary& f = MPro();
  const std::u16string cn = OwnCN(*this);
  int32_t r;
  if (p.UseRealSecKey) {
    const std::u16string dir = GetKeyFileStoreDir(p.RealSecKey);
    Log(u"FAddPSEPrivateKeyEx " + p.RealSecKey);
    PasswordCache().SetName(dir, cn);
    PasswordCache().SetName(p.RealSecKey, cn);
    r = ZRS_OUTSIDE_CALL(f, AddPSEPrivateKeyEx, plat::Utf16ToCp1251(dir).c_str(), 0,
                         plat::Utf16ToCp1251(p.RealSecKey).c_str(), 0);
    if (r == 0) Log(u"FAddPSEPrivateKeyEx OK " + p.RealSecDir);
  } else {
    Log(u"FAddPSEPrivateKeys " + p.RealSecDir);
    PasswordCache().SetName(p.RealSecDir, cn);
    r = ZRS_OUTSIDE_CALL(f, AddPSEPrivateKeys, plat::Utf16ToCp1251(p.RealSecDir).c_str(), 0);
    if (r == 0) Log(u"FAddPSEPrivateKeys OK " + p.RealSecDir);
  }
  // Passwords outlive a successful load only when the caller wants to keep them; after a failure
  // they are dropped in any case.
  if (wipePasswords || r != 0) PasswordCache().RemoveAllPasswords();
  return r;
}

// Asks the library whether the store holds a key for the own certificate and passes KeyFileName on
// for the name of the file found; it may be null. With neither a certificate file nor one in
// memory no match is tried, and the result stays MP_E_KEY_NOT_FOUND.
int32_t TMProDLL::CheckSelfPrivateKeyPresent(char* KeyFileName) {
  const TMProSecKeysParams p = Params();
  int32_t result = MP_E_KEY_NOT_FOUND;
  const std::u16string dir = KeyStoreDir(p);
  PasswordCache().SetName(dir, OwnCN(*this));
  Log(u"CheckSelfPrivateKeyPresent for " + dir);
  const bool asked = !p.SelfCert.empty() || SelfCertificate().has_value();
  if (!p.SelfCert.empty()) {
    Log(u"CheckSelfPrivateKeyPresent. Try call FCertAndPSEPrivateKeysMatch");
    if (ZRS_OUTSIDE_CALL(MPro(), CertAndPSEPrivateKeysMatch, plat::Utf16ToCp1251(p.SelfCert).c_str(),
                         plat::Utf16ToCp1251(dir).c_str(), KeyFileName) != 0)
      result = 0;
    Log(u"CheckSelfPrivateKeyPresent. Called FCertAndPSEPrivateKeysMatch");
  } else if (auto held = SelfCertificate()) {
    Log(u"CheckSelfPrivateKeyPresent. Try call FCertAndPSEPrivateKeysMatchBuffer");
    if (ZRS_OUTSIDE_CALL(MPro(), CertAndPSEPrivateKeysMatchBuffer, held->Bytes.data(),
                         static_cast<int32_t>(held->Bytes.size()), plat::Utf16ToCp1251(dir).c_str(), KeyFileName) != 0)
      result = 0;
    Log(u"CheckSelfPrivateKeyPresent. Called FCertAndPSEPrivateKeysMatchBuffer");
  }
  // "No match" also comes from a store that did not open: a wrong or cancelled password is told
  // as such, not as a missing key.
  if (result != 0 && asked) {
    // Read only after a match was tried; otherwise the last error could belong to an earlier call.
    const int32_t why = ZRS_OUTSIDE_CALL(MPro(), GetMessageProLastError);
    if (why == MP_E_READ_KEY_FILE || why == MP_E_CANCELLED) result = why;
  }
  // A password that opened another key is not offered again.
  if (result != 0) PasswordCache().RemoveAllPasswords();
  return result;
}

// Turns the configured location into the real one and stores the token's slot and reader name in
// FParams. It must run before the key check and KeysRenewal, which work with the real paths. The
// token path is resolved only when secret keys are needed.
int32_t TMProDLL::RepaireCryptoParamsForContext(bool needSec) {
  TMProSecKeysParams p = Params();
  p.ReaderName.clear();
  std::u16string location = p.IniSecDir;
  const bool token = !p.TokenPrefix.empty();
  if (token && needSec) {
    ResolveTokenPath(p.IniSecDir, p.TokenPrefix, location, p.TokenSlot);
    if (p.TokenSlot == -1 && !plat::SameText16(p.IniSecDir, u"PKCS11:\\RTPKCS11ECP")) {
      Log(u"No token slot found for " + p.IniSecDir);
      return -6;
    }
  }
  if (token) GetTokenReaderName(location, p.ReaderName);
  {
    std::lock_guard<std::mutex> lock(FParamsLock);
    FParams.ReaderName = p.ReaderName;
    FParams.TokenSlot = p.TokenSlot;
  }
  SetRealLocation(location);
  Log(std::u16string(p.UseRealSecKey ? u"RepaireCryptoParamsForContext. Set RealSecKey=" : u"RepaireCryptoParamsForContext. Set RealSecDir=") +
      location + u" from " + p.IniSecDir);
  if (!FPubCryptodataCacheExists) {
    // Walks the CA store by index until no entry is left. Each entry stays locked during the
    // library call, and Unlock releases it even if that call throws.
    for (int32_t i = 0;; ++i) {
      const void* ca = nullptr;
      int32_t size = 0;
      if (!CertStoreCA.LockCertificateByIndex(i, ca, size)) break;
      struct Unlock {
        TCertificatesStore& s;
        ~Unlock() { s.UnLockCertificate(); }
      } unlock{CertStoreCA};
      ZRS_OUTSIDE_CALL(MPro(), AddCAFromBuffer, ca, size);
    }
  }
  return 0;
}

void TMProDLL::LoadPublicDirectory() {
  CertStorePub.LoadDirOnce([this](TCertificatesStore&) { LoadPublicDirectoryFiles(); });
}

// Gathers the own certificate, then the folder's cer files, then its pem files, and adds them one
// by one. Subfolders are not entered. An unreadable, empty or oversized file is passed over
// without stopping the rest.
void TMProDLL::LoadPublicDirectoryFiles() {
  const TMProSecKeysParams p = Params();
  std::vector<std::u16string> files;
  if (!p.SelfCert.empty()) files.push_back(p.SelfCert);
  if (!p.PubDir.empty()) {
    auto entries = plat::ListDirectory(p.PubDir);
    for (const char16_t* ext : {u"cer", u"pem"})
      for (const auto& e : entries)
        if (!e.isDirectory && EndsWith3(e.name, ext)) files.push_back(plat::IncludeTrailingBackslash(p.PubDir) + e.name);
  }
  for (const auto& file : files) {
    std::string bytes;
    if (!plat::ReadFileBytes(file, bytes) || bytes.empty() || bytes.size() > kMaxCertificateLength) continue;
    ReloadCertificate(bytes.data(), static_cast<int32_t>(bytes.size()));  // unreadable files are skipped
  }
}

// The lock is asked for with the public directory, so CertStorePub has been filled before the
// search. Cert gets a copy made while the entry is still held, and stays unchanged when nothing is
// found.
int32_t TMProDLL::GetCertificateByUID(TTime NewSKeyTimeOut, const std::u16string& UID, std::string& Cert) {
  TCryptoOperationsLock lock(*this, false, true, NewSKeyTimeOut);
  if (!lock.Locked()) return lock.Result();
  TLockedCertificate entry(CertStorePub, UID);
  if (!entry) return MP_E_RECIPIENT_CERT_NOT_FOUND;
  Cert.assign(static_cast<const char*>(entry.Bytes), static_cast<size_t>(entry.Size));
  return 0;
}

}  // namespace zrs
