// token_id: token IDs, reader names and slots of key contexts, and the SafeTouch checks.
#include "token_id.h"

#include "capi_common.h"
#include "capi_texts.h"
#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"
#include "signing_context.h"
#include "container_name_sources.h"
#include "local_stores.h"
#include "pkcs11_token_serial.h"

namespace zrs {

namespace {

constexpr DWORD kPP_FQCN = 111;
constexpr DWORD kHP_HashOnDevice = 20;

// Case is ignored by the rules of code page 1251, so Cyrillic letters in device names compare
// without case too. A text shorter than the prefix never matches.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && plat::SameTextCp1251(text.substr(0, prefix.size()), prefix);
}

// Provider parameter reads that may fail: logged, the caller decides.
bool ReadFqcn(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, std::string& text, const char16_t* step) {
  if (ReadProvParamText(dll, hProv, kPP_FQCN, text)) return true;
  LastCryptoError(step);
  return false;
}

}  // namespace

bool ReadProvParamText(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, DWORD param, std::string& value) {
  value.clear();
  TCapiAdvapi32* a = dll.Advapi();
  if (!a || !a->CryptGetProvParam) return false;
  DWORD len = 0;
  if (!a->CryptGetProvParam(hProv, param, nullptr, &len, 0)) return false;
  // One zero byte more than the reported length keeps the text terminated even if the provider
  // leaves the terminator out of its count.
  std::string buf(len + 1, '\0');
  if (!a->CryptGetProvParam(hProv, param, reinterpret_cast<BYTE*>(buf.data()), &len, 0)) return false;
  // The second call may store a different length in len, so the cut uses the new one but never
  // goes beyond the buffer.
  buf.resize(std::min<size_t>(len, buf.size()));
  // Copying through c_str() ends the text at its first zero byte, which drops a terminator that
  // was counted in len.
  value = std::string(buf.c_str());
  return true;
}

std::u16string ProvText(std::string_view text) {
  std::u16string out;
  // The strict decoder refuses malformed UTF-8, and that refusal is what selects code page 1251.
  // Plain ASCII gives the same text either way.
  return plat::Utf8ToUtf16Strict(text, out) ? out : plat::Cp1251ToUtf16(text);
}

bool IsTokenProviderName(std::u16string_view ProvName) {
  static const char16_t* const kTokenProviders[] = {
      u"GOST R 34.10-2001 eToken CSP",
      u"GOST R 34.10-2001 Rutoken CSP",
      u"GOST R 34.10-2001 AirKey CSP",
      u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
      u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider",
  };
  for (const char16_t* n : kTokenProviders)
    if (ProvName == n) return true;
  return false;
}

std::string GetTokenIDFromReaderName(std::string_view Prefix, std::string_view DeviceName) {
  // With the prefix "SCARD\ETOKEN", the device name "SCARD\ETOKEN_PRO_0012AB\CC00" leaves
  // "_PRO_0012AB" before the next backslash, then "0012AB" after the last underscore, and the
  // result is "12AB".
  if (!StartsWithNoCase(DeviceName, Prefix)) return {};
  std::string_view rest = DeviceName.substr(Prefix.size());
  size_t sep = rest.find('\\');
  if (sep == std::string_view::npos) return {};
  rest = rest.substr(0, sep);
  size_t us = rest.rfind('_');
  if (us != std::string_view::npos) rest = rest.substr(us + 1);
  size_t nz = rest.find_first_not_of('0');
  // A number made only of zeros gives an empty ID, which callers can't tell from a name that holds
  // no number.
  return nz == std::string_view::npos ? std::string() : std::string(rest.substr(nz));
}

