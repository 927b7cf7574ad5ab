#pragma once
// mpro_h: the binding of the Message-PRO library (loaded once per process, functions bound by
// name) and TMProDLL, the wrapper through which engine operations reach it. One wrapper exists
// per parameter set and is shared by every engine object with that set.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/co_types.h"
#include "framework/rw_sync.h"
#include "framework/crtstore.h"
#include "mespro3/mespro3.h"
#include "mpro_functions.h"
#include "platform/outside_library.h"

namespace zrs {

// Certificate files longer than this are not read.
constexpr size_t kMaxCertificateLength = 16384;

// The loaded library with its bound functions (named as the library names them). Calls go
// through ZRS_OUTSIDE_CALL(MPro(), Name, ...); the library's result codes are results, passed
// on as they are, so Check hands back what it was given.
class TMProLibrary : public plat::TOutsideLibrary {
 public:
  explicit TMProLibrary(std::u16string_view file);
#define ZRS_MPRO_FIELD(name, required) decltype(&::name) name = nullptr;
  MPRO_FUNCTIONS(ZRS_MPRO_FIELD)
#undef ZRS_MPRO_FIELD
  template <class R>
  R Check(const char*, R result) const {
    return result;
  }
};

// Process-wide binding state. MPro() is valid once IsMProLoaded() answered True.
TMProLibrary& MPro();
bool IsMProLoaded();
bool MProAllFunctionInited();
// Loads and binds once per process; a library that lacks a required function stays loaded and
// is not retried; one that could not be loaded is tried again by the next call.
void LoadMProDLL();
void UnloadMProDLL();
// How many functions the list binds, and how many of them are required.
int MProFunctionCount();
int MProRequiredFunctionCount();

// The token family of a key location ("ETOKEN", "PKCS11:\JCPKCS11", ...); empty for disk paths.
std::u16string GetTokenPrefix(std::u16string_view path);
// Upper case; in a PKCS#11 path every "ETPKCS11G" becomes "JCPKCS11".
std::u16string NormalizeTokenPath(std::u16string_view path);
// True when no listed OID (";"-separated) is one of the certificate's extended key usages.
bool IsEKUAllowed(const std::u16string& restriction, const std::u16string& usage);
// Token paths: "ETOKEN", "RUTOKEN", "IKEY" or "PKCS11" at the start (any case).
bool IsTokenPath(std::u16string_view path);
// Family, the slot between family and ":" (-1 when none) and the rest after the ":".
bool ParseTokenPath(std::u16string_view path, std::u16string& family, std::u16string& rest, int32_t& slot);
// The store directory of a key file: up to and including its second-to-last delimiter (for a
// PKCS#11 path its last one); empty when there are too few.
std::u16string GetKeyFileStoreDir(std::u16string_view path);
// A common name for new keys: an old " (dd-mm-yyyy hh-nn-ss)" stamp dropped, the current local
// time appended in that form, so that each new key gets a distinct name.
std::u16string StampCommonName(std::u16string_view commonName);

class TMProDLL;
struct TMProKeyGenParams;

// The OID of a public-key algorithm the library names ("ECR3410-CP" -> "1.2.643.2.2.19"); other
// names upper-cased.
std::string MProAlgorithmOID(const std::string& libraryName);
// Whether an engine of engineType checks signatures of a key of algorithm `own` (OIDs), the
// other party's certificate having `other`.
bool MProSignAlgCompatible(const std::u16string& engineType, const std::string& own, const std::string& other);

// A certificate of a store with the store's read lock held while the object lives: the bytes are
// the store's own and are used in place (no copy).
class TLockedCertificate {
 public:
  TLockedCertificate(TCertificatesStore& store, std::u16string_view uid)
      : store_(store), locked_(store.LockCertificateEx(uid, Bytes, Size, UID)) {}
  ~TLockedCertificate() {
    if (locked_) store_.UnLockCertificate();
  }
  TLockedCertificate(const TLockedCertificate&) = delete;
  TLockedCertificate& operator=(const TLockedCertificate&) = delete;
  explicit operator bool() const { return locked_; }

  const void* Bytes = nullptr;
  int32_t Size = 0;
  std::u16string UID;  // the UID it is stored under (also when found by its serial number)

