#pragma once
// altok_h (token part): TARDToken_DLL, the token wrapper shared by every engine object with the
// same parameters: the token found by serial, the logged-in session, the own key pair and
// certificate on the token, the verification session and the wrapper's certificate store.
// What one call brings along (sign mode, safe device, time-outs, algorithm texts, the PIN
// callbacks) travels in TTokenCall and is never stored in the shared wrapper.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "altok_dll.h"
#include "framework/co_types.h"
#include "framework/rw_sync.h"
#include "framework/token_crtinfo.h"

namespace zrs::ard {

// The token engine's build of the certificate parser and its certificate store.
using token::IntelGetCertInfo;
using token::IntelGetSignInfo;
using token::IntelGetSignUID;
using token::MimeCert;
using token::MimeReq;
using token::ReadFileToBytes;
using token::UnMimeCert;
using token::WrapLines;
using TTokenCertStore = token::TCertificatesStore;

// Engine codes of the token engine.
enum : int32_t {
  kArdException = -2,
  kArdNotSupported = -4,
  kArdBadArgument = -5,
  kArdLoadFailed = -6,
  kArdNotAllFunctions = -7,
  kArdNoPasswordCallback = -8,
  kArdPinCancelled = -9,
  kArdRequestWrite = -10,
  kArdNoCurrentCert = -11,
  kArdTokenNotFound = -12,
  kArdBufferSmall = -13,
  kArdNoSerial = -14,
  kArdNoOwnCert = -16,
  kArdOwnCertRead = -17,
  kArdCertRead = -18,
  kArdObjectNotFound = -19,
  kArdNoKeyId = -20,
  kArdBadParamNo = -21,
  kArdCertNotInStore = -22,
  kArdPubKeyNotOnToken = -23,
  kArdPrivKeyNotOnToken = -24,
  kArdUnknownKeyAlg = -27,
  kArdManyDevices = -28,
  kArdNoDevice = -29,
  kArdSafeTouch = -30,
  kArdDriverTooOld = -31,
  kArdKeyGenMechanism = -32,
  kArdHashMechanism = -33,
  kArdBadHashAlg = -35,
  kArdBadSignAlg = -36,
  kArdBadSignFormat = -37,
  kArdSignerNotFound = -38,
  kArdAlgsIncompatible = -39,
};

// The parameters that select a wrapper and those that one call brings along.
struct TUserParam {
  std::string SerialNo;
  std::u16string CacheID, PubKey, AbonentDir, CADir;
  int32_t LRK_TO = 60, LOK_TO = 5;
  std::u16string DeviceName = kDeviceJaCarta;
  int32_t SafeDevice = 0, SignMode = 0;
  std::u16string HashAlg, SignAlg;
};

struct TTokenCall {
  TUserParam Params;
  TPassRequestFunc PassReq = nullptr;
  TPassRequestExFunc PassReqEx = nullptr;
};

// Subject slots of a request, in index order.
constexpr int kSubjectSlots = 14;
struct TKeyGenParam {
  std::string SerialNo;
  std::u16string CertReq;
  std::u16string Subject[kSubjectSlots];
  int32_t DeviceScanDepth = 32;
  std::u16string DeviceName = kDeviceJaCarta;
  int32_t KeyAlg = 0;
  int32_t SafeDevice = 0;
};

struct TToken {
  CK_SLOT_ID FSlotID = 0;
  CK_SLOT_INFO FSlotInfo{};
  CK_TOKEN_INFO FTokenInfo{};
  std::u16string DisplayName() const;
  std::u16string SerialNo() const;
  bool ReaderMatch(std::string_view readerName) const;
};

// "HA:..;SA:..;KT:$..;UID:.." fields of a raw signature.
struct TZr1Header {
  std::u16string HashAlg, SignAlg, UID;
  CK_ULONG KeyType = 0;
  size_t SigStart = 0, SigLen = 0;
};
bool IsSignZr1(const void* sign, int32_t size);
int32_t ParseSignZr1(const void* sign, int32_t size, TZr1Header& h);
// Mechanisms by name (or a decimal / "$"-hexadecimal number); -35 / -36 otherwise.
int32_t HashMechanismByName(std::u16string_view name, CK_MECHANISM_TYPE& mech, std::string& param);
int32_t SignMechanismByName(std::u16string_view name, CK_MECHANISM_TYPE& mech);

class TARDToken_DLL {
 public:
  TARDToken_DLL(const TUserParam& aParam, int64_t& loadErrorCode);
  ~TARDToken_DLL();
  TARDToken_DLL(const TARDToken_DLL&) = delete;
  TARDToken_DLL& operator=(const TARDToken_DLL&) = delete;

  bool IsLibraryLoaded() const { return dll && dll->IsLibraryLoaded(); }
  bool IsAllFunctionInited() const { return dll && dll->IsAllFunctionInited(); }
  TDllPKCS11* Library() const { return dll; }
  const TUserParam& Params() const { return params_; }

  // Sessions and login.
  int32_t LoadTokens();
  int32_t FindSlotBySerial(std::string_view serialNo, int& index);
  int32_t Login(int index, int32_t safeDevice, const TTokenCall& call);
  int32_t Logout();
  int32_t InitTokenWork(std::string_view serialNo, int32_t safeDevice, const TTokenCall& call);
  int32_t OpenSessionForVerify();
  bool CheckSession(CK_SESSION_HANDLE session, bool needUser);
  int32_t GetTokenSerialList(std::u16string& list);
  static int32_t GetPaswordForToken(std::string& pin, std::u16string_view keyName, const TTokenCall& call);