int32_t GetSignerSecretKeyReaderSlot(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv) {
  std::string name;
  TCapiAdvapi32* a = dll.Advapi();
  DWORD len = 0;
  // This size query serves to log a failure under its own "(len)" step; ReadFqcn below asks for
  // the size again before it reads the value.
  if (!a || !a->CryptGetProvParam || !a->CryptGetProvParam(hProv, kPP_FQCN, nullptr, &len, 0)) {
    LastCryptoError(u"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot (len)");
    return -1;
  }
  if (!ReadFqcn(dll, hProv, name, u"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot")) return -1;
  CryptDebugOut(u"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot KeyDeviceName=" + AnsiText(name));
  int32_t slot = -1;
  if (name.rfind("\\\\.\\", 0) == 0) {
    std::string_view rest = std::string_view(name).substr(4);
    size_t sep = rest.find('\\');
    if (sep != std::string_view::npos) {
      // The whole number that ends the reader name: "Token 12" is slot 12.
      size_t b = sep;
      while (b > 0 && rest[b - 1] >= '0' && rest[b - 1] <= '9') --b;
      // At most nine digits are accepted, so the number fits an int32_t and stoi can't throw. A
      // name with no digits at its end, or with ten or more, leaves the slot at -1.
      if (b < sep && sep - b <= 9) slot = std::stoi(std::string(rest.substr(b, sep - b)));
    }
  }
  CryptDebugOut(u"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot Result=" + plat::DecimalText(slot));
  return slot;
}

std::string GetContextReaderName(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv) {
  std::string name;
  if (!ReadProvParamText(dll, hProv, kPP_FQCN, name) || name.rfind("\\\\.\\", 0) != 0) return {};
  std::string rest = name.substr(4);
  // When no backslash follows, find returns npos and the whole rest is taken as the reader name;
  // the slot reading above gives -1 for such a name.
  return rest.substr(0, rest.find('\\'));
}

int32_t IGetTokenID(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, std::u16string_view ProvName, std::string_view DeviceName,
                    int32_t& TokenErrorCode, std::string& sID) {
  sID.clear();
  TokenErrorCode = 0;
  static constexpr std::string_view kEToken = "SCARD\\ETOKEN";
  static constexpr std::string_view kRutoken = "SCARD\\RUTOKEN";
  // For this provider the ID comes from the device name alone. The result is 0 even when no number
  // was found, so callers must look at sID as well.
  if (ProvName == u"GOST R 34.10-2001 eToken CSP") {
    sID = GetTokenIDFromReaderName(kEToken, DeviceName);
    return 0;
  }
  if (StartsWithNoCase(DeviceName, kEToken)) {
    int32_t slot = GetSignerSecretKeyReaderSlot(dll, hProv);
    // Under any other provider the serial number is read from the token through its slot, and the
    // device name is only the fallback. TokenErrorCode keeps the serial error even if the fallback
    // finds an ID and the function returns 0.
    TokenErrorCode = GetTokenSerialBySlot(slot, sID);
    CryptDebugOut(u"TCryptoAPI20_DLL.IGetTokenID - GetTokenSerialBySlot Code=" + plat::DecimalText(TokenErrorCode) +
                  u", ID=" + AnsiText(sID));
    if (TokenErrorCode != 0) {
      sID = GetTokenIDFromReaderName(kEToken, DeviceName);
      if (sID.empty()) return kCapiTokenSerialNotRead;
    }
  } else if (StartsWithNoCase(DeviceName, kRutoken)) {
    // Rutoken devices go by name only. A device with neither prefix reaches the final return with
    // an empty ID and code 0.
    sID = GetTokenIDFromReaderName(kRutoken, DeviceName);
  }
  return 0;
}

int32_t GetTokenID(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                   int32_t& TokenErrorCode, std::string& sID) {
  sID.clear();
  TokenErrorCode = 0;
  TSignCertParam param;
  // A failure here returns at once, before the certificate release at the end; every later path
  // goes through that release.
  if (int32_t r = GetPublicKeyObjects(dll, PubKeyIdent, nullptr, true, param.aSignCert)) return r;
  bool loaded = false;
  int32_t r = InitSignParam(dll, PubKeyIdent, InLastReq, InLastLoad, param, false, loaded);
  if (r == 0) {
    std::string device = dll.FSignDeviceName;
    // The container name from the provider stands in when the wrapper has no device name. If this
    // read fails too, device stays empty, matches no prefix, and the ID comes out empty with code
    // 0.
    if (device.empty()) ReadProvParamText(dll, param.aSignProv, PP_UNIQUE_CONTAINER, device);
    r = IGetTokenID(dll, param.aSignProv, dll.FProviderName, device, TokenErrorCode, sID);
    // Must follow IGetTokenID, which still uses the provider handle in param. It runs only after
    // InitSignParam succeeded, and is told whether the ID step did.
    FinishSignParam(dll, param, loaded, r == 0);
  }
  dll.Crypt()->CertFreeCertificateContext(param.aSignCert);
  return r;
}

