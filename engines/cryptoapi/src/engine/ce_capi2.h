/*
 * Gives an engine object its table of text parameters and finds the CryptoAPI wrapper that objects
 * with equal settings share. An operation such as GetCurrentUID calls GetCryptoAPI, which reads
 * the parameters through the virtual ReadEngineParam, and then works on the wrapper it gets. The
 * wrapper belongs to a process-wide cache, so callers borrow it and must not free it. GetCryptoAPI
 * also refreshes this object's key time-outs, so it has to run before LastReq and LastLoad are
 * relied on. Failures travel as result codes, which GetCryptoErrorString turns into text.
 */
#pragma once
// ce_capi2: TCryptoAPI20Engine, the engine object of "Ms Crypto API 2.0". It holds the engine's
// 50 parameters and finds the shared CryptoAPI wrapper for them.
#include <cstdint>
#include <functional>
#include <string>

#include "capi2_h.h"
#include "capi_common.h"
#include "framework/crypto_engine.h"
#include "framework/text_trim.h"

namespace zrs {

// Internal numbers of the parameters (the public number minus 1).
enum TCapiParam : int32_t {
  // The trimmed provider name is part of each cache key. A provider-only key has 2 fields, a full
  // key 8 with the validity check and 9 without it; keys of different length never match, so the
  // three kinds get separate wrappers even for one provider.
  cpProvider = 0,
  // Trimmed for the cache key and compared there without regard to letter case, so "Test" and "
  // TEST " lead to the same wrapper.
  cpUserUID = 1,
  // In the cache key this value, cpCADir, cpAbonentDir, cpContainerNameLocation and cpCRLDir go
  // through ExpandRootPath and are put in upper case. Changing one of them makes the next full
  // GetCryptoAPI call look for another wrapper; the old one stays in the cache.
  cpUserCertFile = 2,
  cpCADir = 3,
  cpAbonentDir = 4,
  // Neither algorithm parameter is in the cache key, so changing one keeps the same wrapper.
  // GetHashAlgOID and GetEncryptAlgOID read them anew on each call.
  cpHashAlg = 5,
  cpEncryptAlg = 6,
  cpEncryptForUID = 7,
  // Feeds LastLoad, not LastReq, and an empty text means 60. It is left out of the cache key, so
  // objects with different time-outs can share a wrapper.
  cpKeyRequestTimeOut = 8,
  // Feeds LastReq, and an empty text means 5. The pairing with the two fields is easy to swap by
  // mistake, because the word "request" is in the name of the other parameter.
  cpLastOperationTimeOut = 9,
  // Numbers 10 to 20 are key generation rows without a name in this enum; algorithm_names reads
  // row 19 through a constant of its own. An empty location makes GetCurrentUID answer
  // kCapiNoUIDLocation before it looks for a wrapper.
  cpUIDLocation = 21,
  cpContainerNameLocation = 22,
  cpCRLDir = 23,
  cpIncludeSignerCert = 26,
  cpCashMethod = 28,
  cpUseHardwareDigest = 33,
  // Starts as "Yes" in the parameter table, whereas cpCashMethod and cpUseHardwareDigest start
  // empty.
  cpVerifyCertOnSign = 35,
  cpTokenID = 45,
  // Sizes the parameter table and bounds ReadEngineParam: 49 is accepted, 50 throws. It has to
  // grow together with the table, since a count above the number of rows would leave null names at
  // the end for the constructor to register.
  cpParamCount = 50,
};

// The text of a result code from the engine's table; empty when the code has none.
std::u16string CapiErrorText(int32_t aCode);

// The n bytes of a caller's buffer as a byte string.
inline std::string CallerBytes(const void* p, int32_t n) { return std::string(static_cast<const char*>(p), size_t(n)); }

// Declaring the two types is enough here, because the class mentions them by reference alone.
struct TPublicKeyBlock;
struct TPubKeyIdentifiers;

// Several objects may use one wrapper, so whatever differs between them without being part of the
// cache key has to live in the object and not in the wrapper. The time-outs and the operation
// callbacks are handled that way.
class TCryptoAPI20Engine : public TCryptoEngine {
 public:
  // Registers the table rows in order, and that order gives the parameters their numbers. "Hash
  // Algorithm" is row 5, so cpHashAlg is 5 and ReadEngineParam asks the base class for number 6. A
  // row inserted in the middle would shift every later parameter away from its enum value.
  TCryptoAPI20Engine();
  std::u16string ClassName() const override { return u"TCryptoAPI20Engine"; }

