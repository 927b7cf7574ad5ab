#pragma once
// ce_ccm3x: TCryptoCom3xEngine, the engine object of "CryptoCom 32x". Its state is its 30
// parameters; keys and caches live in the shared wrappers of the process-wide registry.
#include <string>

#include "ccm3x_dll.h"
#include "framework/crypto_engine.h"
#include "platform/outside_library.h"
#include "platform/text.h"
#include "framework/text_trim.h"

namespace zrs {

// The device name, slot and serial of a "Key Device" text ("ETOKEN1_serial", "DISK").
struct TKeyDevice {
  std::string device;
  int32_t slot = -1;
  std::string serial;
};
TKeyDevice ParseKeyDevice(std::u16string_view text);

class TCryptoCom3xEngine : public TCryptoEngine {
 public:
  TCryptoCom3xEngine();
  std::u16string ClassName() const override { return u"TCryptoCom3xEngine"; }

  int32_t FillUserParam(TCCom3x_UserParam& up) const;
  int32_t FillKeyGenParam(TCCom3x_KeyGenParam& kg) const;
  int32_t GetCryptoAPI(const TCCom3x_UserParam& up, TCCom3x_DLL*& dll, bool fake);

  int32_t GetMaxEncodeAddition() override { return 29451; }
  int32_t GetMaxSignatureLength() override { return 337; }
  int32_t GetMaxUIDLength() override { return 255; }
  int32_t GetMaxSignAddition() override { return 341; }
  int32_t GetMaxReportSize() override { return 2048; }
  int32_t GetMaxPublicKeyTransferSize() override { return 3562; }
  int32_t GetRemoteGenType() override { return 0; }
  int32_t GetMaxAdditionEx(const char16_t* aUIDs) override;
  int32_t GetMaxMultiEncodeAddition(int32_t aUserCount) override { return 291 * aUserCount + 351; }

  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override;
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, char16_t* aParamInfo, int32_t& aInfoLength) override;
  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  void ResetAllKeys() override;

  int32_t SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize, const char16_t* UID) override;
  int32_t VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;
  int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t RemoveSignature(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t GetPureSign(const void* aSign, int32_t aSignSize, int32_t aOutType, void* aPureSign,
                      int32_t& aPureSignLen) override;
  int32_t HashData(const void* aBuffer, int32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                   int32_t& aHashSize) override;
  int32_t SaveSignedDataToFile(const void*, int32_t, const void*, int32_t, const char16_t*) override { return -27; }

  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;

  int32_t GenerateNewSSK() override;
  int32_t GenerateNewSEK() override { return GenerateNewSSK(); }
  int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) override;

  int32_t IncludePublicKey(const char16_t* aFileName) override;
  int32_t IncludePublicEncodeKey(const char16_t* aFileName) override { return IncludePublicKey(aFileName); }
  int32_t IncludePKBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t RemoveCertificate(const char16_t* UID) override;
  int32_t UpdateCertificateCash(const char16_t* aUID) override;
  int32_t GetReport(const char16_t* UID, char16_t* Report) override;
  int32_t GetReportByFile(const char16_t* aFilename, char16_t* Report) override;

  int32_t ExportOpenKey(int32_t aFlags, const void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyReportByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                  int32_t& aDataSize) override;
  int32_t ExportParamCheckRes(int32_t aFlags, void* aData, int32_t& aDataSize) override;

  int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t ImportTokenLogoutFlag() override;
  int32_t SetCallBackFunction(int32_t aFlags, void* aData) override;

  // Public-key transfers and remote key renewal.
  int32_t GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) override;
  int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) override;
  int32_t GetUIDByPublicKeyTransfer(const char* aPublicKeyTransfer, char16_t* UID) override;
  int32_t GetReportByTransfer(const char* aPublicKeyTransfer, char16_t* Report) override;
  int32_t IncludePublicKeyTransfer(const char* aPublicKeyTransfer) override;
  int32_t SavePublicKeyFromTransfer(const char16_t* aDestPath, const char* aPublicKeyTransfer) override;
  int32_t CertAndRequestTransferMatch(const char* aCertificateTransfer, const char* aRequestTransfer,
                                      int32_t& aMatchResult) override;
  int32_t RemoteGenerateStart(char* aPublicKeyTransfer) override;
  int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t RemoteGenerateFinish(const char* aPublicKeyTransfer) override;
  int32_t RemoteGenerateFinishEx(const char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t ExportTransferContent(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                int32_t& aDataSize) override;
  int32_t ExportTransferByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                 int32_t& aDataSize) override;

  // Tokens and key paths.
  int32_t GetTokenID(std::string& sID) override;
  int32_t ExportTokensInfo(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                           void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyDeviceInfo(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                              void* aData, int32_t& aDataSize) override;
  int32_t ExportSecKeyPath(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                           void* aData, int32_t& aDataSize) override;
  int32_t DeleteSelfKey(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t ETokenReport(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                       void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyGenParams(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                             void* aData, int32_t& aDataSize) override;
  int32_t CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) override;

 private:
  int32_t PrepareTransferByBuffer(const std::string& file, char* out, const std::string& uid);
  // Verifies a transfer with its signer's cached key and opens its block.
  int32_t GetPublicKeyBlockByTransfer(const char* transfer, std::string& file, std::string& uid);
  int32_t InternalRemoteGenerateStart(char* out, const std::string& newUID, bool takeSubject);
  int32_t SaveNewPKeyFile(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const std::string& file);
  // Parameters, the wrapper, then the call; a library exception becomes -2 with its text.
  template <class F>
  int32_t WithWrapper(const char* op, F&& body);
  int32_t IncludeBuffer(const void* data, int32_t size, bool save);
};

template <class F>
inline int32_t TCryptoCom3xEngine::WithWrapper(const char* op, F&& body) {
  try {
    TCCom3x_UserParam up;
    if (int32_t r = FillUserParam(up)) return r;
    TCCom3x_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(up, dll, false)) return r;
    return body(*dll, up);
  } catch (const plat::TOutsideCallError& e) {
    StoreExceptionInfo(plat::Utf8ToUtf16(op), u"EOutsideCallError", plat::Utf8ToUtf16(e.what()));
    return -2;
  } catch (const std::exception& e) {
    StoreExceptionInfo(plat::Utf8ToUtf16(op), e);
    return -2;
  }
}

// The owner's UID and public-key file of a transfer's signed 1440-byte block.
int32_t ReadPublicKeyBlock(const uint8_t* block, size_t size, std::string& file, std::string& uid);

}  // namespace zrs