int32_t CheckSignerKeyReader(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv) {
  // This provider passes without a look at its reader; the reader test below applies to the listed
  // token providers.
  if (dll.FProviderName == u"Tumar CSP") return 0;
  if (!IsTokenProviderName(dll.FProviderName)) return kCapiNotSafeTouchReader;
  TCapiAdvapi32* a = dll.Advapi();
  DWORD len = 0;
  // Each failure to read the reader name gives the same code as a wrong reader; the CryptoAPI
  // error goes only to LastCryptoError.
  if (!a || !a->CryptGetProvParam || !a->CryptGetProvParam(hProv, kPP_FQCN, nullptr, &len, 0)) {
    LastCryptoError(u"CheckSignerKeyReader - FCryptGetProvParam len");
    return kCapiNotSafeTouchReader;
  }
  std::string reader;
  if (!ReadFqcn(dll, hProv, reader, u"CheckSignerKeyReader - FCryptGetProvParam")) return kCapiNotSafeTouchReader;
  CryptDebugOut(u"CheckSignerKeyReader - ReaderName=" + AnsiText(reader));
  // The blank that ends the prefix is part of the test, so a reader whose name merely continues
  // the word "SafeTouch" is refused.
  return StartsWithNoCase(reader, "\\\\.\\SAFETECH SafeTouch ") ? 0 : kCapiNotSafeTouchReader;
}

int32_t CalculateRequestHashForSafeTouch(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, const CERT_REQUEST_INFO& CertReqInfo) {
  TCapiAdvapi32& a = *dll.Advapi();
  TCapiCrypt32& c = *dll.Crypt();
  HCRYPTHASH hash = 0;
  // Nothing has to be released if this fails, so it may return directly. From here on each path
  // must reach CryptDestroyHash, which is why the steps form one else-if chain: the first failure
  // sets the result and skips the rest.
  if (!a.CryptCreateHash(hProv, GetHashAlgIdForKey(dll, hProv, {}), 0, 0, &hash))
    return LastCryptoError(u"CalculateHash for SafeTouch - FCryptCreateHash");
  int32_t result = 0;
  BYTE one = 1;
  std::vector<BYTE> tbs;
  DWORD size = 0;
  BYTE value[64];
  DWORD valueLen = 32;
  // Set while the hash is still empty, so that all of the request data is hashed under this
  // setting.
  if (!a.CryptSetHashParam(hash, kHP_HashOnDevice, &one, 0)) {
    result = LastCryptoError(u"CalculateHash for SafeTouch - FCryptSetHashParam");
  } else if (!c.CryptEncodeObject(kCapiEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &CertReqInfo, nullptr, &size) ||
             (tbs.resize(size),
              !c.CryptEncodeObject(kCapiEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &CertReqInfo, tbs.data(), &size))) {
    result = LastCryptoError(u"CalculateHash for SafeTouch - CryptEncodeObject");
  } else if (!a.CryptHashData(hash, tbs.data(), size, 0)) {
    // Reading the value completes the hash. The bytes are not handed back: the caller gets only
    // the result code.
    result = LastCryptoError(u"CalculateHash for SafeTouch - HashData");
  } else if (!a.CryptGetHashParam(hash, HP_HASHVAL, value, &valueLen, 0)) {
    result = LastCryptoError(u"CalculateHash for SafeTouch - FCryptGetHashParam");
  }
  a.CryptDestroyHash(hash);
  return result;
}

}  // namespace zrs
