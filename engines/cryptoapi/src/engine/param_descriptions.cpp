// param_descriptions: TCryptoAPI20Engine::GetParamInfo — the kind and the allowed values of each
// of the engine's 50 parameters, for callers that build a parameter editor.
#include <string>
#include <vector>

#include "algorithm_names.h"
#include "ce_capi2.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "provider_names.h"
#include "platform/text.h"

namespace zrs {

namespace {

enum TParamKind : int32_t {
  pkRange = 1,
  pkText = 2,
  pkSwitch = 3,
  pkUID = 4,
  pkFixedList = 6,
  pkProviderList = 7,
  pkMultiList = 8,
  pkFile = 10,
  pkFolder = 11,
};

// What a parameter's description comes from besides its fixed text.
enum class TInfoSource { Fixed, Providers, OIDGroup };

struct TParamInfoDef {
  int32_t kind;
  const char16_t* info;  // the text, or the fallback when the source gives nothing
  TInfoSource source = TInfoSource::Fixed;
  uint32_t group = 0;
  int32_t fallbackKind = 0;
};

constexpr const char16_t* kBuiltInProviders =
    u"Crypto-Pro Cryptographic Service Provider\r\nMicrosoft Base Cryptographic Provider v1.0\r\n"
    u"Microsoft Enhanced Cryptographic Provider v1.0\r\nMicrosoft Strong Cryptographic Provider\r\n"
    u"Dekart RSA Cryptographic Provider v1.0\r\nAvest CSP Base Demo\r\nAvest CSP Base\r\nAvest CSP\r\n"
    u"Avest CSP Bel\r\nAvest CSP Bel Pro";

const TParamInfoDef kParamInfo[cpParamCount] = {
    {pkProviderList, kBuiltInProviders, TInfoSource::Providers, 0, pkFixedList},  // Crypto Provider
    {pkText, u"255"},                                                               // User UID (Common name)
    {pkFile, u"*.cer"},                                                             // User certificate file
    {pkFolder, u"*.cer"},                                                           // CA certificates dir
    {pkFolder, u"*.cer"},                                                           // Abonents cerificates dir
    {pkProviderList, u"GOST_R3411\r\nSHA1\r\nMD2\r\nMD5", TInfoSource::OIDGroup, kOIDGroupHash, pkFixedList},
    {pkProviderList, u"GOST_28147\r\nRC2CBC\r\nRC4\r\nDESCBC", TInfoSource::OIDGroup, kOIDGroupEncrypt,
     pkFixedList},
    {pkUID, u"255"},              // Encrypt for UID
    {pkRange, u"0..2147483640"},  // Key request time out
    {pkRange, u"0..2147483640"},  // Last operation key time out
    {pkRange, u"0..4096"},        // Key gen - Key Length
    {pkText, u"255"},             // Key gen - Common name
    {pkText, u"255"},             // Key gen - e-mail
    {pkText, u"255"},             // Key gen - Company
    {pkText, u"255"},             // Key gen - Department
    {pkText, u"255"},             // Key gen - City
    {pkText, u"255"},             // Key gen - State
    {pkText, u"2"},               // Key gen - Country/Region
    {pkFile, u"*.req"},           // Key gen - Request filename
    {pkProviderList, u"CP_GOST_R3411_R3410\r\nRSA_MD5RSA\r\nRSA_SHA1RSA\r\nX957_SHA1DSA", TInfoSource::OIDGroup,
     kOIDGroupSign, pkFixedList},
    {pkRange, u"0..2147483640"},                      // Key gen - Expire period
    {pkProviderList, u"SN\r\nCN\r\nS\r\nL\r\nO\r\nOU\r\nE"},  // User UID Location
    {pkProviderList, u"CN\r\nS\r\nL\r\nO\r\nOU\r\nE"},        // Container Name Location
    {pkFolder, u"*.crl"},                                     // CRL dir
    {pkMultiList, u"255", TInfoSource::OIDGroup, kOIDGroupEnhKeyUsage, pkText},  // Key Usage OIDs
    {pkMultiList,
     u"DigitalSignature\r\nNonRepudiation\r\nKeyEncipherment\r\nDataEncipherment\r\nKeyAgreement\r\n"
     u"KeyCertSign\r\nOffLineCrlSign\r\nCrlSign\r\nEncipherOnly"},  // Secret Key Usage Types
    {pkSwitch, u""},      // Include signer cert in sign
    {pkSwitch, u""},      // Key gen - Exportable key
    {pkText, u"255"},     // Secret key cash method
    {pkText, u"255"},     // Key gen - Title
    {pkText, u"13"},      // Key gen - OGRN
    {pkText, u"11"},      // Key gen - SNILS
    {pkText, u"12"},      // Key gen - INN
    {pkRange, u"0..1"},   // Use hardware digest
    {pkText, u"15"},      // Key gen - OGRNIP
    {pkSwitch, u""},      // Verify certificate on sign
    {pkText, u"255"},     // Key gen - Street
    {pkText, u"255"},     // Key gen - FIO
    {pkText, u"255"},     // Key gen - SurName
    {pkText, u"37"},      // Key gen - Request Validity
    {pkText, u"37"},      // Key gen - Request PKey Validity
    {pkText, u"255"},     // Key gen - Request Blank Karty
    {pkText, u"255"},     // Key gen - Request Template Name
    {pkText, u"255"},     // Key gen - GivenName
    {pkText, u"255"},     // Key gen - SMIME Capabilities
    {pkText, u"255"},     // Token ID
    {pkText, u"255"},     // Key gen - Certificate template
    {pkText, u"1024"},    // Key gen - Certificate policies
    {pkText, u"1024"},    // Key gen - Sign tool
    {pkText, u"10"},      // Key gen - INNLE
};

std::u16string JoinLines(const std::vector<std::u16string>& items) {
  std::u16string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i ? u"\r\n" : u"") + items[i];
  return text;
}

}  // namespace