  // Every parameter is read here, so that a subclass can hide or fix some.
  virtual void ReadEngineParam(int32_t N, std::u16string& Value);
  // Writes internal number 26 as public number 27. It is virtual like the reader, so a subclass
  // that takes this parameter from elsewhere can also store it there.
  virtual void StoreIncludeSignerCert(const std::u16string& Value);
  // Reads through the virtual method, so a subclass's replacement value is seen here too. A number
  // outside 0 to 49 throws std::out_of_range in the base version, so a caller that must answer
  // with a code has to pass a valid number or catch it.
  std::u16string EngineParam(int32_t N) {
    std::u16string v;
    ReadEngineParam(N, v);
    return v;
  }

  // The shared wrapper for the current parameters: 0 and DLL set, or a result code.
  int32_t GetCryptoAPI(bool bCheckValidity, TCryptoAPI20_DLL*& DLL, bool bProviderOnly);

  int32_t GetMaxEncodeAddition() override { return 5120; }
  // GetMaxSignAddition is computed from this value and GetMaxPublicKeyTransferSize from that one,
  // both through virtual calls. Raising it by 100 therefore raises the first by 100 and the second
  // by 200.
  int32_t GetMaxSignatureLength() override { return 8192; }
  // Does nothing for a null ErrorStr. kCapiException and -1 give the general text plus the last
  // stored exception, and 84 gives the token text. Other codes go to the engine's table, then to
  // the system's message for the number, and last to a generic text with the number in it, so the
  // caller does not get an empty message.
  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override;
  // The encoding UID is the signing UID itself, copied without a lookup. A null argument gives
  // kCapiNullPointer; the copy is cut to GetMaxUIDLength characters, the terminating zero
  // included.
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  // Takes the name from the current certificate by way of a wrapper with the validity check, and
  // passes on the first failure code. An empty name is an error, kCapiUIDNotRead, and not an empty
  // UID. CurrentUID needs room for GetMaxUIDLength characters.
  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, char16_t* aParamInfo, int32_t& aInfoLength) override;
  // The installed providers' names joined by CR LF; false when the provider list cannot be read.
  bool ReadProviderListText(std::u16string& text);