 private:
  TCertificatesStore& store_;
  bool locked_;
};

// The cache made valid for an operation and its read lock held while the object lives
// (LockCryptoOperations / UnLockCryptoOperations).
class TCryptoOperationsLock {
 public:
  TCryptoOperationsLock(TMProDLL& w, bool needSec, bool needPubDir, std::chrono::steady_clock::time_point timeOut);
  ~TCryptoOperationsLock();
  TCryptoOperationsLock(const TCryptoOperationsLock&) = delete;
  TCryptoOperationsLock& operator=(const TCryptoOperationsLock&) = delete;
  bool Locked() const { return locked_; }
  int32_t Result() const { return result_; }

 private:
  TMProDLL& w_;
  int32_t result_ = 0;
  bool locked_ = false;
};

// The parameter set of a wrapper.
// The own certificate given as a buffer.
struct TCertData {
  std::string Bytes;
  std::u16string UID;
  std::u16string SN;
  std::u16string CN;
  std::u16string ExtKeyUsage;
};

struct TMProSecKeysParams {
  std::u16string SelfCert;
  std::u16string IniSecDir;
  std::u16string RealSecDir;
  bool UseRealSecKey = false;
  std::u16string RealSecKey;
  std::u16string PubDir;
  std::u16string CADir;
  std::u16string CRLDir;
  std::u16string CipherAlg;
  std::u16string DigestAlg;
  std::u16string UIDType;
  std::u16string TokenPrefix;
  int32_t TokenSlot = -1;
  std::string ReaderName;
  bool UseHardwareDigest = false;
  bool IncludeCertInSign = false;
  uint32_t CertificateVerifyFlagOnSign = 0;
  bool CheckKeyTimeOut = true;
  std::string TokenID;
  std::u16string Sign_EKU_restriction;
};

// The options each engine object brings to its own operations (the signing options, the token
// identifier and the key time-out switch: the fields that are not part of a wrapper's key). They
// are never kept on the shared wrapper: while a scope lives, Params() on this thread carries the
// options of the scope's parameter set, so that engine objects sharing a wrapper each obey their own.
class TMProOptionsScope {
 public:
  explicit TMProOptionsScope(const TMProSecKeysParams& own);
  ~TMProOptionsScope();
  TMProOptionsScope(const TMProOptionsScope&) = delete;
  TMProOptionsScope& operator=(const TMProOptionsScope&) = delete;
  // The parameter set whose options apply on this thread now, or null.
  static const TMProSecKeysParams* Current();

 private:
  const TMProSecKeysParams* saved_;
};

class TMProDLL {
 public:
  explicit TMProDLL(const TMProSecKeysParams& CryptoParams);
  ~TMProDLL();
  TMProDLL(const TMProDLL&) = delete;
  TMProDLL& operator=(const TMProDLL&) = delete;

  void SetParams(const TMProSecKeysParams& CryptoParams);
  // The wrapper's parameter set with the options of the operation running on this thread
  // (TMProOptionsScope), or with those it was created with when none runs.
  TMProSecKeysParams Params() const;

  // The one-time library set-up of the wrapper: 0, or the code of the library call that failed
  // (the next operation then runs it again).
  int32_t InitializeThreadData();
  bool EnsureInitialized() { return InitializeThreadData() == 0; }
  bool IsInitialized() const { return FInitialized.load(); }
  // The library keeps its algorithms and flags per thread: an operation names this wrapper's
  // cipher, digest and base flags on the thread it runs on before it uses them.
  int32_t ApplyThreadSettings();
  void GetLastErrorMessage(std::u16string& text) const { text = FLastError; }

  // A key load saw a wrong key password (set by the key-password state after a renewal).
  bool IsBadKeyPassword() const { return FBadKeyPasswordFlag.load(); }
  void SetBadKeyPassword(bool v) { FBadKeyPasswordFlag.store(v); }

  bool IsLibraryLoaded() const { return FIsLibraryLoaded; }
  bool IsAllFunctionInited() const { return FIsAllFunctionInited; }