bool TCryptoAPI20Engine::ReadProviderListText(std::u16string& text) {
  TCryptoAPI20_DLL* dll = nullptr;
  if (GetCryptoAPI(false, dll, true) != 0 || !dll) return false;
  if (!dll->FIsLibraryLoaded || !dll->FIsAllFunctionInited || !dll->FProviderHandle) return false;
  TProviderList providers;
  if (EnumInstalledProviders(*dll, providers) != 0) return false;
  std::vector<std::u16string> names;
  for (const auto& p : providers) names.push_back(p.first);
  text = JoinLines(names);
  return true;
}

int32_t TCryptoAPI20Engine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, char16_t* aParamInfo,
                                         int32_t& aInfoLength) {
  if (aParamNum < 1 || aParamNum > cpParamCount) return kCapiNoParamNumber;
  try {
    const TParamInfoDef& def = kParamInfo[aParamNum - 1];
    int32_t kind = def.kind;
    std::u16string info = def.info;
    bool fromSource = false;
    if (def.source == TInfoSource::Providers) {
      std::u16string list;
      try {
        fromSource = ReadProviderListText(list);
      } catch (const std::exception&) {
        fromSource = false;
      }
      if (fromSource) info = list;
    } else if (def.source == TInfoSource::OIDGroup) {
      std::u16string list;
      fromSource = GetOIDInfoListText(*this, def.group, list);
      if (fromSource) info = list;
    }
    if (def.source != TInfoSource::Fixed && !fromSource) kind = def.fallbackKind;
    aParamType = kind;
    if (info.empty()) {
      aInfoLength = 0;
      return 0;
    }
    return CopyTextToOutBuffer(kCapiNullPointer, std::u16string_view(info), aParamInfo, aInfoLength,
                               TOutUnit::Chars, TOutZero::Counted);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetParamInfo", e);
    return kCapiException;
  }
}

}  // namespace zrs