  // Public-key transfers.
  int32_t GetMaxSignAddition() override { return GetMaxSignatureLength() + 1024; }
  // With the values above, 8192 + 1024 = 9216 and 2 * 9216 + 27656 = 46088. GetPublicKeyTransfer
  // takes its output as a bare pointer without a capacity, so a caller has this figure to size the
  // buffer by.
  int32_t GetMaxPublicKeyTransferSize() override { return 2 * GetMaxSignAddition() + 27656; }
  int32_t GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) override;
  int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) override;
  int32_t SavePublicKeyFromTransfer(const char16_t* aDestPath, const char* aPublicKeyTransfer) override;
  int32_t IncludePublicKeyTransfer(const char* aPublicKeyTransfer) override;
  int32_t IncludeCACertificateFromTransfer(const char* aPublicKeyTransfer) override;
  int32_t GetUIDByPublicKeyTransfer(const char* aPublicKeyTransfer, char16_t* UID) override;
  int32_t CertAndRequestTransferMatch(const char* aCertificateTransfer, const char* aRequestTransfer,
                                      int32_t& aMatchResult) override;
  int32_t ConvertTransferToSignedRequest(char* aRequestTransfer) override;
  int32_t ExportTransferContent(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                int32_t& aDataSize) override;
  int32_t ExportTransferByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                 int32_t& aDataSize) override;
  int32_t PreparePublicKeyTransferByBuffer(const std::u16string& aUID, char* aOut, bool bNoVisual, bool bSignRequest,
                                           const std::string& aContent, const std::u16string& aFileName,
                                           int32_t& aOutLength);
  int32_t GetPublicKeyBlockByTransfer(const char* aTransfer, TPublicKeyBlock& aBlock);
  int32_t SignAndPackRequest(std::string& aRequest, bool bNoVisual);
  int32_t InternalSavePublicKeyBuffer(const std::u16string& aDir, const std::string& aContent,
                                      const std::u16string& aFileName, std::u16string& aPath);
  int32_t InternalIncludePKBuffer(const std::u16string& aDir, const std::string& aContent, bool bSkipCheck,
                                  const std::u16string& aFileName);
  int32_t InternalIncludeCAKeyBuffer(const std::string& aContent, bool bSkipRootInstall,
                                     const std::u16string& aFileName);
  std::string ConvertCertToDer(const std::string& aContent);
  bool IsSafeTouchMode();

  // Import kinds.
  int32_t IncludePKBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludePublicEncodeKey(const char16_t* aFileName) override;
  int32_t IncludeCABuffer(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCAFile(int32_t aFlags, void* aData) override;
  int32_t IncludeCRLBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  // GetCryptoAPI lends this object's operation callbacks anew on each successful lookup. They need
  // no place in the cache key, and one object's callbacks are not left to serve another that
  // shares the wrapper.
  int32_t SetCallBackFunction(int32_t aFlags, void* aData) override;
  int32_t ImportNeedThreadFlag(bool aNeedThread) override;
  int32_t DeleteSelfKey(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t InstallCert(int32_t aFlags, void* aData, int32_t aDataSize) override;
  // The letter "с" in the "Caсhe" of this name is Cyrillic, and the base class must spell it the
  // same way for override to compile. Typed in Latin letters, the name refers to a different
  // function, and a text search for it finds nothing.
  int32_t IncludeCRLCaсheOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;

  // ExportObject kinds: certificates, CRLs, signatures and engine facts.
  int32_t ExportOpenKey(int32_t aFlags, const void* aParamData, void* aData, int32_t& aDataSize) override;
  // A CRL report of kinds 4, 5 and 56 into the caller's buffer.
  int32_t CrlReportOut(const char16_t* aOperation, int32_t aFlags, bool bEmptyIsNone, void* aData, int32_t& aDataSize,
                       const std::function<int32_t(TCryptoAPI20_DLL&, const TPubKeyIdentifiers&, bool, bool,
                                                   std::u16string&)>& report);
  int32_t ExportCrlsReport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCrlReportByFile(int32_t aFlags, const void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportCrlReportByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                  int32_t& aDataSize) override;
  int32_t ExportCertUIDBySign(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                              int32_t& aDataSize) override;
  int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportSignerDeviceName(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                 int32_t& aDataSize) override;
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportSignReportByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                   int32_t& aDataSize) override;
  int32_t ExportParamCheckRes(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCertificateFromSign(const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                                    int32_t& aDataSize) override;
  int32_t ExportCheckedUID(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportUIDByFile(const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                          int32_t& aDataSize) override;
  int32_t ExportRandomBuffer(void* aData, int32_t aDataSize) override;
  int32_t GetTokenID(std::string& sID) override;

  // ExportObject kinds: keys, containers, signing and verification.
  int32_t ExportKeyGenParams(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                             void* aData, int32_t& aDataSize) override;
  int32_t PureSignData(const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                       int32_t& aDataSize) override;
  int32_t ExportContainerNamesList(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                   void* aData, int32_t& aDataSize) override;
  int32_t ExportCertificatesFromContainer(int32_t aDataType, const void* aParamData, int32_t aParamDataSize,
                                          int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t SelectCertificate(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                            void* aData, int32_t& aDataSize) override;
  int32_t ExportFromPFX(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                        void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyName(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                        void* aData, int32_t& aDataSize) override;
  int32_t ExportProvVersion(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                            void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyNewPassword(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                               void* aData, int32_t& aDataSize) override;
  int32_t GetPKeyAlgOID(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                        void* aData, int32_t& aDataSize) override;
  int32_t InstallSelfCertAndKey(const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                                int32_t& aDataSize) override;
  int32_t ExportCertIssuerName(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                               int32_t& aDataSize) override;
  int32_t ExportCertName(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                         int32_t& aDataSize) override;
  int32_t ExportPKCS7Content(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                             int32_t& aDataSize) override;
  int32_t ExportAlgSupport(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                           int32_t& aDataSize) override;
  int32_t ExportSignData(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                         int32_t& aDataSize) override;
  int32_t FindContainer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                        int32_t& aDataSize) override;
  int32_t ExportVerifySign(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                           int32_t& aDataSize) override;
  int32_t ExportVerifyPureSign(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                               int32_t& aDataSize) override;
  // Key generation, local and remote.
  int32_t GenerateNewSSK() override;
  int32_t GenerateNewSEK() override;
  int32_t RemoteGenerateStart(char* aPublicKeyTransfer) override;
  int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t RemoteGenerateFinish(const char* aPublicKeyTransfer) override;
  int32_t RemoteGenerateFinishEx(const char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t GenerateNewKeyInternal(std::string& aRequest, std::string& aTokenID);
  int32_t InternalRemoteGenerateStart(char* aOut, std::string& aTokenID, bool bNoVisual, bool bRawRequest,
                                      bool bNewName, const std::u16string& aNewUID, int32_t& aTokenError);
  int32_t InternalRemoteGenerateFinish(const char* aArgument, bool bIsCertificate);
  int32_t MakePKSC7FromPKCS10(std::string& aRequest);
  // For an operation whose wrapper routine is not built yet: the wrapper is still obtained (its
  // failure is the answer), then "not supported".
  int32_t WrapperNotReachable(std::u16string_view op, bool check, bool providerOnly);
  // The PEM text of the certificate of a UID, for the operations that answer with it.
  int32_t OwnCertificateText(const std::u16string& aUID, std::string& aText);

  // Messages (engine_core_ops).
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  // The data is const and the signature leaves through a buffer of its own, unlike AddSign, where
  // one buffer and one size serve for both input and result.
  int32_t SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  void ResetAllKeys() override;
  // Partners' certificates (engine_core_ops).
  int32_t IncludePublicKey(const char16_t* aFileName) override;
  int32_t UpdateCertificateCash(const char16_t* aUID) override;
  int32_t RemoveCertificate(const char16_t* UID) override;
  int32_t InternalIncludePublicKey(const std::u16string& aCertFilename);
  // The wrapper and the current user's UID, or the first failure.
  int32_t WrapperAndCurrentUID(TCryptoAPI20_DLL*& dll, std::u16string& current);
  // SignData that may install the signer's certificate with its key.
  int32_t InternalSignData(const void* Data, int32_t Size, void* Sign, int32_t& SignSize, const char16_t* aUID,
                           bool bInstallCert);

  // Reports, hashing and certificate identification.
  int32_t GetMaxReportSize() override { return 4096; }
  int32_t GetReport(const char16_t* UID, char16_t* Report) override;
  int32_t GetReportByFile(const char16_t* aFilename, char16_t* Report) override;
  int32_t GetReportByTransfer(const char* aPublicKeyTransfer, char16_t* Report) override;
  int32_t ExportKeyReportByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                  int32_t& aDataSize) override;
  int32_t HashData(const void* aBuffer, int32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                   int32_t& aHashSize) override;
  int32_t GetPureSign(const void* aSign, int32_t aSignSize, int32_t aOutType, void* aPureSign,
                      int32_t& aPureSignLen) override;
  int32_t GetUIDByCertIdent(const char16_t* CertIdent, char16_t* UID) override;
  int32_t GetMaxAdditionEx(const char16_t* aUIDs) override;
  // The report of a certificate, request or (with bCMS) a signed message holding either.
  int32_t InternalGetReportByBuffer(const void* content, uint32_t length, bool bCMS, std::u16string& report);

  // Certificate, CRL and signature operations.
  int32_t IncludeCRL(const char16_t* aCRLFileName) override;
  int32_t VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;
  int32_t VerifySignWOCheckValidity(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                                    char16_t* UID) override;
  int32_t InternalVerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                             char16_t* UID, bool bCheckCert, int32_t VerifyFlags);
  int32_t RemoveSignature(void* mData, int32_t& mSize, const char16_t* UID) override;
  // The size passed in is that of the data and tells nothing of the room behind it, whereas
  // InternalAddSign takes the capacity as a separate argument.
  int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID) override;
  // Signs the buffer in place as an attached PKCS#7 message; it has room for aBufSizeTotal bytes.
  virtual int32_t InternalAddSign(void* mData, int32_t& mSize, int32_t aInfoType, bool bShowInfo, bool bInstallCert,
                                  bool bIncludeCert, int32_t aBufSizeTotal);
  int32_t InstallCertsInMyStore(const char16_t* aEKUoids) override;
  int32_t SaveSignedDataToFile(const void* DataPtr, int32_t DataSize, const void* SignPtr, int32_t SignSize,
                               const char16_t* FileName) override;
  int32_t CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) override;
  int32_t CheckSignAlgCompatible(const std::u16string& EngineType, const std::u16string& Param,
                                 bool& Compatible) override;
  int32_t RegisterOIDInfo(const std::u16string& aOID, const std::u16string& aOIDName) override;
  int32_t InternalVerifyPureSign(const void* aCert, int32_t aCertSize, const void* aData, int32_t aDataSize,
                                 const void* aSign, int32_t aSignSize, char16_t* UID, int32_t VerifyFlags);
  // This call and the next answer kCapiException at once and change nothing; no wrapper is looked
  // for.
  int32_t TransPrivateKeyFromFileToTM() override { return kCapiException; }
  int32_t TransSignatureFromFileToTM() override { return kCapiException; }

  // Supplies the number in the text for code 84: with 5 stored, GetCryptoErrorString names error
  // 5, and with 0 it uses the wording without a number.
  int32_t FLastTokenError = 0;

  // This object's key time-outs in seconds ("Last operation key time out", "Key request time out"),
  // read by GetCryptoAPI for each operation.
  int32_t LastReq() const { return FLastReq; }
  // Holds the value of the latest GetCryptoAPI call, so a parameter changed since then does not
  // show here yet.
  int32_t LastLoad() const { return FLastLoad; }

 private:
  // The starting values 5 and 60 equal the fallbacks in ReadTimeOuts, so an object that has not
  // asked for a wrapper yet reports the same time-outs as one with empty parameters. Both are
  // atomic because a read may come while another thread's GetCryptoAPI call stores new values.
  std::atomic<int32_t> FLastReq{5};
  std::atomic<int32_t> FLastLoad{60};
  // Stores each number twice, in this object for its own operations and in the wrapper for the key
  // sweep. A text that is not a number ends the loop with kCapiBadTimeOut; that time-out and any
  // after it keep their earlier values. GetCryptoAPI calls it with the cache lock held.
  int32_t ReadTimeOuts(TCryptoAPI20_DLL& dll);
};

// Frees every cached wrapper; runs when the library is unloaded.
void FreeCryptoAPICache();
// Runs f for every cached wrapper, in cache order, under the cache lock.
void ForEachCachedWrapper(const std::function<void(TCryptoAPI20_DLL&)>& f);
// Wrappers in the cache (for tests of the sharing rules).
size_t CryptoAPICacheSize();
// One key-cache sweep over the cached wrappers.
void SweepCachedKeys();
// Starts the key-cache thread over the cached wrappers (once; later calls do nothing while it runs).
void StartKeyCacheManagerThread();

}  // namespace zrs