  // ---- Tokens and key locations (mpro_tokens.cpp) ----
  // The slot whose store exists for a token path, or -1; in a worker thread when asked for.
  int32_t GetTokenSlot(const std::u16string& Path, const std::u16string& TokenPrefix, int32_t DefaultSlot);
  int32_t IGetTokenSlot(const std::u16string& Path, const std::u16string& TokenPrefix, int32_t DefaultSlot);
  // Location := IniSecDir, or its slot form when a slot holds the store.
  void ResolveTokenPath(const std::u16string& IniSecDir, const std::u16string& TokenPrefix, std::u16string& Location,
                        int32_t& TokenSlot);
  bool DetectTokenSlotForNewPSE(const std::u16string& name, std::u16string& path);
  int32_t CheckSecretKeyDeviceID(const std::u16string& TokenPrefix, const std::u16string& aPath, std::string& TokenID,
                                 bool bGenerate);
  int32_t IGetTokenID(const std::u16string& aPath, std::string& sID);
  int32_t GetTokenInfoText(const std::u16string& Path, int32_t InfoType, std::string& Info);
  int32_t GetTokenReaderName(const std::u16string& Path, std::string& ReaderName);
  int32_t LogoutToken();
  bool IsTokenPinRequired(const std::u16string& Path);
  int32_t FileOrDirectoryExists(const std::u16string& Path);
  // RealSecKey with UseRealSecKey, otherwise RealSecDir.
  std::u16string GetKeyLocation() const;
  void SetRealLocation(const std::u16string& location);

  // ---- Key and certificate cache (mpro_keycache.cpp) ----
  using TTime = std::chrono::steady_clock::time_point;
  // Makes the cache valid for the request and returns holding its read lock (True), or False
  // with the lock free and the failure in result.
  bool LockCryptoOperations(bool needSec, bool needPubDir, int32_t& result, TTime NewSKeyTimeOut);
  void UnLockCryptoOperations() { MesproCache.EndRead(); }
  bool GetCryptodataFromCache(bool needSec, bool needPubDir);
  int32_t LoadCryptoDataInCache(bool needSec, bool needPubDir, bool wipePasswords, TTime NewSKeyTimeOut);
  int32_t KeysRenewal(bool needSec, bool wipePasswords);
  int32_t AddPrivateKeys(bool wipePasswords);
  // KeyFileName: null or 1024 bytes for the path of the matching key file.
  int32_t CheckSelfPrivateKeyPresent(char* KeyFileName);
  bool IsPrivateKeyRequired();
  void InvalidateCache();
  void ClearEngineCash();
  int32_t ParseCertificate(const void* CertBuffer, int32_t CertSize, std::u16string& UID, std::u16string& SN,
                           std::u16string& CN);
  int32_t ReloadCertificate(const void* CertBuffer, int32_t CertSize);
  void RemoveCertificate(const std::u16string& UID) { CertStorePub.RemoveCertificate(UID); }
  bool HasCertificate(const std::u16string& UID) { return CertStorePub.IsCertificateExists(UID); }
  int32_t GetCertificateByUID(TTime NewSKeyTimeOut, const std::u16string& UID, std::string& Cert);
  int32_t GetUIDByCertFile(const std::u16string& FileName, std::u16string& UID);
  int32_t GetCurrentUID(std::u16string& UID);
  bool CheckSelfCertificateLoaded();
  // A copy of the own certificate held as a buffer, or nothing.
  std::optional<TCertData> SelfCertificate();
  int32_t LoadSelfCertificate(const void* CertBuffer, int32_t CertSize);
  int32_t LoadCACertificate(const void* CertBuffer, int32_t CertSize);
  int32_t CertificateBufAndPSePrivateKeysMatch(const void* CertBuf, int32_t CertBufSize);
  int32_t DeleteSelfKey(TTime NewSKeyTimeOut, TDelKeyRequestFunc AskDelKeyRequest, void* aData, int32_t aSize);
  int32_t GetCRLIssuerName(const std::u16string& CRL_File, std::u16string& Name);
  // Does the certificate chain to the CAs (and pass the CRLs) loaded from the CA folder? 0, the
  // library's verification code, or 1007 when the library cannot tell.
  int32_t VerifyCertificate(TTime NewSKeyTimeOut, const void* Cert, int32_t Len);
  // The own key file: RealSecKey for a disk key file, else the file the library matched.
  int32_t GetSecKeyPath(TTime NewSKeyTimeOut, std::u16string& sPath);
  int32_t RepaireCryptoParamsForContext(bool needSec);
  int32_t GetExtKeyUsageByCertFile(const std::u16string& CertPath, std::u16string& EKU);
  int32_t GetExtKeyUsageByCert(const void* Cert, int32_t Ln, std::u16string& EKU);

