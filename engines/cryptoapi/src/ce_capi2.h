#pragma once
// ce_capi2: TCryptoAPI20Engine, the engine object of "Ms Crypto API 2.0". It holds the engine's
// 50 parameters and finds the shared CryptoAPI wrapper for them.
#include <cstdint>
#include <functional>
#include <string>

#include "capi2_h.h"
#include "framework/crypto_engine.h"
#include "framework/text_trim.h"

namespace zrs {

// Result codes of the engine that its own code names.
enum : int32_t {
  kCapiBadParams = 2,
  kCapiException = 3,
  kCapiProviderNotFound = 9,
  kCapiBadTimeOut = 19,
  kCapiNoUIDLocation = 20,
  kCapiNullPointer = 23,
  kCapiUIDNotRead = 31,
  kCapiNoParamNumber = 61,
  kCapiNoAdvapi32 = 62,
  kCapiNoCrypt32 = 63,
  kCapiMissingFunctions = 64,
};

// Internal numbers of the parameters (the public number minus 1).
enum TCapiParam : int32_t {
  cpProvider = 0,
  cpUserUID = 1,
  cpUserCertFile = 2,
  cpCADir = 3,
  cpAbonentDir = 4,
  cpHashAlg = 5,
  cpEncryptAlg = 6,
  cpEncryptForUID = 7,
  cpKeyRequestTimeOut = 8,
  cpLastOperationTimeOut = 9,
  cpUIDLocation = 21,
  cpContainerNameLocation = 22,
  cpCRLDir = 23,
  cpIncludeSignerCert = 26,
  cpCashMethod = 28,
  cpUseHardwareDigest = 33,
  cpVerifyCertOnSign = 35,
  cpTokenID = 45,
  cpParamCount = 50,
};

// "CN" and the other short names of a UID location become their OIDs; others stay as they are.
std::u16string UIDLocationToOID(std::u16string_view aLocation);
// The text of a result code from the engine's table; empty when the code has none.
std::u16string CapiErrorText(int32_t aCode);

class TCryptoAPI20Engine : public TCryptoEngine {
 public:
  TCryptoAPI20Engine();
  std::u16string ClassName() const override { return u"TCryptoAPI20Engine"; }

  // Every parameter is read here, so that a subclass can hide or fix some.
  virtual void ReadEngineParam(int32_t N, std::u16string& Value);
  virtual void StoreIncludeSignerCert(const std::u16string& Value);
  std::u16string EngineParam(int32_t N) {
    std::u16string v;
    ReadEngineParam(N, v);
    return v;
  }

  // The shared wrapper for the current parameters: 0 and DLL set, or a result code.
  int32_t GetCryptoAPI(bool bCheckValidity, TCryptoAPI20_DLL*& DLL, bool bProviderOnly);

  int32_t GetMaxEncodeAddition() override { return 5120; }
  int32_t GetMaxSignatureLength() override { return 8192; }
  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override;
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, char16_t* aParamInfo, int32_t& aInfoLength) override;
  // The installed providers' names joined by CR LF; false when the provider list cannot be read.
  bool ReadProviderListText(std::u16string& text);

  // Messages (engine_core_ops).
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  void ResetAllKeys() override;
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
  int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID) override;
  // Signs the buffer in place as an attached PKCS#7 message; it has room for aBufSizeTotal bytes.
  int32_t InternalAddSign(void* mData, int32_t& mSize, int32_t aInfoType, bool bShowInfo, bool bInstallCert,
                          bool bIncludeCert, int32_t aBufSizeTotal);
  int32_t InstallCertsInMyStore(const char16_t* aEKUoids) override;
  int32_t GetMaxSignAddition() override { return GetMaxSignatureLength() + 1024; }
  int32_t SaveSignedDataToFile(const void* DataPtr, int32_t DataSize, const void* SignPtr, int32_t SignSize,
                               const char16_t* FileName) override;
  int32_t CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) override;
  int32_t CheckSignAlgCompatible(const std::u16string& EngineType, const std::u16string& Param,
                                 bool& Compatible) override;
  int32_t RegisterOIDInfo(const std::u16string& aOID, const std::u16string& aOIDName) override;
  int32_t InternalVerifyPureSign(const void* aCert, int32_t aCertSize, const void* aData, int32_t aDataSize,
                                 const void* aSign, int32_t aSignSize, char16_t* UID, int32_t VerifyFlags);
  int32_t IncludePublicEncodeKey(const char16_t* aFileName) override { return IncludePublicKey(aFileName); }
  int32_t TransPrivateKeyFromFileToTM() override { return kCapiException; }
  int32_t TransSignatureFromFileToTM() override { return kCapiException; }

  int32_t FLastTokenError = 0;

 private:
  int32_t ReadTimeOuts(TCryptoAPI20_DLL& dll);
};

// Frees every cached wrapper; runs when the library is unloaded.
void FreeCryptoAPICache();
// Runs f for every cached wrapper, in cache order, under the cache lock.
void ForEachCachedWrapper(const std::function<void(TCryptoAPI20_DLL&)>& f);
// Wrappers in the cache (for tests of the sharing rules).
size_t CryptoAPICacheSize();

}  // namespace zrs
