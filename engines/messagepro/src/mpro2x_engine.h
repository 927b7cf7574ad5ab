#pragma once
// TMPro2xCryptoEngine: the engine of the types "Message-PRO" and "M-Pro v2.x". It keeps no
// cryptographic state: every operation turns the 49 parameters into a parameter set and asks
// the process-wide registry for the wrapper (TMProDLL) of that set.
#include <string>

#include "framework/crypto_engine.h"
#include "mpro_h.h"
#include "mpro_keygen.h"
#include "mpro_transfer.h"
#include "mpro_passwords.h"

namespace zrs {

struct TInterProContext;

// Result codes of the engine and its wrapper lookup.
constexpr int32_t kMProNotInitialized = -100;
constexpr int32_t kMProBadArgument = -101;
constexpr int32_t kMProException = -102;
constexpr int32_t kMProStringLength = -103;
constexpr int32_t kMProBadSettings = -104;
constexpr int32_t kMProFileSystem = -107;
constexpr int32_t kMProParamIndex = -126;
constexpr int32_t kMProLibraryNotLoaded = -127;
constexpr int32_t kMProFunctionsMissing = -128;

// Parameter numbers (1-based, in creation order).
enum TMProParam : int32_t {
  mpCurrentCertificate = 1, mpCertificatesDirectory, mpPrivateDisk, mpCipherAlgorithm, mpDigestAlgorithm,
  mpKeyLength, mpNewPrivateKey, mpEncryptKeyOnPassword, mpCertificateRequest, mpRequestSignatureKey, mpCountry,
  mpStateOrProvince, mpLocality, mpOrganization, mpOrganizationUnit, mpCommonName, mpEMail, mpDetailErrorFile,
  mpEncryptForUID, mpUIDType, mpRequestSignatureType, mpPrivateKeysTimeout, mpNewKeysPath, mpTitle, mpCADirectory,
  mpCRLDirectory, mpMessageFormat, mpNewKeysAlgorithm, mpUseHardwareDigest, mpOGRN, mpSNILS, mpINN, mpOGRNIP,
  mpPrivateKeyMode, mpCertificateVerifyFlagOnSign, mpSurname, mpGivenName, mpStreetAddress, mpSetSubjectSignTool,
  mpIncludeSignerCert, mpKeyUsage, mpExtendedKeyUsage, mpCertificatePolicies, mpNewKeysSlot, mpTokenID,
  mpSetKeysPassword, mpReportMode, mpSignEKURestrictions, mpINNLE,
  mpParamCount = mpINNLE
};

// A UID or a transfer's name that becomes a file name: it must stay a plain name in its folder.
bool IsSafeFileName(const std::u16string& name);

class TMPro2xCryptoEngine : public TCryptoEngine {
 public:
  TMPro2xCryptoEngine();
  std::u16string ClassName() const override { return u"TMPro2xCryptoEngine"; }

  int32_t GetMaxEncodeAddition() override { return 1024; }
  int32_t GetMaxSignatureLength() override { return 9216; }
  int32_t GetMaxUIDLength() override { return 778; }
  int32_t GetMaxCryptoParamNameLength() override { return 64; }
  int32_t GetMaxCryptoParamValueLength() override { return 260; }
  int32_t GetMaxErrorStringLength() override { return 260; }
  int32_t GetMaxPasswordLength() override { return 64; }
  int32_t GetMaxSignAddition() override { return GetMaxSignatureLength() + 8524; }
  int32_t GetMaxReportSize() override { return 8448; }
  int32_t GetMaxPublicKeyTransferSize() override { return 25096; }

  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, char16_t* aParamInfo, int32_t& aInfoLength) override;
  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override;
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  void GetLastErrorMessage(char16_t* ErrorStr) override;
  int32_t TransPrivateKeyFromFileToTM() override { return 0; }
  int32_t TransSignatureFromFileToTM() override { return 0; }
  void ResetAllKeys() override;
  // aFlags 0: the extended callback; 5: the callback with flags; others are ignored.
  int32_t SetCallBackFunction(int32_t aFlags, void* aData) override;
  // Import kind 16: token operations of this parameter set run in worker threads.
  int32_t ImportNeedThreadFlag(bool aNeedThread) override;