  // ---- Signing and verification (mpro_sign.cpp) ----
  // Signs with the own key: detached into SignBuf (capacity SignSize), or with SignBuf null
  // attached in place in Data (capacity SignSize); bTest only proves the signer can be set up.
  int32_t SignData(TTime NewSKeyTimeOut, void* Data, int32_t Size, void* SignBuf, int32_t& SignSize, bool bTest);
  int32_t VerifySigner(TTime NewSKeyTimeOut);
  // Detached (SignBuf set) or attached in place (SignBuf null, Size the message's size and then
  // the content's); UID gets the first signer's UID.
  int32_t VerifyData(TTime NewSKeyTimeOut, void* Data, int32_t& Size, const void* SignBuf, int32_t SignSize,
                     std::u16string& UID);
  int32_t VerifyDataWOCheckValidity(TTime NewSKeyTimeOut, void* Data, int32_t& Size, const void* SignBuf,
                                    int32_t SignSize, std::u16string& UID);
  int32_t GetSignatureValue(const void* CmsBuf, int32_t CmsLen, std::string& Sign);

  // ---- Encryption (mpro_crypt.cpp) ----
  // In place: Data holds Size bytes and has room for Capacity; Size becomes the envelope's.
  int32_t EncodeData(TTime NewSKeyTimeOut, void* Data, int32_t& Size, int32_t Capacity, const std::u16string& UIDs);
  int32_t DecodeData(TTime NewSKeyTimeOut, void* Data, int32_t& Size);

  // ---- Key generation, requests and PSE passwords (mpro_keygen.cpp) ----
  // A new key pair in the store of KeyGenParams (else the current one) and its request; the
  // subject from the parameters (ChangeSubj) or copied from the own certificate (NewUID: the new
  // UID when it is the common name).
  int32_t GenerateNewSEK(TTime NewSKeyTimeOut, TMProKeyGenParams& KeyGenParams, bool ChangeSubj, std::u16string& NewUID);
  int32_t GenerateNewSSK(TTime NewSKeyTimeOut, TMProKeyGenParams& KeyGenParams);
  // The same with the request returned in ResBuffer (capacity ResBufSize; -117 and the size
  // needed when it is too small).
  int32_t GenerateNewSEKBuffer(TTime NewSKeyTimeOut, TMProKeyGenParams& KeyGenParams, void* ResBuffer,
                               int32_t& ResBufSize, bool ChangeSubj, std::u16string& NewUID);
  int32_t MakePSECertificateRequest(const char* ReqFile, const char* ReqKeyPSEDir, const char* ReqKeyFile,
                                    const char* SgnKeyPSEDir, const char* SgnKeyFile, int32_t CertParamType,
                                    const void* CertParam1, const void* CertParam2);
  // The request (DER or PEM) signed with the own key as an attached CMS message in cmsBuf
  // (capacity cmsSize, then the message's size).
  int32_t CertReqToCMS(TTime NewSKeyTimeOut, const void* reqBuff, int32_t reqSize, void* cmsBuf, int32_t& cmsSize);
  int32_t CallPSEChangePassword(int32_t aFlags, const std::u16string& PSE_Path, const std::u16string& OldPsw,
                                const std::u16string& NewPsw, const TMProKeyGenParams& KeyGenParams);
  int32_t SetSubjectName(const TMProKeyGenParams& KeyGenParams);
  int32_t CopySubjectFromSelfCertificate(std::u16string& NewUID);
  int32_t SetRequestExtensions(const TMProKeyGenParams& KeyGenParams);
  int32_t GetSelfCertificateContext(MP_CERT_CTX*& context);
  int32_t GetRequestContext(int32_t kind, const void* data, int32_t length, MP_REQUEST_CTX*& context);

  // ---- Key checks (mpro_checks.cpp) ----
  // The own UID when the store holds the own certificate's key and its device is usable.
  int32_t GetCheckedUID(TTime NewSKeyTimeOut, std::u16string& UID);
  // The OID of the public-key algorithm of the certificate of UID (the library's name when it
  // has none).
  int32_t GetCertAlgOID(const std::u16string& UID, std::string& OID, TTime NewSKeyTimeOut);
  int32_t CheckSignAlgCompatible(TTime NewSKeyTimeOut, const std::u16string& EngineName, const std::u16string& UID,
                                 bool& bCompatible);

