// mpro_token_info: which tokens are plugged in, which device holds the own key, the identifier
// of that token, and the key-generation parameters that reproduce a certificate's subject.
#include <ctime>
#include <string>
#include <vector>

#include "framework/crtinfo.h"
#include "framework/rgen_util.h"
#include "framework/rw_sync.h"
#include "framework/scard_info.h"
#include "mpro_h.h"
#include "platform/text.h"

namespace zrs {

namespace {

// One field of a token record: UTF-8, then URL-encoded, so that neither "," nor ";" can occur.
std::string Field(std::string_view utf8) { return UrlEncodeText(utf8); }
std::string FieldCp1251(const std::string& text) { return Field(plat::Utf16ToUtf8(plat::Cp1251ToUtf16(text))); }

std::string Record(const std::string& serial, const std::string& type, const std::string& name,
                   const std::string& path, int32_t slot, const std::string& reader) {
  return serial + "," + type + "," + name + "," + path + "," + std::to_string(slot) + "," + reader + ";";
}

}  // namespace

std::u16string StampCommonName(std::u16string_view commonName) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, " (%02d-%02d-%04d %02d-%02d-%02d)", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return StripTimeStampSuffix(commonName) + plat::Utf8ToUtf16(stamp);
}

int32_t TMProDLL::GetTokensInfo(std::string& sInfo, int32_t& iCode, const std::string& SerialNo) {
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  EnsureInitialized();
  sInfo.clear();
  TSCardList list(f.Module());
  if (!list.ReadSlotsInfo(iCode)) {
    Log(u"ReadSlotsInfo ERROR " + plat::DecimalText(iCode));
    return -129;
  }
  const std::string wanted = NormalizeTokenSerial(SerialNo);
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TSCard& card = list.Items(i);
    if (!SerialNo.empty() && NormalizeTokenSerial(card.SerialNo()) != wanted) continue;
    sInfo += Record(FieldCp1251(card.SerialNo()), FieldCp1251(card.DeviceType()), FieldCp1251(card.DeviceName()),
                    FieldCp1251(card.DevicePath()), card.SlotID(), FieldCp1251(card.ReaderName()));
  }
  return 0;
}

int32_t TMProDLL::GetKeyDeviceInfo(std::string& sInfo, int32_t& iCode) {
  const TMProSecKeysParams p = Params();
  if (!p.TokenPrefix.empty()) {
    std::string id;
    if (int32_t r = GetTokenID(id)) return r;
    return GetTokensInfo(sInfo, iCode, id);
  }
  const std::string location = Field(plat::Utf16ToUtf8(p.IniSecDir));
  sInfo = Record("", "DISK", location, location, 0, "DISK");
  return 0;
}

int32_t TMProDLL::GetTokenID(std::string& sID) {
  sID.clear();
  if (Params().TokenPrefix.empty()) return 0;
  int32_t r;
  {
    Log(u"Try MesproCache.BeginRead. GetTokenID");
    TReadLock lock(MesproCache);
    Log(u"MesproCache.BeginRead. GetTokenID");
    ZRS_OUTSIDE_CALL(MPro(), ClearLastTokenError);
    EnsureInitialized();
    r = RepaireCryptoParamsForContext(true);
    if (r == 0) r = IGetTokenID(GetKeyLocation(), sID);
  }
  Log(u"MesproCache.EndRead. GetTokenID");
  if (r != 0) Log(u"GetTokenID Error " + plat::DecimalText(r));
  return r;
}

int32_t TMProDLL::GetCertKeyGenParams(const void* CertBuf, int32_t CertLen,
                                      const std::vector<std::pair<std::string, std::u16string>>& ParamNames,
                                      std::string& sInfo) {
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  EnsureInitialized();
  sInfo.clear();
  MP_CERT_CTX* ctx = ZRS_OUTSIDE_CALL(f, MP_GetCertificateContext, MP_ID_BUFFER, CertBuf, CertLen);
  if (!ctx) return ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
  void* name = nullptr;
  int32_t length = 0;
  int32_t r = ZRS_OUTSIDE_CALL(f, MP_GetCertificateContextParam, ctx, MP_CTX_SUBJECT_NAME, 0, nullptr, &name, &length);
  if (r == 0) {
    const int32_t count = ZRS_OUTSIDE_CALL(f, GetX509NameAttributeNumber, name, length);
    r = ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
    const bool uidIsCN = Params().UIDType != u"SN";
    for (int32_t i = 0; r == 0 && i < count; ++i) {
      char* oid = ZRS_OUTSIDE_CALL(f, GetX509NameAttributeOID, name, length, i);
      char* value = oid ? ZRS_OUTSIDE_CALL(f, GetX509NameAttributeValue, name, length, i) : nullptr;
      if (!oid || !value) {
        r = ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
        if (r == 0) r = MP_E_NULL_PARAM;
      } else {
        for (const auto& [paramOid, paramName] : ParamNames) {
          if (paramOid != oid) continue;
          std::u16string v = plat::Utf8ToUtf16(value);
          if (uidIsCN && paramOid == "2.5.4.3") v = StampCommonName(v);
          sInfo += plat::Utf16ToUtf8(paramName + u"=" + ReportValue(v) + u"\r\n");
          break;
        }
      }
      if (oid) ZRS_OUTSIDE_CALL(f, FreeBuffer, oid);
      if (value) ZRS_OUTSIDE_CALL(f, FreeBuffer, value);
    }
    ZRS_OUTSIDE_CALL(f, FreeBuffer, name);
  }
  ZRS_OUTSIDE_CALL(f, MP_FreeCertificateContext, ctx);
  if (r != 0) sInfo.clear();
  return r;
}

}  // namespace zrs
