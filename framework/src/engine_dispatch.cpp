// The two generic entry points of every engine: Import passes something into the engine,
// ExportObject asks it for something. The key selects one virtual operation; keys without an
// operation answer -1. Exceptions pass through: the operations and the export layer catch them.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework/crypto_engine.h"
#include "framework/debug_log.h"
#include "framework/engine_types.h"
#include "framework/rgen_util.h"
#include "platform/text.h"

namespace zrs {

int32_t TCryptoEngine::Import(int32_t aDataType, int32_t aFlags, void* aData, int32_t aDataSize) {
  // Keys that carry a text (2, 4, 6, 7, 8, 10): it ends at its first zero within the size the
  // caller states (a null pointer is an empty text, size 0 reads to the zero, a negative size
  // raises).
  auto text16 = [&] { return std::u16string(ParamText16(aData, aDataSize)); };
  auto text8 = [&] { return std::string(ParamText(aData, aDataSize)); };
  switch (aDataType) {
    case 1: return IncludePKBuffer(aFlags, aData, aDataSize);
    case 2: return IncludePublicKey(text16().c_str());
    case 3: return IncludePublicEncodeKeyBuffer(aFlags, aData, aDataSize);
    case 4: return IncludePublicEncodeKey(text16().c_str());
    case 5: return IncludeCABuffer(aFlags, aData, aDataSize);
    case 6: {  // a file name, as the engines read it
      if (!aData) return IncludeCAFile(aFlags, nullptr);
      std::u16string name = text16();
      return IncludeCAFile(aFlags, name.data());
    }
    case 7: return IncludePublicKeyTransfer(text8().c_str());
    case 8: return IncludeCACertificateFromTransfer(text8().c_str());
    case 9: return IncludeCRLBuffer(aFlags, aData, aDataSize);
    case 10: return IncludeCRL(text16().c_str());
    case 11: return IncludePKBufferCashOnly(aFlags, aData, aDataSize);
    case 12: return IncludeCAKeyBufferCashOnly(aFlags, aData, aDataSize);
    case 13: return IncludeSelfPKBufferCashOnly(aFlags, aData, aDataSize);
    case 14: return ImportTokenLogoutFlag();
    case 15: return SetCallBackFunction(aFlags, aData);
    case 16: return ImportNeedThreadFlag(aFlags == 1);
    case 17: return DeleteSelfKey(aFlags, aData, aDataSize);
    case 18: return SetDelKeyRequestFunc(aFlags, aData);
    case 19: return SetWindowHandle(aFlags, aData);
    case 20: return SetShowInfoCallBackFunction(aFlags, aData);
    case 21: return PSEChangePassword(aFlags, aData, aDataSize);
    case 22: return InstallCert(aFlags, aData, aDataSize);
    case 23: return IncludeCRLCaсheOnly(aFlags, aData, aDataSize);
    case 24: return ImportINNLEFlag(aFlags);
    default: return kNotSupported;
  }
}

int32_t TCryptoEngine::ExportObject(int32_t aDataType, const void* aParamData, int32_t aParamDataSize,
                                    int32_t aFlags, void* aData, int32_t& aDataSize) {
  const void* p = aParamData;
  const int32_t ps = aParamDataSize;
  switch (aDataType) {
    // Shape A: aFlags, aData, aDataSize.
    case 4: return ExportCrlsReport(aFlags, aData, aDataSize);
    case 8: return ExportRG_WO_dir_support(aFlags, aData, aDataSize);
    case 11: return ExportRequestForNewKey(aFlags, aData, aDataSize);
    case 12: return ExportSelfOpenKeyPresenFlag(aFlags, aData, aDataSize);
    case 13: return ExportCashOpenKeySupport(aFlags, aData, aDataSize);
    case 17: return ExportParamCheckRes(aFlags, aData, aDataSize);
    case 20: return ExportCheckedUID(aFlags, aData, aDataSize);
    case 21: return ExportCheckDeviceList(aFlags, aData, aDataSize);
    // Shape B: aFlags, aParamData, aData, aDataSize.
    // The engines read these texts to their zero: a caller's size bounds them first (a text not
    // ended within its size would be read past its buffer; a negative size raises).
    case 1:
    case 5: {
      const std::u16string text(ParamText16(p, ps));
      const void* bounded = p ? text.c_str() : nullptr;
      return aDataType == 1 ? ExportOpenKey(aFlags, bounded, aData, aDataSize)
                            : ExportCrlReportByFile(aFlags, bounded, aData, aDataSize);
    }
    // Shape C: aFlags, aParamData, aParamDataSize, aData, aDataSize.
    case 6: return ExportTransferContent(aFlags, p, ps, aData, aDataSize);
    case 7: return ExportCertUIDBySign(aFlags, p, ps, aData, aDataSize);
    case 10: return ExportSignerDeviceName(aFlags, p, ps, aData, aDataSize);
    case 14: return ExportKeyReportByBuffer(aFlags, p, ps, aData, aDataSize);
    case 15: return ExportSignReportByBuffer(aFlags, p, ps, aData, aDataSize);
    case 16: return ExportTransferByBuffer(aFlags, p, ps, aData, aDataSize);
    case 41: return ExportKeyTextByBuffer(aFlags, p, ps, aData, aDataSize);
    case 54: return ExportCertIssuerName(aFlags, p, ps, aData, aDataSize);
    case 55: return ExportCertName(aFlags, p, ps, aData, aDataSize);
    case 56: return ExportCrlReportByBuffer(aFlags, p, ps, aData, aDataSize);
    case 57: return ExportPKCS7Content(aFlags, p, ps, aData, aDataSize);
    case 58: return ExportAlgSupport(aFlags, p, ps, aData, aDataSize);
    case 59: return ExportPKCS10ToCMS(aFlags, p, ps, aData, aDataSize);
    case 60: return ExportIntProExist(aFlags, p, ps, aData, aDataSize);
    case 61: return ExportSignData(aFlags, p, ps, aData, aDataSize);
    case 62: return FindContainer(aFlags, p, ps, aData, aDataSize);
    case 63: return ExportVerifySign(aFlags, p, ps, aData, aDataSize);
    case 64: return ExportVerifyPureSign(aFlags, p, ps, aData, aDataSize);
    // Shape D: aParamData, aParamDataSize, aFlags, aData, aDataSize.
    case 19: return ExportCertificateFromSign(p, ps, aFlags, aData, aDataSize);
    case 22: return ExportDecryptedData(p, ps, aFlags, aData, aDataSize);
    case 25: return ExportUIDByFile(p, ps, aFlags, aData, aDataSize);
    case 28: return ExportOTPCertificate(p, ps, aFlags, aData, aDataSize);
    case 29: return ReplaceOTPSignCertData(p, ps, aFlags, aData, aDataSize);
    case 30: return ExportOTPSignReport(p, ps, aFlags, aData, aDataSize);
    case 42: return PureSignData(p, ps, aFlags, aData, aDataSize);
    case 53: return InstallSelfCertAndKey(p, ps, aFlags, aData, aDataSize);
    // Shape E: the key itself, aParamData, aParamDataSize, aFlags, aData, aDataSize.
    case 35: return ExportTokenSerialList(aDataType, p, ps, aFlags, aData, aDataSize);
    case 36: return ExportTokensInfo(aDataType, p, ps, aFlags, aData, aDataSize);
    case 37: return ExportSecKeyPath(aDataType, p, ps, aFlags, aData, aDataSize);
    case 38: return ExportKeyDeviceInfo(aDataType, p, ps, aFlags, aData, aDataSize);
    case 39: return ExportKeyGenParams(aDataType, p, ps, aFlags, aData, aDataSize);
    case 40: return ExportTokenNameList(aDataType, p, ps, aFlags, aData, aDataSize);
    case 43: return ExportContainerNamesList(aDataType, p, ps, aFlags, aData, aDataSize);
    case 44: return ExportCertificatesFromContainer(aDataType, p, ps, aFlags, aData, aDataSize);
    case 45: return SelectCertificate(aDataType, p, ps, aFlags, aData, aDataSize);
    case 46: return ExportFromPFX(aDataType, p, ps, aFlags, aData, aDataSize);
    case 47: return ExportKeyName(aDataType, p, ps, aFlags, aData, aDataSize);
    case 48: return ExportProvVersion(aDataType, p, ps, aFlags, aData, aDataSize);
    case 49: return ExportKeyNewPassword(aDataType, p, ps, aFlags, aData, aDataSize);
    case 50: return GetPKeyAlgOID(aDataType, p, ps, aFlags, aData, aDataSize);
    case 51: return ExportTokenMechanismInfo(aDataType, p, ps, aFlags, aData, aDataSize);
    case 101:
    case 102:
    case 103: return ETokenReport(aDataType, p, ps, aFlags, aData, aDataSize);
    case 201: return OpenSSLSignData(aDataType, p, ps, aFlags, aData, aDataSize);
    // Shape F: the capacity only; nothing is written back.
    case 26: return ExportRandomBuffer(aData, aDataSize);
    // Handled here for every engine.
    case 27: return ExportEngineTypeCompatibility(p, ps, aFlags, aData, aDataSize);
    case 33: return ExportTokenID(aData, aDataSize);
    default: return kNotSupported;
  }
}

int32_t TCryptoEngine::ExportEngineTypeCompatibility(const void* aParamData, int32_t aParamDataSize,
                                                     int32_t aFlags, void* aData, int32_t& aDataSize) {
  constexpr int32_t kResultSize = 4;
  if (auto done = CheckOutCapacity(kNotSupported, kResultSize, aData, aDataSize)) return *done;
  // aFlags counts the engine types from 0.
  std::u16string name(GetEngineTypeName(static_cast<int64_t>(aFlags) + 1));
  std::u16string param(ParamText16(aParamData, aParamDataSize));
  bool compatible = false;
  int32_t rc = CheckSignAlgCompatible(name, param, compatible);
  if (rc == 0) {
    const int32_t value = compatible ? 1 : 0;
    int32_t capacity = aDataSize;  // the caller's size stays as it came
    rc = CopyToOutBuffer(kNotSupported, &value, sizeof value, aData, &capacity);
  }
  return rc;
}

int32_t TCryptoEngine::ExportTokenID(void* aData, int32_t& aDataSize) {
  std::string id;
  int32_t rc = GetTokenID(id);
  if (rc != 0) {
    CryptDebugOut(u"ExportTokenID - Error " + plat::DecimalText(rc));
    return rc;
  }
  CryptDebugOut(u"ExportTokenID - ID=" + plat::Cp1251ToUtf16(id));
  return CopyToOutBuffer(kNotSupported, id.data(), id.size(), aData, &aDataSize);
}

int32_t TCryptoEngine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  // The UID buffer holds GetMaxUIDLength characters and the terminating zero.
  const int64_t maxUID = GetMaxUIDLength();
  const int64_t needed = (maxUID + 1) * static_cast<int64_t>(sizeof(char16_t));
  if (auto done = CheckOutCapacity(kNotSupported, needed, aData, aDataSize)) return *done;
  auto* uidBuffer = static_cast<char16_t*>(aData);
  const size_t capacity = static_cast<size_t>(aDataSize) / sizeof(char16_t);
  size_t len = 0;
  while (len < capacity && uidBuffer[len] != 0) ++len;
  if (len == capacity) return kNotSupported;  // no terminating zero inside the caller's buffer
  std::u16string uid(uidBuffer, len);

  static constexpr char kProbe[] = "Data for sign to check secret key ready";
  constexpr int32_t kProbeSize = sizeof(kProbe) - 1;  // 39 bytes, no terminating zero
  std::vector<unsigned char> sign(static_cast<size_t>(std::max(GetMaxSignatureLength(), 0)));
  int32_t signSize = static_cast<int32_t>(sign.size());
  int32_t rc = SignData(kProbe, kProbeSize, sign.data(), signSize, uid.c_str());
  if (rc != 0) return rc;
  signSize = std::clamp<int32_t>(signSize, 0, static_cast<int32_t>(sign.size()));

  ClearOutText(uidBuffer);  // the verifier fills an empty UID with the signer's
  rc = VerifyData(kProbe, kProbeSize, sign.data(), signSize, uidBuffer);
  if (rc == 0) {
    len = 0;
    while (len < capacity && uidBuffer[len] != 0) ++len;
    aDataSize = static_cast<int32_t>(len * sizeof(char16_t));
  }
  return rc;
}

}  // namespace zrs