  // The token cache.
  bool LockCryptoOperations(bool needKey, bool needStore, int32_t& errorCode, bool needVerify,
                            const TTokenCall& call);
  void UnLockCryptoOperations();
  bool CheckSelfPrivKeyExist(const TTokenCall& call, int32_t& errorCode);
  bool IsKeyCacheExpired(const TTokenCall& call) const;

  // Certificates.
  int32_t LoadSelfPubKeyBuffer(const void* buf, int32_t len);
  int32_t LoadPubKeyBuffer(const void* buf, int32_t len);
  // A copy of the certificate a UID (a serial number) names: the own certificate, else the one
  // stored certificate of that serial; kArdSignerNotFound when certificates of several issuers
  // share it, kArdCertNotInStore when none bears it.
  int32_t FindCertInStore(std::u16string_view uid, TBytes& cert);
  bool CheckSelfCertificateLoaded();
  int32_t GetCurrentUID(std::u16string& uid);
  TTokenCertStore& Store() { return PubStore; }

  // Signatures.
  int32_t SignData(const TTokenCall& call, const void* data, int32_t size, void* sign, int32_t& signSize);
  int32_t VerifyData(const TTokenCall& call, const void* data, int32_t size, const void* sign, int32_t signSize,
                     std::u16string& uid);
  int32_t GetMechanismInfo(CK_MECHANISM_TYPE type, std::string_view serialNo, CK_MECHANISM_INFO& info);

  // Key generation.
  int32_t GenerateNewKeyBuffer(const TKeyGenParam& kg, const TTokenCall& call, void* buffer, int32_t& size);
  int32_t GenerateNewKey(const TKeyGenParam& kg, const TTokenCall& call);
  // The token and subject of a renewal request from the own certificate.
  int32_t ReadRemoteKeyGenParams(TKeyGenParam& kg, const TTokenCall& call);

  // For tests: the session handles.
  CK_SESSION_HANDLE Session() const { return FSession; }
  CK_SESSION_HANDLE VerifySession() const { return FVerifySession; }

 private:
  void Log(std::u16string_view op, std::u16string_view text) const;
  bool CheckTokenExec(std::u16string_view proc, int32_t& errorCode, const char* func, CK_RV result,
                      bool logoutOnFailure = true);
  int32_t CheckSafeTouch(const TTokenCall& call) const;
  bool GetCryptodataFromCache(bool needKey, bool needStore, bool needVerify, const TTokenCall& call);
  int32_t LoadCryptoDataInCache(bool needKey, bool needStore, bool needVerify, const TTokenCall& call);
  int32_t LoadSelfPrivateKey(const TTokenCall& call);
  int32_t LoadKeyPair();
  int32_t FindObject(class TAttrTemplate& tmpl, CK_OBJECT_HANDLE& handle);
  int32_t PrivKeyExist(std::string_view id, bool& exists);
  int32_t ReadAttribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, std::string& value);
  int32_t FindTokenPublicKey(CK_OBJECT_HANDLE& handle, const TBytes& pubKey);
  int32_t FindCertByName(std::string_view uid, CK_OBJECT_HANDLE& handle);
  int32_t LoadCER(TBytes cert, const TCertInfo& info, CK_OBJECT_HANDLE& handle, std::string_view uid);
  int32_t ILoadSelfPubKeyBuffer(TBytes cert);
  int32_t ILoadSelfPubKeyFromFile(std::u16string_view fileName);
  int32_t ISignDataPkcs7(const TTokenCall& call, const void* data, int32_t size, int32_t& signSize, void* sign);
  int32_t ISignDataZr1(const TTokenCall& call, const void* data, int32_t size, int32_t& signSize, void* sign);
  int32_t IVerifyDataPkcs7(const void* data, int32_t size, std::u16string& uid,
                           int32_t signSize, const void* sign);
  int32_t IVerifyDataZr1(const void* data, int32_t size, std::u16string& uid, int32_t signSize, const void* sign);
  int32_t TokenDigest(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, const std::string& param, const void* data,
                      int32_t size, std::string& hash);
  bool SignerTrusted(const TCertInfo& signer, const TBytes& signerDer, const void* sign, int32_t signSize);
  int32_t GenerateKeyPair(const TKeyGenParam& kg, const TTokenCall& call, CK_OBJECT_HANDLE& pub,
                          CK_OBJECT_HANDLE& priv);
  int32_t CheckVendorVersion(const TKeyGenParam& kg);
  int32_t CheckKeyPairMechanism(CK_MECHANISM_TYPE mech);
  int32_t CreateCertReq(const TKeyGenParam& kg, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub, void* buffer,
                        int32_t& size);

  TDllPKCS11* dll = nullptr;
  TUserParam params_;
  std::chrono::steady_clock::time_point LOKtime{}, LRKtime{};
  TRWCriticalSection TokenCache;
  // PKCS#11 calls on the shared sessions one at a time.
  std::recursive_mutex sessionWork_;
  struct {
    TBytes Buf;
    TCertInfo Info;
  } SelfPubData;
  bool FSelfPubKeyChanged = true;
  TTokenCertStore PubStore;
  std::vector<TToken> FTokenList;
  CK_SESSION_HANDLE FSession = 0, FVerifySession = 0;
  int FTokenIndex = -1;
  CK_SLOT_ID FSlotID = 0;
  bool FSafeTouch = false, FHardwareHashOn = false;
  CK_OBJECT_HANDLE FPrivateKey = 0, FPublicKey = 0, FhSelfCrt = 0;
  CK_KEY_TYPE FPublicKeyType = 0;
  std::string FReaderName;
};

}  // namespace zrs::ard