  // ---- Certificate and request reports (mpro_reports.cpp) ----
  // Mode 1: the framework's report; any other mode the report built from the library.
  int32_t GetFixedCertificateReport(const void* Cert, int32_t Ln, std::u16string& Report, int32_t Mode);
  int32_t GetFixedRequestReport(const void* Req, int32_t Ln, std::u16string& Report, int32_t Mode);
  int32_t GetFixedCertificateText(const void* Cert, int32_t Ln, std::u16string& Report);
  int32_t GetFixedRequestText(const void* Req, int32_t Ln, std::u16string& Report);
  int32_t IntelGetReportByBuffer(const void* pBuffer, int32_t iSize, bool bCert, std::u16string& ReportStr);
  // Every extended-key-usage OID of the certificate, joined by ";".
  void GetExtKeyUsageByContext(MP_CERT_CTX* ctx, std::u16string& EKU);
  int32_t CertificateAndRequestMatchBuffer(const void* Cert, int32_t CertLen, const void* Req, int32_t ReqLen,
                                           bool& aMatchResult);
  // One attribute of a DER name (UTF-8 from the library): 0, or the library's code (207: absent).
  int32_t GetNameAttribute(const std::string& name, const char* oid, std::u16string& value);

  // ---- Token and key-device information (mpro_token_info.cpp) ----
  // Records of the plugged-in tokens (all, or those whose serial equals SerialNo).
  int32_t GetTokensInfo(std::string& sInfo, int32_t& iCode, const std::string& SerialNo);
  int32_t GetKeyDeviceInfo(std::string& sInfo, int32_t& iCode);
  // The identifier of the token that holds the own key; empty for a disk key.
  int32_t GetTokenID(std::string& sID);
  // Parameter lines ("name=value" CR LF, UTF-8) that reproduce the certificate's subject; names
  // maps attribute OIDs to parameter names.
  int32_t GetCertKeyGenParams(const void* CertBuf, int32_t CertLen,
                              const std::vector<std::pair<std::string, std::u16string>>& ParamNames,
                              std::string& sInfo);

  // ---- Bank-client signers (mpro_intpro.cpp) ----
  // Do the common name and the organisation of the own certificate equal the record's (without
  // case)? bMatchRestritedEKU: the own certificate passes the sign EKU restriction.
  bool IntProMatchParams(const TMProKeyGenParams& KeyGenParams, bool& bMatchRestritedEKU);
  bool IntProMatchRequest(const void* reqBuff, int32_t reqSize, bool& bMatchRestritedEKU);

  // Worker threads for token operations: on when the caller asked for them (Import kind 16).
  int32_t ImportNeedThreadFlag(bool aFlag) {
    FNeedThreadFlag.store(aFlag);
    return 0;
  }
  bool NeedThread() const { return FNeedThreadFlag.load(); }

  // Log lines of a wrapper: "[<address>] <text>".
  void Log(std::u16string_view text) const;

 private:
  void EnterInit(std::u16string_view caller);
  void LeaveInit(std::u16string_view caller);

  bool FIsLibraryLoaded = false;
  bool FIsAllFunctionInited = false;
  std::u16string FLastError;
  bool FIsPKCS7Inited = false;
  std::atomic<bool> FInitialized{false};
  std::atomic<bool> FBadKeyPasswordFlag{false};
  std::atomic<bool> FNeedThreadFlag{false};
  std::recursive_mutex FInitCritSect;
  mutable std::mutex FParamsLock;
  TRWCriticalSection MesproCache;
  TMProSecKeysParams FParams;
  bool FSecCryptodataCacheExists = false;
  bool FPubCryptodataCacheExists = false;
  TTime SKeyTimeOut = std::chrono::steady_clock::now();
  TCertificatesStore CertStoreCA;
  TCertificatesStore CertStorePub;
  // Its own lock, so that operations already holding MesproCache can read it.
  mutable std::mutex FSelfCertLock;
  TCertData SelfCertData;

  int32_t ISignData(void* Data, int32_t Size, void* SignBuf, int32_t& SignSize, bool bTest);
  int32_t AddSelfSigner(MP_SIGN_CTX* ctx);
  int32_t IVerifyData(void* Data, int32_t& Size, std::u16string& UID, int32_t SignSize, const void* SignBuf);
  int32_t AddSignerCertificates(MP_SIGN_CTX* ctx, const void* Msg, int32_t MsgLen, std::u16string& UID,
                                std::string& firstCert);
  int32_t CheckSignerIsPartner(MP_SIGN_CTX* ctx, const std::string& partnerCert, const std::u16string& uid);
  int32_t CheckSignatureExtKeyUsage(MP_SIGN_CTX* ctx, int32_t index);
  int32_t CheckHardwareDigestReader();
  void LoadPublicDirectory();
  void LoadPublicDirectoryFiles();
  int32_t GetFixedSubjectReport(const std::string& name, std::u16string_view prefix, std::u16string& Report);
};

}  // namespace zrs