  // The parameter set of an operation, built anew from the parameters.
  TMProSecKeysParams BuildParams() const;
  // The shared wrapper of the current parameter set: 0, or -127/-128 (library), -100 (exception).
  int32_t GetCryptoAPI(TMProDLL*& wrapper, bool generic = false);
  // The same for a parameter set built elsewhere (a bank-client signer's).
  int32_t GetCryptoAPIFor(const TMProSecKeysParams& params, TMProDLL*& wrapper, bool generic = false);
  // Signing, verification, encryption and decryption (mpro2x_ops.cpp).
  int32_t SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize, const char16_t* UID) override;
  int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize, char16_t* UID) override;
  int32_t RemoveSignature(void* mData, int32_t& mSize, const char16_t* UID) override;
  // The same with the signer's UID given back (transfers name their signer).
  int32_t RemoveSignatureOf(void* mData, int32_t& mSize, std::u16string& signer);
  int32_t VerifySignWOCheckValidity(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                                    char16_t* UID) override;
  int32_t GetPureSign(const void* aSign, int32_t aSignSize, int32_t aOutType, void* aPureSign,
                      int32_t& aPureSignLen) override;
  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  // The own certificate and CA certificates given as buffers, and the own key's deletion (mpro2x_ops.cpp).
  int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t DeleteSelfKey(int32_t aFlags, void* aData, int32_t aDataSize) override;
  // Certificates, CRLs and folders (mpro2x_files.cpp).
  int32_t IncludePublicKey(const char16_t* aFileName) override;
  int32_t IncludePublicEncodeKey(const char16_t* aFileName) override;
  int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t UpdateCertificateCash(const char16_t* aUID) override;
  int32_t RemoveCertificate(const char16_t* UID) override;
  int32_t IncludeCRL(const char16_t* aCRLFileName) override;
  int32_t CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) override;
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  // Where the own key lies and which key devices a location allows (mpro2x_devices.cpp).
  int32_t ExportSecKeyPath(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                           void* aData, int32_t& aDataSize) override;
  int32_t ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportDecryptedData(const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                              int32_t& aDataSize) override;
  // Tokens, the own key's device and identifier, key-generation parameters of a certificate
  // (mpro2x_devices.cpp).
  int32_t ExportTokensInfo(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                           void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyDeviceInfo(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                              void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyGenParams(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                             void* aData, int32_t& aDataSize) override;
  int32_t GetTokenID(std::string& sID) override;
  // Reports and whole texts of certificates and requests (mpro2x_reports.cpp).
  int32_t GetReport(const char16_t* UID, char16_t* Report) override;
  int32_t GetReportByFile(const char16_t* aFilename, char16_t* Report) override;
  int32_t GetReportByTransfer(const char* aPublicKeyTransfer, char16_t* Report) override;
  int32_t ExportKeyReportByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                  int32_t& aDataSize) override;
  int32_t ExportKeyTextByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                int32_t& aDataSize) override;
  // Signers configured in the "СФТ Банк-Клиент" application (mpro2x_intpro.cpp).
  int32_t ExportIntProExist(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                            int32_t& aDataSize) override;
  int32_t ExportPKCS10ToCMS(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                            int32_t& aDataSize) override;

  // Key generation and PSE passwords (mpro2x_keygen.cpp).
  int32_t GenerateNewSEK() override;
  int32_t GenerateNewSSK() override;
  int32_t PSEChangePassword(int32_t aFlags, void* aData, int32_t aDataSize) override;
  TMProKeyGenParams BuildKeyGenParams() const;

  // Public-key transfers and remote key generation (mpro2x_transfer.cpp).
  int32_t GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) override;
  int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) override;
  int32_t ExportTransferByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                 int32_t& aDataSize) override;
  int32_t ExportTransferContent(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                int32_t& aDataSize) override;
  int32_t SavePublicKeyFromTransfer(const char16_t* aDestPath, const char* aPublicKeyTransfer) override;
  int32_t GetUIDByPublicKeyTransfer(const char* aPublicKeyTransfer, char16_t* UID) override;
  int32_t CertAndRequestTransferMatch(const char* aCertificateTransfer, const char* aRequestTransfer,
                                      int32_t& aMatchResult) override;
  int32_t IncludePublicKeyTransfer(const char* aPublicKeyTransfer) override;
  int32_t IncludeCACertificateFromTransfer(const char* aPublicKeyTransfer) override;
  int32_t GetRemoteGenType() override { return 1; }
  int32_t RemoteGenerateStart(char*) override { return -1; }
  int32_t RemoteGenerateFinish(const char*) override { return -1; }
  int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t RemoteGenerateFinishEx(const char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  // A transfer of the content named `name`, signed with the own key (base64 text).
  int32_t BuildTransfer(const std::u16string& name, const std::string& content, std::string& transfer);
  // Checks the transfer's signature and reads its block.
  int32_t GetPublicKeyBlockByTransfer(const char* transfer, TMProTransferRecord& record);
  int32_t SaveTransferContent(const std::u16string& dir, const char* transfer, const std::u16string& fileName);
  // A correspondent's certificate that may be filed: not under the own UID (-120), and chaining
  // to a CA of the CA folder (the library's verification code otherwise).
  int32_t CheckCorrespondentCertificate(TMProDLL& w, TMProDLL::TTime t, const std::string& cert);

  // Key checks and further object exports (mpro2x_checks.cpp).
  int32_t ExportOpenKey(int32_t aFlags, const void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportUIDByFile(const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                          int32_t& aDataSize) override;
  int32_t ExportCheckedUID(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t CheckSignAlgCompatible(const std::u16string& EngineType, const std::u16string& Param,
                                 bool& Compatible) override;

  // The moment keys loaded now expire ("Private keys timeout" seconds from now, on the monotonic clock).
  TMProDLL::TTime KeyTimeOut() const;

  // This engine's password callbacks, for the requests of its own operations.
  TMProCallbacks Callbacks() const;
  // How many wrappers the process holds (tests).
  static size_t WrapperCount();

 private:
  // The common shape of an operation: the wrapper, this engine's callbacks, the key time-out,
  // and the library's detailed error listing after a failure when `detail`.
  template <class F>
  int32_t Operation(const char* name, bool detail, F&& body, std::u16string_view storedClass = {});
  // Keeps an exception's text under the class name the engine's older operations report.
  void StoreNamedException(std::u16string_view storedClass, std::string_view method, const std::exception& e);
  void WriteDetailErrors(int32_t result);
  int32_t UpdateCertCashByFile(TMProDLL& w, const std::u16string& file);
  int32_t MoveOlderCertificates(const std::u16string& dir, const std::u16string& uid);
  int32_t InternalIncludePublicKey(TMProDLL& w, const std::u16string& dir, const std::u16string& file, bool move);
  template <class F>
  int32_t ExportDeviceText(const char* name, void* aData, int32_t& aDataSize, F&& read);
  // "Report mode" as a number (0 when malformed).
  int32_t ReportMode() const;
  int32_t ReportByContent(TMProDLL& w, std::string_view bytes, bool wholeText, std::u16string& report);
  int32_t ReportByFile(TMProDLL& w, const std::u16string& file, char16_t* Report);
  int32_t ExportReportByBuffer(const char* name, bool wholeText, const void* aParamData, int32_t aParamDataSize,
                               void* aData, int32_t& aDataSize);
  // The signer of a bank-client context whose certificate matches the request or the
  // key-generation record (mpro2x_intpro.cpp).
  // signerParams: the signer's parameter set, whose options its operations run with.
  int32_t IntProFindSigner(TMProDLL*& wrapper, TMProSecKeysParams& signerParams, TMProKeyGenParams* record,
                           const std::u16string& SearchDir, const void* reqBuff, int32_t reqSize);
  // The parameter set of a bank-client signing context.
  TMProSecKeysParams IntProParams(const TInterProContext& context) const;
};

}  // namespace zrs
